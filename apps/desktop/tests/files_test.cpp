// The file browser over a real sync folder under the test's home.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "command_fixture.hpp"
#include "host/files/files.hpp"
#include "host/settings/desktop_config.hpp"
#include "readdir_fault.hpp"
#include "sync_core/config.hpp"
#include "sync_core/conflicts.hpp"
#include "sync_core/db.hpp"
#include "sync_core/hash.hpp"

namespace {

using namespace desktop_test;
namespace files = halvex_desktop::files;
using platform::json::Json;

// Fixture for the file commands: a test writes files under `root_`, calls a command by name
// through the base fixture and compares the JSON reply or the error text. The commands look the
// folder up in the saved desktop config by space id, so `SetUp` saves one for "s1" that points at
// `root_`. Tests that need another folder save the config again for the same id.
class FilesTest : public CommandTest {
 protected:
  // An override replaces the base's `SetUp`, so it is called by hand, and before anything else
  // here because the lines below use the home and the service.
  void SetUp() override {
    CommandTest::SetUp();
    root_ = home() / "Sync";
    fs::create_directories(root_);
    // A fatal failure inside `SetUp` makes gtest skip the test body, so no test runs against a
    // half-configured space.
    ASSERT_TRUE(halvex_desktop::desktop_config::save_config({.space_id = "s1",
                                                             .space_name = "S",
                                                             .workspace_name = "W",
                                                             .api_url = service_->base_url(),
                                                             .sync_dir = root_.string(),
                                                             .poll_interval_seconds = 30}));
    // A resolution sends what it keeps: the space exists on the service, with its sync token here.
    ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named("s1", {"tok-s1"})));
    ASSERT_TRUE(sync_core::config::save_space_token("s1", "tok-s1"));
  }
  // Runs a command that is expected to fail and returns its error text. `args` is taken by value,
  // so adding `spaceId` leaves the caller's case table unchanged. An unexpected success is
  // recorded as a failure and yields an empty string, because `error()` may not be read from a
  // reply that holds a value.
  std::string error_of(std::string name, Json args) {
    args["spaceId"] = "s1";
    auto reply = call(std::move(name), std::move(args));
    EXPECT_FALSE(reply);
    return reply ? std::string() : reply.error();
  }
  // The folder saved as `sync_dir` for "s1"; paths in requests and replies are relative to it.
  fs::path root_;
};

// A settings file may hold any folder (hand-edited, migrated): the browser refuses the ones the
// engine would refuse, before it reads or renames anything there.
TEST_F(FilesTest, EveryFileCommandRefusesAFolderThatHoldsTheAppsOwnFiles) {
  // Both files exist before the commands run. With the home as the folder, the conflict copy is
  // one that `keep_local` could really act on, so a refusal cannot be confused with a missing
  // file.
  put_file(config() / "desktop-session.json", R"({"usk_token":"secret"})");
  put_file(home() / "notes.conflict-d-20250101T000000Z.md", "x");
  // Four kinds of folder: the home itself, a relative path, an empty one, and a directory inside
  // the app's own configuration.
  for (const std::string& folder : {home().string(), std::string("Sync"), std::string(), (config() / "spaces").string()}) {
    SCOPED_TRACE(folder);
    // Saving has to succeed for each of these folders: that puts the refusal in the command that
    // uses the setting, not in the code that stores it.
    ASSERT_TRUE(halvex_desktop::desktop_config::save_config({.space_id = "s1",
                                                             .space_name = "S",
                                                             .workspace_name = "W",
                                                             .api_url = service_->base_url(),
                                                             .sync_dir = folder,
                                                             .poll_interval_seconds = 30}));
    for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
             {"space_list_files", Json::object()},
             {"space_read_file", Json{{"path", ".config/halvex/desktop-session.json"}}},
             {"space_list_conflicts", Json::object()},
             {"space_resolve_conflict",
              Json{{"conflictPath", "notes.conflict-d-20250101T000000Z.md"}, {"action", "keep_local"}}}}) {
      SCOPED_TRACE(name);
      const std::string error = error_of(name, args);
      // Only the start of the message is compared, since it is what the four kinds of folder have
      // in common.
      EXPECT_TRUE(error.starts_with("Pasta de sincronização ")) << error;
    }
  }
  // `keep_local` would have moved the copy over `notes.md`; its presence shows that the refusal
  // came before any change on disk.
  EXPECT_TRUE(fs::exists(home() / "notes.conflict-d-20250101T000000Z.md"));
}

