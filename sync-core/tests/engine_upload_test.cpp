// Local changes pushed through the engine against the fake service, on a real folder: the checks
// before any request, both upload forms, and what each answer does to the file state and outbox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "platform/json.hpp"
#include "sync_core/db.hpp"
#include "sync_core/hash.hpp"
#include "sync_core/merge.hpp"

namespace engine_test {
namespace {

namespace engine = sync_core::engine;
namespace db = sync_core::db;
namespace progress = sync_core::progress;
namespace fault = fake_service::fault;
using sync_core::hash::hash_content;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The two byte counts of a progress event, stripped of the space and path that chunks_of() checks
// on its own. The defaulted equality lets a test compare a whole list at once, so order and
// repeats count too.
struct Chunk {
  std::uint64_t uploaded;
  std::uint64_t total;
  bool operator==(const Chunk&) const = default;
};

// Becomes the last part of the test's name. GoogleTest refuses empty or duplicate names within a
// suite and names with characters such as spaces or dashes, so each case's name is a plain
// CamelCase word. Param can be any case type with a name member.
template <class Param>
std::string param_name(const ::testing::TestParamInfo<Param>& info) {
  return info.param.name;
}

// Shared ground of the upload suites below: each test arranges the folder, the store and the
// service, pushes one path, then checks the request record, the file state, the journal, the
// events and the log.
class EngineUploadTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The tests pin due times to the millisecond and work out a conflict copy's name again after
    // the push. Both need a clock that stands still while the engine works.
    use_manual_clock();
    // Waits of a millisecond keep a merge that has to retry from slowing the suite.
    options_.timings.merge_retry_waits = {1ms, 1ms, 1ms};
  }

  // What the live loop does for an event, then the push once the path is quiet.
  void push(const std::string& rel) {
    // The journal row comes first because it is what the push settles. Without it the checks that
    // nothing is left unprocessed would hold even if the engine settled nothing.
    db::append_change_journal(store(), rel, db::kChangeEvent);
    run(engine_->sync_local_path(rel));
  }

  // Asks which rows would be due at a later moment without moving the clock. An empty answer for
  // one millisecond less and one row for the full wait together fix a row's due time exactly.
  std::vector<db::JournalRow> due_in(std::chrono::milliseconds after) const {
    return db::list_due_journal(store(), -1, platform::time::to_rfc3339(clock_.now() + after));
  }
  // Takes no time, so a row that is waiting out its backoff shows here although due_in(0ms) leaves
  // it out.
  std::vector<db::JournalRow> unprocessed() const { return db::list_unprocessed_journal(store(), -1); }

  // Keeps the chunk events in the order they were sent. A chunk event of another space or path
  // fails the test instead of being filtered out, so a stray one cannot go unnoticed.
  static std::vector<Chunk> chunks_of(const std::vector<progress::ProgressEvent>& all, const std::string& path) {
    std::vector<Chunk> out;
    for (const auto& event : all) {
      if (const auto* chunk = std::get_if<progress::FileChunkProgress>(&event)) {
        EXPECT_EQ(chunk->space_id, kSpace);
        EXPECT_EQ(chunk->path, path);
        out.push_back({chunk->uploaded, chunk->total});
      }
    }
    return out;
  }
  // Works on a list already drained rather than draining itself: a drain empties the queue, and
  // some tests need both the warnings and other events of the same push.
  static std::vector<std::string> warnings_of(const std::vector<progress::ProgressEvent>& all) {
    std::vector<std::string> out;
    for (const auto& event : all) {
      if (const auto* warning = std::get_if<progress::Warning>(&event)) out.push_back(warning->message);
    }
    return out;
  }

  // Lives as long as the fixture, so a count of one line covers the arrangement as well as the
  // push.
  LogCapture logs_;
};

// ---- Uploads that succeed

enum class Before { kNothing, kSynced, kTombstone };
struct BaseCase {
  const char* name;
  // GoogleTest finds this through the argument's type and prints the case by name; otherwise a
  // failure would show the raw bytes of the struct.
  friend void PrintTo(const BaseCase& c, std::ostream* os) { *os << c.name; }
  Before before;
};

class UploadBaseTest : public EngineUploadTest, public ::testing::WithParamInterface<BaseCase> {};

