#include "sync_core/hash.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/error.hpp"

namespace sync_core::hash {
namespace {

constexpr std::size_t kDigestBytes = 32;
static_assert(kHexDigestLength == 2 * kDigestBytes);

// Takes the crypto library's most recent error off its thread-local queue so it cannot be
// mistaken for a later failure's cause.
std::string take_openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no further detail";
  std::array<char, 256> text{};
  ERR_error_string_n(code, text.data(), text.size());
  return text.data();
}

[[noreturn]] void raise_crypto_failure(std::string_view what) {
  platform::raise_fatal(fmt::format("SHA-256 {}: {}", what, take_openssl_error()));
}

struct DigestDeleter {
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};

// Fetching goes through the provider lookup and its locks; done once, the same immutable digest
// serves every thread for the life of the process. The holder is constructed after the fetch has
// initialised the library (and registered its exit cleanup), so it is destroyed before that
// cleanup runs.
const EVP_MD* sha256() {
  static const std::unique_ptr<EVP_MD, DigestDeleter> digest{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  if (!digest) raise_crypto_failure("is not available");
  return digest.get();
}

std::string to_lower_hex(std::span<const unsigned char> digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(digest.size() * 2, '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

}  // namespace

void ContentHasher::ContextDeleter::operator()(evp_md_ctx_st* ctx) const noexcept { EVP_MD_CTX_free(ctx); }

ContentHasher::ContentHasher(ContentHasher&& other) noexcept
    : ctx_(std::move(other.ctx_)), started_(std::exchange(other.started_, false)) {}

ContentHasher& ContentHasher::operator=(ContentHasher&& other) noexcept {
  ctx_ = std::move(other.ctx_);
  started_ = std::exchange(other.started_, false);
  return *this;
}

ContentHasher::~ContentHasher() = default;

void ContentHasher::start_if_needed() {
  if (started_) return;
  if (!ctx_) {
    ctx_.reset(EVP_MD_CTX_new());
    if (!ctx_) raise_crypto_failure("context could not be allocated");
  }
  if (EVP_DigestInit_ex2(ctx_.get(), sha256(), nullptr) != 1) raise_crypto_failure("could not start");
  started_ = true;
}

void ContentHasher::update(std::string_view bytes) {
  start_if_needed();
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
    started_ = false;
    raise_crypto_failure("could not take more content");
  }
}

void ContentHasher::update(std::span<const std::byte> bytes) {
  update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string ContentHasher::finish() {
  start_if_needed();
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // Whatever happens next, the next piece belongs to a new content.
  started_ = false;
  if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1 || length != kDigestBytes) {
    raise_crypto_failure("could not finish");
  }
  return to_lower_hex(std::span<const unsigned char>(digest.data(), length));
}

std::string hash_content(std::string_view bytes) {
  ContentHasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string hash_content(std::span<const std::byte> bytes) {
  return hash_content(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace sync_core::hash