TEST_F(FilesTest, SafeJoinKeepsEveryPathInsideTheFolder) {
  // The target lies beside the sync folder, under the same home, and is reached by one link to the
  // directory and one to the file. Neither request contains "..", so a check of the text alone
  // would let both through.
  const fs::path outside = home() / "outside";
  fs::create_directories(outside);
  put_file(outside / "secret.txt", "x");
  fs::create_symlink(outside, root_ / "escape");
  fs::create_symlink(outside / "secret.txt", root_ / "link.txt");
  put_file(root_ / "docs/a.md", "a");

  // No failure text means the join must succeed, which includes a file that does not exist yet.
  // "draft..md" is refused although it climbs nowhere: two dots in a row are enough. The string
  // with a NUL gives its length, 4 + 1 + 14 = 19, because a plain literal would end at "a.md".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"docs/a.md", std::nullopt},
      {"///docs/a.md", std::nullopt},
      {"missing.md", std::nullopt},
      {"..", "path inválido"},
      {"draft..md", "path inválido"},
      {"docs/../../x", "path inválido"},
      {std::string("a.md\0.conflict-x.md", 19), "path inválido"},
      {"escape/secret.txt", "path fora do space"},
      {"link.txt", "path fora do space"},
  };
  for (const auto& [relative, failure] : cases) {
    const auto joined = files::safe_join(root_, relative);
    if (!failure) {
      ASSERT_TRUE(joined) << relative;
      // `rfind` with position 0 can only match at the start, so this is a prefix test. It matters
      // for "///docs/a.md": `fs::path` drops the left side when it is joined with an absolute
      // path, so the leading slashes must not reach that join.
      EXPECT_EQ(joined->string().rfind(root_.string(), 0), 0u);
    } else {
      ASSERT_FALSE(joined) << relative;
      EXPECT_EQ(joined.error().full(), *failure) << relative;
    }
  }
  // A folder reached through a link: a missing path is compared as written with the resolved root.
  fs::create_symlink(root_, home() / "via-link");
  // The missing path stays `via-link/nope.md`, while the root resolves to `Sync`; the first does
  // not begin with the second, so it counts as outside.
  EXPECT_EQ(files::safe_join(home() / "via-link", "nope.md").error().full(), "path fora do space");
  // The existing file resolves to `Sync/docs/a.md`, which does lie below the resolved root, so the
  // same link is accepted here.
  EXPECT_TRUE(files::safe_join(home() / "via-link", "docs/a.md"));
}