// Covers the three things the store can know of a path: nothing, a synced version, or a remote
// delete. In each the upload must name exactly that knowledge as its base, and the result must be
// the same clean state.
TEST_P(UploadBaseTest, UploadSendsTheStoredRemoteVersionAsBase) {
  build();
  // The text sent_bases() gives for an upload that named no base, which is what a file unknown to
  // the store must send.
  std::string base = "<none>";
  if (GetParam().before == Before::kSynced) base = synced("doc.md", "# Notes\n\nold text\n");
  if (GetParam().before == Before::kTombstone) {
    synced("doc.md", "old\n");
    // The delete produces a version of its own, and that one, not the version synced before it, is
    // the base the recreated file has to send. Marking it in the store plays the part of having
    // heard of the delete.
    base = service_->delete_file(kSpace, "doc.md").value();
    db::mark_remote_deleted(store(), "doc.md", base);
  }
  const std::string text = "# Notes\n\nlocal text\n";
  write_local("doc.md", text);
  // Drops whatever the arrangement left in the request record, so that sent_bases() sees the push
  // alone.
  service_->clear_requests();
  push("doc.md");

  EXPECT_THAT(sent_bases(), ElementsAre(base));
  EXPECT_EQ(server_text("doc.md"), text);
  const auto remote = service_->file(kSpace, "doc.md").value();
  ASSERT_TRUE(remote);
  // The last field is the deleted mark. After the tombstone case it must be back to false, or the
  // store would go on treating the recreated file as deleted.
  EXPECT_EQ(db::file_state(store(), "doc.md"), (db::FileState{remote->version, hash_content(text), false}));
  EXPECT_THAT(unprocessed(), IsEmpty());
  EXPECT_THAT(logs_.matching(fmt::format("⬆️ upload local: doc.md ({} bytes, base_v={})", text.size(),
                                         base == "<none>" ? "∅" : base)),
              SizeIs(1));
  EXPECT_THAT(logs_.matching(fmt::format("✅ local enviado: doc.md v{}", remote->version)), SizeIs(1));
  EXPECT_THAT(drain_events(), IsEmpty());  // no chunk progress below 64 KiB, and no file events at all
}

INSTANTIATE_TEST_SUITE_P(Bases, UploadBaseTest,
                         ::testing::Values(BaseCase{"NewFile", Before::kNothing}, BaseCase{"EditedFile", Before::kSynced},
                                           BaseCase{"RecreatedOverTombstone", Before::kTombstone}),
                         param_name<BaseCase>);

struct SizeCase {
  const char* name;
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
  std::size_t size;
  // The expected events in order; empty where the text goes up in the plain form.
  std::vector<Chunk> progress;
};

class UploadFormTest : public EngineUploadTest, public ::testing::WithParamInterface<SizeCase> {};

// The switch to streaming is inclusive: 65535 bytes go up without a single progress event, 65536
// bytes report. The stored text must be the same whichever form was used.
TEST_P(UploadFormTest, StreamingUploadFromSixtyFourKibibytesReportsEachPiece) {
  build();
  const std::string text(GetParam().size, 'x');
  write_local("big.txt", text);
  push("big.txt");
  EXPECT_EQ(server_text("big.txt"), text);
  EXPECT_EQ(chunks_of(drain_events(), "big.txt"), GetParam().progress);
  EXPECT_THAT(unprocessed(), IsEmpty());
}

// A streamed upload reports zero first, then the running total after each piece of up to 64 KiB,
// then the full size once more at the end. 65546 bytes are one full piece and 10 bytes more: 0,
// 65536, 65546 and again 65546.
INSTANTIATE_TEST_SUITE_P(
    Sizes, UploadFormTest,
    ::testing::Values(SizeCase{"Plain65535", 65535, {}},
                      SizeCase{"Streamed65536", 65536, {{0, 65536}, {65536, 65536}, {65536, 65536}}},
                      SizeCase{"StreamedTwoPieces", 65546, {{0, 65546}, {65536, 65546}, {65546, 65546}, {65546, 65546}}}),
    param_name<SizeCase>);

// The text is on the service but the store has no record of it. The push then adopts the existing
// version without sending the body, and the progress display still gets one event that takes it
// straight to full.
TEST_F(EngineUploadTest, LargeTextTheServiceAlreadyHoldsReportsOneFullProgressEvent) {
  build();
  const std::string text(70000, 'y');
  const std::string version = seed("big.txt", text);
  write_local("big.txt", text);
  push("big.txt");
  EXPECT_EQ(chunks_of(drain_events(), "big.txt"), (std::vector<Chunk>{{70000, 70000}}));
  EXPECT_EQ(db::file_state(store(), "big.txt"), (db::FileState{version, hash_content(text), false}));
  EXPECT_THAT(requests_to("upload"), IsEmpty());
}

