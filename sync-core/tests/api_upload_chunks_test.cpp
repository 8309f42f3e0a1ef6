// A large accented text uploaded in chunks whose fixed boundaries fall inside multi-byte
// characters: through the API client and through the engine, against the fake service, which
// reassembles the chunks by index and checks the whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "engine_fixture.hpp"
#include "platform/unicode.hpp"
#include "sync_core/api.hpp"
#include "sync_core/db.hpp"
#include "sync_core/hash.hpp"

namespace engine_test {
namespace {

namespace api = sync_core::api;
namespace db = sync_core::db;
using ::testing::IsEmpty;

constexpr std::uint32_t kChunkSize = 64 * 1024;

// About 300 KiB of Portuguese prose in which every chunk boundary splits a character: a two-,
// three- or four-byte one, cut after its first, second or third byte in turn.
std::string accented_text_split_at_every_boundary(std::size_t chunks) {
  static constexpr std::string_view kProse =
      "A canção do coração não é só ação: é atenção à razão, à paixão e à emoção. "
      "Às vezes, o português é difícil até para quem o fala desde a infância.\n";
  static constexpr std::array<std::string_view, 3> kSplit = {"ç", "€", "😀"};
  std::string text;
  std::size_t at = 0;
  for (std::size_t k = 1; k < chunks; ++k) {
    const std::string_view split = kSplit[k % kSplit.size()];
    const std::size_t before = kChunkSize * k - 1 - (k % (split.size() - 1));  // where the split one starts
    while (text.size() < before) {
      const auto c = static_cast<unsigned char>(kProse[at]);
      const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
      if (text.size() + length > before) {
        text.push_back(' ');
        continue;
      }
      text.append(kProse.substr(at, length));
      at = (at + length) % kProse.size();
    }
    text.append(split);
  }
  text.append(kProse);
  return text;
}

class LargeAccentedUploadTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // Chunks of 64 KiB for everything above 64 KiB.
    fake_service::ServiceOptions options;
    options.chunk_threshold = kChunkSize;
    options.chunk_size = kChunkSize;
    restart_service(std::move(options));
  }

  std::vector<std::string> chunk_bodies() const {
    std::vector<std::string> out;
    for (const auto& record : requests_to("upload-chunk")) out.push_back(record.body);
    return out;
  }

  // Every chunk but the last ends inside a character, so none of them is text on its own.
  void expect_every_chunk_split(const std::string& text) const {
    const auto bodies = chunk_bodies();
    ASSERT_EQ(bodies.size(), (text.size() + kChunkSize - 1) / kChunkSize);
    std::string whole;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      if (i + 1 < bodies.size()) {
        EXPECT_FALSE(platform::unicode::is_valid_utf8(bodies[i])) << "chunk " << i;
      }
      whole += bodies[i];
    }
    EXPECT_EQ(whole, text);
  }

  platform::http::Client client_;
};

TEST_F(LargeAccentedUploadTest, BothFormsOfTheClientSendTheChunksAsBytesAndTheServiceHoldsTheTextExactly) {
  const std::string text = accented_text_split_at_every_boundary(5);
  ASSERT_TRUE(platform::unicode::is_valid_utf8(text));
  ASSERT_GT(text.size(), 4u * kChunkSize);
  for (const bool streaming : {false, true}) {
    SCOPED_TRACE(streaming ? "streaming form" : "plain form");
    service_->clear_requests();
    const std::string path = streaming ? "streamed.md" : "plain.md";
    auto uploaded = streaming ? run(api::upsert_file_chunked(client_, config_, kToken, path, text, std::nullopt,
                                                            nullptr, nullptr))
                              : run(api::upsert_file(client_, config_, kToken, path, text, std::nullopt));
    ASSERT_TRUE(uploaded) << fmt::format("{:#}", uploaded.error());
    expect_every_chunk_split(text);
    EXPECT_EQ(server_text(path), text);
  }
}

// The service checks the reassembled whole: one that is not text is refused with a status the
// engine takes as final, not as a fault to retry.
TEST_F(LargeAccentedUploadTest, AWholeThatIsNotTextIsRefusedAtCommitAsATerminalClientError) {
  std::string text = accented_text_split_at_every_boundary(3);
  text[kChunkSize + 10] = '\xff';
  auto refused = run(api::upsert_file(client_, config_, kToken, "bad.md", text, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(fmt::format("{:#}", refused.error()),
            R"(HTTP 422: {"error":"not_text","message":"the content is not UTF-8 text"})");
  EXPECT_TRUE(api::is_terminal_client_error(refused.error()));
  EXPECT_FALSE(api::is_transient(refused.error()));
  EXPECT_EQ(requests_to("upload-chunk").size(), 3u);
  EXPECT_EQ(server_text("bad.md"), "<none>");
}

TEST_F(LargeAccentedUploadTest, TheEngineUploadsTheTextOnItsFirstPush) {
  make_engine();
  const std::string text = accented_text_split_at_every_boundary(5);
  write_local("livro/capítulo.md", text);
  db::append_change_journal(store(), "livro/capítulo.md", db::kChangeEvent);
  run(engine_->sync_local_path("livro/capítulo.md"));

  expect_every_chunk_split(text);
  EXPECT_EQ(server_text("livro/capítulo.md"), text);
  EXPECT_THAT(db::list_unprocessed_journal(store(), -1), IsEmpty());
  const auto state = db::file_state(store(), "livro/capítulo.md");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->last_synced_hash, sync_core::hash::hash_content(text));
}

}  // namespace
}  // namespace engine_test
