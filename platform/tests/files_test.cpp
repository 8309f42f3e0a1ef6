/*
 * Runs the file helpers against the real file system: durable replacement, directory creation,
 * whole and capped reads, raw writes and the home lookup. Each FilesTest case works in a fresh
 * temporary directory that SetUp makes and TearDown removes, so a listing of it shows exactly what
 * a call left behind. Results are mostly checked from outside, through lstat, a plain stream or
 * that listing, and not through the helpers themselves. HOME and the umask belong to the whole
 * process, so the cases that change them do it under a scoped object.
 */
#include "platform/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "test_support/scoped_env.hpp"

namespace platform::files {
namespace {

using test_support::ScopedEnv;
using test_support::ScopedUmask;

class FilesTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "files-test-XXXXXX").string();
    // mkdtemp writes the real name over the X characters, so it needs the string's own buffer.
    // root_ is set only after it succeeds, which keeps TearDown from deleting a path this fixture
    // did not create.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
    // stray special bit would fail a comparison too.
    return st.st_mode & 07777;
  }
  static ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  }
  // A file that cannot be opened reads as an empty string, so a check for empty content needs a
  // separate one that the file exists.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Hidden names are included, because directory_iterator leaves out only "." and "..". A
  // forgotten temporary file, whose name starts with a dot, therefore shows up here.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_)) names.insert(entry.path().filename().string());
    return names;
  }

  fs::path root_;
};

TEST_F(FilesTest, HomeDirHonoursHomeAndFallsBackToPasswordEntry) {
  ScopedEnv restore("HOME");
  setenv("HOME", "/srv/elsewhere", 1);
  EXPECT_EQ(home_dir(), fs::path("/srv/elsewhere"));

  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr) << "the test user has no password entry";
  // Copied into a path before home_dir() runs: getpwuid returns static storage that a later
  // password lookup may overwrite.
  const fs::path expected = entry->pw_dir;
  // An empty HOME counts as unset and must not come back as an empty path.
  setenv("HOME", "", 1);
  EXPECT_EQ(home_dir(), expected);
  unsetenv("HOME");
  EXPECT_EQ(home_dir(), expected);
}

TEST_F(FilesTest, DisplayReplacesBytesThatAreNotUtf8) {
  // Each invalid byte becomes its own U+FFFD, so two bytes give two marks, while the valid
  // accented letters before them pass unchanged.
  EXPECT_EQ(display(fs::path("/tmp/ação/\xFF\xFEnome")), "/tmp/ação/\uFFFD\uFFFDnome");
  EXPECT_EQ(display(fs::path("plain/name.txt")), "plain/name.txt");
}

TEST_F(FilesTest, DurableWriteCreatesWithExactModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  // A mode handed only to open() would be cut by the umask: 0644 under 077 would end as 0600.
  // Umask 0 covers the opposite risk, a file left wider than asked.
  const Case cases[] = {{0, 0600}, {077, 0600}, {0, 0644}, {077, 0644}, {022, 0640}};
  int index = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << test.umask << " mode " << test.mode);
    ScopedUmask mask(test.umask);
    // A new name for each case, so every write creates its file and none inherits a mode from the
    // one before.
    const auto target = root_ / fmt::format("secret-{}", index++);
    ASSERT_TRUE(write_durable(target, "token", test.mode));
    EXPECT_EQ(mode_of(target), test.mode);
    EXPECT_EQ(slurp(target), "token");
  }
}

TEST_F(FilesTest, DurableWriteReplacesByRenameAndLeavesNoTemporaryFile) {
  const auto target = root_ / "settings.json";
  ASSERT_TRUE(write_durable(target, "old", 0644));
  // A second name for the old file: an in-place rewrite would change what it shows.
  fs::create_hard_link(target, root_ / "old-link");
  // The hard link keeps the old inode in use, so the new file cannot be given the same number and
  // the comparison below is reliable.
  const auto old_inode = inode_of(target);

  const std::string large(3 * 1024 * 1024 + 17, 'x');  // more than one write() may take
  ASSERT_TRUE(write_durable(target, large, 0600));
  EXPECT_EQ(slurp(target), large);
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_NE(inode_of(target), old_inode);
  EXPECT_EQ(slurp(root_ / "old-link"), "old");

  ASSERT_TRUE(write_durable(target, "", 0600));
  EXPECT_EQ(slurp(target), "");
  EXPECT_EQ(entries(), (std::set<std::string>{"settings.json", "old-link"}));
}