TEST_F(EngineUploadTest, CancellationBetweenChunksStopsTheUploadAndBacksOff) {
  build();
  // Above the service's 1 MiB threshold: five chunks of 256 KiB.
  const std::string text((1u << 20) + 1, 'z');
  write_local("huge.txt", text);
  db::append_change_journal(store(), "huge.txt", db::kChangeEvent);
  // The first chunk is held at the service long enough for the user to cancel meanwhile.
  service_->add_fault(fault::delay(1000ms).on_route("upload-chunk"));
  // Started directly on the engine's strand instead of through run(), because the test thread has
  // to cancel while the upload is still under way.
  auto future = boost::asio::co_spawn(engine_->strand(), engine_->sync_local_path("huge.txt"), boost::asio::use_future);
  ASSERT_TRUE(service_->wait_for_requests([](const auto& records) {
    return std::any_of(records.begin(), records.end(), [](const auto& r) { return r.route == "upload-chunk"; });
  }));
  EXPECT_EQ(front_door().outbox_cancel_path("huge.txt"), 1u);
  // The bounded wait turns an upload that never ends into a failure here. get() then rethrows
  // anything the coroutine threw.
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  future.get();

  const std::uint64_t size = text.size();
  // The chunk already in flight is allowed to finish and is counted, 262144 bytes being one chunk
  // of 256 KiB. The cancel takes effect before the second, so there is no commit and the service
  // keeps nothing.
  EXPECT_EQ(chunks_of(drain_events(), "huge.txt"), (std::vector<Chunk>{{0, size}, {262144, size}}));
  EXPECT_THAT(requests_to("upload-chunk"), SizeIs(1));
  EXPECT_THAT(requests_to("commit-put"), IsEmpty());
  EXPECT_EQ(server_text("huge.txt"), "<none>");
  const auto rows = unprocessed();
  ASSERT_THAT(rows, SizeIs(1));
  // The interrupted upload is booked like a failed attempt: the row stays open with one attempt
  // and a reason, and no file state is written.
  EXPECT_EQ(rows[0].attempts, 1);
  EXPECT_EQ(rows[0].last_error, "cancelled by user");
  EXPECT_THAT(logs_.matching("❌ upsert huge.txt: cancelled by user — backoff exponencial"), SizeIs(1));
  EXPECT_FALSE(db::file_state(store(), "huge.txt"));

  // The next push stops before any request and tells the user.
  service_->clear_requests();
  run(engine_->sync_local_path("huge.txt"));
  EXPECT_THAT(service_->requests(), IsEmpty());
  const auto later = drain_events();
  ASSERT_THAT(later, SizeIs(1));
  EXPECT_EQ(progress::to_json(later[0]), R"({"kind":"file_cancelled","space_id":"notes","path":"huge.txt","seq":0})");
  EXPECT_THAT(logs_.matching("🚫 upload cancelado pelo utilizador: huge.txt"), SizeIs(1));
  // The row that the interrupted push left open is closed only now, by the push that found the
  // cancel before starting.
  EXPECT_THAT(unprocessed(), IsEmpty());
}

// ---- Conflicts

TEST_F(EngineUploadTest, ConflictNamingARenameKeepsTheEditBesideTheNewName) {
  build();
  synced("a/old.md", "first\n");
  // Only the service knows of the rename; the local folder and the store still hold the old path.
  ASSERT_TRUE(service_->rename_file(kSpace, "a/old.md", "b/new.md"));
  write_local("a/old.md", "first\nlocal edit\n");
  push("a/old.md");

  // Built from the new name, not the old one, so the copy lies beside the file under its new path.
  // The device and the time are part of the name, and the standing clock makes it come out the
  // same here as in the engine.
  const std::string copy = engine::conflict_path("b/new.md", engine_->device_id(), clock_.now());
  EXPECT_EQ(read_local(copy), "first\nlocal edit\n");
  // The edit is copied, not moved: the old path keeps its text as well.
  EXPECT_EQ(read_local("a/old.md"), "first\nlocal edit\n");
  EXPECT_THAT(warnings_of(drain_events()),
              ElementsAre(fmt::format("'a/old.md' foi renomeado para 'b/new.md' — sua edição local foi guardada em '{}'.",
                                      copy)));
  EXPECT_THAT(logs_.matching(fmt::format("🏷️ rename-conflict a/old.md→b/new.md; cópia em {}", copy)), SizeIs(1));
  EXPECT_THAT(unprocessed(), IsEmpty());
  EXPECT_EQ(server_text("b/new.md"), "first\n");
  // The renamed file's text is not fetched, because this conflict is resolved by the copy and not
  // by a merge. The service's text under the new name stays as it was.
  EXPECT_THAT(requests_to("content"), IsEmpty());
}

