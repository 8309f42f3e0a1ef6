// Which manifest entries a pull selects when many share a directory: each directory's join and the
// held deletes are looked up once for all of them, and every path still gets its own answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_fixture.hpp"
#include "sync_core/db.hpp"
#include "sync_core/hash.hpp"

namespace engine_test {
namespace {

namespace db = sync_core::db;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

class EngineDownloadSelectionTest : public EngineTest {};

TEST_F(EngineDownloadSelectionTest, PathsSharingADirectoryEachGetTheirOwnAnswer) {
  make_engine();
  fs::create_symlink(outside_, local("out"));
  for (const char* path : {"out/a.md", "out/b.md", "docs/x.md", "docs/y.md", "docs/held.md", "docs/kept.md"}) {
    seed(path, fmt::format("{}\n", path));
  }
  // Synced and unchanged: not downloaded again. Held back by the mass-delete guard: left alone.
  synced("docs/kept.md", "docs/kept.md\n");
  db::add_pending_delete(store(), "docs/held.md", db::kReasonMassDeletePause);
  LogCapture log;

  run(engine_->pull_missing_from_manifest(std::nullopt));

  std::vector<std::string> fetched;
  for (const auto& record : requests_to("content")) {
    fetched.push_back(fake_service::url::query_value(record.query_params, "path").value_or("?"));
  }
  EXPECT_THAT(fetched, UnorderedElementsAre("docs/x.md", "docs/y.md"));
  EXPECT_EQ(read_local("docs/x.md"), "docs/x.md\n");
  EXPECT_EQ(read_local("docs/y.md"), "docs/y.md\n");
  EXPECT_FALSE(fs::exists(local("docs/held.md")));
  EXPECT_THAT(tree(outside_), IsEmpty());
  // Each refusal names its own path, though both lie below the one link.
  EXPECT_THAT(log.matching("⛔ manifest: caminho recusado \"out/a.md\""), SizeIs(1));
  EXPECT_THAT(log.matching("⛔ manifest: caminho recusado \"out/b.md\""), SizeIs(1));
  EXPECT_THAT(log.matching("pull: 1 path(s) ignorados por intent-to-delete pendente"), SizeIs(1));
  EXPECT_THAT(db::list_pending_deletes(store()), SizeIs(1));
}

}  // namespace
}  // namespace engine_test