TEST_F(FilesTest, DurableWriteHandlesNamesAtTheLengthLimit) {
  // 255 bytes is the longest name Linux file systems commonly take. The temporary form adds 22
  // characters (two dots, 16 hex digits and ".tmp"), which would make 277, so the name inside it
  // has to be shortened.
  const auto target = root_ / std::string(255, 'n');
  ASSERT_TRUE(write_durable(target, "long", 0600)) << "temporary name must fit NAME_MAX";
  EXPECT_EQ(slurp(target), "long");
  EXPECT_EQ(entries().size(), 1u);
}

TEST_F(FilesTest, DurableWriteStopsBeforeTheRenameWhenTheCheckRefuses) {
  const auto target = root_ / "notes.md";
  ASSERT_TRUE(write_durable(target, "old", 0644));
  // Shows that the refusal came from the check itself and not from an earlier step that failed
  // before asking.
  bool asked = false;
  const Status refused = write_durable(target, "new", 0644, [&]() -> Status {
    asked = true;
    return platform::fail("changed since read");
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(asked);
  EXPECT_EQ(refused.error().outermost(), "changed since read");
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(entries(), (std::set<std::string>{"notes.md"}));

  ASSERT_TRUE(write_durable(target, "new", 0644, [] { return Status{}; }));
  EXPECT_EQ(slurp(target), "new");
}

// The accepted form is a dot, a name of at least one character, a dot, 16 lower-case hex digits
// and a final ".tmp". Each false case breaks one or more of these parts.
TEST(TemporaryNameTest, KnowsTheDurableWritesOwnNamesOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {".notes.md.0123456789abcdef.tmp", true},
      {".a.ffffffffffffffff.tmp", true},
      {"..0123456789abcdef.tmp", false},          // no name
      {".notes.md.0123456789ABCDEF.tmp", false},  // the suffix is lower-case hex
      {".notes.md.0123456789abcde.tmp", false},   // 15 digits
      {".notes.md-0123456789abcdef.tmp", false},
      {"notes.md.0123456789abcdef.tmp", false},   // not hidden
      {".notes.md.0123456789abcdef.tmp~", false},
      {".notes.tmp", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_temporary_name(name), expected) << name;
}

TEST_F(FilesTest, FailedDurableWriteKeepsTargetAndRemovesTemporaryFile) {
  // A directory in the way: everything up to the rename succeeds, the rename fails.
  const auto occupied = root_ / "occupied";
  fs::create_directory(occupied);
  fs::create_directory(occupied / "inside");
  auto result = write_durable(occupied, "data", 0600);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().os_errno(), EISDIR);
  // The message has to name the target the caller asked for, not just the errno text.
  EXPECT_NE(result.error().outermost().find(display(occupied)), std::string::npos) << result.error().outermost();
  EXPECT_TRUE(fs::is_directory(occupied / "inside"));
  EXPECT_EQ(entries(), (std::set<std::string>{"occupied"}));

  // write_durable does not create parent directories; a missing one is ENOENT, and the listing
  // below proves that none was made.
  auto missing_parent = write_durable(root_ / "absent" / "file", "data", 0600);
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().os_errno(), ENOENT);
  EXPECT_EQ(entries(), (std::set<std::string>{"occupied"}));
}

