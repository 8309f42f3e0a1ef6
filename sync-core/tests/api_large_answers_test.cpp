// Answers of the service that are large or slow: a feed page carrying large texts inline, a
// conflict that carries the server's text of a large file, an error answer above the small-answer
// limit, and bodies that arrive slowly or stop arriving. Against the fake service on loopback,
// through the API client and through the engine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "sync_core/api.hpp"
#include "sync_core/db.hpp"
#include "sync_core/hash.hpp"

namespace engine_test {
namespace {

namespace api = sync_core::api;
namespace db = sync_core::db;
namespace fault = fake_service::fault;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

struct Row {
  std::string path;
  std::optional<std::size_t> content_size;
  bool operator==(const Row&) const = default;
};

std::vector<Row> rows_of(const api::ChangesResponse& page) {
  std::vector<Row> out;
  for (const auto& row : page.changes) {
    out.push_back(Row{row.path, row.content ? std::optional<std::size_t>(row.content->size()) : std::nullopt});
  }
  return out;
}

class LargeAnswersTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    restart({});
  }

  // The service sends every text inline in its feed, however large.
  void restart(fake_service::ServiceOptions options) {
    options.inline_content_limit = std::numeric_limits<std::size_t>::max();
    restart_service(std::move(options));
  }

  platform::Result<api::ChangesResponse> read_feed() { return run(api::fetch_changes(client_, config_, kToken, "0")); }

  platform::http::Client client_;
};

// ---- Feed pages

TEST_F(LargeAnswersTest, AFeedPageAboveTheOldAnswerLimitIsReadRowByRowWithoutItsLargeText) {
  config_.max_file_size_bytes = 10ull << 20;
  // One row's text of 40 MiB: more than a page was allowed to take in memory, written by the fake
  // as it goes.
  service_->add_fault(fault::oversized_body(R"({"changes":[{"path":"big.md","version":"2","content":"@@"},)"
                                            R"({"path":"small.md","version":"3","content":"hi"}],"next_cursor":"3"})",
                                            40ull << 20)
                          .on_route("changes"));
  auto page = read_feed();
  ASSERT_TRUE(page) << fmt::format("{:#}", page.error());
  EXPECT_THAT(rows_of(*page), ElementsAre(Row{"big.md", std::nullopt}, Row{"small.md", 2}));
  EXPECT_EQ(page->next_cursor, "3");
}

TEST_F(LargeAnswersTest, APageKeepsInlineTextsOnlyWithinTheRowAndPageLimits) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<bool> kept;
  };
  constexpr std::size_t kLimit = api::kInlineTextLimit;
  const Case cases[] = {
      {"three texts above the row limit, small ones around them", {10, kLimit + 1, kLimit * 3, kLimit + 500, 20},
       {true, false, false, false, true}},
      {"a text at the row limit", {kLimit}, {true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart({});
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      paths.push_back(fmt::format("f{}.md", i));
      seed(paths.back(), std::string(c.sizes[i], static_cast<char>('a' + i % 26)));
    }
    auto page = read_feed();
    ASSERT_TRUE(page) << fmt::format("{:#}", page.error());
    std::vector<Row> expected;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      expected.push_back(Row{paths[i], c.kept[i] ? std::optional<std::size_t>(c.sizes[i]) : std::nullopt});
    }
    EXPECT_EQ(rows_of(*page), expected);
  }

  // The budget: 16 texts of a little under 1 MiB fit in 16 MiB, the 17th and 18th do not, a small
  // 19th does.
  restart({});
  for (int i = 0; i < 18; ++i) seed(fmt::format("g{:02}.md", i), std::string(kLimit - 1000, 'g'));
  seed("g18.md", "small\n");
  auto page = read_feed();
  ASSERT_TRUE(page) << fmt::format("{:#}", page.error());
  ASSERT_EQ(page->changes.size(), 19u);
  for (std::size_t i = 0; i < 19; ++i) {
    EXPECT_EQ(page->changes[i].content.has_value(), i < 16 || i == 18) << page->changes[i].path;
  }
}

