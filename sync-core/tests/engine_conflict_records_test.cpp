// The engine's record of each conflict copy it writes: whose text the copy holds, why, and the
// service's side at that moment, found again by the listing of the folder's copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "fake_service/faults.hpp"
#include "sync_core/conflicts.hpp"
#include "sync_core/merge.hpp"

namespace engine_test {
namespace {

namespace conflicts = sync_core::conflicts;
namespace db = sync_core::db;
using sync_core::hash::hash_content;
using ::testing::SizeIs;

class EngineConflictRecordsTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    options_.timings.merge_retry_waits = {1ms, 1ms, 1ms};
  }
};

// A name of 250 bytes: its copy's name is cut to fit 255 bytes, so the name no longer tells the original.
std::string long_name() {
  std::string name;
  for (int i = 0; i < 123; ++i) name += "ç";
  return name + ".txt";
}

TEST_F(EngineConflictRecordsTest, EachKindOfCopyIsRecordedWithWhoseTextItHoldsWhyAndTheServicesSide) {
  auto& engine = build();
  run(engine.poll_remote());  // the feed's cursor past what the service holds now
  const std::string local_text = "zzz local only\n";
  const std::string server_text = "completely different\nserver side text\n";
  ASSERT_FALSE(sync_core::merge::merge_text_preserve_both(local_text, server_text).both_kept);

  struct Case {
    std::string name;
    std::string original;
    std::string copy_text;
    // Brings the copy about; answers the record it must leave (its copy path left empty).
    std::function<conflicts::CopyRecord()> make;
  };
  const auto expected = [](std::string original, conflicts::CopyHolds holds, conflicts::CopyReason reason,
                           std::optional<std::string> version, std::string service_text, std::string local) {
    conflicts::CopyRecord record;
    record.original = std::move(original);
    record.holds = holds;
    record.reason = reason;
    record.service_version = std::move(version);
    record.service_hash = service_text.empty() ? std::string() : hash_content(service_text);
    record.local_hash = local.empty() ? std::string() : hash_content(local);
    record.recorded = true;
    return record;
  };
  // Both sides edited past merging, met by the feed: the local text goes to the copy.
  const auto both_edited = [&](const std::string& rel) {
    return [&, rel] {
      synced(rel, "alpha\n");
      write_local(rel, local_text);
      const std::string version = seed(rel, server_text);
      run(engine.poll_remote());
      return expected(rel, conflicts::CopyHolds::kLocal, conflicts::CopyReason::kBothEdited, version, server_text,
                      local_text);
    };
  };
  // The service brings back a text this file had, over the newer one nobody edited here.
  const auto revert = [&](const std::string& rel, bool by_download) {
    return [&, rel, by_download] {
      synced(rel, "first\n");
      synced(rel, "second\n");
      run(engine.poll_remote());
      const std::string version = seed(rel, "first\n");
      if (by_download) {
        run(engine.fetch_manifest_entry(sync_core::api::ManifestEntry{rel, version, std::nullopt, hash_content("first\n")}));
      } else {
        run(engine.poll_remote());
      }
      return expected(rel, conflicts::CopyHolds::kLocal, conflicts::CopyReason::kRegression, version, "first\n",
                      "second\n");
    };
  };
  const std::vector<Case> cases = {
      {"both edited", "plan.md", local_text, both_edited("plan.md")},
      {"both edited, shortened name", "docs/" + long_name(), local_text, both_edited("docs/" + long_name())},
      {"revert in the feed", "feed.md", "second\n", revert("feed.md", false)},
      {"revert in a download", "pull.md", "second\n", revert("pull.md", true)},
      {"renamed on the service", "renamed.md", "edited here\n",
       [&] {
         synced("old.md", "before\n");
         write_local("old.md", "edited here\n");
         const auto renamed = service_->add_fault(fake_service::fault::status(409)
                                 .with_body(R"({"message":"renamed","renamed_to":"renamed.md"})")
                                 .on_route("prepare-put")
                                 .fire(1));
         run(engine.sync_local_path("old.md"));
         EXPECT_EQ(service_->fault_fired(renamed), 1u);
         return expected("renamed.md", conflicts::CopyHolds::kLocal, conflicts::CopyReason::kBothEdited, std::nullopt,
                         "", "edited here\n");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conflicts::CopyRecord want = c.make();
    std::vector<conflicts::CopyRecord> found;
    for (auto& record : conflicts::list_copy_records(store())) {
      if (record.original == c.original) found.push_back(record);
    }
    ASSERT_THAT(found, SizeIs(1));
    want.copy = found[0].copy;
    EXPECT_EQ(found[0], want);
    EXPECT_EQ(read_local(found[0].copy), c.copy_text);
    EXPECT_EQ(conflicts::describe_copy(store(), found[0].copy), want);
  }

  // The folder's listing finds every copy with its record; a copy nobody recorded (an older build's)
  // is the local text, its original read from its name.
  write_local("old.conflict-d-20250101T000000Z.md", "from before\n");
  const auto listed = conflicts::list_conflict_copies(sync_dir_, store(), {});
  ASSERT_TRUE(listed) << listed.error().full();
  ASSERT_THAT(*listed, SizeIs(cases.size() + 1));
  for (const auto& copy : *listed) {
    SCOPED_TRACE(copy.copy);
    if (copy.copy == "old.conflict-d-20250101T000000Z.md") {
      EXPECT_FALSE(copy.recorded);
      EXPECT_EQ(copy.original, "old.md");
      EXPECT_EQ(copy.holds, conflicts::CopyHolds::kLocal);
    } else {
      EXPECT_TRUE(copy.recorded);
      EXPECT_EQ(conflicts::copy_record(store(), copy.copy), copy);
    }
  }
}

// Resolutions on an engine that is not running, as the command surface makes them, against a
// service that moved on after the copy of its older text was made.
TEST_F(EngineConflictRecordsTest, AChoiceNeverWritesOverAServiceTextNobodyHereHasSeen) {
  auto& engine = build();
  run(engine.poll_remote());
  const std::string web_text = "nothing in common\nwith the local text\nat all\n";
  const auto revert_then_move_on = [&](const std::string& rel) {
    synced(rel, "first\n");
    synced(rel, "second\n");
    run(engine.poll_remote());
    seed(rel, "first\n");
    run(engine.poll_remote());  // "first" followed, the untouched "second" in a copy beside it
    seed(rel, web_text);        // unseen here: no feed pass since
    const auto records = conflicts::list_copy_records(store());
    for (const auto& record : records) {
      if (record.original == rel) return record.copy;
    }
    ADD_FAILURE() << "no copy of " << rel;
    return std::string();
  };

  // "Manter local": the local text is sent against the copy's version; the service's newer text
  // meets it, cannot be merged with it, and both are kept.
  const std::string kept = revert_then_move_on("kept.md");
  const auto keep_local = run(front_door().resolve_conflict_public(kept, conflicts::Choice::kKeepLocal));
  EXPECT_TRUE(keep_local) << (keep_local ? "" : keep_local.error().full());
  EXPECT_EQ(server_text("kept.md"), web_text);
  EXPECT_EQ(read_local("kept.md"), web_text);
  EXPECT_FALSE(fs::exists(local(kept)));
  std::vector<std::string> local_copies;
  for (const auto& record : conflicts::list_copy_records(store())) {
    if (record.original == "kept.md") local_copies.push_back(record.copy);
  }
  ASSERT_THAT(local_copies, SizeIs(1));
  EXPECT_EQ(read_local(local_copies[0]), "second\n");
  EXPECT_EQ(conflicts::copy_record(store(), local_copies[0])->holds, conflicts::CopyHolds::kLocal);

  // "Manter remoto": the file holds the service's text as this side last saw it, so only the copy
  // goes; the service's newer text arrives as any remote change does, and is never sent over.
  const std::string remote = revert_then_move_on("remote.md");
  const auto keep_remote = run(front_door().resolve_conflict_public(remote, conflicts::Choice::kKeepRemote));
  EXPECT_TRUE(keep_remote) << (keep_remote ? "" : keep_remote.error().full());
  EXPECT_EQ(read_local("remote.md"), "first\n");
  EXPECT_FALSE(fs::exists(local(remote)));
  EXPECT_EQ(conflicts::copy_record(store(), remote), std::nullopt);
  run(engine.poll_remote());
  EXPECT_EQ(read_local("remote.md"), web_text);
  EXPECT_EQ(server_text("remote.md"), web_text);
}

// The copy of the newer text an older one from the service replaced: each choice leaves the folder
// and the service with the text it names, and the copy goes; so too when the feed reads the
// service's change from the choice's upload before the upload's answer comes back.
TEST_F(EngineConflictRecordsTest, AChoiceOnTheCopyOfANewerTextEndsWithThatTextHereAndOnTheService) {
  auto& engine = build();
  run(engine.poll_remote());
  struct Case {
    std::string path;
    conflicts::Choice choice;
    std::string chosen;
    bool feed_reads_the_upload_first = false;
  };
  const std::vector<Case> cases = {{"remote.md", conflicts::Choice::kKeepRemote, "first\n"},
                                   {"local.md", conflicts::Choice::kKeepLocal, "second\n"},
                                   {"raced.md", conflicts::Choice::kKeepLocal, "second\n", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    synced(c.path, "first\n");
    synced(c.path, "second\n");
    run(engine.poll_remote());
    seed(c.path, "first\n");
    run(engine.poll_remote());  // "first" followed, the untouched "second" in a copy beside it
    ASSERT_EQ(read_local(c.path), "first\n");
    std::string copy;
    for (const auto& record : conflicts::list_copy_records(store())) {
      if (record.original == c.path) copy = record.copy;
    }
    ASSERT_FALSE(copy.empty());

    platform::Status resolved;
    if (c.feed_reads_the_upload_first) {
      // The upload is stored at once; its answer trickles in while the feed reads the change.
      const auto slow = service_->add_fault(fake_service::fault::trickle(8, 20ms).on_route("commit-put"));
      auto resolving = boost::asio::co_spawn(engine.strand(), front_door().resolve_conflict_public(copy, c.choice),
                                             boost::asio::use_future);
      ASSERT_TRUE(eventually([&] { return server_text(c.path) == c.chosen; }, 10s));
      run(engine.poll_remote());
      ASSERT_EQ(resolving.wait_for(30s), std::future_status::ready);
      resolved = resolving.get();
      service_->remove_fault(slow);
    } else {
      resolved = run(front_door().resolve_conflict_public(copy, c.choice));
    }
    EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error().full());
    run(engine.poll_remote());
    EXPECT_EQ(read_local(c.path), c.chosen);
    EXPECT_EQ(server_text(c.path), c.chosen);
    const auto state = db::file_state(store(), c.path);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->remote_version, service_->file(kSpace, c.path).value()->version);
    EXPECT_EQ(state->last_synced_hash, hash_content(c.chosen));
    EXPECT_FALSE(fs::exists(local(copy)));
    EXPECT_EQ(conflicts::copy_record(store(), copy), std::nullopt);
    std::vector<std::string> left;
    for (const auto& record : conflicts::list_copy_records(store())) {
      if (record.original == c.path) left.push_back(record.copy);
    }
    EXPECT_THAT(left, SizeIs(0)) << "no other copy is made of the chosen text";
  }
}

// "Manter local" that cannot reach the service changes nothing: the file keeps the service's text,
// the copy and its record stay, and the choice can be made again.
TEST_F(EngineConflictRecordsTest, AChoiceThatCannotBeSentLeavesTheFileAndTheCopyAsTheyWere) {
  auto& engine = build();
  run(engine.poll_remote());
  synced("a.md", "first\n");
  synced("a.md", "second\n");
  run(engine.poll_remote());
  seed("a.md", "first\n");
  run(engine.poll_remote());
  const auto records = conflicts::list_copy_records(store());
  ASSERT_THAT(records, SizeIs(1));
  const std::string copy = records[0].copy;

  const auto down = service_->add_fault(fake_service::fault::status(500).on_route("prepare-put").fire(0));
  const auto refused = run(front_door().resolve_conflict_public(copy, conflicts::Choice::kKeepLocal));
  service_->remove_fault(down);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().full(), ::testing::HasSubstr("Nada foi alterado"));
  EXPECT_EQ(read_local("a.md"), "first\n");
  EXPECT_EQ(read_local(copy), "second\n");
  EXPECT_TRUE(conflicts::copy_record(store(), copy));
  EXPECT_EQ(server_text("a.md"), "first\n");

  const auto again = run(front_door().resolve_conflict_public(copy, conflicts::Choice::kKeepLocal));
  EXPECT_TRUE(again) << (again ? "" : again.error().full());
  EXPECT_EQ(read_local("a.md"), "second\n");
  EXPECT_EQ(server_text("a.md"), "second\n");
}

// A copy that cannot be written leaves no record behind to be listed.
TEST_F(EngineConflictRecordsTest, ACopyThatCannotBeWrittenLeavesNoRecord) {
  auto& engine = build();
  write_local("notes", "a file where the folder should be\n");
  EXPECT_EQ(run(engine.write_conflict_copy("notes/plan.md", "local\n")), std::nullopt);
  EXPECT_THAT(conflicts::list_copy_records(store()), SizeIs(0));
}

}  // namespace
}  // namespace engine_test