TEST_F(FilesTest, ListingIsOneLevelDirectoriesFirstHiddenNamesLeftOut) {
  put_file(root_ / "b.txt", "bb");
  // The two names differ only in case, so this test needs a case-sensitive file system; on another
  // one the second write would replace the first file.
  put_file(root_ / "Readme.md", "1");
  put_file(root_ / "readme.md", "2");
  put_file(root_ / "a.txt", "a");
  fs::create_directories(root_ / "B");
  // A directory whose name has the form of a conflict copy, to show that the marking goes by the
  // name and not by the kind of entry.
  fs::create_directories(root_ / "notes.conflict-d-20250101T000000Z.md");
  fs::create_directories(root_ / ".git");
  fs::create_directories(root_ / "node_modules");
  put_file(root_ / "docs/x.conflict-d-20250101T000000Z.md", "copy");
  fs::create_symlink(home(), root_ / "home-link");

  for (const char* sub : {"", "/", "//"}) {
    Json args{{"spaceId", "s1"}};
    // The empty case leaves `subPath` out of the request altogether, while "/" and "//" are sent;
    // all three must list the root.
    if (*sub != '\0') args["subPath"] = sub;
    const auto reply = call("space_list_files", args);
    ASSERT_TRUE(reply) << reply.error();
    std::vector<std::string> paths;
    for (const auto& e : *reply) paths.push_back(e.at("path"));
    // Three directories (`B`, `docs`, `notes.conflict-…`) and five other entries (`a.txt`,
    // `b.txt`, `home-link` and the two readmes). `.git` and `node_modules` are left out, and the
    // copy inside `docs` is one level too deep.
    ASSERT_EQ(paths.size(), 8u) << sub;
    EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.begin() + 3),
              (std::vector<std::string>{"B", "docs", "notes.conflict-d-20250101T000000Z.md"}));
    // Files by lower-cased path; names equal but for case stand side by side in the listing's order.
    const std::vector<std::string> files(paths.begin() + 3, paths.end());
    EXPECT_EQ(std::vector<std::string>(files.begin(), files.begin() + 3),
              (std::vector<std::string>{"a.txt", "b.txt", "home-link"}));
    // Compared as a set, because both names have the same lower-cased key and their order between
    // themselves is not fixed.
    EXPECT_EQ(std::set<std::string>(files.begin() + 3, files.end()), (std::set<std::string>{"Readme.md", "readme.md"}));
    // Index 2 is the last of the three directories checked above. Its original path comes from
    // cutting the conflict part out of the name: `notes.conflict-d-20250101T000000Z.md` gives
    // `notes.md`.
    const auto& conflict_dir = reply->at(2);
    EXPECT_EQ(conflict_dir.at("isDir"), true);
    EXPECT_EQ(conflict_dir.at("isConflict"), true);
    EXPECT_EQ(conflict_dir.at("originalPath"), "notes.md");
    for (const auto& e : *reply) {
      if (e.at("path") == "home-link") {
        // The link points at the home, which is a directory, yet it is listed as a plain entry:
        // the listing does not follow links to decide what is a folder.
        EXPECT_EQ(e.at("isDir"), false);
      }
    }
  }
  const auto docs = call("space_list_files", Json{{"spaceId", "s1"}, {"subPath", "/docs"}});
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 1u);
  // Offset 1 is the place right after the opening brace, so this also fixes `path` as the first
  // key. The path is relative to the sync folder, `docs/x…`, not to the subfolder asked for.
  EXPECT_EQ(platform::json::compact(docs->at(0)).find(R"("path":"docs/x.conflict-d-20250101T000000Z.md")"), 1u);
  EXPECT_EQ(docs->at(0).at("originalPath"), "docs/x.md");
  // The missing folder is named by its full path; what follows that prefix is left unchecked.
  EXPECT_TRUE(error_of("space_list_files", Json{{"subPath", "nope"}}).starts_with("ler " + (root_ / "nope").string()));
  EXPECT_EQ(error_of("space_list_files", Json{{"subPath", "a..b"}}), "path inválido");
}