TEST_F(EngineUploadTest, RenameOutsideTheFolderCountsAsNoRename) {
  build();
  const std::string v1 = synced("doc.md", "first\n");
  write_local("doc.md", "first\nlocal edit\n");
  // The fault answers one request only. The first prepare-put gets the 409 and the one after the
  // merge reaches the service, and since the service's file never moved, both carry the same base.
  service_->add_fault(fault::status(409)
                          .on_route("prepare-put")
                          .with_body(R"({"message":"renamed","path":"doc.md","renamed_to":"../x"})"));
  push("doc.md");

  // Nothing lands beside the sync folder, and no conflict copy is made anywhere.
  EXPECT_THAT(tree(root_), ElementsAre("outside", "sync", "sync/doc.md"));
  EXPECT_THAT(logs_.matching("renamed_to ignorado"), SizeIs(1));
  EXPECT_THAT(warnings_of(drain_events()), IsEmpty());
  // The 409 went the merge way: the service's text fetched, merged and accepted.
  EXPECT_THAT(requests_to("content"), SizeIs(1));
  EXPECT_THAT(read_local("doc.md"), HasSubstr("local edit"));
  EXPECT_EQ(server_text("doc.md"), read_local("doc.md"));
  EXPECT_THAT(sent_bases(), ElementsAre(v1, v1));
  EXPECT_THAT(unprocessed(), IsEmpty());
}

TEST_F(EngineUploadTest, ConflictMergesWithTheServerTextAndWritesTheMergeBack) {
  build();
  // The server's edit goes at the end and the local one near the top, with common lines between
  // them, so a merge can keep both.
  const std::string common = "# Plan\n\n- one\n- two\n- three\n- four\n";
  const std::string v1 = synced("plan.md", common);
  const std::string server = common + "- server edit\n";
  const std::string v2 = seed("plan.md", server);  // another device moved on
  const std::string local = "# Plan\n\n- local edit\n- one\n- two\n- three\n- four\n";
  write_local("plan.md", local);
  push("plan.md");

  // The expected text comes from the engine's own merge function, with the local text as the first
  // argument. The checks for both edits below keep the test from passing on a merge that lost one
  // of them.
  const auto merged = sync_core::merge::merge_text_preserve_both(local, server);
  ASSERT_TRUE(merged.both_kept);
  EXPECT_THAT(merged.text, HasSubstr("local edit"));
  EXPECT_THAT(merged.text, HasSubstr("server edit"));
  EXPECT_EQ(read_local("plan.md"), merged.text);
  EXPECT_EQ(server_text("plan.md"), merged.text);
  const auto remote = service_->file(kSpace, "plan.md").value();
  EXPECT_EQ(db::file_state(store(), "plan.md"), (db::FileState{remote->version, hash_content(merged.text), false}));
  // The first upload names the version last synced and is refused. The second names the version
  // whose text went into the merge, which is what lets the service accept it over the other
  // device's edit.
  EXPECT_THAT(sent_bases(), ElementsAre(v1, v2));
  EXPECT_THAT(logs_.matching(fmt::format("[halvex] 409 plan.md: merge enviado v{}", remote->version)), SizeIs(1));
  EXPECT_THAT(unprocessed(), IsEmpty());
  // The write of the merge is the engine's own: its watcher event must not come back as an edit.
  EXPECT_TRUE(engine_->suppressed().consume_if_match("plan.md", merged.text));
  EXPECT_TRUE(engine_->is_remote_writing("plan.md"));
}

// The commit went through but its answer was lost, and the commit sent again found its upload
// token spent: the edit is on the service, so the push is a success, not a rejection.
TEST_F(EngineUploadTest, ACommitAnsweredNotFoundAfterTheServiceCommittedIsASuccess) {
  build();
  synced("doc.md", "old\n");
  write_local("doc.md", "new\n");
  // Unlike fault::status, this lets the service carry out the commit and replaces only its answer,
  // so the 404 arrives with the new text already stored.
  service_->add_fault(fault::status_after_route(404).on_route("commit-put"));
  push("doc.md");

  const auto remote = service_->file(kSpace, "doc.md").value();
  EXPECT_EQ(remote->content, "new\n");
  // The store must end up with the service's current version although the commit itself was
  // answered with a 404. The old version would make the next edit look like a conflict.
  EXPECT_EQ(db::file_state(store(), "doc.md"), (db::FileState{remote->version, hash_content("new\n"), false}));
  EXPECT_THAT(front_door().outbox_list_terminal(), IsEmpty());
  EXPECT_THAT(unprocessed(), IsEmpty());
}

// ---- Failures

enum class Settled { kDueNow, kTerminal, kBackedOff };
struct FailureCase {
  const char* name;
  friend void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }
  fake_service::Fault fault;
  bool auth_failed;
  Settled settled;
  // Counted from the time of the push. Cases settled in another way pass 0ms only to reach the log
  // field after it.
  std::chrono::milliseconds due_after{0};  // kBackedOff
  // Null where the case makes no claim about the log.
  const char* log = nullptr;
};

class UploadFailureTest : public EngineUploadTest, public ::testing::WithParamInterface<FailureCase> {};

