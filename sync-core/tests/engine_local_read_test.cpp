// Reading local files as text, and the mass-delete confirmation marker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_fixture.hpp"
#include "sync_core/hash.hpp"

namespace engine_test {
namespace {

namespace engine = sync_core::engine;
namespace db = sync_core::db;
namespace progress = sync_core::progress;

// Puts files of many kinds in front of the engine's local reader and checks the text or the exact
// message that comes back, then takes text that is not UTF-8 through whole engine passes. The
// first tests call the reader directly, with a limit small enough to be met to the byte. The later
// ones go through upload, reconcile, feed and pull instead, and compare what the service, the
// folder, the journal and the progress events hold afterwards.
constexpr std::uint64_t kLimit = 64;

class EngineLocalReadTest : public EngineTest {
 protected:
  platform::Result<std::string> read(const fs::path& path, std::uint64_t limit = kLimit) {
    return run(engine::read_local_file(path, limit));
  }
};

TEST_F(EngineLocalReadTest, ReadsTextFilesAndRefusesTheRest) {
  // A set `text` means the read must succeed and `error` is not looked at; nullopt means it must
  // fail with `error`. The empty file therefore expects a set, empty string, which is not the same
  // as nullopt.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::optional<std::string> text;   // expected text, or
    std::string error;                 // the expected error's outermost message ("{}" = quoted path)
  };
  // The limit is inclusive: 64 bytes are read, 65 are refused. The zero byte needs the explicit
  // length 3, or the string would end at "a". Nothing ever writes to the pipe, so a reader that
  // opened it in the ordinary blocking way would hang here instead of failing.
  const Case cases[] = {
      {"plain.md", [](const fs::path& p) { write_bytes(p, "olá\n"); }, "olá\n", ""},
      {"empty.md", [](const fs::path& p) { write_bytes(p, ""); }, "", ""},
      {"exact.md", [](const fs::path& p) { write_bytes(p, std::string(kLimit, 'x')); }, std::string(kLimit, 'x'), ""},
      {"over.md", [](const fs::path& p) { write_bytes(p, std::string(kLimit + 1, 'x')); }, std::nullopt,
       "arquivo ignorado: \"{}\""},
      {"zero.md", [](const fs::path& p) { write_bytes(p, std::string("a\0b", 3)); }, std::nullopt,
       "arquivo binário ignorado"},
      {"latin1.md", [](const fs::path& p) { write_bytes(p, "caf\xe9 \xff\n"); }, std::nullopt,
       "não é UTF-8 válido — ignorado"},
      {"dir", [](const fs::path& p) { fs::create_directories(p); }, std::nullopt, "arquivo ignorado: \"{}\""},
      {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, std::nullopt,
       "arquivo ignorado: \"{}\""},
      {"link.md",
       [](const fs::path& p) {
         // A relative link target is resolved from the link's own directory, so the target has to
         // sit beside the link.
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
      // The message quotes the path with `"` and newline escaped, so the last case is shown as
      // `quo\"te\n.md` on one line. Other characters are expected as they are.
      std::string escaped;
      for (const char ch : shown) {
        if (ch == '"') escaped += "\\\"";
        else if (ch == '\n') escaped += "\\n";
        else escaped += ch;
      }
      std::string expected = c.error;
      // Messages without a placeholder stay as written; replace() at npos would throw.
      if (const auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, escaped);
      EXPECT_EQ(fmt::format("{}", got.error()), expected);
    }
  }
}

TEST_F(EngineLocalReadTest, OnlyValidUtf8IsText) {
  struct Case {
    const char* name;
    std::string bytes;
    bool text;
  };
  // Each string is shorter than kLimit, so a refusal can only come from the encoding. C0 AF is "/"
  // spelled in two bytes, ED A0 80 would be U+D800, and F4 90 80 80 is U+110000, one past the last
  // code point. The last case puts its bad byte at index 40, where a check that skips over ASCII
  // in blocks must still see it. The literals are split before "b" because b is a hex digit and
  // would be taken into the escape.
  const Case cases[] = {
      {"multibyte", "ação 日本 😀\n", true},
      {"cut multibyte at the end", "a\xc3", false},
      {"cut multibyte inside", "a\xc3(b", false},
      {"stray continuation", "a\x80" "b", false},
      {"overlong slash", "a\xc0\xaf" "b", false},
      {"encoded surrogate", "a\xed\xa0\x80" "b", false},
      {"beyond U+10FFFF", "a\xf4\x90\x80\x80" "b", false},
      {"latin-1 after a long ASCII run", std::string(40, 'x') + "\xe9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_local("x.md", c.bytes);
    const auto got = read(local("x.md"));
    if (c.text) {
      ASSERT_TRUE(got) << fmt::format("{:#}", got.error());
      EXPECT_EQ(*got, c.bytes);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(fmt::format("{}", got.error()), "não é UTF-8 válido — ignorado");
    }
  }
}

TEST_F(EngineLocalReadTest, ASocketIsNotAFile) {
  const fs::path path = sync_dir_ / "s.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, which leaves room for the terminating zero that strcpy writes below.
  ASSERT_LT(path.native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  // bind() is what creates the socket's entry in the folder.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // On Linux, opening a socket by its path fails with an errno of its own; the message expected
  // below is still the one given for directories and pipes.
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
  // The link goes first: a write that followed it would create `nowhere` and leave the marker a
  // link.
  fs::remove(marker);
  write_bytes(marker, "");
  EXPECT_TRUE(present());
  EXPECT_TRUE(fs::exists(marker));  // only looked at, never removed here
  // A directory cannot be made where a file of that name still stands.
  fs::remove(marker);
  fs::create_directories(marker);
  EXPECT_TRUE(present());
}

// ---- A text in another encoding, as the engine meets it

class NotUtf8Test : public EngineTest {
 protected:
  // The bytes of U+FFFD, raw or as a JSON escape: what a lossy decoding would have sent.
  bool service_got_replacement_characters() const {
    for (const auto& record : service_->requests()) {
      if (record.body.find("\xEF\xBF\xBD") != std::string::npos) return true;
      // The hex digits of a JSON escape may be in either case, so a lowered copy is searched; the
      // raw bytes were looked for in the untouched body above.
      std::string lowered = record.body;
      std::ranges::transform(lowered, lowered.begin(),
                             [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lowered.find("\\ufffd") != std::string::npos) return true;
    }
    return false;
  }
  // The conflict copies beside `rel` (same directory), by name.
  std::vector<std::string> copies_of(std::string_view stem) const {
    std::vector<std::string> out;
    for (const auto& name : tree(sync_dir_)) {
      // `stem` comes without its extension: "notes-feed" finds names starting
      // "notes-feed.conflict-" and not notes-feed.txt itself.
      if (name.starts_with(fmt::format("{}.conflict-", stem))) out.push_back(name);
    }
    return out;
  }

  // Captures for the whole test, so a count of lines covers all the passes made in it.
  LogCapture logs_;
};

// "café com açúcar" with é, ç and ú as single bytes. E9 followed by a space is already invalid
// UTF-8. The literal is split so that the c of "car" is not read as a third hex digit after FA.
constexpr std::string_view kLatin1 = "caf\xe9 com a\xe7\xfa" "car\n";

TEST_F(NotUtf8Test, IsNotUploadedAndWarnsLikeABinaryFile) {
  auto& engine = make_engine();
  write_local("latin.txt", kLatin1);
  run(engine.sync_local_path("latin.txt"));
  run(engine.full_reconcile());

  EXPECT_TRUE(requests_to("prepare-put").empty());
  EXPECT_EQ(server_text("latin.txt"), "<none>");
  EXPECT_FALSE(service_got_replacement_characters());
  EXPECT_EQ(read_local("latin.txt"), kLatin1);
  // Two passes have met the file by now, and one line is expected from both together.
  EXPECT_THAT(logs_.matching("❌ ler local latin.txt: não é UTF-8 válido — ignorado"), ::testing::SizeIs(1));
}

// A synced text re-saved in Latin-1 by a program: nothing goes up, and rather than waiting unseen
// for good, its change is given up and reported as a failed file, until a save in UTF-8 sends it.
TEST_F(NotUtf8Test, ASyncedTextResavedInLatin1IsReportedAsFailedAndItsChangeGivenUp) {
  auto& engine = build();
  // The version is kept to show at the end that the failed pass did not move the recorded state.
  const std::string version = synced("notes.txt", "café com açúcar\n");
  write_local("notes.txt", kLatin1);
  // The row is appended by hand, as no live run is started here to record the edit; it is the one
  // the health counts below follow from pending to terminal.
  db::append_change_journal(store(), "notes.txt", db::kChangeEvent);
  (void)drain_events();
  run(engine.sync_local_path("notes.txt"));

  EXPECT_TRUE(requests_to("prepare-put").empty());
  EXPECT_EQ(server_text("notes.txt"), "café com açúcar\n");
  EXPECT_EQ(read_local("notes.txt"), kLatin1);
  const auto events = drain_events();
  const auto failed = only<progress::FileFailed>(events);
  ASSERT_THAT(failed, ::testing::SizeIs(1));
  EXPECT_EQ(failed[0].space_id, kSpace);
  EXPECT_EQ(failed[0].path, "notes.txt");
  EXPECT_EQ(failed[0].error, "não é UTF-8 válido — ignorado");
  const auto warnings = only<progress::Warning>(events);
  ASSERT_THAT(warnings, ::testing::SizeIs(1));
  EXPECT_THAT(warnings[0].message, ::testing::HasSubstr("'notes.txt' não é UTF-8 válido"));
  // Given up, so the pending count drains and the change is listed with the others given up.
  const db::JournalHealth health = db::journal_health(store());
  EXPECT_EQ(health.pending, 0);
  EXPECT_EQ(health.terminal, 1);
  const auto given_up = db::list_terminal_journal(store());
  ASSERT_THAT(given_up, ::testing::SizeIs(1));
  EXPECT_EQ(given_up[0].last_error, "não é UTF-8 válido — ignorado");
  // The state still describes the last text both sides shared, not the Latin-1 bytes on disk.
  EXPECT_EQ(db::file_state(store(), "notes.txt"),
            (db::FileState{version, sync_core::hash::hash_content("café com açúcar\n"), false}));

  // Saved again in UTF-8: an ordinary change, which settles the given-up row too.
  write_local("notes.txt", "café sem açúcar\n");
  db::append_change_journal(store(), "notes.txt", db::kChangeEvent);
  run(engine.sync_local_path("notes.txt"));
  EXPECT_EQ(server_text("notes.txt"), "café sem açúcar\n");
  // A default JournalHealth also means the terminal count is back from 1 to 0: the one upload
  // settled the old row along with the new.
  EXPECT_EQ(db::journal_health(store()), db::JournalHealth{});
  EXPECT_THAT(only<progress::FileFailed>(drain_events()), ::testing::IsEmpty());
}

// A synced file that a program rewrote in Latin-1, then changed on the service: whichever pass
// brings the remote text, the local bytes are kept aside as they are before the path is written.
TEST_F(NotUtf8Test, ARemoteWriteMovesTheOriginalAsideByteForByte) {
  struct Case {
    const char* name;
    std::function<void(EngineCore&)> bring_remote;
  };
  const Case cases[] = {
      {"feed", [&](EngineCore& engine) { run(engine.poll_remote()); }},
      {"pull", [&](EngineCore& engine) { run(engine.pull_missing_from_manifest(std::nullopt)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases share one folder and one service, so each has its own stem; otherwise the second
    // would also count the first one's conflict copy.
    const std::string stem = fmt::format("notes-{}", c.name);
    const std::string rel = stem + ".txt";
    use_manual_clock();
    auto& engine = make_engine();
    // Compared as a string_view, since == on two `const char*` would compare addresses.
    if (std::string_view(c.name) == "feed") run(engine.poll_remote());  // the cursor past what is there now
    synced(rel, "café com açúcar\n");
    write_local(rel, kLatin1);
    // Now three texts differ: the synced "com", its Latin-1 form on disk and "sem" on the service.
    // Both sides have left the common base, which is what makes this a conflict.
    seed(rel, "café sem açúcar\n");
    // Whatever the setup sent is dropped, so the request checks below see only the pass under
    // test.
    service_->clear_requests();

    c.bring_remote(engine);

    EXPECT_EQ(read_local(rel), "café sem açúcar\n");
    const auto copies = copies_of(stem);
    ASSERT_THAT(copies, ::testing::SizeIs(1));
    EXPECT_EQ(read_local(copies[0]), kLatin1);
    // The copy set aside must not go up either, nor the old bytes under the original name.
    EXPECT_TRUE(requests_to("prepare-put").empty());
    EXPECT_FALSE(service_got_replacement_characters());
    EXPECT_EQ(server_text(rel), "café sem açúcar\n");
  }
}

}  // namespace
}  // namespace engine_test
