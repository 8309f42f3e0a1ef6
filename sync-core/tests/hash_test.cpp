#include "sync_core/hash.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace sync_core::hash {
namespace {

struct Vector {
  const char* name;
  std::string input;
  std::string_view digest;
};

// Published SHA-256 test vectors (FIPS 180-2 examples and the usual extras).
std::vector<Vector> standard_vectors() {
  return {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"fox", "The quick brown fox jumps over the lazy dog",
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
      {"million a", std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"one zero byte", std::string(1, '\0'), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
  };
}

TEST(HashContentTest, MatchesStandardVectorsInLowerCaseHex) {
  for (const auto& v : standard_vectors()) {
    SCOPED_TRACE(v.name);
    const std::string digest = hash_content(v.input);
    EXPECT_EQ(digest, v.digest);
    EXPECT_EQ(digest.size(), kHexDigestLength);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);

    const auto* first = reinterpret_cast<const std::byte*>(v.input.data());
    EXPECT_EQ(hash_content(std::span<const std::byte>(first, v.input.size())), v.digest);
  }
}

TEST(HashContentTest, HashesBytesWithoutNormalisingLineEnds) {
  const std::string lf = "line one\nline two\n";
  const std::string crlf = "line one\r\nline two\r\n";
  EXPECT_EQ(hash_content(lf), "e9024f1a07d29d52ad3aa5e1a18e94db1f3a9fd32b89e39d47c472cd99071e13");
  EXPECT_EQ(hash_content(crlf), "6612d9c94c2da8d2544e1188348fc7baf717ffff1bacde51929a166404a41ffc");
  // A trailing line end is content too.
  EXPECT_NE(hash_content("x"), hash_content("x\n"));
}

TEST(ContentHasherTest, PiecesGiveTheHashOfTheWhole) {
  for (const auto& v : standard_vectors()) {
    SCOPED_TRACE(v.name);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{65'536}}) {
      SCOPED_TRACE(testing::Message() << "pieces of " << piece);
      if (piece == 1 && v.input.size() > 10'000) continue;
      ContentHasher hasher;
      const std::string_view all = v.input;
      for (std::size_t at = 0; at < all.size(); at += piece) hasher.update(all.substr(at, piece));
      EXPECT_EQ(hasher.finish(), v.digest);
    }
  }
}

TEST(ContentHasherTest, FinishStartsTheNextContentAndMovesKeepState) {
  ContentHasher hasher;
  EXPECT_EQ(hasher.finish(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  hasher.update("ab");
  ContentHasher moved = std::move(hasher);
  moved.update("c");
  EXPECT_EQ(moved.finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // After finish the earlier pieces no longer count.
  moved.update("abc");
  EXPECT_EQ(moved.finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A moved-from hasher is still usable and starts empty.
  hasher.update("abc");
  EXPECT_EQ(hasher.finish(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HashContentTest, ConcurrentCallersShareTheDigestSafely) {
  const std::string input(100'000, 'q');
  const std::string expected = hash_content(input);
  std::vector<std::string> results(8);
  {
    std::vector<std::jthread> threads;
    for (auto& result : results) {
      threads.emplace_back([&input, &result] {
        for (int i = 0; i < 50; ++i) result = hash_content(input);
      });
    }
  }
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

}  // namespace
}  // namespace sync_core::hash