// The heartbeat writer gives up only the flushes: a reader still never sees a file rewritten in
// place, the mode is still exact, and a failed rename still leaves nothing behind.
TEST_F(FilesTest, UnflushedWriteStillReplacesWholeWithTheExactMode) {
  // The empty fourth argument asks for no check before the rename; Flush::kLater is what this test
  // is about.
  const auto write_replacing_unflushed = [](const fs::path& target, std::string_view bytes, mode_t mode) {
    return write_durable(target, bytes, mode, {}, platform::files::Replace::kAlways, platform::files::Flush::kLater);
  };
  // Without an explicit mode change, this umask would turn both 0644 and 0640 into 0600.
  ScopedUmask mask(077);
  const auto target = root_ / "space.status.json";
  ASSERT_TRUE(write_replacing_unflushed(target, "old", 0644));
  EXPECT_EQ(mode_of(target), 0644u);
  fs::create_hard_link(target, root_ / "old-link");
  const auto old_inode = inode_of(target);

  const std::string large(3 * 1024 * 1024 + 17, 'y');
  ASSERT_TRUE(write_replacing_unflushed(target, large, 0640));
  EXPECT_EQ(slurp(target), large);
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_NE(inode_of(target), old_inode);
  EXPECT_EQ(slurp(root_ / "old-link"), "old");
  EXPECT_EQ(entries(), (std::set<std::string>{"space.status.json", "old-link"}));

  const auto occupied = root_ / "occupied";
  fs::create_directory(occupied);
  fs::create_directory(occupied / "inside");
  auto refused = write_replacing_unflushed(occupied, "data", 0600);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().os_errno(), EISDIR);
  EXPECT_TRUE(fs::is_directory(occupied / "inside"));
  EXPECT_EQ(entries(), (std::set<std::string>{"space.status.json", "old-link", "occupied"}));
}

TEST_F(FilesTest, CreateDirsSetsModeOnlyWhenCreatedUnlessForced) {
  ScopedUmask mask(022);
  const auto dir = root_ / "a" / "b" / "secrets";
  ASSERT_TRUE(create_dirs(dir, 0700));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(mode_of(dir), 0700u);
  // Only the last directory gets the requested mode. A parent made on the way gets the ordinary
  // one, 0777 less the umask 022, which is 0755.
  EXPECT_EQ(mode_of(root_ / "a"), 0755u);

  ASSERT_TRUE(::chmod(dir.c_str(), 0755) == 0);
  ASSERT_TRUE(create_dirs(dir, 0700));
  EXPECT_EQ(mode_of(dir), 0755u) << "an existing directory keeps its mode";
  ASSERT_TRUE(create_dirs(dir, 0700, true));
  EXPECT_EQ(mode_of(dir), 0700u);

  {
    // With this umask a plain mkdir would give mode 0, so 0711 has to be set explicitly. The path
    // ends in a slash and its last component is empty; the mode must still land on "trailing".
    ScopedUmask strict(0777);
    const auto trailing = root_ / "trailing";
    ASSERT_TRUE(create_dirs(trailing / "", 0711));
    EXPECT_EQ(mode_of(trailing), 0711u);
  }
}

TEST_F(FilesTest, CreateDirsRejectsAFileInTheWay) {
  const auto file = root_ / "plain";
  ASSERT_TRUE(write_durable(file, "x", 0600));
  // mkdir answers EEXIST for a file at the final path and ENOTDIR for one among the parents.
  // create_dirs reports ENOTDIR for both, so callers see a single code.
  auto at_file = create_dirs(file, 0700);
  ASSERT_FALSE(at_file);
  EXPECT_EQ(at_file.error().os_errno(), ENOTDIR);
  auto below_file = create_dirs(file / "child", 0700);
  ASSERT_FALSE(below_file);
  EXPECT_EQ(below_file.error().os_errno(), ENOTDIR);
}

