// Merged uploads against the fake service, conflict copies and conflict marker files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "platform/json.hpp"
#include "sync_core/merge.hpp"

namespace engine_test {
namespace {

namespace engine = sync_core::engine;
namespace progress = sync_core::progress;
namespace fault = fake_service::fault;
using engine::MergeGiveUp;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr const char* kPath = "notes/plan.md";
// The strings below are built from this one at static initialisation, which runs in order of
// declaration within a file, so it has to stay above them.
const std::string kCommon = "# Plan\n\n- one\n- two\n- three\n- four\n- five\n";
// Local and server texts share all seven lines of kCommon and differ only after it, which is close
// enough for a merge to keep both sides. kServer2 is kServer1 plus one line, so a merge made with
// it can be told from one made with kServer1.
const std::string kLocal = kCommon + "- local edit\n";
const std::string kServer1 = kCommon + "- server edit\n";
const std::string kServer2 = kCommon + "- server edit\n- another server edit\n";

class EngineConflictsTest : public EngineTest {
 protected:
  // The base set-up runs first, then the manual clock, which fixes the times that the marker and
  // the copy names show. Both settings are made here because each test calls build() afterwards.
  void SetUp() override {
    EngineTest::SetUp();
    use_manual_clock();
    // Three waits mean four uploads: the first one and one more after each wait. The exhausted
    // tests fire exactly four 409 answers for that reason, so changing this list changes their
    // counts. One millisecond each keeps the retries quick.
    options_.timings.merge_retry_waits = {1ms, 1ms, 1ms};
  }

  // Runs the engine's retry loop to its end and hands back its result. It goes through engine_, so
  // build() must have run. The version given here is the base the first upload names, and the
  // server text is what the first merge uses.
  engine::MergeUploadResult merge_upload(std::string local_text, std::string server_text, std::string version) {
    return run(engine_->upsert_merged_with_retry(kPath, std::move(local_text),
                                                 sync_core::api::FileContent{std::move(server_text), std::move(version)}));
  }

  // The marker's name is the path flattened: the slash of notes/plan.md becomes two underscores,
  // and a further .md is added after the existing one.
  fs::path marker() const { return sync_dir_ / ".halvex-conflicts" / "notes__plan.md.md"; }
};

TEST_F(EngineConflictsTest, FirstUploadAcceptedNeedsNoFetchAndNoRead) {
  build();
  const std::string v1 = seed(kPath, kServer1);
  // No local file at all: the first attempt must not depend on one.
  const auto result = merge_upload(kLocal, kServer1, v1);
  // The expectation comes from the merge function itself, so this test pins which texts are merged
  // and sent, not how a merge lays them out.
  const auto expected = sync_core::merge::merge_text_preserve_both(kLocal, kServer1);
  // A merge that dropped a side would make the engine give up as kOneSided before any upload, and
  // the checks below would then test another path.
  ASSERT_TRUE(expected.both_kept);
  ASSERT_TRUE(result.accepted);
  EXPECT_EQ(result.give_up, MergeGiveUp::kNone);
  EXPECT_EQ(result.accepted->text, expected.text);
  EXPECT_EQ(result.accepted->version, service_->file(kSpace, kPath).value()->version);
  EXPECT_EQ(server_text(kPath), expected.text);
  EXPECT_THAT(sent_bases(), ElementsAre(v1));
  EXPECT_THAT(requests_to("content"), IsEmpty());
  EXPECT_FALSE(fs::exists(sync_dir_ / ".halvex-conflicts"));
}

// The second seed makes v1 stale, so the upload based on v1 is refused. The engine then fetches
// the content once, merges again and uploads with v2 as the base.
TEST_F(EngineConflictsTest, StaleBaseIsMergedAgainWithTheFetchedText) {
  build();
  const std::string v1 = seed(kPath, kServer1);
  const std::string v2 = seed(kPath, kServer2);  // another device moved on meanwhile
  write_local(kPath, kLocal);
  const auto result = merge_upload(kLocal, kServer1, v1);
  ASSERT_TRUE(result.accepted) << static_cast<int>(result.give_up);
  // The second merge starts from the local text and the newly fetched one, not from the output of
  // the first merge.
  const auto remerged = sync_core::merge::merge_text_preserve_both(kLocal, kServer2);
  EXPECT_EQ(result.accepted->text, remerged.text);
  EXPECT_THAT(result.accepted->text, HasSubstr("- another server edit\n"));
  EXPECT_THAT(result.accepted->text, HasSubstr("- local edit\n"));
  EXPECT_EQ(server_text(kPath), remerged.text);
  EXPECT_THAT(sent_bases(), ElementsAre(v1, v2));
  EXPECT_THAT(requests_to("content"), SizeIs(1));
}

TEST_F(EngineConflictsTest, FourConflictsLeaveBothSidesAndAnExactMarker) {
  auto& engine = build();
  const std::string v1 = seed(kPath, kServer1);
  write_local(kPath, kLocal);
  const std::string fourth = kCommon + "- fourth server text\n";
  // Four refusals use up the first attempt and all three retries, whatever base each upload names.
  service_->add_fault(fault::status(409).on_route("prepare-put").fire(4));
  // The first three fetches pass this fault by and get the seeded text. Only the fourth gets this
  // body, so the result and the marker can match it only if the engine reports what it fetched
  // last.
  service_->add_fault(fault::replace_body(platform::json::compact({{"content", fourth}, {"version", "9"}}))
                          .on_route("content")
                          .skipping(3));
  LogCapture log;

  const auto result = merge_upload(kLocal, kServer1, v1);
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.give_up, MergeGiveUp::kExhausted);
  EXPECT_THAT(requests_to("prepare-put"), SizeIs(4));
  // There is one fetch after each refusal, the last included, although no upload follows that one.
  // It supplies the server side that is reported.
  EXPECT_THAT(requests_to("content"), SizeIs(4));
  EXPECT_EQ(result.local_text, kLocal);
  EXPECT_EQ(result.server, (sync_core::api::FileContent{fourth, "9"}));

