#include "sync_core/status.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "test_support/scoped_env.hpp"

namespace sync_core::status {
namespace {

using namespace std::chrono_literals;
using platform::time::ManualClock;
using platform::time::TimePoint;
using test_support::ScopedEnv;
using test_support::ScopedUmask;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

void write_raw(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

TimePoint at(std::string_view text) { return *platform::time::parse_rfc3339(text); }

// Every test gets its own run-state directory (missing until something creates it).
class StatusTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "halvex-status-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    run_dir_ = root_ / "state" / "run";
    env_.emplace("HALVEX_LOCK_DIR", run_dir_.c_str());
  }
  void TearDown() override {
    env_.reset();
    std::error_code ignored;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
  fs::path run_dir_;
  std::optional<ScopedEnv> env_;
};

TEST(ShareDirTest, ChoosesLockDirVariableThenHomeThenTmp) {
  struct Case {
    std::optional<std::string> env;
    std::optional<fs::path> home;
    ShareDir expected;
  };
  const fs::path home_rule = "/h/.local/share/halvex";
  const Case cases[] = {
      {"/run/x", "/h", {"/run/x", false}},
      {" /run/x ", "/h", {" /run/x ", false}},  // used exactly as set, blanks included
      {"/run/x", std::nullopt, {"/run/x", false}},
      {"", "/h", {home_rule, false}},
      {" \t\n", "/h", {home_rule, false}},
      {"\u3000\u00a0", "/h", {home_rule, false}},  // white space in the Unicode sense
      {"/run/\xff", "/h", {home_rule, false}},     // not valid UTF-8
      {std::nullopt, "/h", {home_rule, false}},
      {std::nullopt, std::nullopt, {"/tmp/halvex", true}},
      {"  ", std::nullopt, {"/tmp/halvex", true}},
  };
  for (const auto& c : cases) {
    const ShareDir got = resolve_share_dir({.lock_dir_env = c.env, .home = c.home});
    EXPECT_EQ(got, c.expected) << (c.env ? "\"" + *c.env + "\"" : "unset") << " home "
                               << (c.home ? c.home->string() : "none") << " -> " << got.path;
  }
}

TEST_F(StatusTest, PathsFollowTheEnvironmentAndTheSanitisedStem) {
  EXPECT_EQ(share_dir(), run_dir_);
  EXPECT_EQ(status_path("a/b"), run_dir_ / "a_b.status.json");
  EXPECT_EQ(kick_path("Olá 1"), run_dir_ / "Olá_1.kick");
  EXPECT_FALSE(fs::exists(run_dir_)) << "computing a path must create nothing";

  ScopedEnv blank("HALVEX_LOCK_DIR", "   ");
  ScopedEnv home("HOME", (root_ / "home").c_str());
  EXPECT_EQ(share_dir(), root_ / "home/.local/share/halvex");
}

// The /tmp fallback is shared by every user, so each setup below is simulated under a private
// directory instead of the real /tmp/halvex.
TEST_F(StatusTest, FallbackIsCreatedPrivateAndRefusedWhenNotOurs) {
  const fs::path target = root_ / "elsewhere";
  fs::create_directory(target);
  fs::permissions(target, fs::perms(0755));

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    bool accepted;
    const char* reason;  // part of the refusal's text
  };
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, true, ""},
      {"ours but open to others",
       [](const fs::path& p) {
         fs::create_directory(p);
         fs::permissions(p, fs::perms(0777));
       },
       true, ""},
      {"symlink to a directory", [&](const fs::path& p) { fs::create_directory_symlink(target, p); }, false,
       "link simbólico"},
      {"dangling symlink", [&](const fs::path& p) { fs::create_symlink(root_ / "nowhere", p); }, false,
       "link simbólico"},
      {"regular file", [](const fs::path& p) { write_raw(p, "x"); }, false, "não é um diretório"},
  };
  ScopedUmask no_mask(0);  // 0700 must not depend on the umask
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / "tmp" / fmt::format("halvex-{}", index++);
    fs::create_directories(dir.parent_path());
    c.setup(dir);
    const auto prepared = prepare_share_dir({dir, true});
    if (c.accepted) {
      ASSERT_TRUE(prepared) << fmt::format("{:#}", prepared.error());
      EXPECT_TRUE(check_share_dir({dir, true}));
      EXPECT_EQ(mode_of(dir), 0700);
    } else {
      ASSERT_FALSE(prepared);
      EXPECT_NE(fmt::format("{:#}", prepared.error()).find(c.reason), std::string::npos)
          << fmt::format("{:#}", prepared.error());
      EXPECT_FALSE(check_share_dir({dir, true}));
    }
  }
  EXPECT_EQ(mode_of(target), 0755) << "the link's target must not be changed";
  EXPECT_FALSE(fs::exists(root_ / "nowhere")) << "a dangling link must not be followed";
}