// A directory that stops answering half-way is not a smaller directory: the listing and the
// conflict walk answer the failure, naming the directory, instead of what was read before it.
TEST_F(FilesTest, ADirectoryThatCannotBeReadToTheEndIsAnErrorNotAShorterAnswer) {
  for (const char* name : {"a.md", "b.md", "c.md"}) put_file(root_ / name, name);
  put_file(root_ / "sub/x.conflict-d-20250101T000000Z.md", "copy");
  put_file(root_ / "sub/y.conflict-d-20250101T000000Z.md", "copy");
  put_file(root_ / "sub/z.md", "z");
  // One fault: the directory whose reading breaks, how many entries it still yields before that,
  // and the command that must report it.
  struct Case {
    fs::path failing;
    std::size_t entries_first;
    std::string command;
    Json args;
  };
  // The root holds four entries and `sub` three, so each fault strikes before the end. The last
  // two cases ask for the conflicts of the whole space and fail in a subdirectory, so the walk
  // must pass on an error met below its start. Zero entries first checks that a failure at once is
  // not taken for an empty folder.
  const std::vector<Case> cases = {
      {root_, 2, "space_list_files", Json::object()},
      {root_ / "sub", 1, "space_list_files", Json{{"subPath", "sub"}}},
      {root_ / "sub", 0, "space_list_files", Json{{"subPath", "sub"}}},
      {root_, 2, "space_list_conflicts", Json::object()},
      {root_ / "sub", 1, "space_list_conflicts", Json::object()},
      {root_ / "sub", 0, "space_list_conflicts", Json::object()},
  };
  for (const auto& [failing, entries_first, command, args] : cases) {
    SCOPED_TRACE(command + " " + failing.string() + " after " + std::to_string(entries_first));
    // The fault lives for one turn of the loop, so the cases do not affect each other and the
    // calls after the loop read the real folder.
    const FailingDirectory fault(failing, entries_first);
    EXPECT_EQ(error_of(command, args), "ler " + failing.string() + ": erro de leitura ou escrita no dispositivo");
  }
  // Read to the end, the same folder answers in full.
  EXPECT_EQ(call("space_list_files", Json{{"spaceId", "s1"}}).value().size(), 4u);
  // The two copies in `sub`; `z.md` is not one. The four entries above are the three files and
  // `sub` itself.
  EXPECT_EQ(call("space_list_conflicts", Json{{"spaceId", "s1"}}).value().size(), 2u);
}

TEST_F(FilesTest, ReadingStopsAtOneMebibyteAndAtAnythingButARegularFile) {
  // The limit is inclusive: 1,048,576 bytes are still returned as text, and one byte more is not.
  put_file(root_ / "exact.bin", std::string(files::kMaxReadBytes, 'a'));
  put_file(root_ / "over.bin", std::string(files::kMaxReadBytes + 1, 'a'));
  put_file(root_ / "empty.txt", "");
  // A lone 0xE9 byte at the end of the text is not valid UTF-8, so this file has no text that a
  // JSON reply could carry.
  put_file(root_ / "latin1.txt", "caf\xe9");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0600), 0);
  fs::create_directories(root_ / "dir");

  const auto exact = call("space_read_file", Json{{"spaceId", "s1"}, {"path", "exact.bin"}});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->at("isText"), true);
  EXPECT_EQ(exact->at("content").get<std::string>().size(), files::kMaxReadBytes);
  const auto over = call("space_read_file", Json{{"spaceId", "s1"}, {"path", "over.bin"}});
  ASSERT_TRUE(over);
  // Too large is not an error: the reply keeps the real size, 1048576 + 1 = 1048577, and gives
  // null for the content. An empty file differs from it by being text with an empty string.
  EXPECT_EQ(platform::json::compact(*over), R"({"path":"over.bin","size":1048577,"isText":false,"content":null})");
  EXPECT_EQ(platform::json::compact(call("space_read_file", Json{{"spaceId", "s1"}, {"path", "empty.txt"}}).value()),
            R"({"path":"empty.txt","size":0,"isText":true,"content":""})");
  EXPECT_EQ(call("space_read_file", Json{{"spaceId", "s1"}, {"path", "latin1.txt"}}).value().at("content"), nullptr);

  // A FIFO with no writer would block a reader for good.
  EXPECT_EQ(error_of("space_read_file", Json{{"path", "pipe"}}),
            "ler " + (root_ / "pipe").string() + ": não é um ficheiro regular");
  EXPECT_TRUE(error_of("space_read_file", Json{{"path", "dir"}}).starts_with("ler " + (root_ / "dir").string()));
  // The "stat" prefix shows that a missing file fails while it is being examined, before any
  // attempt to read it; the directory above gets as far as "ler".
  EXPECT_TRUE(error_of("space_read_file", Json{{"path", "gone.md"}}).starts_with("stat " + (root_ / "gone.md").string()));
  // The length 11 is 9 for the name, 1 for the NUL and 1 for the "x". Cut at the NUL, the path
  // would name `exact.bin`, which exists and would be read.
  EXPECT_EQ(error_of("space_read_file", Json{{"path", std::string("exact.bin\0x", 11)}}), "path inválido");
  // Uses `call` directly, because `error_of` would overwrite the unknown space id with "s1".
  EXPECT_EQ(call("space_read_file", Json{{"spaceId", "never"}, {"path", "a"}}).error(), "Space não configurado");
}

