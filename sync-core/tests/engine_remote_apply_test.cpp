// Remote changes applied against the fake service: content, delete and rename rows, regressions,
// merges, tombstones, refused and ignored paths, and the pass that pages through the feed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "forwarding_file_ops.hpp"
#include "fake_service/url.hpp"
#include "platform/json.hpp"
#include "sync_core/api.hpp"
#include "sync_core/db.hpp"
#include "sync_core/hash.hpp"
#include "sync_core/merge.hpp"

namespace engine_test {
namespace {

namespace api = sync_core::api;
namespace db = sync_core::db;
namespace progress = sync_core::progress;
namespace fault = fake_service::fault;
using sync_core::hash::hash_content;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const std::string kCommon = "# Plan\n\n- one\n- two\n- three\n- four\n- five\n";

api::ChangeRow content_row(std::string path, std::optional<std::string> content, std::string version) {
  return api::ChangeRow{std::move(path), std::move(content), std::move(version), false, std::nullopt};
}
api::ChangeRow delete_row(std::string path, std::string version) {
  return api::ChangeRow{std::move(path), std::nullopt, std::move(version), true, std::nullopt};
}
api::ChangeRow rename_row(std::string from, std::string to, std::string version) {
  return api::ChangeRow{std::move(to), std::nullopt, std::move(version), false, std::move(from)};
}

class EngineRemoteApplyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    options_.timings.merge_retry_waits = {1ms, 1ms, 1ms};
    build();
  }

  bool apply(api::ChangeRow row) { return run(engine_->apply_remote_change(std::move(row))); }

  std::optional<db::FileState> state(std::string_view path) const { return db::file_state(engine_->db(), path); }
  std::vector<std::string> journal_paths() const {
    std::vector<std::string> out;
    for (const auto& row : db::list_unprocessed_journal(engine_->db(), -1)) out.push_back(row.path);
    return out;
  }
  std::vector<std::string> conflict_copies() const {
    std::vector<std::string> out;
    for (const auto& name : tree(sync_dir_)) {
      if (name.find(".conflict-") != std::string::npos) out.push_back(name);
    }
    return out;
  }

};

TEST_F(EngineRemoteApplyTest, ContentRowsWriteTheTextRecordTheStateAndReportIt) {
  struct Case {
    std::string name;
    std::optional<std::string> inline_content;  // what the row carries
    std::size_t content_requests;
  };
  const Case cases[] = {
      {"inline", "inline text\n", 0},
      {"absent", std::nullopt, 1},
      {"empty", std::string(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "docs/" + c.name + ".md";
    const std::string version = seed(path, "server text\n");
    service_->clear_requests();
    ASSERT_TRUE(apply(content_row(path, c.inline_content, version)));
    const std::string expected = c.inline_content && !c.inline_content->empty() ? *c.inline_content : "server text\n";
    EXPECT_EQ(read_local(path), expected);
    EXPECT_THAT(requests_to("content"), SizeIs(c.content_requests));
    EXPECT_EQ(state(path), (db::FileState{version, hash_content(expected), false}));
    const auto done = only<progress::FileDone>(drain_events());
    ASSERT_THAT(done, SizeIs(1));
    EXPECT_EQ(done[0].path, path);
    EXPECT_EQ(done[0].version, version);
    EXPECT_EQ(done[0].bytes, expected.size());
    EXPECT_FALSE(done[0].skipped);
    // The same row again, or an older one, is known: nothing is written.
    EXPECT_FALSE(apply(content_row(path, "again\n", version)));
    EXPECT_FALSE(apply(content_row(path, "older\n", "0")));
    EXPECT_EQ(read_local(path), expected);
  }
}

TEST_F(EngineRemoteApplyTest, ARemoteDeleteRemovesOnlyWhatWasLastSynced) {
  struct Case {
    std::string name;
    std::optional<std::string> local_after_sync;  // what the user did locally; none: nothing
    bool synced_before;
    bool removed;
    bool queued;  // for upload
  };
  const Case cases[] = {
      {"unchanged", std::nullopt, true, true, false},
      {"edited", "an edit not yet uploaded\n", true, false, true},
      {"never_synced", "a file of this device\n", false, false, true},
      {"binary", std::string("a\0b", 3), true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "dir-" + c.name + "/file.md";
    std::string version = seed(path, "synced text\n");
    if (c.synced_before) {
      write_local(path, "synced text\n");
      db::upsert_file_state(engine_->db(), path, version, hash_content("synced text\n"));
    }
    if (c.local_after_sync) write_local(path, *c.local_after_sync);
    const std::string deleted = service_->delete_file(kSpace, path).value();

    EXPECT_TRUE(apply(delete_row(path, deleted)));
    EXPECT_EQ(fs::exists(local(path)), !c.removed);
    EXPECT_EQ(fs::exists(local("dir-" + c.name)), !c.removed);  // the empty directory goes with it
    if (!c.removed) {
      EXPECT_EQ(read_local(path), *c.local_after_sync);
    }
    const auto st = state(path);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->is_deleted);
    EXPECT_EQ(st->remote_version, deleted);
    const auto queued = journal_paths();
    EXPECT_EQ(std::count(queued.begin(), queued.end(), path), c.queued ? 1 : 0);
    if (!c.removed) {
      // The tombstone makes the kept file's upload a new file on top of the delete, and the
      // next pass's tombstone sweep leaves it alone.
      run(engine_->reconcile_deleted_local_files());
      EXPECT_TRUE(fs::exists(local(path)));
    }
    EXPECT_FALSE(apply(delete_row(path, deleted)));  // the same delete again
  }

  // What the upload then sends for the kept edit: the tombstone's version as base, accepted.
  auto uploaded = run(api::upsert_file(engine_->client(), config_, kToken, "dir-edited/file.md",
                                       read_local("dir-edited/file.md"),
                                       state("dir-edited/file.md")->remote_version, engine_->route_options()));
  ASSERT_TRUE(uploaded) << fmt::format("{:#}", uploaded.error());
  EXPECT_EQ(server_text("dir-edited/file.md"), "an edit not yet uploaded\n");
}

TEST_F(EngineRemoteApplyTest, TheTombstoneSweepRemovesOnlyTheEnginesOwnTextItCouldNotRemoveBefore) {
  // A tombstone of a delete that went through: whatever sits at its path now was written after
  // the delete (restored from the trash, checked out again), even with the deleted text, and is
  // the user's. A tombstone whose unlink failed still owes the removal of the engine's own text.
  struct Case {
    std::string path;
    bool owed;           // the remote delete's unlink failed
    std::string bytes;   // at the tombstoned path when the sweep runs
    bool change_queued;  // an outbox row of the path is due
    bool removed;
  };
  const std::string deleted_text = "the deleted text\n";
  const Case cases[] = {
      {"restored.md", false, deleted_text, false, false},
      {"sub/restored.md", false, deleted_text, false, false},
      {"new.md", false, "created after the delete\n", false, false},
      {"binary.md", false, std::string("\0\1", 2), false, false},
      {"owed/left.md", true, deleted_text, false, true},
      {"owed-edited.md", true, "the deleted text, edited\n", false, false},
      {"owed-resaved.md", true, deleted_text, true, false},
      {"owed-older.md", true, "an earlier text\n", false, false},
      {"owed-binary.md", true, std::string("\0\1", 2), false, false},
  };
  for (const Case& c : cases) {
    db::upsert_file_state(engine_->db(), c.path, "2", hash_content("an earlier text\n"));
    db::upsert_file_state(engine_->db(), c.path, "3", hash_content(deleted_text));
    if (c.owed) {
      db::mark_remote_deleted_unremoved(engine_->db(), c.path, "4", hash_content(deleted_text));
    } else {
      db::mark_remote_deleted(engine_->db(), c.path, "4");
    }
    write_local(c.path, c.bytes);
    if (c.change_queued) db::append_change_journal(engine_->db(), c.path, db::kChangeEvent);
  }
  db::mark_remote_deleted_unremoved(engine_->db(), "owed-gone.md", "5", hash_content(deleted_text));
  run(engine_->reconcile_deleted_local_files());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(fs::exists(local(c.path)), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(read_local(c.path), c.bytes);
    }
    EXPECT_TRUE(state(c.path)->is_deleted);
    EXPECT_EQ(state(c.path)->remote_version, "4");
  }
  EXPECT_TRUE(fs::exists(local("sub")));
  EXPECT_FALSE(fs::exists(local("owed")));
  // Once the removal is done (or nothing was there), the tombstone is a plain one.
  EXPECT_EQ(state("owed/left.md"), (db::FileState{"4", "", true}));
  EXPECT_EQ(state("owed-gone.md"), (db::FileState{"5", "", true}));
}

TEST_F(EngineRemoteApplyTest, ARemoteDeleteWhoseUnlinkFailsIsRetriedAndNeverSentBack) {
  auto ops = std::make_shared<FailingUnlinks>();
  options_.file_ops = ops;
  build();
  struct Case {
    std::string path;
    std::optional<std::string> edit;  // written by the user after the failed unlink
  };
  const Case cases[] = {{"a/left.md", std::nullopt}, {"b/edited.md", "written after the delete\n"}};
  std::map<std::string, std::string> deleted_at;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    synced(c.path, "synced text\n");
    ops->fail(local(c.path), EACCES);
    deleted_at[c.path] = service_->delete_file(kSpace, c.path).value();
    EXPECT_FALSE(apply(delete_row(c.path, deleted_at[c.path])));
    EXPECT_EQ(read_local(c.path), "synced text\n");
    EXPECT_EQ(state(c.path), (db::FileState{deleted_at[c.path], hash_content("synced text\n"), true}));
    EXPECT_THAT(only<progress::Warning>(drain_events()), SizeIs(1));
    // The same delete again is known: the sweep, not the row, owes the removal now.
    EXPECT_FALSE(apply(delete_row(c.path, deleted_at[c.path])));
  }

  // The next start, with the folder still refusing: the file is neither removed nor sent back.
  build();
  service_->clear_requests();
  run(engine_->poll_remote());
  run(engine_->full_reconcile());
  EXPECT_THAT(requests_to("prepare-put"), IsEmpty());
  EXPECT_THAT(journal_paths(), IsEmpty());
  for (const Case& c : cases) EXPECT_EQ(read_local(c.path), "synced text\n") << c.path;

  // The user edits one of them; then the folder lets the engine remove files again.
  for (const Case& c : cases) {
    if (c.edit) write_local(c.path, *c.edit);
  }
  ops->clear();
  run(engine_->poll_remote());
  EXPECT_FALSE(fs::exists(local("a")));
  EXPECT_EQ(state("a/left.md"), (db::FileState{deleted_at["a/left.md"], "", true}));
  EXPECT_EQ(read_local("b/edited.md"), "written after the delete\n");
  // The edit goes out on top of the delete, as any file written at a deleted path.
  run(engine_->full_reconcile());
  EXPECT_EQ(sent_bases(), std::vector<std::string>{deleted_at["b/edited.md"]});
  EXPECT_EQ(server_text("b/edited.md"), "written after the delete\n");
  EXPECT_FALSE(state("b/edited.md")->is_deleted);
}