TEST_F(LargeAnswersTest, TheEngineFetchesATextItsFeedPageLeftOut) {
  // The feed row says 40 MiB of text; the service's content route has the real one.
  const std::string text = "o texto que está mesmo no serviço\n";
  seed("big.md", text);
  service_->add_fault(fault::oversized_body(R"({"changes":[{"path":"big.md","version":"1","content":"@@"}],)"
                                            R"("next_cursor":"1"})",
                                            40ull << 20)
                          .on_route("changes"));
  config_.max_file_size_bytes = 10ull << 20;
  make_engine();
  run(engine_->poll_remote());
  EXPECT_EQ(read_local("big.md"), text);
  EXPECT_THAT(requests_to("content"), ::testing::SizeIs(1));
  const auto state = db::file_state(store(), "big.md");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->remote_version, "1");
}

// The system's temporary folder, replaced for one test.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value) {
    if (const char* was = std::getenv("TMPDIR")) saved_ = was;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST_F(LargeAnswersTest, RemoteChangesArriveWhateverTheSystemsTemporaryFolderIs) {
  struct Case {
    const char* name;
    std::size_t text_size;
  };
  const Case cases[] = {
      {"a page kept in memory", 222u << 10},
      {"a page spooled beside the state database", api::kFeedPageInMemory + (2u << 20)},
  };
  config_.max_file_size_bytes = 10ull << 20;
  const ScopedTmpdir missing((root_ / "no-such-tmp").string());
  make_engine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cursor = db::get_remote_cursor(store());
    const std::string text(c.text_size, 't');
    const std::string folder = fmt::format("{}", c.text_size);
    seed(folder + "/large.md", text);
    seed(folder + "/small.md", "small\n");
    run(engine_->poll_remote());
    EXPECT_TRUE(read_local(folder + "/large.md") == text) << "large.md not brought";
    EXPECT_EQ(read_local(folder + "/small.md"), "small\n");
    EXPECT_NE(db::get_remote_cursor(store()), cursor);
  }
}

TEST_F(LargeAnswersTest, AFeedPageThatCannotBeSpooledFailsNamingTheFolderItTried) {
  config_.max_file_size_bytes = 10ull << 20;
  seed("large.md", std::string(api::kFeedPageInMemory + 1000, 'l'));
  api::RouteOptions options;
  options.spool_dir = root_ / "gone";
  auto page = run(api::fetch_changes(client_, config_, kToken, "0", options));
  ASSERT_FALSE(page);
  const std::string message = page.error().full();
  EXPECT_THAT(message, HasSubstr(fmt::format("guardar a página do feed em {}", (root_ / "gone").string())));
  EXPECT_EQ(page.error().outermost(), "fetch_changes");
}

// ---- Error answers

TEST_F(LargeAnswersTest, AnErrorAnswerKeepsItsStatusWhateverItsLength) {
  const std::string page(5u << 20, 'e');  // above the 4 MiB of a small answer
  service_->add_fault(fault::status(503).on_route("prepare-put").with_body(page, "text/plain"));
  service_->add_fault(fault::status(503).on_route("changes").with_body(page, "text/plain"));
  config_.max_file_size_bytes = 1u << 20;  // the upload steps' limit: 2 MiB and 64 KiB
  auto upload = run(api::upsert_file(client_, config_, kToken, "a.md", "x\n", std::nullopt));
  auto feed = read_feed();
  ASSERT_FALSE(upload);
  ASSERT_FALSE(feed);
  for (const auto* failed : {&upload.error(), &feed.error()}) {
    const auto* http = failed->root_as<api::HttpError>();
    ASSERT_NE(http, nullptr) << fmt::format("{:#}", *failed);
    EXPECT_EQ(http->status, 503);
    EXPECT_TRUE(api::is_transient(*failed));
    EXPECT_LT(http->body.size(), page.size());
    EXPECT_THAT(http->body, HasSubstr("eeee"));
  }
}

TEST_F(LargeAnswersTest, AConflictCarryingALargeServerTextIsReadWhole) {
  const std::string server_text(6u << 20, 's');
  const std::string v1 = seed("big.md", "first\n");
  seed("big.md", server_text);
  auto refused = run(api::upsert_file(client_, config_, kToken, "big.md", "mine\n", v1));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(api::is_conflict(refused.error())) << fmt::format("{:#}", refused.error()).substr(0, 300);
  const auto info = api::parse_conflict_info(refused.error());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->server_content, server_text);
}