TEST_F(FilesTest, ReadFileReturnsBytesOrTheErrno) {
  // The length is given because the constructor would otherwise stop at the NUL and keep only
  // "bin".
  const std::string bytes("bin\0\xFF\n", 6);
  ASSERT_TRUE(write_durable(root_ / "data", bytes, 0600));
  auto read = read_file(root_ / "data");
  ASSERT_TRUE(read) << fmt::format("{:#}", read.error());
  EXPECT_EQ(*read, bytes);

  auto missing = read_file(root_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
  EXPECT_NE(missing.error().outermost().find("missing"), std::string::npos);

  // Linux lets a directory be opened for reading and fails only at read(), so an error from that
  // later step has to reach the caller as well.
  auto directory = read_file(root_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().os_errno(), EISDIR);

  // Files whose size is unknown up front still read completely.
  auto proc = read_file("/proc/self/status");
  ASSERT_TRUE(proc);
  EXPECT_NE(proc->find("Pid:"), std::string::npos);
}

TEST_F(FilesTest, CappedReadTakesARegularFileUpToTheCapAndNothingLarger) {
  constexpr std::uint64_t kCap = 8;
  struct Case {
    std::string bytes;
    CappedRead::Kind kind;
    // Filled in only for a file over the cap: nine bytes against a cap of 8 report 9, while a file
    // that was read leaves it at 0.
    std::uint64_t size;
  };
  const Case cases[] = {
      {"", CappedRead::Kind::kRead, 0},
      {"1234567", CappedRead::Kind::kRead, 0},
      {"12345678", CappedRead::Kind::kRead, 0},  // the cap itself is allowed
      {"123456789", CappedRead::Kind::kTooLarge, 9},
      {std::string(100000, 'x'), CappedRead::Kind::kTooLarge, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes.size());
    ASSERT_TRUE(write_durable(root_ / "f", c.bytes, 0600));
    auto read = read_regular_capped(root_ / "f", kCap);
    ASSERT_TRUE(read) << fmt::format("{:#}", read.error());
    EXPECT_EQ(read->kind, c.kind);
    EXPECT_EQ(read->size, c.size);
    // A file over the cap yields no bytes at all, not its first eight, so a truncated text cannot
    // pass for the whole.
    EXPECT_EQ(read->bytes, c.kind == CappedRead::Kind::kRead ? c.bytes : std::string());
  }

  // A file whose metadata gives no size (0 under /proc) is judged by what the read finds.
  auto grown = read_regular_capped("/proc/self/status", 16);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->kind, CappedRead::Kind::kTooLarge);
  // Only a lower bound can be checked, since the length of this generated file varies.
  EXPECT_GT(grown->size, 16u);
  EXPECT_TRUE(grown->bytes.empty());
}

TEST_F(FilesTest, CappedReadRefusesWhatIsNoRegularFileWithoutWaitingOnIt) {
  // Nobody ever writes to the FIFO: a blocking open would hang here.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  for (const fs::path& path : {root_ / "fifo", root_}) {
    auto read = read_regular_capped(path, 1024);
    // Not being a regular file is a successful answer with its own kind; errors are kept for calls
    // that failed.
    ASSERT_TRUE(read) << path << ": " << fmt::format("{:#}", read.error());
    EXPECT_EQ(read->kind, CappedRead::Kind::kNotRegular) << path;
  }
  // A failed call is its errno alone: the caller words the message.
  auto missing = read_regular_capped(root_ / "missing", 1024);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_errno(), ENOENT);
  EXPECT_EQ(missing.error().outermost(), Error::from_errno(ENOENT).outermost());
}

TEST_F(FilesTest, WriteAllWritesEveryByteOrAnswersTheErrno) {
  int ends[2] = {-1, -1};
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  // Small enough for the pipe's buffer. Nothing reads until write_all returns, so a text larger
  // than the buffer would block this single thread for good.
  const std::string bytes(4000, 'p');
  EXPECT_EQ(write_all(writer.get(), bytes), 0);
  // The read loop below ends on end of file, which arrives only once the write end is closed.
  ASSERT_EQ(writer.close(), 0);
  // Twice the expected size, so surplus bytes would be read and fail the comparison.
  std::string back(8000, '\0');
  std::size_t filled = 0;
  for (ssize_t n = 0; (n = ::read(reader.get(), back.data() + filled, back.size() - filled)) > 0;) filled += n;
  back.resize(filled);
  EXPECT_EQ(back, bytes);

  // This device opens normally and answers ENOSPC to writes, which gives a full disk without
  // filling one.
  UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_GE(full.get(), 0);
  EXPECT_EQ(write_all(full.get(), "x"), ENOSPC);
  EXPECT_EQ(write_all(-1, "x"), EBADF);
  EXPECT_EQ(write_all(-1, ""), 0) << "nothing to write is no write";
}

}  // namespace
}  // namespace platform::files