// The deleted text written back where its removal was still owed (a checkout, an editor's undo)
// is another file than the leftover: the person's. The tombstone step leaves it, also before its
// change is queued, and its push sends it on top of the delete instead of taking it for unchanged.
TEST_F(EngineRemoteApplyTest, TheDeletedTextWrittenBackWhereItsRemovalWasOwedIsTheUsers) {
  auto ops = std::make_shared<FailingUnlinks>();
  options_.file_ops = ops;
  build();
  struct Case {
    std::string path;
    bool delete_pushed;  // the person's delete was handled before the text came back
  };
  const Case cases[] = {{"pushed-delete.md", true}, {"at-once.md", false}};
  const std::string text = "the deleted text\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    synced(c.path, text);
    ops->fail(local(c.path), EBUSY);
    const std::string deleted = service_->delete_file(kSpace, c.path).value();
    EXPECT_FALSE(apply(delete_row(c.path, deleted)));
    ASSERT_EQ(state(c.path), (db::FileState{deleted, hash_content(text), true}));
    ops->clear();

    fs::remove(local(c.path));
    if (c.delete_pushed) {
      run(engine_->sync_local_path(c.path));
      // Nothing is owed once the person removed it.
      EXPECT_EQ(state(c.path), (db::FileState{deleted, "", true}));
    }
    write_local(c.path, text);
    run(engine_->reconcile_deleted_local_files());
    ASSERT_TRUE(fs::exists(local(c.path)));

    service_->clear_requests();
    run(engine_->sync_local_path(c.path));
    EXPECT_EQ(sent_bases(), std::vector<std::string>{deleted});
    EXPECT_EQ(server_text(c.path), text);
    EXPECT_FALSE(state(c.path)->is_deleted);
    run(engine_->reconcile_deleted_local_files());
    EXPECT_EQ(read_local(c.path), text);
  }
}

