// A data directory keeps the whole service across restarts, in files only the owner can read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "fake_service/url.hpp"
#include "platform/files.hpp"
#include "service_fixture.hpp"

namespace fake_service::tests {
namespace {

namespace fs = std::filesystem;
using platform::json::Json;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class PersistenceTest : public ServiceTest {
 protected:
  void SetUp() override {
    dir_ = fs::path(std::getenv("HOME")) / "fake-data";
    options_.data_dir = dir_;
    ServiceTest::SetUp();
  }
  fs::path dir_;
};

TEST_F(PersistenceTest, ARestartedServiceHasEverythingBack) {
  ASSERT_TRUE(service_->add_space(SpaceSeed::named("team/a b", {"tok-team"})));
  seed("a.md", "one");
  seed("b.md", "two");
  ASSERT_TRUE(service_->rename_file(kSpace, "b.md", "c.md"));
  ASSERT_EQ(post(files_url("/delete"), R"({"path":"a.md","base_version":"1"})").status, 200);
  const std::string minted = post("/api/user/spaces/notes/sync-token", "", kUserToken).json()["token"];
  UserAccount user = service_->user();
  user.email = "someone@halvex.test";
  service_->set_user(user);

  const auto feed_before = get(space_url("/changes?cursor=0")).body;
  const auto manifest_before = get(files_url("/manifest")).body;
  const auto spaces_before = get("/api/user/spaces", kUserToken).body;

  // A new service on the same directory; the fixture's seeding of "notes" is refused as a
  // duplicate, which is the point, so start it by hand.
  service_.reset();
  ServiceOptions options = options_;
  options.user = UserAccount{};
  auto restarted = FakeService::start(options);
  ASSERT_TRUE(restarted) << fmt::format("{:#}", restarted.error());
  service_ = std::move(*restarted);
  client_ = std::make_unique<RawClient>(service_->port());

  EXPECT_EQ(get(space_url("/changes?cursor=0")).body, feed_before);
  EXPECT_EQ(get(files_url("/manifest")).body, manifest_before);
  EXPECT_EQ(get(files_url("/manifest"), minted).status, 200);
  EXPECT_EQ(get("/api/user/me", kUserToken).json()["email"], "someone@halvex.test");
  EXPECT_EQ(get("/api/device/spaces/team%2Fa%20b/files/manifest", "tok-team").status, 200);
  // The rename is remembered too: an upload to the old name still learns where the file went.
  const auto moved = post(files_url("/prepare-put"), prepare_body("b.md", "edit", "2"));
  EXPECT_EQ(moved.status, 409);
  EXPECT_EQ(moved.json()["renamed_to"], "c.md");
  // Versions go on from where they were.
  EXPECT_EQ(seed("d.md", "four"), "5");
  // Spaces come back in a stable order, not necessarily the creation order.
  EXPECT_EQ(Json::parse(get("/api/user/spaces", kUserToken).body)["spaces"].size(),
            Json::parse(spaces_before)["spaces"].size());
}

TEST_F(PersistenceTest, FilesAreNamedAfterTheHexOfTheIdAndReadableOnlyByTheOwner) {
  ASSERT_TRUE(service_->add_space(SpaceSeed::named("../../etc/passwd", {"t"})));
  EXPECT_EQ(mode_of(dir_), 0700);
  EXPECT_EQ(mode_of(dir_ / "spaces"), 0700);
  const fs::path notes = dir_ / "spaces" / (url::hex("notes") + ".json");
  const fs::path hostile = dir_ / "spaces" / (url::hex("../../etc/passwd") + ".json");
  ASSERT_TRUE(fs::exists(notes));
  ASSERT_TRUE(fs::exists(hostile));
  EXPECT_EQ(mode_of(notes), 0600);
  EXPECT_EQ(mode_of(dir_ / "user.json"), 0600);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir_ / "spaces")) ++entries;
  EXPECT_EQ(entries, 2);
}

TEST_F(PersistenceTest, ADamagedStateFileStopsTheStartWithItsName) {
  service_.reset();
  const fs::path notes = dir_ / "spaces" / (url::hex("notes") + ".json");
  ASSERT_TRUE(platform::files::write_durable(notes, R"({"id":"notes"})", 0600));
  auto started = FakeService::start(options_);
  ASSERT_FALSE(started);
  const std::string message = fmt::format("{:#}", started.error());
  EXPECT_NE(message.find(notes.filename().string()), std::string::npos) << message;
  EXPECT_NE(message.find("missing field `name`"), std::string::npos) << message;
}

}  // namespace
}  // namespace fake_service::tests