// The engine's side of it: a 6 MiB file edited on both sides merges at once, and one renamed on
// the service keeps the edit beside its new name, as for any small file.
TEST_F(LargeAnswersTest, TheEngineMergesOrFollowsARenameOnAConflictOverALargeFile) {
  std::string common;
  for (int i = 0; common.size() < (6u << 20); ++i) common += fmt::format("linha {} do documento comum\n", i);
  for (const bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "renamed on the service" : "edited on the service");
    restart({});
    use_manual_clock();
    options_.timings.merge_retry_waits = {1ms, 1ms, 1ms};
    make_engine();
    synced("big.md", common);
    const std::string local = "edição local\n" + common;
    if (renamed) {
      ASSERT_TRUE(service_->rename_file(kSpace, "big.md", "moved/big.md"));
    } else {
      seed("big.md", common + "edição no serviço\n");
    }
    write_local("big.md", local);
    db::append_change_journal(store(), "big.md", db::kChangeEvent);
    run(engine_->sync_local_path("big.md"));

    EXPECT_THAT(db::list_unprocessed_journal(store(), -1), IsEmpty());
    if (renamed) {
      const std::string copy = sync_core::engine::conflict_path("moved/big.md", engine_->device_id(), clock_.now());
      EXPECT_EQ(read_local(copy), local);
      EXPECT_EQ(server_text("moved/big.md"), common);
    } else {
      EXPECT_THAT(server_text("big.md"), HasSubstr("edição local"));
      EXPECT_THAT(server_text("big.md"), HasSubstr("edição no serviço"));
      EXPECT_EQ(read_local("big.md"), server_text("big.md"));
    }
  }
}

// ---- Slow and stalled bodies

TEST_F(LargeAnswersTest, ABodyThatTricklesLongerThanTheRequestLimitArrivesAndOneThatStallsFails) {
  const std::string text(48u << 10, 't');
  seed("slow.md", text);
  // Control requests would give up after 300 ms; a silence of a second ends any request.
  const api::RouteOptions options{.timeout = std::chrono::milliseconds(300), .stall_window = std::chrono::seconds(1)};
  const auto done = [](const auto& result) { return result ? platform::Status() : platform::Status(platform::fail(result.error())); };
  struct Case {
    const char* route;
    std::uint64_t trickle_bytes;  // every 100 ms: the answer takes over half a second, never silent for long
    std::function<platform::Status()> read;
  };
  const Case cases[] = {
      {"content", 8u << 10, [&] { return done(run(api::get_file_content(client_, config_, kToken, "slow.md", options))); }},
      {"manifest", 32, [&] { return done(run(api::fetch_space_manifest(client_, config_, kToken, options))); }},
      {"changes", 8u << 10, [&] { return done(run(api::fetch_changes(client_, config_, kToken, "0", options))); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    service_->add_fault(fault::trickle(c.trickle_bytes, std::chrono::milliseconds(100)).on_route(c.route));
    auto slow = c.read();
    EXPECT_TRUE(slow) << fmt::format("{:#}", slow.error());

    service_->add_fault(fault::delay(std::chrono::seconds(3)).on_route(c.route));
    auto stalled = c.read();
    ASSERT_FALSE(stalled);
    EXPECT_TRUE(platform::http::is_stall(stalled.error())) << fmt::format("{:#}", stalled.error());
    EXPECT_TRUE(api::is_transient(stalled.error()));
  }

  // A control request keeps its limit on the whole exchange.
  service_->add_fault(fault::delay(std::chrono::seconds(3)).on_route("prepare-put"));
  auto prepare = run(api::upsert_file(client_, config_, kToken, "c.md", "x\n", std::nullopt, options));
  ASSERT_FALSE(prepare);
  EXPECT_EQ(platform::http::transport_error_kind(prepare.error()), platform::http::TransportError::Kind::kTimeout);
  EXPECT_FALSE(platform::http::is_stall(prepare.error()));
}

}  // namespace
}  // namespace engine_test