TEST_F(EngineRemoteApplyTest, AContentRowWhoseTextCannotBeFetchedIsPulledLater) {
  struct Case {
    std::string path;
    unsigned status;  // the content route's answer
    bool queued;
  };
  // The row says the file is there: an answer that it is gone comes from a replica that lags.
  const Case cases[] = {{"busy.md", 503, true}, {"lagging.md", 404, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string version = seed(c.path, "server text\n");
    service_->add_fault(fault::status(c.status).on_route("content").fire(1));
    EXPECT_FALSE(apply(content_row(c.path, std::nullopt, version)));
    EXPECT_FALSE(fs::exists(local(c.path)));
    std::vector<std::string> queued;
    for (const auto& pull : db::list_pending_pulls(engine_->db(), -1)) {
      if (pull.path == c.path) queued.push_back(pull.version);
    }
    EXPECT_EQ(queued, c.queued ? std::vector<std::string>{version} : std::vector<std::string>{});
  }
  // The retry tick's pass fetches it.
  run(engine_->retry_pending_pulls());
  EXPECT_EQ(read_local("busy.md"), "server text\n");
  EXPECT_EQ(read_local("lagging.md"), "server text\n");
  EXPECT_THAT(db::list_pending_pulls(engine_->db(), -1), IsEmpty());
}

// A rename whose old file is gone here fetches the text under its new name; when that fetch meets
// a passing failure (or a lagging replica's "gone"), the feed's cursor still moves past the row.
TEST_F(EngineRemoteApplyTest, ARenameWhoseTextCannotBeFetchedIsPulledLater) {
  struct Case {
    std::string from;
    std::string to;
    unsigned status;  // the content route's answer
  };
  const Case cases[] = {{"busy-old.md", "busy-new.md", 503}, {"lagging-old.md", "lagging-new.md", 404}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    const std::string before = seed(c.from, "text of " + c.to + "\n");
    db::upsert_file_state(engine_->db(), c.from, before, hash_content("text of " + c.to + "\n"));
    const std::string version = service_->rename_file(kSpace, c.from, c.to).value();
    service_->add_fault(fault::status(c.status).on_route("content").fire(1));
    EXPECT_FALSE(apply(rename_row(c.from, c.to, version)));
    EXPECT_FALSE(fs::exists(local(c.to)));
    std::vector<std::string> queued;
    for (const auto& pull : db::list_pending_pulls(engine_->db(), -1)) {
      if (pull.path == c.to) queued.push_back(pull.version);
    }
    EXPECT_EQ(queued, std::vector<std::string>{version});
  }
  run(engine_->retry_pending_pulls());
  EXPECT_EQ(read_local("busy-new.md"), "text of busy-new.md\n");
  EXPECT_EQ(read_local("lagging-new.md"), "text of lagging-new.md\n");
  EXPECT_THAT(db::list_pending_pulls(engine_->db(), -1), IsEmpty());
}

// A page read again, as after a stop between applying its rows and keeping the cursor past them:
// the rows of a path renamed on that page find the rename's tombstone and are stale, instead of
// writing the path's older texts back, taking the newer one for a regression and moving the
// older text over the renamed file.
TEST_F(EngineRemoteApplyTest, APageReadAgainAfterARenameChangesNothing) {
  synced("a.md", "one\n");
  const std::vector<api::ChangeRow> page = {
      content_row("a.md", "two\n", seed("a.md", "two\n")),
      content_row("a.md", "three\n", seed("a.md", "three\n")),
      rename_row("a.md", "b.md", service_->rename_file(kSpace, "a.md", "b.md").value()),
  };
  for (int reading = 0; reading < 2; ++reading) {
    SCOPED_TRACE(reading == 0 ? "first reading" : "read again");
    for (const api::ChangeRow& row : page) apply(row);
    EXPECT_FALSE(fs::exists(local("a.md")));
    EXPECT_EQ(read_local("b.md"), "three\n");
    EXPECT_THAT(conflict_copies(), IsEmpty());
    EXPECT_EQ(state("b.md"), (db::FileState{page[2].version, hash_content("three\n"), false}));
    EXPECT_THAT(journal_paths(), IsEmpty());
  }
  EXPECT_THAT(requests_to("prepare-put"), IsEmpty());
}

// A run that applied a rename was stopped before the cursor moved past its row; meanwhile the
// other side deleted the renamed file. The next run reads the rename again (the text is gone,
// and the old file too) and then the delete: the text at the new name is the synced one, so the
// delete removes it, rather than taking it for an edit and uploading it again.
TEST_F(EngineRemoteApplyTest, ARenameReadAgainAfterAStopLeavesTheSyncedTextToALaterDelete) {
  struct Case {
    std::string name;
    bool state_kept;  // the stopped run kept the rename in its state as well as on disk
  };
  const Case cases[] = {{"state kept", true}, {"only the move happened", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = "before-" + std::to_string(&c - cases) + ".md";
    const std::string to = "after-" + std::to_string(&c - cases) + ".md";
    const std::string text = "renamed then deleted elsewhere\n";
    synced(from, text);
    const std::string renamed = service_->rename_file(kSpace, from, to).value();
    fs::rename(local(from), local(to));
    if (c.state_kept) db::rename_file_state(engine_->db(), from, to, renamed, hash_content(text));
    const std::string deleted = service_->delete_file(kSpace, to).value();
    service_->clear_requests();

    apply(rename_row(from, to, renamed));
    apply(delete_row(to, deleted));
    run(engine_->sync_local_path(to));

    EXPECT_FALSE(fs::exists(local(to)));
    EXPECT_FALSE(fs::exists(local(from)));
    EXPECT_TRUE(service_->file(kSpace, to).value()->deleted);
    EXPECT_THAT(requests_to("prepare-put"), IsEmpty());
    EXPECT_THAT(conflict_copies(), IsEmpty());
  }
}

// A content row without its text whose fetch meets "gone", because the file was renamed since; the
// rename row then moves the file here, which holds the text before that row. Recorded under the
// rename's version, that older text (or an edit of it) would later replace the newer one.
TEST_F(EngineRemoteApplyTest, ARenameOfAFileWhoseNewerTextWasNotFetchedBringsThatText) {
  struct Case {
    std::string name;
    std::optional<std::string> local_edit;  // made here before the rows arrive
    std::string expected;                   // in the folder and on the service afterwards
  };
  const std::string base = "a\nb\nc\n";
  const Case cases[] = {
      {"unchanged here", std::nullopt, "a\nb\nc\nremote\n"},
      {"edited here", "local\na\nb\nc\n", "local\na\nb\nc\nremote\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string from = "behind-" + std::to_string(&c - cases) + ".md";
    const std::string to = "renamed/" + from;
    synced(from, base);
    if (c.local_edit) write_local(from, *c.local_edit);
    const std::string newer = seed(from, base + "remote\n");
    const std::string renamed = service_->rename_file(kSpace, from, to).value();

    EXPECT_FALSE(apply(content_row(from, std::nullopt, newer)));
    apply(rename_row(from, to, renamed));
    run(engine_->retry_pending_pulls());
    run(engine_->sync_local_path(to));
    EXPECT_EQ(read_local(to), c.expected);
    EXPECT_EQ(server_text(to), c.expected);
    EXPECT_FALSE(fs::exists(local(from)));
  }
  EXPECT_THAT(db::list_pending_pulls(engine_->db(), -1), IsEmpty());
}

// A file written at a rename's new path after the engine looked there and before it moved the old
// file: the write of a person a moment earlier, which the move must never replace.
class WriteBeforeRename : public ForwardingFileOps {
 public:
  void arm(std::filesystem::path at, std::string text) {
    at_ = std::move(at);
    text_ = std::move(text);
  }
  platform::Status rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    write_if_armed(to);
    return ForwardingFileOps::rename(from, to);
  }
  platform::Status rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
    write_if_armed(to);
    return ForwardingFileOps::rename_noreplace(from, to);
  }

 private:
  void write_if_armed(const std::filesystem::path& to) {
    if (to != at_) return;
    std::ofstream(at_, std::ios::binary) << text_;
    at_.clear();
  }

  std::filesystem::path at_;
  std::string text_;
};

TEST_F(EngineRemoteApplyTest, ARenameNeverReplacesAFileWrittenAtItsNewPathAMomentBefore) {
  auto ops = std::make_shared<WriteBeforeRename>();
  options_.file_ops = ops;
  build();
  synced("old.md", "renamed text\n");
  const std::string version = service_->rename_file(kSpace, "old.md", "new.md").value();
  ops->arm(local("new.md"), "written by the person\n");
  EXPECT_TRUE(apply(rename_row("old.md", "new.md", version)));
  EXPECT_EQ(read_local("new.md"), "renamed text\n");
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(local(""))) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("new.conflict-")) kept.push_back(read_local(name));
  }
  EXPECT_EQ(kept, std::vector<std::string>{"written by the person\n"});
}