// Three outcomes for a failed push: refused credentials leave the row due at once with no attempt
// counted, a rejection of the content ends it, and a busy service counts one attempt and sets a
// wait. In each the file state and the service's text stay at the old version.
TEST_P(UploadFailureTest, FailedUploadSettlesTheOutboxByKind) {
  const FailureCase& c = GetParam();
  build();
  const std::string v1 = synced("doc.md", "old\n");
  write_local("doc.md", "new\n");
  service_->add_fault(c.fault);
  push("doc.md");

  EXPECT_EQ(engine_->auth_failed(), c.auth_failed);
  EXPECT_EQ(db::file_state(store(), "doc.md"), (db::FileState{v1, hash_content("old\n"), false}));
  EXPECT_EQ(server_text("doc.md"), "old\n");
  const auto terminal = front_door().outbox_list_terminal();
  const auto warnings = warnings_of(drain_events());
  switch (c.settled) {
    case Settled::kDueNow: {
      EXPECT_THAT(terminal, IsEmpty());
      const auto due = due_in(0ms);
      ASSERT_THAT(due, SizeIs(1));
      EXPECT_EQ(due[0].attempts, 0);
      EXPECT_EQ(due[0].last_error, std::nullopt);
      EXPECT_THAT(warnings, IsEmpty());
      break;
    }
    case Settled::kTerminal:
      ASSERT_THAT(terminal, SizeIs(1));
      EXPECT_EQ(terminal[0].last_error, R"(HTTP 422: {"error":"bad"})");
      // Looking a whole day ahead shows that the row is out of the retry cycle and not merely on a
      // long backoff.
      EXPECT_THAT(due_in(24h), IsEmpty());
      EXPECT_THAT(warnings, ElementsAre("Upload de 'doc.md' rejeitado pelo servidor (HTTP 422: {\"error\":\"bad\"}). "
                                        "Resolução manual necessária."));
      break;
    case Settled::kBackedOff: {
      EXPECT_THAT(terminal, IsEmpty());
      // With a Retry-After of 7 seconds nothing may be due at 6999 ms and the row must be due at
      // 7000 ms, so the service's wait replaces the exponential step instead of adding to it.
      EXPECT_THAT(due_in(c.due_after - 1ms), IsEmpty());
      const auto due = due_in(c.due_after);
      ASSERT_THAT(due, SizeIs(1));
      EXPECT_EQ(due[0].attempts, 1);
      EXPECT_EQ(due[0].last_error, R"(HTTP 503: {"error":"busy"})");
      EXPECT_THAT(warnings, IsEmpty());
      break;
    }
  }
  if (c.log != nullptr) {
    EXPECT_THAT(logs_.matching(c.log), SizeIs(1));
  }
}

// The failures are spread over prepare-put and commit-put, since a refusal at either step must
// settle the row in the same way and leave the old state in place.
INSTANTIATE_TEST_SUITE_P(
    Answers, UploadFailureTest,
    ::testing::Values(
        FailureCase{"Unauthorized", fault::status(401).on_route("prepare-put"), true, Settled::kDueNow, 0ms,
                    "AUTH inválida (sync_local_path/upsert)"},
        FailureCase{"Forbidden", fault::status(403).on_route("commit-put"), true, Settled::kDueNow},
        FailureCase{"Unprocessable", fault::status(422).on_route("prepare-put").with_body(R"({"error":"bad"})"), false,
                    Settled::kTerminal, 0ms, R"(❌ upsert doc.md: TERMINAL HTTP 422: {"error":"bad"} — não vai retry)"},
        FailureCase{"UnavailableWithRetryAfter",
                    fault::status(503).on_route("commit-put").with_retry_after("7").with_body(R"({"error":"busy"})"),
                    false, Settled::kBackedOff, 7000ms,
                    R"(❌ upsert doc.md: HTTP 503: {"error":"busy"} — Retry-After 7000ms (override))"},
        // The first exponential step; this clock sits on a whole second, so the jitter is nil.
        FailureCase{"UnavailableWithoutRetryAfter",
                    fault::status(503).on_route("prepare-put").with_body(R"({"error":"busy"})"), false,
                    Settled::kBackedOff, 1600ms, R"(❌ upsert doc.md: HTTP 503: {"error":"busy"} — backoff exponencial)"}),
    param_name<FailureCase>);

// ---- Refusals of the service, whatever the form of the upload

struct RefusalCase {
  const char* name;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
  std::size_t size;  // of the text: plain below 64 KiB, streamed in one request up to 1 MiB, chunked above
  fake_service::Fault fault;
  // Looked for after "HTTP " in both the failed-file event and the row's last error, so it has to
  // match the status of the fault.
  const char* status;
};