  // The whole marker is compared byte for byte. Its time comes from the manual clock, and its
  // version and server text from the fourth fetch. Each text keeps its own final newline and gets
  // one more before the closing fence, hence the empty line there.
  const std::string expected_marker =
      "# Conflito não resolvido em `notes/plan.md`\n"
      "\n"
      "- Detectado em: 2026-03-14T10:15:30Z\n"
      "- Versão base remota observada: 9\n"
      "- Tentámos merge automático várias vezes mas o servidor continuou a divergir.\n"
      "\n"
      "## Próximos passos\n"
      "1. Abre `notes/plan.md` localmente, vê o conteúdo, e decide qual versão queres preservar.\n"
      "2. Edita o ficheiro local com a versão final desejada.\n"
      "3. Apaga este marker (`.halvex-conflicts/...`) — o sync retoma na próxima ronda.\n"
      "\n"
      "## Versão local actual\n"
      "\n"
      "```\n"
      "# Plan\n\n- one\n- two\n- three\n- four\n- five\n- local edit\n"
      "\n"
      "```\n"
      "\n"
      "## Versão remota observada\n"
      "\n"
      "```\n"
      "# Plan\n\n- one\n- two\n- three\n- four\n- five\n- fourth server text\n"
      "\n"
      "```\n";
  EXPECT_EQ(read_bytes(marker()), expected_marker);
  EXPECT_THAT(drain_event_json(), ElementsAre(R"({"kind":"warning","message":"Conflito em 'notes/plan.md' não foi resolvido )"
                                    R"(após várias tentativas. Vê .halvex-conflicts/ no syncDir."})"));
  const auto lines = log.matching("🚧 conflito não resolvido em notes/plan.md — marker em ");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr("[halvex] [notes] "));
  EXPECT_THAT(lines[0], HasSubstr(marker().string()));

  // What a caller does with it: the local side in a conflict copy, then the server's text under
  // the file's own name.
  const auto copy = run(engine.write_conflict_copy(kPath, result.local_text));
  ASSERT_TRUE(copy);
  // The clock has not moved since the copy was made, so computing the path again gives the same
  // name.
  EXPECT_EQ(*copy, engine::conflict_path(kPath, engine.device_id(), clock_.now()));
  // This write replaces the text under the file's own name, so the copy of the local side has to
  // be on disk before it.
  ASSERT_TRUE(run(engine.write_remote_text(kPath, result.server.content)));
  EXPECT_EQ(read_local(*copy), kLocal);
  EXPECT_EQ(read_local(kPath), fourth);
  // The name takes the first 32 characters of the device id and the clock's time without
  // separators. The copy is listed first because "plan.c" sorts before "plan.m".
  EXPECT_THAT(tree(sync_dir_ / "notes"), ElementsAre("plan.conflict-" + engine.device_id().substr(0, 32) +
                                                         "-20260314T101530Z.md",
                                                     "plan.md"));
}