TEST_F(EngineRemoteApplyTest, RenameMovesTheFileOrFetchesIt) {
  // The old file is there, unchanged: it moves, and keeps its synced state under the new name.
  synced("old/a.md", "alpha\n");
  const std::string v1 = service_->rename_file(kSpace, "old/a.md", "new/a.md").value();
  EXPECT_TRUE(apply(rename_row("old/a.md", "new/a.md", v1)));
  EXPECT_EQ(read_local("new/a.md"), "alpha\n");
  EXPECT_FALSE(fs::exists(local("old")));
  // The old path keeps the rename's version as a tombstone, which makes its older rows stale.
  EXPECT_EQ(state("old/a.md"), (db::FileState{v1, "", true}));
  EXPECT_EQ(state("new/a.md"), (db::FileState{v1, hash_content("alpha\n"), false}));
  EXPECT_THAT(requests_to("content"), IsEmpty());

  // The old file is gone: the new one is fetched.
  const std::string vb = seed("b.md", "beta\n");
  db::upsert_file_state(engine_->db(), "b.md", vb, hash_content("beta\n"));
  const std::string v2 = service_->rename_file(kSpace, "b.md", "c.md").value();
  EXPECT_TRUE(apply(rename_row("b.md", "c.md", v2)));
  EXPECT_EQ(read_local("c.md"), "beta\n");
  EXPECT_EQ(state("c.md"), (db::FileState{v2, hash_content("beta\n"), false}));

  // Gone, and the service cannot give it: the state still moves, with no hash.
  db::upsert_file_state(engine_->db(), "d.md", "1", hash_content("delta\n"));
  service_->add_fault(fault::status(404).on_route("content").fire(1));
  EXPECT_FALSE(apply(rename_row("d.md", "e.md", "99")));
  EXPECT_FALSE(fs::exists(local("e.md")));
  EXPECT_EQ(state("e.md"), (db::FileState{"99", "", false}));
  EXPECT_EQ(state("d.md"), (db::FileState{"99", "", true}));
}

