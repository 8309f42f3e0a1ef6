// Reconcile walks over real folders against the fake service: what is pushed, what is skipped,
// and links that would make the walk go round.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "sync_core/db.hpp"
#include "sync_core/hash.hpp"

namespace engine_test {
namespace {

namespace db = sync_core::db;
using sync_core::hash::hash_content;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

class EngineReconcileTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    config_.max_file_size_bytes = 4096;
  }

  // The paths of the uploads the service was asked for.
  std::vector<std::string> uploaded_paths() const {
    std::vector<std::string> out;
    for (const auto& record : requests_to("prepare-put")) {
      out.push_back(platform::json::parse(record.body).value()["path"].get<std::string>());
    }
    return out;
  }

  LogCapture logs_;
};

TEST_F(EngineReconcileTest, WalkPushesChangedFilesAndSkipsWhatItCannotRead) {
  make_engine();
  synced("same.md", "unchanged\n");
  const std::string v1 = synced("docs/edited.md", "before\n");
  write_local("docs/edited.md", "after\n");
  write_local("new.md", "created while stopped\n");
  write_local("docs/deep/inner.md", "deep\n");
  write_local("node_modules/pkg/index.js", "ignored\n");
  write_local("bin.dat", std::string("a\0b\n", 4));
  write_local("large.txt", std::string(4097, 'x'));
  write_local("limit.txt", std::string(4096, 'y'));  // exactly the limit is read
  // A link back to the sync folder, one to a folder already walked, and one leading outside.
  fs::create_symlink(sync_dir_, local("docs/back"));
  fs::create_symlink(local("docs"), local("docs-alias"));
  write_bytes(outside_ / "secret.md", "outside\n");
  fs::create_symlink(outside_, local("ext"));
  // A file known to the store but gone from disk: the walk does not look at it.
  db::upsert_file_state(store(), "vanished.md", "7", hash_content("v\n"));
  service_->clear_requests();

  run(engine_->full_reconcile());

  EXPECT_THAT(uploaded_paths(),
              UnorderedElementsAre("docs/edited.md", "new.md", "docs/deep/inner.md", "limit.txt"));
  EXPECT_EQ(server_text("docs/edited.md"), "after\n");
  EXPECT_EQ(server_text("new.md"), "created while stopped\n");
  EXPECT_EQ(db::file_state(store(), "docs/edited.md")->last_synced_hash, hash_content("after\n"));
  EXPECT_THAT(requests_to("delete"), IsEmpty());
  for (const auto& record : service_->requests()) {
    EXPECT_THAT(record.body, ::testing::Not(HasSubstr("back/"))) << record.target;
    EXPECT_THAT(record.body, ::testing::Not(HasSubstr("alias"))) << record.target;
    EXPECT_THAT(record.body, ::testing::Not(HasSubstr("secret"))) << record.target;
  }
  EXPECT_THAT(logs_.matching("🔁 full reconcile iniciado em " + sync_dir_.string()), SizeIs(1));
  EXPECT_THAT(logs_.matching("🔁 full reconcile concluído: 4 enviados, 2 ignorados"), SizeIs(1));
  EXPECT_THAT(logs_.matching("⏭️ reconcile skip: bin.dat — arquivo binário ignorado"), SizeIs(1));
  EXPECT_THAT(logs_.matching("⏭️ reconcile skip: large.txt — arquivo ignorado: "), SizeIs(1));
  EXPECT_THAT(logs_.matching("node_modules"), IsEmpty());
  EXPECT_THAT(logs_.matching("sem alterações de conteúdo"), IsEmpty());
  EXPECT_THAT(logs_.matching("reconcile: ext aponta para fora da pasta de sync"), SizeIs(1));
  EXPECT_FALSE(db::file_state(store(), "vanished.md")->is_deleted);

  // Everything pushed now carries its synced hash: a second walk sends nothing.
  logs_.clear();
  service_->clear_requests();
  run(engine_->full_reconcile());
  EXPECT_THAT(uploaded_paths(), IsEmpty());
  EXPECT_THAT(logs_.matching("🔁 full reconcile concluído: 0 enviados, 2 ignorados"), SizeIs(1));
}

TEST_F(EngineReconcileTest, LinkedFolderIsWalkedOnceUnderItsOwnPathWhenThatIsIgnored) {
  make_engine();
  write_local("node_modules/pkg/readme.md", "kept by a link\n");
  fs::create_symlink(local("node_modules/pkg"), local("pkg"));
  fs::create_symlink(".", local("node_modules/pkg/self"));  // a loop below the link
  run(engine_->full_reconcile());
  EXPECT_THAT(uploaded_paths(), UnorderedElementsAre("pkg/readme.md"));
}

TEST_F(EngineReconcileTest, WalkOfOneDirectoryNamesPathsFromTheRoot) {
  make_engine();
  write_local("a/b/c.md", "c\n");
  write_local("a/top.md", "top\n");
  const auto counts = run(engine_->walk_reconcile(sync_dir_, sync_dir_ / "a" / "b"));
  EXPECT_EQ(counts, (sync_core::engine::EngineCore::WalkCounts{1, 0}));
  EXPECT_THAT(uploaded_paths(), UnorderedElementsAre("a/b/c.md"));
}

TEST_F(EngineReconcileTest, EmptyOrMissingFolderWalksNothing) {
  for (const bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing" : "empty");
    if (missing) fs::remove_all(sync_dir_);
    make_engine();
    logs_.clear();
    run(engine_->full_reconcile());
    EXPECT_THAT(service_->requests(), IsEmpty());
    EXPECT_THAT(logs_.matching("🔁 full reconcile concluído: 0 enviados, 0 ignorados"), SizeIs(1));
  }
}

}  // namespace
}  // namespace engine_test