// The text passed in is only a starting point. After the refusals the engine reports and records
// what the file on disk holds, so the line typed meanwhile reaches both the result and the marker.
// Keeping kLocal instead would lose it.
TEST_F(EngineConflictsTest, AnEditMadeWhileRetryingIsTheLocalSideThatIsKept) {
  build();
  const std::string v1 = seed(kPath, kServer1);
  const std::string newer = kLocal + "- typed while the upload retried\n";
  write_local(kPath, newer);  // the caller read kLocal; the user has saved again since
  service_->add_fault(fault::status(409).on_route("prepare-put").fire(4));
  const auto result = merge_upload(kLocal, kServer1, v1);
  EXPECT_EQ(result.give_up, MergeGiveUp::kExhausted);
  EXPECT_EQ(result.local_text, newer);
  EXPECT_THAT(read_bytes(marker()), HasSubstr("```\n" + newer + "\n```\n"));
}

TEST_F(EngineConflictsTest, TextsTooFarApartAreNeverUploadedAsAMerge) {
  auto& engine = build();
  const std::string server = "completely different\nserver side text\n";
  const std::string local = "zzz local only\n";
  // This precondition keeps the test honest: if a change to the merge let it keep both of these
  // texts, the upload would go ahead and kOneSided would no longer be what is tested.
  ASSERT_FALSE(sync_core::merge::merge_text_preserve_both(local, server).both_kept);
  const std::string v1 = seed(kPath, server);
  write_local(kPath, local);

  const auto result = merge_upload(local, server, v1);
  EXPECT_EQ(result.give_up, MergeGiveUp::kOneSided);
  EXPECT_FALSE(result.accepted);
  // The decision is made on the merge's outcome before the first request, so the service never
  // sees a text that lacks one side.
  EXPECT_THAT(requests_to("prepare-put"), IsEmpty());
  EXPECT_EQ(server_text(kPath), server);
  const std::string text = read_bytes(marker());
  // The version in the marker is the one the caller passed in along with the server text, since
  // the merge was given up at once.
  EXPECT_THAT(text, HasSubstr("- Versão base remota observada: " + v1 + "\n"));
  EXPECT_THAT(text, HasSubstr("## Versão remota observada\n\n```\n" + server + "\n```\n"));

  const auto copy = run(engine.write_conflict_copy(kPath, result.local_text));
  ASSERT_TRUE(copy);
  ASSERT_TRUE(run(engine.write_remote_text(kPath, result.server.content)));
  EXPECT_EQ(read_local(*copy), local);
  EXPECT_EQ(read_local(kPath), server);
}

