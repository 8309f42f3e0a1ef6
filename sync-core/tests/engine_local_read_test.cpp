// Reading local files as text, and the mass-delete confirmation marker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "engine_fixture.hpp"
#include "sync_core/hash.hpp"

namespace engine_test {
namespace {

namespace engine = sync_core::engine;

constexpr std::uint64_t kLimit = 64;

class EngineLocalReadTest : public EngineTest {
 protected:
  platform::Result<std::string> read(const fs::path& path, std::uint64_t limit = kLimit) {
    return run(engine::read_local_file(path, limit));
  }
};

TEST_F(EngineLocalReadTest, ReadsTextFilesAndRefusesTheRest) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> text;   // expected text, or
    std::string error;                 // the expected error's outermost message ("{}" = quoted path)
  };
  const Case cases[] = {
      {"plain.md", [](const fs::path& p) { write_bytes(p, "olá\n"); }, "olá\n", ""},
      {"empty.md", [](const fs::path& p) { write_bytes(p, ""); }, "", ""},
      {"exact.md", [](const fs::path& p) { write_bytes(p, std::string(kLimit, 'x')); }, std::string(kLimit, 'x'), ""},
      {"over.md", [](const fs::path& p) { write_bytes(p, std::string(kLimit + 1, 'x')); }, std::nullopt,
       "arquivo ignorado: \"{}\""},
      {"zero.md", [](const fs::path& p) { write_bytes(p, std::string("a\0b", 3)); }, std::nullopt,
       "arquivo binário ignorado"},
      {"latin1.md", [](const fs::path& p) { write_bytes(p, "caf\xe9 \xff\n"); }, "caf\uFFFD \uFFFD\n", ""},
      {"dir", [](const fs::path& p) { fs::create_directories(p); }, std::nullopt, "arquivo ignorado: \"{}\""},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, std::nullopt,
       "arquivo ignorado: \"{}\""},
      {"link.md",
       [](const fs::path& p) {
         write_bytes(p.parent_path() / "target.md", "via link\n");
         fs::create_symlink("target.md", p);
       },
       "via link\n", ""},
      {"dangling.md", [](const fs::path& p) { fs::create_symlink("nowhere.md", p); }, std::nullopt,
       platform::Error::from_errno(ENOENT).outermost()},
      {"missing.md", [](const fs::path&) {}, std::nullopt, platform::Error::from_errno(ENOENT).outermost()},
      {"quo\"te\n.md", [](const fs::path& p) { fs::create_directories(p); }, std::nullopt,
       "arquivo ignorado: \"{}\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = sync_dir_ / c.name;
    c.make(path);
    const auto got = read(path);
    if (c.text) {
      ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
      EXPECT_EQ(*got, *c.text);
    } else {
      ASSERT_FALSE(got) << *got;
      std::string shown = path.string();
      std::string escaped;
      for (const char ch : shown) {
        if (ch == '"') escaped += "\\\"";
        else if (ch == '\n') escaped += "\\n";
        else escaped += ch;
      }
      std::string expected = c.error;
      if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, escaped);
      EXPECT_EQ(fmt::format("{}", got.error()), expected);
    }
  }
}

TEST_F(EngineLocalReadTest, ReplacedTextHashesAsTheReplacedText) {
  write_local("x.md", "a\xc3(b");
  const auto got = read(local("x.md"));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "a\uFFFD(b");
  EXPECT_EQ(sync_core::hash::hash_content(*got), sync_core::hash::hash_content("a\uFFFD(b"));
}

TEST_F(EngineLocalReadTest, ASocketIsNotAFile) {
  const fs::path path = sync_dir_ / "s.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const auto got = read(path);
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(fmt::format("{}", got.error()), fmt::format("arquivo ignorado: \"{}\"", path.string()));
}

TEST_F(EngineLocalReadTest, ConfirmationMarkerCountsWhateverItIs) {
  auto& engine = make_engine();
  const auto marker = sync_dir_ / engine::kMassDeleteConfirmMarker;
  const auto present = [&] { return run(engine.mass_delete_confirm_marker_present()); };
  EXPECT_FALSE(present());
  fs::create_symlink("nowhere", marker);
  EXPECT_FALSE(present());  // a dangling link is no marker
  fs::remove(marker);
  write_bytes(marker, "");
  EXPECT_TRUE(present());
  EXPECT_TRUE(fs::exists(marker));  // only looked at, never removed here
  fs::remove(marker);
  fs::create_directories(marker);
  EXPECT_TRUE(present());
}

}  // namespace
}  // namespace engine_test