// A text fetched for a row answers with the service's current version, which may be newer than
// the row: the feed's older rows replayed after it must then leave it, not write older texts over
// it and take the newest for a regression when its own row comes.
TEST_F(EngineRemoteApplyTest, AFetchedTextIsRecordedUnderItsOwnVersionSoTheFeedsOlderRowsLeaveIt) {
  struct Case {
    std::string name;
    bool rename;  // the fetch is a rename's whose old file is gone; otherwise a row without text
  };
  const Case cases[] = {{"content row without text", false}, {"rename of a file that is gone", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "fetched/" + std::string(c.rename ? "renamed" : "plain") + ".md";
    std::string first;
    if (c.rename) {
      const std::string old_path = "fetched/before-rename.md";
      const std::string v0 = seed(old_path, "one\n");
      db::upsert_file_state(engine_->db(), old_path, v0, hash_content("one\n"));
      first = service_->rename_file(kSpace, old_path, path).value();
    } else {
      first = seed(path, "one\n");
    }
    const std::string second = seed(path, "two\n");
    const std::string third = seed(path, "three\n");
    drain_events();

    EXPECT_TRUE(apply(c.rename ? rename_row("fetched/before-rename.md", path, first)
                               : content_row(path, std::nullopt, first)));
    EXPECT_EQ(read_local(path), "three\n");
    EXPECT_EQ(state(path), (db::FileState{third, hash_content("three\n"), false}));

    EXPECT_FALSE(apply(content_row(path, "two\n", second)));
    EXPECT_FALSE(apply(content_row(path, "three\n", third)));
    EXPECT_EQ(read_local(path), "three\n");
    EXPECT_EQ(state(path), (db::FileState{third, hash_content("three\n"), false}));
    EXPECT_THAT(conflict_copies(), IsEmpty());
    EXPECT_THAT(only<progress::Warning>(drain_events()), IsEmpty());
  }
}

TEST_F(EngineRemoteApplyTest, RenameKeepsUnsyncedLocalTextAtBothEnds) {
  // An edit made to the old file before the rename arrived: it moves with the file and still
  // counts as an edit (the state keeps the last synced text, not what is on disk).
  synced("a.md", "alpha\n");
  write_local("a.md", "alpha, edited\n");
  // And the new path already holds a local file that was never synced.
  write_local("b.md", "my own b\n");
  const std::string version = service_->rename_file(kSpace, "a.md", "b.md").value();

  EXPECT_TRUE(apply(rename_row("a.md", "b.md", version)));
  EXPECT_EQ(read_local("b.md"), "alpha, edited\n");
  EXPECT_EQ(state("b.md"), (db::FileState{version, hash_content("alpha\n"), false}));
  EXPECT_THAT(journal_paths(), ElementsAre("b.md"));
  const auto copies = conflict_copies();
  ASSERT_THAT(copies, SizeIs(1));
  EXPECT_THAT(copies[0], testing::StartsWith("b.conflict-"));
  EXPECT_EQ(read_local(copies[0]), "my own b\n");
  EXPECT_THAT(only<progress::Warning>(drain_events()), SizeIs(1));
}

// A rename onto a name that is a folder here: both can't be in the folder, so the renamed text is
// kept beside the folder and the old name goes; the folder's push then deletes the file on the
// service, which ends as the folder has it.
TEST_F(EngineRemoteApplyTest, RenameOntoALocalFolderKeepsTheTextBesideItAndRemovesTheOldName) {
  struct Case {
    std::string name;
    bool old_file_here;  // otherwise it is gone and the text is fetched
  };
  const Case cases[] = {{"old file here", true}, {"old file gone", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_path = c.old_file_here ? "here.md" : "gone.md";
    const std::string folder = c.old_file_here ? "notes" : "ideas";
    const std::string text = "renamed text of " + old_path + "\n";
    synced(old_path, text);
    synced(folder + "/x.md", "inside the folder\n");
    if (!c.old_file_here) fs::remove(local(old_path));
    const std::string version = service_->rename_file(kSpace, old_path, folder).value();

    EXPECT_TRUE(apply(rename_row(old_path, folder, version)));
    EXPECT_FALSE(fs::exists(local(old_path)));
    EXPECT_EQ(state(old_path), (db::FileState{version, "", true}));
    EXPECT_TRUE(fs::is_directory(local(folder)));
    EXPECT_EQ(read_local(folder + "/x.md"), "inside the folder\n");
    std::vector<std::string> kept;
    for (const auto& copy : conflict_copies()) {
      if (copy.starts_with(folder + ".conflict-")) kept.push_back(read_local(copy));
    }
    EXPECT_EQ(kept, std::vector<std::string>{text});
    EXPECT_THAT(only<progress::Warning>(drain_events()), SizeIs(1));

    for (const auto& row : db::list_unprocessed_journal(engine_->db(), -1)) run(engine_->sync_local_path(row.path));
    EXPECT_THAT(differences(), IsEmpty());
  }
}

TEST_F(EngineRemoteApplyTest, RenameOverTheSyncedTextOfTheNewPathReplacesIt) {
  synced("a.md", "alpha\n");
  synced("b.md", "beta\n");
  const std::string version = service_->rename_file(kSpace, "a.md", "b.md").value();
  EXPECT_TRUE(apply(rename_row("a.md", "b.md", version)));
  EXPECT_EQ(read_local("b.md"), "alpha\n");
  EXPECT_THAT(conflict_copies(), IsEmpty());
  EXPECT_THAT(tree(sync_dir_), ElementsAre("b.md"));
}

// A start-up pull that ran after a rename and an edit on the service has written the new path's
// newest text already. The feed's rename row, replayed after it, is older than that text: moving
// the old file over it would put the old text back and step the state back, and the edit's own
// row would then read as a regression. What is left of the rename is that the old path is gone;
// an edit made here to the old file still follows the rename and meets the newer text there.
TEST_F(EngineRemoteApplyTest, ARenameOlderThanTheTextAtTheNewPathLeavesThatText) {
  struct Case {
    std::string name;
    bool old_edited_here;
  };
  const Case cases[] = {{"old file unchanged", false}, {"old file edited here", true}};
  const std::string local_edit = kCommon + "- local edit\n";
  const std::string newer = "# Plan\n\n- zero\n- one\n- two\n- three\n- four\n- five\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_path = c.old_edited_here ? "edited/plan.md" : "plain/plan.md";
    const std::string new_path = "moved/" + old_path;
    synced(old_path, kCommon);
    const std::string renamed = service_->rename_file(kSpace, old_path, new_path).value();
    const std::string edited = seed(new_path, newer);
    // What the pull did: the newest text at the new path, the old file left for the feed.
    write_local(new_path, newer);
    db::upsert_file_state(engine_->db(), new_path, edited, hash_content(newer));
    if (c.old_edited_here) write_local(old_path, local_edit);
    LogCapture log;

    EXPECT_TRUE(apply(rename_row(old_path, new_path, renamed)));
    (void)apply(content_row(new_path, newer, edited));

    EXPECT_FALSE(fs::exists(local(old_path)));
    EXPECT_THAT(conflict_copies(), IsEmpty());
    EXPECT_THAT(log.matching("regressão detectada"), IsEmpty());
    if (c.old_edited_here) {
      // The edit followed the rename and was merged with the newer text.
      const auto merged = sync_core::merge::merge_text_preserve_both(local_edit, newer);
      EXPECT_EQ(read_local(new_path), merged.text);
      EXPECT_EQ(server_text(new_path), merged.text);
    } else {
      EXPECT_EQ(read_local(new_path), newer);
      EXPECT_EQ(state(new_path), (db::FileState{edited, hash_content(newer), false}));
      EXPECT_EQ(state(old_path), (db::FileState{renamed, "", true}));
      EXPECT_FALSE(fs::exists(local("plain")));
      EXPECT_THAT(journal_paths(), IsEmpty());
      EXPECT_THAT(only<progress::Warning>(drain_events()), IsEmpty());
    }
  }
}

// A web undo, or a restore of an older version on another device: the service's text is followed,
// and the file's text is kept in a copy. Sending the file's text back over it instead would undo
// the other side's undo, and two devices would send their texts back and forth for ever.
TEST_F(EngineRemoteApplyTest, AnOlderTextOverAnUnchangedFileIsFollowedWithTheFilesTextKeptAside) {
  seed("a.md", "first\n");
  db::upsert_file_state(engine_->db(), "a.md", "1", hash_content("first\n"));
  synced("a.md", "second\n");
  LogCapture log;
  service_->clear_requests();

  EXPECT_FALSE(apply(content_row("a.md", "first\n", "7")));
  EXPECT_EQ(read_local("a.md"), "first\n");
  const auto copies = conflict_copies();
  ASSERT_THAT(copies, SizeIs(1));
  EXPECT_EQ(read_local(copies[0]), "second\n");
  EXPECT_EQ(state("a.md"), (db::FileState{"7", hash_content("first\n"), false}));
  EXPECT_THAT(journal_paths(), IsEmpty());
  const auto warnings = only<progress::Warning>(drain_events());
  ASSERT_THAT(warnings, SizeIs(1));
  EXPECT_EQ(warnings[0].message, fmt::format("Regressão de conteúdo detectada em 'a.md'. O conteúdo do serviço foi "
                                             "aplicado e o texto local anterior está em '{}' para revisão.",
                                             copies[0]));
  EXPECT_THAT(log.matching("regressão detectada em a.md"), SizeIs(1));
  run(engine_->sync_local_path("a.md"));
  EXPECT_THAT(requests_to("prepare-put"), IsEmpty());
}

TEST_F(EngineRemoteApplyTest, BothSidesChangedAreMergedAndUploaded) {
  synced("plan.md", kCommon);
  write_local("plan.md", kCommon + "- local edit\n");
  const std::string remote = "# Plan\n\n- zero\n- one\n- two\n- three\n- four\n- five\n";
  const std::string version = seed("plan.md", remote);

  EXPECT_TRUE(apply(content_row("plan.md", remote, version)));
  const auto merged = sync_core::merge::merge_text_preserve_both(kCommon + "- local edit\n", remote);
  ASSERT_TRUE(merged.both_kept);
  EXPECT_EQ(read_local("plan.md"), merged.text);
  EXPECT_EQ(server_text("plan.md"), merged.text);
  const std::string uploaded = service_->file(kSpace, "plan.md").value()->version;
  EXPECT_NE(uploaded, version);
  EXPECT_EQ(state("plan.md"), (db::FileState{uploaded, hash_content(merged.text), false}));
  const auto done = only<progress::FileDone>(drain_events());
  ASSERT_THAT(done, SizeIs(1));
  EXPECT_EQ(done[0].version, uploaded);
}

// The merge of a row meets the service out, or the file deleted or renamed there since the row
// was written. None is a conflict nobody can settle: no wait in the loop's turn, no copy, no
// marker. The edit stays in the file with its change backed off, and the row's text is owed, so
// the edit is sent later merged with the service's text, under whatever name the file has then.
TEST_F(EngineRemoteApplyTest, AMergeThatMeetsAnOutageOrALaterDeleteOrRenameIsPutOff) {
  enum class Since { kNothing, kDeleted, kRenamed };
  struct Case {
    std::string name;
    Since since;
    std::vector<fake_service::Fault> faults;
    std::string expected_error;  // of the change row
  };
  const Case cases[] = {
      {"the service is out", Since::kNothing,
       {fault::status(503).with_retry_after("30").on_route("prepare-put").fire(1)}, "HTTP 503"},
      {"deleted on the service since", Since::kDeleted, {}, "HTTP 404"},
      {"renamed on the service since", Since::kRenamed, {}, "HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "plan-" + std::to_string(&c - cases) + ".md";
    const std::string renamed_to = "renamed/" + path;
    const std::string local_text = kCommon + "- local edit\n";
    const std::string remote = "# Plan\n\n- zero\n- one\n- two\n- three\n- four\n- five\n";
    synced(path, kCommon);
    write_local(path, local_text);
    const std::string version = seed(path, remote);
    const auto before = state(path);
    std::optional<api::ChangeRow> next_row;
    if (c.since == Since::kDeleted) next_row = delete_row(path, service_->delete_file(kSpace, path).value());
    if (c.since == Since::kRenamed) {
      next_row = rename_row(path, renamed_to, service_->rename_file(kSpace, path, renamed_to).value());
    }
    for (const auto& f : c.faults) service_->add_fault(f);
    service_->clear_requests();

    EXPECT_FALSE(apply(content_row(path, remote, version)));
    EXPECT_THAT(requests_to("prepare-put"), SizeIs(1));
    EXPECT_EQ(read_local(path), local_text);
    EXPECT_THAT(conflict_copies(), IsEmpty());
    EXPECT_FALSE(fs::exists(sync_dir_ / ".halvex-conflicts"));
    EXPECT_EQ(state(path), before);
    const auto rows = db::list_unprocessed_journal(engine_->db(), -1);
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const db::JournalRow& r) { return r.path == path; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->attempts, 1);
    EXPECT_THAT(row->last_error.value_or(""), ::testing::HasSubstr(c.expected_error));
    const auto pulls = db::list_pending_pulls(engine_->db(), -1);
    EXPECT_TRUE(std::any_of(pulls.begin(), pulls.end(),
                            [&](const db::PendingPull& p) { return p.path == path && p.version == version; }));
    service_->clear_faults();

    if (next_row) apply(*next_row);
    const std::string now_at = c.since == Since::kRenamed ? renamed_to : path;
    run(engine_->sync_local_path(now_at));
    const auto merged = sync_core::merge::merge_text_preserve_both(local_text, remote);
    const std::string expected = c.since == Since::kDeleted ? local_text : merged.text;
    EXPECT_EQ(server_text(now_at), expected);
    EXPECT_EQ(read_local(now_at), expected);
  }
}

TEST_F(EngineRemoteApplyTest, BothSidesChangedBeyondMergingLeaveACopyAndTheServerText) {
  synced("plan.md", kCommon);
  const std::string local_text = "rewritten locally\nentirely\n";
  write_local("plan.md", local_text);
  const std::string remote = "nothing in common\nat all\nwith anything\n";
  ASSERT_FALSE(sync_core::merge::merge_text_preserve_both(local_text, remote).both_kept);
  const std::string version = seed("plan.md", remote);

  EXPECT_TRUE(apply(content_row("plan.md", remote, version)));
  EXPECT_THAT(requests_to("prepare-put"), IsEmpty());
  EXPECT_EQ(read_local("plan.md"), remote);
  const auto copies = conflict_copies();
  ASSERT_THAT(copies, SizeIs(1));
  EXPECT_EQ(read_local(copies[0]), local_text);
  EXPECT_TRUE(fs::exists(sync_dir_ / ".halvex-conflicts" / "plan.md.md"));
  EXPECT_EQ(state("plan.md"), (db::FileState{version, hash_content(remote), false}));
}

TEST_F(EngineRemoteApplyTest, OnlyTheLocalSideChangedKeepsTheLocalFile) {
  synced("a.md", "alpha\n");
  write_local("a.md", "alpha, edited\n");
  EXPECT_FALSE(apply(content_row("a.md", "alpha\n", "12")));
  EXPECT_EQ(read_local("a.md"), "alpha, edited\n");
  EXPECT_EQ(state("a.md"), (db::FileState{"12", hash_content("alpha\n"), false}));
}

TEST_F(EngineRemoteApplyTest, ALocalFileThatIsNotTextIsMovedAsideBeforeTheRemoteTextIsWritten) {
  const std::string binary("\x89PNG\0\0", 6);
  write_local("image.md", binary);
  EXPECT_TRUE(apply(content_row("image.md", "text now\n", "3")));
  EXPECT_EQ(read_local("image.md"), "text now\n");
  const auto copies = conflict_copies();
  ASSERT_THAT(copies, SizeIs(1));
  EXPECT_EQ(read_local(copies[0]), binary);

  // A folder is never moved: the text goes beside it, and the state names the service's file so
  // that the folder's push deletes it there.
  fs::create_directories(local("folder.md"));
  EXPECT_TRUE(apply(content_row("folder.md", "text\n", "4")));
  EXPECT_TRUE(fs::is_directory(local("folder.md")));
  std::vector<std::string> beside;
  for (const auto& copy : conflict_copies()) {
    if (copy.starts_with("folder.conflict-")) beside.push_back(read_local(copy));
  }
  EXPECT_EQ(beside, std::vector<std::string>{"text\n"});
  EXPECT_EQ(state("folder.md"), (db::FileState{"4", hash_content("text\n"), false}));
}

TEST_F(EngineRemoteApplyTest, PathsThatWouldLeaveTheFolderAreRefusedWithoutTouchingAFile) {
  fs::create_symlink(outside_, sync_dir_ / "link");
  write_bytes(outside_ / "x.md", "outside\n");
  write_local("inside.md", "inside\n");
  db::upsert_file_state(engine_->db(), "inside.md", "1", hash_content("inside\n"));
  const char* refused[] = {"../x.md", "/etc/x.md", "a/./b.md", "a/../../x.md", "", "link/x.md", "a//b.md"};
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(apply(content_row(path, "planted\n", "2")));
    EXPECT_FALSE(apply(delete_row(path, "3")));
    EXPECT_FALSE(apply(rename_row(path, "inside-renamed.md", "4")));
    EXPECT_FALSE(apply(rename_row("inside.md", path, "5")));
    EXPECT_FALSE(state(path));
  }
  EXPECT_THAT(tree(outside_), ElementsAre("x.md"));
  EXPECT_EQ(read_bytes(outside_ / "x.md"), "outside\n");
  EXPECT_THAT(listing(sync_dir_), ElementsAre("inside.md", "link"));
  EXPECT_EQ(state("inside.md"), (db::FileState{"1", hash_content("inside\n"), false}));
  EXPECT_THAT(requests_to("content"), IsEmpty());
}

