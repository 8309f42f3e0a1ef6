#include "fake_service/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>
#include <vector>

#include "fake_service/url.hpp"
#include "platform/error.hpp"

namespace fake_service::crypto {

namespace {

struct MdDeleter {
  void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};

// Fetched once: looking the algorithm up for every hash is measurably slow.
const EVP_MD* sha256() {
  static const std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!md) platform::raise_fatal("SHA-256 is not available from OpenSSL");
  return md.get();
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, sha256(), nullptr) != 1) {
    platform::raise_fatal("SHA-256 digest failed");
  }
  return url::hex(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

std::string random_token(std::string_view prefix, std::size_t random_bytes) {
  std::vector<unsigned char> raw(random_bytes);
  if (!raw.empty() && RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    platform::raise_fatal("the system's random generator failed");
  }
  return std::string(prefix) + url::hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace fake_service::crypto