class UploadRefusalTest : public EngineUploadTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refusal that no retry can change shows as a failed file, and the upload is not sent again.
TEST_P(UploadRefusalTest, ATerminalRefusalShowsAsAFailedFileAndIsNotRetried) {
  const RefusalCase& c = GetParam();
  build();
  const std::string v1 = synced("big.txt", "old\n");
  std::string text;
  while (text.size() < c.size) text += "a line of the text that the service turns away\n";
  // The loop stops at the first whole line past the size, and this cuts it back. For 1000 bytes,
  // 22 lines of 47 bytes make 1034, trimmed to 1000, so the case lands in the upload form it is
  // meant for.
  text.resize(c.size);
  write_local("big.txt", text);
  const auto refusal = service_->add_fault(c.fault);
  push("big.txt");

  // Shows that the push really reached the route under test; otherwise a failure at an earlier
  // step could pass for the refusal.
  EXPECT_EQ(service_->fault_fired(refusal), 1u);
  EXPECT_EQ(server_text("big.txt"), "old\n");
  EXPECT_EQ(db::file_state(store(), "big.txt"), (db::FileState{v1, hash_content("old\n"), false}));
  // Drained once and kept, because both the failed-file events and the warnings are read from it.
  const auto all = drain_events();
  std::vector<progress::FileFailed> failed;
  for (const auto& event : all) {
    if (const auto* file = std::get_if<progress::FileFailed>(&event)) failed.push_back(*file);
  }
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_EQ(failed[0].space_id, kSpace);
  EXPECT_EQ(failed[0].path, "big.txt");
  EXPECT_THAT(failed[0].error, HasSubstr(fmt::format("HTTP {}", c.status)));
  EXPECT_THAT(warnings_of(all), ElementsAre(HasSubstr("Upload de 'big.txt' rejeitado pelo servidor (HTTP")));
  const auto terminal = front_door().outbox_list_terminal();
  ASSERT_THAT(terminal, SizeIs(1));
  EXPECT_THAT(terminal[0].last_error.value_or(""), HasSubstr(fmt::format("HTTP {}", c.status)));
  // Neither the live loop's replay nor the next start's sends it again.
  EXPECT_THAT(due_in(24h), IsEmpty());
}

// One refusal for each place it can arise. 1200000 bytes are above 1 MiB and make five chunks of
// 256 KiB; the fault lets two pass and refuses the third, so the refusal comes in the middle of a
// chunked upload.
INSTANTIATE_TEST_SUITE_P(
    Refusals, UploadRefusalTest,
    ::testing::Values(RefusalCase{"PlainCommitTooLarge", 1000, fault::status(413).on_route("commit-put"), "413"},
                      RefusalCase{"StreamedBodyRefused", 70000, fault::status(400).on_route("upload"), "400"},
                      RefusalCase{"ChunkRefused", 1200000, fault::status(400).on_route("upload-chunk").skipping(2), "400"},
                      RefusalCase{"ChunkedCommitTooLarge", 1200000, fault::status(413).on_route("commit-put"), "413"}),
    param_name<RefusalCase>);

// ---- Failures that retrying does not change

struct RepeatedFailureCase {
  const char* name;
  friend void PrintTo(const RepeatedFailureCase& c, std::ostream* os) { *os << c.name; }
  fake_service::Fault fault;  // on every request it matches
  bool told;                  // the user hears of it once, at the third failure in a row
};

class RepeatedFailureTest : public EngineUploadTest, public ::testing::WithParamInterface<RepeatedFailureCase> {};