TEST_F(EngineRemoteApplyTest, IgnoredRemotePathsAreNeverWritten) {
  write_local(".git/config", "[core]\n");
  LogCapture log;
  EXPECT_FALSE(apply(content_row(".git/hooks/post-checkout", "#!/bin/sh\nrm -rf ~\n", "2")));
  EXPECT_FALSE(apply(content_row("notes/node_modules/x.js", "x\n", "3")));
  EXPECT_FALSE(apply(delete_row(".git/config", "4")));
  EXPECT_FALSE(apply(rename_row("a.md", ".git/config", "5")));
  EXPECT_THAT(tree(sync_dir_), ElementsAre(".git", ".git/config"));
  EXPECT_EQ(read_local(".git/config"), "[core]\n");
  EXPECT_THAT(log.matching("coincide com as regras de ignore"), SizeIs(4));
}

TEST_F(EngineRemoteApplyTest, RowsOfAPathHeldForDeletionWaitForTheRemoteDelete) {
  synced("a.md", "alpha\n");
  db::add_pending_delete(engine_->db(), "a.md", db::kReasonMassDeletePause);
  db::set_mass_delete_paused(engine_->db(), true);
  engine_->set_mass_delete_paused(true);
  EXPECT_FALSE(apply(content_row("a.md", "changed\n", "9")));
  EXPECT_EQ(read_local("a.md"), "alpha\n");
  EXPECT_TRUE(apply(delete_row("a.md", "10")));
  EXPECT_FALSE(db::is_pending_delete(engine_->db(), "a.md"));
  EXPECT_FALSE(engine_->mass_delete_paused());
  EXPECT_FALSE(db::is_mass_delete_paused(engine_->db()));
  EXPECT_TRUE(state("a.md")->is_deleted);
}

