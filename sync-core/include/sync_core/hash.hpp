#pragma once
// The content hash by which files are compared everywhere: SHA-256 in lower-case hex.
//
// Both entry points raise platform::FatalError when the crypto library cannot provide SHA-256
// (a broken installation): there is no meaningful hash to fall back on, and answering with a
// made-up one would make unrelated contents compare equal.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX, kept out of this header

namespace sync_core::hash {

inline constexpr std::size_t kHexDigestLength = 64;

// The hash of the bytes exactly as given (no line-end or Unicode normalisation).
std::string hash_content(std::string_view bytes);
std::string hash_content(std::span<const std::byte> bytes);

// Hashes content that arrives in pieces (large files are hashed while they are read). finish()
// answers the same text hash_content would for the concatenation of every piece since the last
// finish(), and leaves the hasher ready for the next content.
class ContentHasher {
 public:
  ContentHasher() = default;
  ContentHasher(ContentHasher&& other) noexcept;
  ContentHasher& operator=(ContentHasher&& other) noexcept;
  ContentHasher(const ContentHasher&) = delete;
  ContentHasher& operator=(const ContentHasher&) = delete;
  ~ContentHasher();

  void update(std::string_view bytes);
  void update(std::span<const std::byte> bytes);
  std::string finish();

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* ctx) const noexcept;
  };

  void start_if_needed();

  std::unique_ptr<evp_md_ctx_st, ContextDeleter> ctx_;
  bool started_ = false;  // ctx_ holds an initialised, unfinished digest
};

}  // namespace sync_core::hash