TEST_F(FilesTest, ConflictsPairEachCopyWithItsOriginalAnEmptyTextWhenTheOriginalIsGone) {
  put_file(root_ / "a.md", "remote");
  put_file(root_ / "a.conflict-d-20250101T000000Z.md", "local");
  // An orphan: `sub/gone.txt` is never created, so the pair has to be built from the copy alone.
  put_file(root_ / "sub/gone.conflict-d-20250101T000000Z.txt", "orphan");
  // Neither this file nor the next may appear: one has the name of a copy but sits in a hidden
  // directory, the other sits in a directory named like a copy while its own name is ordinary.
  put_file(root_ / ".git/x.conflict-d-1.md", "hidden");
  put_file(root_ / "c.conflict-d-20250101T000000Z/inner.md", "in a folder named like a copy");

  const auto reply = call("space_list_conflicts", Json{{"spaceId", "s1"}});
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->size(), 2u);
  for (const auto& pair : *reply) {
    // Pairs are told apart by their original path, so the test does not depend on the order of the
    // walk.
    if (pair.at("originalPath") == "a.md") {
      EXPECT_EQ(pair.at("original").at("content"), "remote");
      EXPECT_EQ(pair.at("conflict").at("content"), "local");
    } else {
      EXPECT_EQ(pair.at("originalPath"), "sub/gone.txt");
      // The missing original is given as a text of size 0, not as null content, so both sides of
      // the pair can be compared as text.
      EXPECT_EQ(platform::json::compact(pair.at("original")),
                R"({"path":"sub/gone.txt","size":0,"isText":true,"content":""})");
    }
  }
}