// ---- The pass

class EngineRemotePassTest : public EngineRemoteApplyTest {
 protected:
  void poll() { run(engine_->poll_remote()); }
  std::string cursor() const { return db::get_remote_cursor(engine_->db()); }
  std::vector<std::string> cursors_asked() const {
    std::vector<std::string> out;
    for (const auto& record : requests_to("changes")) {
      out.push_back(fake_service::url::query_value(record.query_params, "cursor").value_or("<none>"));
    }
    return out;
  }
  // A feed page of `rows` rows of one known path, as the service would send it.
  static std::string page(std::size_t rows, std::string_view next_cursor) {
    platform::json::Json changes = platform::json::Json::array();
    for (std::size_t i = 0; i < rows; ++i) {
      changes.push_back({{"path", "known.md"}, {"content", "known\n"}, {"version", "1"}, {"deleted", false}});
    }
    return platform::json::compact({{"changes", changes}, {"next_cursor", next_cursor}});
  }
};

TEST_F(EngineRemotePassTest, AppliesTheFeedStoresTheCursorAndSweepsTombstones) {
  seed("a.md", "alpha\n");
  seed("docs/b.md", "beta\n");
  seed("docs/c.md", "gamma\n");
  service_->delete_file(kSpace, "docs/c.md").value();
  LogCapture log;
  poll();

  EXPECT_THAT(tree(sync_dir_), ElementsAre("a.md", "docs", "docs/b.md"));
  const std::string head = service_->commit_hash(kSpace).value();
  EXPECT_EQ(cursor(), head);
  EXPECT_TRUE(state("docs/c.md")->is_deleted);
  const auto list = drain_events();
  const auto phases = only<progress::PhaseDone>(list);
  ASSERT_THAT(phases, SizeIs(1));
  EXPECT_EQ(phases[0].phase, "poll_remote");
  EXPECT_EQ(phases[0].total, 4u);  // three writes and one delete
  EXPECT_EQ(phases[0].ok, 4u);
  EXPECT_EQ(phases[0].failed, 0u);
  EXPECT_THAT(log.matching(fmt::format("💓 poll remoto OK · cursor={} · aplicadas=4", head)), SizeIs(1));
  EXPECT_TRUE(engine_->status_snapshot().last_poll_at.has_value());

  // Nothing new: an empty page leaves the cursor as it was.
  service_->clear_requests();
  poll();
  EXPECT_EQ(cursor(), head);
  EXPECT_THAT(cursors_asked(), ElementsAre(head));
}

TEST_F(EngineRemotePassTest, AFullPageIsFollowedByTheNextOneFromItsCursor) {
  seed("known.md", "known\n");
  seed("after.md", "after\n");
  service_->add_fault(fault::replace_body(page(500, "1")).on_route("changes").fire(1));
  poll();
  EXPECT_THAT(cursors_asked(), ElementsAre("0", "1"));
  EXPECT_EQ(read_local("after.md"), "after\n");
  EXPECT_EQ(cursor(), service_->commit_hash(kSpace).value());
}

TEST_F(EngineRemotePassTest, AFullPageThatDoesNotAdvanceTheCursorEndsTheReading) {
  db::set_meta(engine_->db(), db::kRemoteCursorKey, "7");
  for (const char* next : {"7", "3", ""}) {
    SCOPED_TRACE(next);
    service_->clear_requests();
    service_->add_fault(fault::replace_body(page(500, next)).on_route("changes").fire(0));
    LogCapture log;
    poll();
    EXPECT_THAT(cursors_asked(), ElementsAre("7"));
    EXPECT_EQ(cursor(), "7");
    EXPECT_THAT(log.matching("sem avançar o cursor"), SizeIs(1));
    EXPECT_THAT(only<progress::PhaseDone>(drain_events()), SizeIs(1));
    service_->clear_faults();
  }
}