TEST_F(StatusTest, FallbackOwnedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  const fs::path dir = root_ / "halvex";
  fs::create_directory(dir);
  fs::permissions(dir, fs::perms(0700));
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
  const auto prepared = prepare_share_dir({dir, true});
  ASSERT_FALSE(prepared);
  EXPECT_NE(fmt::format("{}", prepared.error()).find("outro utilizador"), std::string::npos);
  EXPECT_FALSE(check_share_dir({dir, true}));
  // A directory the user chose is theirs to decide about.
  EXPECT_TRUE(prepare_share_dir({dir, false}));
}

TEST_F(StatusTest, CheckingTheFallbackCreatesNothing) {
  const fs::path dir = root_ / "halvex";
  EXPECT_FALSE(check_share_dir({dir, true}));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(check_share_dir({root_ / "missing-but-chosen", false}));
}

TEST(EngineStatusTest, CreateAndTouchProgressReadTheClockOnce) {
  const ManualClock clock(at("2026-05-04T10:11:12.345+00:00"));
  EngineStatus status = EngineStatus::create("team/a", clock);
  EXPECT_EQ(status.space_id, "team/a");
  EXPECT_EQ(status.pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(status.phase, "starting");
  EXPECT_EQ(status.started_at, clock.now());
  EXPECT_EQ(status.updated_at, clock.now());
  EXPECT_EQ(status.last_progress_at, clock.now());
  EXPECT_EQ(status.last_poll_at, std::nullopt);
  EXPECT_EQ(status.last_warning, std::nullopt);
  for (const auto counter : {status.pending_pulls, status.pending_merges, status.pending_journal, status.files_done,
                             status.files_failed, status.pull_total, status.pull_done}) {
    EXPECT_EQ(counter, 0u);
  }

  ManualClock later(at("2026-05-04T10:12:00Z"));
  status.touch_progress(later);
  EXPECT_EQ(status.started_at, clock.now());
  EXPECT_EQ(status.updated_at, later.now());
  EXPECT_EQ(status.last_progress_at, later.now());
}

TEST(EngineStatusTest, SerialisesInFieldOrderWithNullsAndStoreTimes) {
  EngineStatus status = EngineStatus::create("a/b", ManualClock(at("2026-05-04T10:11:12.345+00:00")));
  status.pid = 4242;
  status.phase = "live";
  status.updated_at = at("2026-05-04T10:11:13Z");
  status.last_poll_at = at("2026-05-04T10:11:14.000001Z");
  status.pending_journal = 3;
  status.pull_total = 18446744073709551615u;
  EXPECT_EQ(serialize_status(status),
            "{\n"
            "  \"space_id\": \"a/b\",\n"
            "  \"pid\": 4242,\n"
            "  \"phase\": \"live\",\n"
            "  \"started_at\": \"2026-05-04T10:11:12.345+00:00\",\n"
            "  \"updated_at\": \"2026-05-04T10:11:13+00:00\",\n"
            "  \"last_progress_at\": \"2026-05-04T10:11:12.345+00:00\",\n"
            "  \"last_poll_at\": \"2026-05-04T10:11:14.000001+00:00\",\n"
            "  \"pending_pulls\": 0,\n"
            "  \"pending_merges\": 0,\n"
            "  \"pending_journal\": 3,\n"
            "  \"files_done\": 0,\n"
            "  \"files_failed\": 0,\n"
            "  \"pull_total\": 18446744073709551615,\n"
            "  \"pull_done\": 0,\n"
            "  \"last_warning\": null\n"
            "}");
}

TEST(EngineStatusTest, ParseRefusesIncompleteOrMistypedFiles) {
  const std::string good = serialize_status(EngineStatus::create("s", ManualClock(at("2026-01-01T00:00:00Z"))));
  ASSERT_TRUE(parse_status(good));
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  const std::pair<const char*, std::string> cases[] = {
      {"missing nullable key", replace(",\n  \"last_warning\": null", "")},
      {"negative pid", replace("\"pid\": " + std::to_string(::getpid()), "\"pid\": -1")},
      {"time without offset", replace("2026-01-01T00:00:00+00:00", "2026-01-01T00:00:00")},
      {"null counter", replace("\"files_done\": 0", "\"files_done\": null")},
      {"counter as text", replace("\"pull_done\": 0", "\"pull_done\": \"0\"")},
      {"not an object", "[]"},
  };
  for (const auto& [name, text] : cases) EXPECT_FALSE(parse_status(text)) << name;
}

TEST_F(StatusTest, WriteStatusCreatesTheDirectoryAndReadsBack) {
  const ManualClock clock(at("2026-05-04T10:11:12.123456789Z"));
  EngineStatus fresh = EngineStatus::create("a/b", clock);
  EngineStatus busy = fresh;
  busy.phase = "pull";
  busy.last_poll_at = at("2026-05-04T10:11:20Z");
  busy.pending_pulls = 1;
  busy.pending_merges = 2;
  busy.pending_journal = 3;
  busy.files_done = 4;
  busy.files_failed = 5;
  busy.pull_total = 6;
  busy.pull_done = 7;
  busy.last_warning = "aviso";

  for (const EngineStatus& status : {fresh, busy}) {
    ASSERT_TRUE(write_status(status));
    EXPECT_EQ(names_in(run_dir_), std::set<std::string>{"a_b.status.json"}) << "no temporary file may stay";
    auto text = platform::files::read_file(run_dir_ / "a_b.status.json");
    ASSERT_TRUE(text);
    auto read = parse_status(*text);
    ASSERT_TRUE(read) << fmt::format("{:#}", read.error());
    EXPECT_EQ(*read, status);
  }
}

TEST_F(StatusTest, WriteStatusReplacesTheFileWholeSoReadersNeverSeeAMix) {
  EngineStatus status = EngineStatus::create("s", ManualClock(at("2026-01-01T00:00:00Z")));
  ASSERT_TRUE(write_status(status));
  const fs::path path = run_dir_ / "s.status.json";
  const std::string before = serialize_status(status);
  const ino_t old_inode = inode_of(path);
  std::ifstream reader(path, std::ios::binary);  // a reader that opened the old file

  status.phase = "reconcile";
  status.files_done = 123456789;
  ASSERT_TRUE(write_status(status));
  EXPECT_NE(inode_of(path), old_inode) << "replaced by rename, not rewritten in place";
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), before);
  EXPECT_EQ(*platform::files::read_file(path), serialize_status(status));
}