TEST_F(EngineConflictsTest, OtherFailuresStopOrPutTheMergeOffAsTheirClassSays) {
  // One row is one run of the retry loop: the faults to set, how it must end, and how many uploads
  // and fetches it may make on the way.
  struct Case {
    std::string name;
    std::vector<fake_service::Fault> put_faults;      // on prepare-put, in order
    std::vector<fake_service::Fault> content_faults;  // on the fetch after a 409
    MergeGiveUp give_up;
    std::size_t uploads;
    std::size_t fetches;
    std::optional<std::uint64_t> delay_ms;  // put off: the back-off the outbox is given
  };
  // Retry-After counts seconds and the delay milliseconds, so "3" becomes 3000, and an answer
  // without the header leaves the delay empty. A 409 fired once carries the run as far as the
  // fetch, whose own fault then decides. The same 404 means kGone on the fetch but kRejected on
  // the upload.
  const Case cases[] = {
      // A passing failure is the outbox's to try again: no wait here, no copy, no marker.
      {"503", {fault::status(503).with_retry_after("3")}, {}, MergeGiveUp::kPassing, 1, 0, 3000},
      {"no answer", {fault::drop_before_response()}, {}, MergeGiveUp::kPassing, 1, 0, std::nullopt},
      {"409, then the fetch meets 502",
       {fault::status(409).fire(1)},
       {fault::status(502)},
       MergeGiveUp::kPassing,
       1,
       1,
       std::nullopt},
      // Deleted on the service meanwhile: no merge can be accepted, and no marker says otherwise.
      {"409, then the path is gone", {fault::status(409).fire(1)}, {fault::status(404)}, MergeGiveUp::kGone, 1, 1,
       std::nullopt},
      {"409, then the path is gone for good", {fault::status(409).fire(1)}, {fault::status(410)}, MergeGiveUp::kGone,
       1, 1, std::nullopt},
      {"409, then the token is refused", {fault::status(409).fire(1)}, {fault::status(401)}, MergeGiveUp::kAuthFailed,
       1, 1, std::nullopt},
      {"422", {fault::status(422)}, {}, MergeGiveUp::kRejected, 1, 0, std::nullopt},
      {"404", {fault::status(404)}, {}, MergeGiveUp::kRejected, 1, 0, std::nullopt},
      {"403 after a 409", {fault::status(409).fire(1), fault::status(403).fire(1)}, {}, MergeGiveUp::kAuthFailed, 2,
       1, std::nullopt},
      {"401", {fault::status(401)}, {}, MergeGiveUp::kAuthFailed, 1, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sync_dir_ / ".halvex-conflicts");
    // Each row needs an engine of its own: the authentication flag raised by one row would
    // otherwise still be set in the next, where it is expected to be clear.
    build();
    const std::string v1 = seed(kPath, kServer1);
    service_->clear_faults();
    // The service is shared by all rows, so earlier faults and recorded requests are dropped
    // before the counts below mean anything.
    service_->clear_requests();
    for (auto f : c.put_faults) service_->add_fault(f.on_route("prepare-put"));
    for (auto f : c.content_faults) service_->add_fault(f.on_route("content"));
    LogCapture log;

    const auto result = merge_upload(kLocal, kServer1, v1);
    EXPECT_EQ(result.give_up, c.give_up);
    EXPECT_EQ(result.accepted.has_value(), c.give_up == MergeGiveUp::kNone);
    EXPECT_THAT(requests_to("prepare-put"), SizeIs(c.uploads));
    EXPECT_THAT(requests_to("content"), SizeIs(c.fetches));
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_EQ(server_text(kPath), kServer1);
    EXPECT_EQ(engine_->auth_failed(), c.give_up == MergeGiveUp::kAuthFailed);
    // Passing failures and a path that is gone are the two endings that hand work back for later.
    // The next check is an ASSERT because the delay is read through the optional right after it.
    const bool put_off = c.give_up == MergeGiveUp::kPassing || c.give_up == MergeGiveUp::kGone;
    ASSERT_EQ(result.deferred.has_value(), put_off);
    if (put_off) {
      EXPECT_EQ(result.deferred->delay_ms, c.delay_ms);
    }
    if (c.give_up == MergeGiveUp::kAuthFailed) {
      const auto lines = log.matching("AUTH inválida");
      ASSERT_THAT(lines, SizeIs(1));
      EXPECT_THAT(lines[0], HasSubstr("(upsert_merged_with_retry)"));
    }
    // A rejection leaves no log line at all from the retry loop, unlike an authentication failure,
    // which logs one naming the place.
    if (c.give_up == MergeGiveUp::kRejected) {
      EXPECT_THAT(log.lines(), IsEmpty());
    }
  }
}

TEST_F(EngineConflictsTest, MarkerFailuresAreLoggedAndEmitNothing) {
  build();
  LogCapture log;
  // A plain file under the folder's name makes creating the folder fail, which is the first of the
  // two steps that can go wrong. The folder in the marker's place further down makes the second
  // one fail.
  write_bytes(sync_dir_ / ".halvex-conflicts", "a file where the folder should be\n");
  run(engine_->write_conflict_marker(kPath, "l\n", std::nullopt, "3"));
  ASSERT_THAT(log.matching("[halvex] [notes] marker: mkdir conflicts dir falhou: "), SizeIs(1));
  fs::remove(sync_dir_ / ".halvex-conflicts");

  fs::create_directories(marker());  // a folder where the marker file should be
  run(engine_->write_conflict_marker(kPath, "l\n", std::nullopt, "3"));
  ASSERT_THAT(log.matching(fmt::format("[halvex] [notes] marker: write {} falhou: ", marker().string())), SizeIs(1));
  // The events are drained here, before the markers that do get written, so this covers just the
  // two failures.
  EXPECT_THAT(drain_event_json(), IsEmpty());

  // A later marker for the same path replaces the earlier one.
  fs::remove(marker());
  run(engine_->write_conflict_marker(kPath, "first\n", std::nullopt, "3"));
  // Both paths flatten to notes__plan.md.md, so they share one marker and the second text takes
  // the place of the first.
  run(engine_->write_conflict_marker("notes__plan.md", "second\n", std::nullopt, "4"));
  EXPECT_THAT(read_bytes(marker()), HasSubstr("second\n"));
  EXPECT_THAT(read_bytes(marker()), testing::Not(HasSubstr("first\n")));
  EXPECT_THAT(tree(sync_dir_ / ".halvex-conflicts"), ElementsAre("notes__plan.md.md"));
}