TEST_F(EngineRemotePassTest, RowsOfAPageTakeEffectInTheirOrderForEachPath) {
  using platform::json::Json;
  const auto row = [](const char* path, const char* version, std::optional<const char*> content) {
    Json r = {{"path", path}, {"version", version}, {"deleted", !content.has_value()}};
    if (content) r["content"] = *content;
    return r;
  };
  Json changes = Json::array();
  for (int i = 0; i < 20; ++i) {  // more paths than run side by side
    changes.push_back(row(fmt::format("many/{:02}.md", i).c_str(), "1", "first\n"));
  }
  changes.push_back(row("a.md", "1", "one\n"));
  changes.push_back(row("b.md", "1", "bee\n"));
  changes.push_back(row("a.md", "2", "two\n"));
  changes.push_back(row("b.md", "2", std::nullopt));
  changes.push_back(row("b.md", "3", "bee again\n"));
  for (int i = 0; i < 20; ++i) changes.push_back(row(fmt::format("many/{:02}.md", i).c_str(), "2", "second\n"));
  service_->add_fault(
      fault::replace_body(platform::json::compact({{"changes", changes}, {"next_cursor", "9"}})).on_route("changes").fire(1));
  poll();
  EXPECT_EQ(read_local("a.md"), "two\n");
  EXPECT_EQ(read_local("b.md"), "bee again\n");
  EXPECT_EQ(state("a.md")->remote_version, "2");
  EXPECT_EQ(state("b.md")->remote_version, "3");
  for (int i = 0; i < 20; ++i) EXPECT_EQ(read_local(fmt::format("many/{:02}.md", i)), "second\n") << i;
  EXPECT_EQ(cursor(), "9");
}

TEST_F(EngineRemotePassTest, RowsLookedAtTogetherStillSkipIgnoredAndRefusedPaths) {
  // Rows of many paths are looked at (and written) several to a job: an ignored or refused row
  // among them must stay unwritten there too.
  using platform::json::Json;
  Json changes = Json::array();
  for (int i = 0; i < 12; ++i) {
    changes.push_back({{"path", fmt::format("docs/{:02}.md", i)}, {"content", "text\n"}, {"version", "1"}});
    if (i == 3) changes.push_back({{"path", ".git/hooks/pre-commit"}, {"content", "#!/bin/sh\n"}, {"version", "1"}});
    if (i == 7) changes.push_back({{"path", "docs/../../escape.md"}, {"content", "out\n"}, {"version", "1"}});
  }
  service_->add_fault(
      fault::replace_body(platform::json::compact({{"changes", changes}, {"next_cursor", "9"}})).on_route("changes").fire(1));
  poll();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(read_local(fmt::format("docs/{:02}.md", i)), "text\n") << i;
  EXPECT_FALSE(fs::exists(sync_dir_ / ".git"));
  EXPECT_FALSE(fs::exists(sync_dir_.parent_path() / "escape.md"));
  EXPECT_FALSE(state(".git/hooks/pre-commit"));
  EXPECT_EQ(cursor(), "9");
}

TEST_F(EngineRemotePassTest, AResetOfTheCursorDuringAPassIsKept) {
  seed("a.md", "alpha\n");
  seed("b.md", "beta\n");
  db::set_meta(engine_->db(), db::kRemoteCursorKey, "1");
  service_->add_fault(fault::delay(400ms).on_route("changes").fire(1));
  auto passing = boost::asio::co_spawn(engine_->strand(), engine_->poll_remote(), boost::asio::use_future);
  ASSERT_TRUE(service_->wait_for_requests([](const auto& log) { return !log.empty(); }));
  // What the event stream does on "resync_required", while the page is on its way.
  db::set_meta(engine_->db(), db::kRemoteCursorKey, "0");
  ASSERT_EQ(passing.wait_for(10s), std::future_status::ready);
  passing.get();
  EXPECT_EQ(cursor(), "0");

  service_->clear_requests();
  poll();
  EXPECT_THAT(cursors_asked(), ElementsAre("0"));
  EXPECT_EQ(cursor(), service_->commit_hash(kSpace).value());
}

TEST_F(EngineRemotePassTest, AFeedThatKeepsFailingIsShownOnceUntilAReadSucceeds) {
  struct Case {
    std::string name;
    unsigned status;
    std::size_t shown_at;  // the failed read after which the space shows it
  };
  // A passing failure is shown once it has lasted; a refusal no retry changes at once.
  const Case cases[] = {{"unavailable", 503, 3}, {"refused", 400, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drain_events();
    const auto id = service_->add_fault(fault::status(c.status).on_route("changes").fire(0));
    LogCapture log;
    const std::size_t reads = c.shown_at + 2;
    for (std::size_t read = 1; read <= reads; ++read) {
      poll();
      const auto warnings = only<progress::Warning>(drain_events());
      const auto shown = engine_->status_snapshot().last_warning;
      if (read < c.shown_at) {
        EXPECT_THAT(warnings, IsEmpty()) << read;
        EXPECT_FALSE(shown) << read;
      } else if (read == c.shown_at) {
        ASSERT_THAT(warnings, SizeIs(1)) << read;
        EXPECT_THAT(warnings[0].message, ::testing::HasSubstr("Não foi possível ler as alterações remotas"));
        EXPECT_EQ(shown, warnings[0].message);
      } else {
        EXPECT_THAT(warnings, IsEmpty()) << read;
        EXPECT_TRUE(shown) << read;
      }
    }
    EXPECT_THAT(log.matching("⚠️ poll error: "), SizeIs(reads));
    service_->remove_fault(id);
    poll();
    EXPECT_FALSE(engine_->status_snapshot().last_warning);
    EXPECT_THAT(only<progress::Warning>(drain_events()), IsEmpty());
  }
}

TEST_F(EngineRemotePassTest, AFeedFailureIsReportedByItsKind) {
  db::set_meta(engine_->db(), db::kRemoteCursorKey, "5");
  service_->add_fault(fault::status(500).on_route("changes").fire(1));
  LogCapture log;
  poll();
  const auto phases = only<progress::PhaseDone>(drain_events());
  ASSERT_THAT(phases, SizeIs(1));
  EXPECT_EQ(phases[0].failed, 1u);
  // The pass's closing line says the read failed, never that it went well.
  EXPECT_THAT(log.matching("💓 poll remoto falhou · cursor=5 · aplicadas=0"), SizeIs(1));
  EXPECT_THAT(log.matching("poll remoto OK"), IsEmpty());
  EXPECT_FALSE(engine_->auth_failed());
  EXPECT_EQ(cursor(), "5");

  service_->add_fault(fault::status(401).on_route("changes").fire(1));
  poll();
  EXPECT_TRUE(engine_->auth_failed());
  EXPECT_THAT(drain_events(), IsEmpty());
  EXPECT_EQ(cursor(), "5");
}

}  // namespace
}  // namespace engine_test