TEST_F(FilesTest, ResolvingChecksPathsBeforeTheActionAndTouchesOnlyWhatTheActionSays) {
  const std::string copy = "a.conflict-d-20250101T000000Z.md";
  put_file(root_ / "a.md", "remote");
  put_file(root_ / copy, "local");
  put_file(root_ / "plain.md", "p");

  // Both the path and the action are wrong here, and the path's error must win.
  EXPECT_EQ(error_of("space_resolve_conflict", Json{{"conflictPath", "nope.conflict-x.md"}, {"action", "bogus"}}),
            "Conflict file não existe: nope.conflict-x.md");
  // The file exists and the action is valid, so only the name, which has no conflict part, can
  // cause the refusal.
  EXPECT_EQ(error_of("space_resolve_conflict", Json{{"conflictPath", "plain.md"}, {"action", "keep_local"}}),
            "não é um conflict file");
  // With a valid copy the check reaches the action, which is matched with exact case.
  EXPECT_EQ(error_of("space_resolve_conflict", Json{{"conflictPath", copy}, {"action", "Keep_Local"}}),
            "ação desconhecida: Keep_Local");
  // A truncated path would have named a.md: nothing is unlinked.
  EXPECT_EQ(error_of("space_resolve_conflict",
                     Json{{"conflictPath", std::string("a.md\0.conflict-x.md", 19)}, {"action", "keep_remote"}}),
            "path inválido");
  // `keep_both` succeeds with a null reply and leaves the two files as they were, so the copy is
  // still there for the next step.
  EXPECT_EQ(call("space_resolve_conflict", Json{{"spaceId", "s1"}, {"conflictPath", copy}, {"action", "keep_both"}})
                .value(),
            Json(nullptr));
  EXPECT_EQ(file_bytes(root_ / "a.md"), "remote");
  EXPECT_EQ(file_bytes(root_ / copy), "local");

  // `keep_local` puts the copy's text in the original's place and the copy is gone afterwards.
  ASSERT_TRUE(call("space_resolve_conflict", Json{{"spaceId", "s1"}, {"conflictPath", copy}, {"action", "keep_local"}}));
  EXPECT_EQ(file_bytes(root_ / "a.md"), "local");
  EXPECT_FALSE(fs::exists(root_ / copy));

  // The previous step used up the copy, so a new one is written, with a text of its own.
  put_file(root_ / copy, "local again");
  ASSERT_TRUE(call("space_resolve_conflict", Json{{"spaceId", "s1"}, {"conflictPath", copy}, {"action", "keep_remote"}}));
  // "local" is what the `keep_local` step left here. Had `keep_remote` taken the new copy by
  // mistake, the file would read "local again".
  EXPECT_EQ(file_bytes(root_ / "a.md"), "local");
  EXPECT_FALSE(fs::exists(root_ / copy));
}

// Only a regular file below the folder is a copy: with the folder itself named like one, the
// folder, a directory inside it or a link back to it would otherwise be renamed or removed.
TEST_F(FilesTest, AConflictPathThatIsNotAFileInsideTheFolderIsRefusedWithNothingTouched) {
  // The folder's own name has the form of a copy, so a path such as "" or "." that resolves to the
  // folder would pass a check of the name alone.
  const fs::path folder = home() / "proj.conflict-1";
  put_file(folder / "a.md", "a");
  put_file(folder / "sub.conflict-2/inner.md", "inner");
  put_file(home() / "outside.md", "outside");
  // One link leads back to the folder and the other to a file outside it; both have names that
  // look like copies.
  fs::create_symlink(folder, folder / "self.conflict-3");
  fs::create_symlink(home() / "outside.md", folder / "out.conflict-4.md");
  ASSERT_TRUE(halvex_desktop::desktop_config::save_config({.space_id = "s1",
                                                           .space_name = "S",
                                                           .workspace_name = "W",
                                                           .api_url = service_->base_url(),
                                                           .sync_dir = folder.string(),
                                                           .poll_interval_seconds = 30}));
  // Names in one directory, without descending. A set is used because `directory_iterator` gives
  // no fixed order.
  const auto names_in = [](const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
  };
  // The state before the refusals is taken at both levels: a renamed or removed sync folder would
  // show only in its parent.
  const auto parent_before = names_in(home());
  const auto folder_before = names_in(folder);

  const auto not_a_copy = [](std::string_view path) {
    return fmt::format("Cópia em conflito inválida: \"{}\" não é um ficheiro dentro da pasta do space.", path);
  };
  // The first six spellings all name the folder itself, followed by a directory with and without a
  // trailing slash and the link back to the folder. The last three are stopped by the path checks
  // instead and so carry different messages.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", not_a_copy("")},
      {"/", not_a_copy("/")},
      {"//", not_a_copy("//")},
      {".", not_a_copy(".")},
      {"./", not_a_copy("./")},
      {"/./", not_a_copy("/./")},
      {"sub.conflict-2", not_a_copy("sub.conflict-2")},
      {"sub.conflict-2/", not_a_copy("sub.conflict-2/")},
      {"self.conflict-3", not_a_copy("self.conflict-3")},
      {"..", "path inválido"},
      {"../proj.conflict-1", "path inválido"},
      {"out.conflict-4.md", "path fora do space"},
  };
  // Both actions are tried because they would do different harm: one moves the path it is given,
  // the other removes it.
  for (const std::string action : {"keep_local", "keep_remote"}) {
    for (const auto& [path, refusal] : cases) {
      SCOPED_TRACE(action + " " + path);
      EXPECT_EQ(error_of("space_resolve_conflict", Json{{"conflictPath", path}, {"action", action}}), refusal);
    }
  }
  EXPECT_EQ(names_in(home()), parent_before);
  EXPECT_EQ(names_in(folder), folder_before);
  // The name sets do not look inside `sub.conflict-2`, nor at contents, so these two files are
  // read as well.
  EXPECT_EQ(file_bytes(folder / "sub.conflict-2/inner.md"), "inner");
  EXPECT_EQ(file_bytes(home() / "outside.md"), "outside");
}

}  // namespace