TEST_F(EngineConflictsTest, CopiesMadeWithinOneSecondNeverReplaceEachOther) {
  auto& engine = build();
  const auto first = run(engine.write_conflict_copy(kPath, "first\n"));
  const auto second = run(engine.write_conflict_copy(kPath, "second\n"));
  // The backslash form is the same path as kPath: the copy lands in the same folder and takes the
  // next free number, -3, instead of starting a name of its own.
  const auto third = run(engine.write_conflict_copy("notes\\plan.md", "third\n"));
  ASSERT_TRUE(first && second && third);
  const std::string device = engine.device_id().substr(0, 32);
  EXPECT_EQ(*first, fmt::format("notes/plan.conflict-{}-20260314T101530Z.md", device));
  EXPECT_EQ(*second, fmt::format("notes/plan.conflict-{}-20260314T101530Z-2.md", device));
  EXPECT_EQ(*third, fmt::format("notes/plan.conflict-{}-20260314T101530Z-3.md", device));
  EXPECT_EQ(read_local(*first), "first\n");
  EXPECT_EQ(read_local(*second), "second\n");
  EXPECT_EQ(read_local(*third), "third\n");
  // Each copy's watcher event is an echo of the engine's own write, not a user's edit.
  EXPECT_TRUE(engine.suppressed().consume_if_match(*second, "second\n"));

  clock_.advance(1s);  // the next second starts the plain name again
  const auto later = run(engine.write_conflict_copy(kPath, "later\n"));
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, fmt::format("notes/plan.conflict-{}-20260314T101531Z.md", device));
}

TEST_F(EngineConflictsTest, ACopyThatCannotBeWrittenSaysSo) {
  auto& engine = build();
  write_local("notes", "a file where the folder should be\n");
  EXPECT_EQ(run(engine.write_conflict_copy(kPath, "local\n")), std::nullopt);
  // A write that never happened must leave no suppression waiting, or a later edit by the user
  // with the same text could be taken for the engine's echo.
  EXPECT_EQ(engine.suppressed().pending_count(), 0u);
}

// A name of 250 bytes leaves no room for a copy's tag: the copy's name gives up the end of the
// stem, the marker's the end of the flattened path, and the file settles like any other.
TEST_F(EngineConflictsTest, AConflictOnANameNearTheLimitKeepsBothSidesAndConverges) {
  auto& engine = build();
  std::string name;
  // This letter takes two bytes in UTF-8, so 123 of them and the four of ".txt" make 250. A copy's
  // tag would add 59 more, well past the 255 bytes checked below.
  for (int i = 0; i < 123; ++i) name += "ç";
  name += ".txt";
  ASSERT_EQ(name.size(), 250u);
  const std::string rel = "docs/" + name;
  const std::string local = "zzz local only\n";
  const std::string server = "completely different\nserver side text\n";
  ASSERT_FALSE(sync_core::merge::merge_text_preserve_both(local, server).both_kept);
  run(engine.poll_remote());  // the feed's cursor past what the service holds now
  // Both sides are made to differ from a text that was once synced. With only one side changed the
  // poll would take that side, and no conflict would arise.
  synced(rel, "alpha\n");
  write_local(rel, local);
  seed(rel, server);

  run(engine.poll_remote());

  EXPECT_EQ(read_local(rel), server);
  std::vector<std::string> copies;
  for (const auto& entry : tree(sync_dir_ / "docs")) {
    if (entry.find(".conflict-") != std::string::npos) copies.push_back(entry);
  }
  ASSERT_THAT(copies, SizeIs(1));
  EXPECT_LE(copies[0].size(), 255u);
  EXPECT_EQ(read_local("docs/" + copies[0]), local);
  const auto markers = tree(sync_dir_ / ".halvex-conflicts");
  ASSERT_THAT(markers, SizeIs(1));
  EXPECT_LE(markers[0].size(), 255u);
  EXPECT_THAT(read_bytes(sync_dir_ / ".halvex-conflicts" / markers[0]), HasSubstr("```\n" + local + "\n```\n"));
  EXPECT_EQ(server_text(rel), server);
  expect_converged(0ms);
}

}  // namespace
}  // namespace engine_test