TEST_F(StatusTest, StatusFileAndItsDirectoryAreOwnerOnlyWhateverTheUmask) {
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    ScopedUmask guard(mask);
    fs::remove_all(run_dir_);
    ASSERT_TRUE(write_status(EngineStatus::create("s")));
    EXPECT_EQ(mode_of(run_dir_ / "s.status.json"), 0600) << std::oct << mask;
    EXPECT_EQ(mode_of(run_dir_), 0700) << std::oct << mask;
  }
}

TEST_F(StatusTest, WriteStatusFailuresAreReportedAndLeaveNoTemporaryFile) {
  write_raw(root_ / "file", "x");
  {
    ScopedEnv under_file("HALVEX_LOCK_DIR", (root_ / "file" / "run").c_str());
    EXPECT_FALSE(write_status(EngineStatus::create("s")));
  }
  // The status name taken by a directory: the rename fails.
  fs::create_directories(run_dir_ / "s.status.json" / "inside");
  const auto written = write_status(EngineStatus::create("s"));
  ASSERT_FALSE(written);
  EXPECT_EQ(names_in(run_dir_), std::set<std::string>{"s.status.json"});
  EXPECT_TRUE(fs::is_directory(run_dir_ / "s.status.json" / "inside"));
}

TEST_F(StatusTest, KickIsSeenOnceAndRemoved) {
  EXPECT_FALSE(consume_kick("a/b"));
  EXPECT_FALSE(fs::exists(run_dir_)) << "looking for a kick must create nothing";

  fs::create_directories(run_dir_);
  write_raw(run_dir_ / "a_b.kick", "whatever is inside does not matter");
  EXPECT_FALSE(consume_kick("a_c")) << "another space's kick";
  EXPECT_TRUE(consume_kick("a/b"));
  EXPECT_FALSE(fs::exists(run_dir_ / "a_b.kick"));
  EXPECT_FALSE(consume_kick("a/b"));
  EXPECT_EQ(names_in(run_dir_), std::set<std::string>{});
}

TEST_F(StatusTest, KickThatIsALinkOrCannotBeRemoved) {
  fs::create_directories(run_dir_);
  const fs::path target = root_ / "target";
  write_raw(target, "keep");
  fs::create_symlink(target, run_dir_ / "s.kick");
  fs::create_symlink(root_ / "nowhere", run_dir_ / "dangling.kick");
  EXPECT_TRUE(consume_kick("s"));
  EXPECT_TRUE(consume_kick("dangling"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(run_dir_ / "s.kick")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(run_dir_ / "dangling.kick")));
  EXPECT_EQ(*platform::files::read_file(target), "keep") << "only the link goes";

  // unlink refuses a directory: the kick stays and keeps counting.
  fs::create_directory(run_dir_ / "stuck.kick");
  EXPECT_TRUE(consume_kick("stuck"));
  EXPECT_TRUE(consume_kick("stuck"));
  EXPECT_TRUE(fs::is_directory(run_dir_ / "stuck.kick"));
}

}  // namespace
}  // namespace sync_core::status