namespace {

// The state database of space "s1" as the engine leaves it: `history` synced at `path` in turn,
// the last one its last synced text.
void record_synced(const std::string& path, const std::vector<std::string>& history) {
  auto store = sync_core::db::open_with_recovery(sync_core::config::sqlite_path("s1"));
  ASSERT_TRUE(store) << store.error().full();
  int version = 0;
  for (const auto& text : history) {
    // Versions count up from "1": for the history {older, newer} the path ends at version "2" with
    // the hash of `newer`.
    sync_core::db::upsert_file_state(*store, path, std::to_string(++version), sync_core::hash::hash_content(text));
  }
}


}  // namespace

// Whose text a copy holds is what the engine recorded when it wrote the copy; a copy it has no
// record of is the local text, whatever a marker or the path's synced texts might suggest.
TEST_F(FilesTest, EachCopyIsListedWithTheSideItsRecordSaysAndAnUnrecordedOneAsTheLocalText) {
  namespace conflicts = sync_core::conflicts;
  const std::string older = "texto antigo\n";
  const std::string newer = "texto novo, escrito aqui\n";
  const std::string copy_of = ".conflict-d-20250101T000000Z.md";
  // `recorded` is what the engine noted about the copy, or nothing if it noted nothing; `holds`
  // and `reason` are the values the listing must then give.
  struct Case {
    std::string name;  // the original's stem
    std::optional<conflicts::CopyOrigin> recorded;
    std::string holds;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"revert", conflicts::CopyOrigin{conflicts::CopyHolds::kRemote, conflicts::CopyReason::kRegression, "3", ""},
       "remote", "regression"},
      {"merge", conflicts::CopyOrigin{conflicts::CopyHolds::kLocal, conflicts::CopyReason::kBothEdited, "3", ""},
       "local", "both_edited"},
      // An older build's copy of a text the path was synced with, beside a marker: no guess is made.
      {"unrecorded", std::nullopt, "local", "both_edited"},
  };
  auto store = sync_core::db::open_with_recovery(sync_core::config::sqlite_path("s1"));
  ASSERT_TRUE(store) << store.error().full();
  for (const auto& c : cases) {
    // Each case gets the same two texts and the same sync history, so the record alone can explain
    // a different answer. The copy's text equals an earlier synced version, which might tempt code
    // into calling it remote.
    put_file(root_ / (c.name + ".md"), newer);
    put_file(root_ / (c.name + copy_of), older);
    record_synced(c.name + ".md", {older, newer});
    if (c.recorded) {
      conflicts::record_copy(*store, conflicts::make_record(c.name + copy_of, c.name + ".md", older, *c.recorded));
    } else {
      put_file(root_ / ".halvex-conflicts" / (c.name + ".md.md"), "# Conflito não resolvido\n");
    }
  }

  const auto reply = call("space_list_conflicts", Json{{"spaceId", "s1"}});
  ASSERT_TRUE(reply) << reply.error();
  // One pair per copy: the marker written under `.halvex-conflicts` is not listed as a conflict.
  ASSERT_EQ(reply->size(), cases.size());
  for (const auto& c : cases) {
    const auto pair = std::find_if(reply->begin(), reply->end(),
                                   [&](const Json& p) { return p.at("originalPath") == c.name + ".md"; });
    // Stops before the iterator is used, since the end iterator must not be dereferenced.
    ASSERT_NE(pair, reply->end()) << c.name;
    EXPECT_EQ(pair->at("copyHolds"), c.holds) << c.name;
    EXPECT_EQ(pair->at("reason"), c.reason) << c.name;
    EXPECT_EQ(pair->at("original").at("content"), newer) << c.name;
    EXPECT_EQ(pair->at("conflict").at("content"), older) << c.name;
  }

  // "Manter remoto" on a copy of the local text: the file holds the service's text already, so
  // only the copy goes, and with it its record.
  ASSERT_TRUE(call("space_resolve_conflict",
                   Json{{"spaceId", "s1"}, {"conflictPath", "merge" + copy_of}, {"action", "keep_remote"}}));
  EXPECT_EQ(file_bytes(root_ / "merge.md"), newer);
  EXPECT_FALSE(fs::exists(root_ / ("merge" + copy_of)));
  // Read through the handle opened at the start, so the command's removal of the record is visible
  // in the database itself.
  EXPECT_EQ(conflicts::copy_record(*store, "merge" + copy_of), std::nullopt);
  const auto events = app_->events();
  // Exactly one event: the resolution announces the change, and the listing before it does not.
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.first == "sync:files_changed"; }),
            1);
}