// An answer the upload cannot use, again and again, is no passing trouble of the network or the
// service: the user is told once, and the retries go on.
TEST_P(RepeatedFailureTest, AnUnexplainedFailureIsToldOnceAndStillRetried) {
  const RepeatedFailureCase& c = GetParam();
  build();
  synced("doc.md", "old\n");
  write_local("doc.md", "new\n");
  service_->add_fault(c.fault);
  std::vector<std::size_t> warned_after;  // how many warnings each push sent
  // Journalled once, outside the loop, so that the five attempts add up on a single row. push()
  // would journal the path again on each pass.
  db::append_change_journal(store(), "doc.md", db::kChangeEvent);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The clock stands still, so the row is not yet due after the first failure. A direct call
    // tries again regardless, which lets the test count failures without waiting out each backoff.
    run(engine_->sync_local_path("doc.md"));
    const auto all = drain_events();
    const auto warnings = warnings_of(all);
    warned_after.push_back(warnings.size());
    // Counting from zero, this is the third failure in a row, the one at which the user is told.
    if (attempt == 2 && c.told) {
      EXPECT_THAT(warnings, ElementsAre(HasSubstr("O envio de 'doc.md' falhou 3 vezes seguidas"))) << attempt;
    }
    // The retries go on: the file is not shown as failed.
    EXPECT_TRUE(std::none_of(all.begin(), all.end(),
                             [](const auto& event) { return std::holds_alternative<progress::FileFailed>(event); }));
  }
  EXPECT_EQ(server_text("doc.md"), "old\n");
  EXPECT_THAT(front_door().outbox_list_terminal(), IsEmpty());
  const auto rows = unprocessed();
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].attempts, 5);
  // One warning at the third failure and silence at the fourth and fifth. A service that answers
  // 503 stays silent throughout, since that is taken as passing trouble.
  EXPECT_EQ(warned_after, c.told ? (std::vector<std::size_t>{0, 0, 1, 0, 0}) : (std::vector<std::size_t>{0, 0, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RepeatedFailureTest,
    ::testing::Values(
        RepeatedFailureCase{"UnusableAnswer", fault::replace_body(R"({"status":"maybe_later"})").on_route("prepare-put").fire(0),
                            true},
        RepeatedFailureCase{"ServiceUnavailable", fault::status(503).on_route("prepare-put").fire(0), false}),
    param_name<RepeatedFailureCase>);

// ---- Paths settled before any request

enum class Arrange { kDirectory, kUnchanged, kOwnWrite, kCancelled, kFolderGone };
struct SettledCase {
  const char* name;
  friend void PrintTo(const SettledCase& c, std::ostream* os) { *os << c.name; }
  Arrange arrange;
  const char* rel;
  const char* log;  // nullptr: no line of this pass
};

class UploadNotNeededTest : public EngineUploadTest, public ::testing::WithParamInterface<SettledCase> {};

// Each arrangement gives the push a reason to stop early. The journal row must be closed all the
// same, or the path would come up again with nothing to send.
TEST_P(UploadNotNeededTest, PathIsSettledWithoutARequest) {
  const SettledCase& c = GetParam();
  build();
  switch (c.arrange) {
    case Arrange::kDirectory:
      fs::create_directories(local(c.rel));
      break;
    case Arrange::kUnchanged:
      synced(c.rel, "same\n");
      break;
    case Arrange::kOwnWrite:
      write_local(c.rel, "from remote\n");
      // Registers the same text that was just written, as the engine does for its own writes, so
      // that the push takes the file for an echo and not for a user's edit.
      engine_->suppressed().register_write(c.rel, "from remote\n");
      break;
    case Arrange::kCancelled:
      write_local(c.rel, "text\n");
      // The cancel needs an open row to act on, hence the entry before it. push() then journals
      // the path once more, and the cancel must still hold.
      db::append_change_journal(store(), c.rel, db::kChangeEvent);
      front_door().outbox_cancel_path(c.rel);
      break;
    // Here the missing file's parent folder is missing too, and no delete may be sent. In
    // UploadGoneTest's Removed case only the file is missing, and there a delete is due.
    case Arrange::kFolderGone:
      // Known to the store, but its folder is gone: the folder's own event deletes.
      db::upsert_file_state(store(), c.rel, "3", hash_content("x\n"));
      break;
  }
  service_->clear_requests();
  push(c.rel);
  EXPECT_THAT(service_->requests(), IsEmpty());
  EXPECT_THAT(unprocessed(), IsEmpty());
  if (c.log != nullptr) {
    EXPECT_THAT(logs_.matching(c.log), SizeIs(1));
  }
  EXPECT_THAT(logs_.matching("⬆️ upload local"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Checks, UploadNotNeededTest,
    ::testing::Values(SettledCase{"Directory", Arrange::kDirectory, "dir", nullptr},
                      SettledCase{"Unchanged", Arrange::kUnchanged, "same.md", "✅ sem alterações de conteúdo: same.md"},
                      SettledCase{"OwnWrite", Arrange::kOwnWrite, "echo.md", "🪞 supressed (eco do remoto): echo.md"},
                      SettledCase{"Cancelled", Arrange::kCancelled, "stop.md",
                                  "🚫 upload cancelado pelo utilizador: stop.md"},
                      SettledCase{"FolderGone", Arrange::kFolderGone, "gone/deep/x.md",
                                  "⚠️  pasta pai de gone/deep/x.md indisponível — sync ignorado (safety)"}),
    param_name<SettledCase>);

// ---- Gone or unreadable

// Only "no such file" makes a path gone. As root no file mode can deny access, so the failures that
// are not ENOENT are made with links: a link to itself gives ELOOP, a link whose target is missing
// leaves something at the path, and a loop of links on the way fails the join.
enum class Damage { kRemoved, kFolderBecameFile, kSelfLink, kDanglingLink, kLinkLoopOnTheWay, kTooLarge, kBinary };
struct GoneCase {
  const char* name;
  friend void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }
  Damage damage;
  const char* rel;
  bool deleted;
  const char* log = nullptr;  // for the paths that are not deleted
};

class UploadGoneTest : public EngineUploadTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(UploadGoneTest, OnlyAMissingFileBecomesARemoteDelete) {
  const GoneCase& c = GetParam();
  // Set before build(), with a low limit that the 12 bytes of the synced text pass and the 1001
  // bytes of the TooLarge case just exceed.
  config_.max_file_size_bytes = 1000;
  build();
  const std::string version = synced(c.rel, "synced text\n");
  // Clears the path first, since a symlink cannot be created where something already exists.
  fs::remove(local(c.rel));
  switch (c.damage) {
    case Damage::kRemoved:
      break;
    // With a regular file where the folder was, nothing can exist at a/doc.md any more, so this
    // counts as a missing file and leads to a delete.
    case Damage::kFolderBecameFile:
      fs::remove_all(local("a"));
      write_local("a", "now a file\n");
      break;
    case Damage::kSelfLink:
      // A relative link target is resolved from the link's own folder, so the bare file name makes
      // the link point at itself.
      fs::create_symlink(fs::path(c.rel).filename(), local(c.rel));
      break;
    case Damage::kDanglingLink:
      // Nothing is created at the target, as when a link leads to a disk that is not mounted. The
      // link itself is still there, so the user has not removed the path.
      fs::create_symlink(outside_ / "unmounted.md", local(c.rel));
      break;
    case Damage::kLinkLoopOnTheWay:
      fs::remove_all(local("a"));
      // The folder's own name becomes the loop, so resolving a/doc.md fails before the file name
      // is even reached.
      fs::create_symlink("a", local("a"));
      break;
    case Damage::kTooLarge:
      write_local(c.rel, std::string(1001, 'x'));
      break;
    case Damage::kBinary:
      // The explicit length keeps the text whole: built from the literal alone, the string would
      // end at the zero byte and hold just "a".
      write_local(c.rel, std::string("a\0b\n", 4));
      break;
  }
  service_->clear_requests();
  push(c.rel);

  const auto remote = service_->file(kSpace, c.rel).value();
  // The service keeps a record of a deleted file, so there is a value here in both branches and
  // only its deleted mark differs.
  ASSERT_TRUE(remote);
  if (c.deleted) {
    const auto deletes = requests_to("delete");
    ASSERT_THAT(deletes, SizeIs(1));
    // The delete names the version last synced as its base, and the body holds nothing besides
    // that and the path.
    EXPECT_EQ(platform::json::parse(deletes[0].body).value(),
              (platform::json::Json{{"path", c.rel}, {"base_version", version}}));
    EXPECT_TRUE(remote->deleted);
    EXPECT_TRUE(db::file_state(store(), c.rel)->is_deleted);
    EXPECT_THAT(unprocessed(), IsEmpty());
  } else {
    EXPECT_THAT(service_->requests(), IsEmpty());
    EXPECT_FALSE(remote->deleted);
    EXPECT_EQ(db::file_state(store(), c.rel), (db::FileState{version, hash_content("synced text\n"), false}));
    // A file that cannot be read stays due at once, with the state and the service untouched, so a
    // later pass can pick it up when the path is readable again.
    EXPECT_THAT(due_in(0ms), SizeIs(1));
    EXPECT_THAT(logs_.matching(c.log), SizeIs(1));
  }
}

// Each case that is not deleted expects its own reason in the log, which shows that the push
// stopped at the intended damage and not at some other failure.
INSTANTIATE_TEST_SUITE_P(
    Paths, UploadGoneTest,
    ::testing::Values(
        GoneCase{"Removed", Damage::kRemoved, "doc.md", true},
        GoneCase{"FolderBecameAFile", Damage::kFolderBecameFile, "a/doc.md", true},
        GoneCase{"LinkToItself", Damage::kSelfLink, "doc.md", false,
                 "❌ ler local doc.md: demasiados níveis de ligações simbólicas"},
        GoneCase{"LinkToNothing", Damage::kDanglingLink, "doc.md", false,
                 "❌ ler local doc.md: ligação simbólica sem destino"},
        GoneCase{"LinkLoopOnTheWay", Damage::kLinkLoopOnTheWay, "a/doc.md", false,
                 "❌ ler local a/doc.md: caminho recusado"},
        GoneCase{"TooLarge", Damage::kTooLarge, "doc.md", false, "❌ ler local doc.md: arquivo ignorado: "},
        GoneCase{"Binary", Damage::kBinary, "doc.md", false, "❌ ler local doc.md: arquivo binário ignorado"}),
    param_name<GoneCase>);

}  // namespace
}  // namespace engine_test
