// The engine's record of each conflict copy it writes: whose text the copy holds, why, and the
// service's side at that moment, found again by the listing of the folder's copies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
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
      return expected(rel, conflicts::CopyHolds::kRemote, conflicts::CopyReason::kRegression, version, "first\n",
                      "second\n");
    };
  };
  const std::vector<Case> cases = {
      {"both edited", "plan.md", local_text, both_edited("plan.md")},
      {"both edited, shortened name", "docs/" + long_name(), local_text, both_edited("docs/" + long_name())},
      {"revert in the feed", "feed.md", "first\n", revert("feed.md", false)},
      {"revert in a download", "pull.md", "first\n", revert("pull.md", true)},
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

// A copy that cannot be written leaves no record behind to be listed.
TEST_F(EngineConflictRecordsTest, ACopyThatCannotBeWrittenLeavesNoRecord) {
  auto& engine = build();
  write_local("notes", "a file where the folder should be\n");
  EXPECT_EQ(run(engine.write_conflict_copy("notes/plan.md", "local\n")), std::nullopt);
  EXPECT_THAT(conflicts::list_copy_records(store()), SizeIs(0));
}

}  // namespace
}  // namespace engine_test