// The tree's tick says the file holds its last synced text; anything else must not look synced.
TEST_F(FilesTest, EachFileIsListedWithItsSyncStateAgainstTheLastSyncedText) {
  put_file(root_ / "sub/keep.md", "synced\n");
  put_file(root_ / "dir/inner.md", "x");
  // This call has to come before the first `record_synced`, which opens the state database.
  const auto before_any_sync = call("space_list_files", Json{{"spaceId", "s1"}, {"subPath", "sub"}});
  ASSERT_TRUE(before_any_sync) << before_any_sync.error();
  EXPECT_EQ(before_any_sync->at(0).at("syncState"), "unknown") << "no state database yet";

  put_file(root_ / "same.md", "synced\n");
  put_file(root_ / "edited.md", "edited here\n");
  put_file(root_ / "new.md", "never synced\n");
  put_file(root_ / "notes.md.tmp", "the engine's ignore rules skip it\n");
  put_file(root_ / "a.conflict-d-20250101T000000Z.md", "copy\n");
  // The older text is recorded first, so "synced" must come from comparing with the last version
  // and not with whichever one matches.
  record_synced("same.md", {"older\n", "synced\n"});
  record_synced("edited.md", {"as synced\n"});
  record_synced("sub/keep.md", {"synced\n"});

  const auto reply = call("space_list_files", Json{{"spaceId", "s1"}});
  ASSERT_TRUE(reply) << reply.error();
  std::map<std::string, std::string> states;
  for (const auto& entry : *reply) states[entry.at("path")] = entry.at("syncState");
  // With a database in place, a file it has no record of counts as modified, conflict copies
  // included. "unknown" remains for what has no state of its own: directories, even `sub` whose
  // only file is synced, and files that the ignore rules skip.
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"a.conflict-d-20250101T000000Z.md", "modified"},
                                                        {"dir", "unknown"},
                                                        {"edited.md", "modified"},
                                                        {"new.md", "modified"},
                                                        {"notes.md.tmp", "unknown"},
                                                        {"same.md", "synced"},
                                                        {"sub", "unknown"}}));
  // The same unchanged file was "unknown" before its text was recorded.
  EXPECT_EQ(call("space_list_files", Json{{"spaceId", "s1"}, {"subPath", "sub"}})->at(0).at("syncState"), "synced");
}
