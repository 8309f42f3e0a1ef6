// What a sync folder and the service can never make the engine do: start in a folder that holds
// the app's own files, upload or overwrite those files however the folder reaches them, take the
// mass-delete confirmation from the service, walk a path beyond the system's limits, or keep a
// signal waiting while the start-up works. Also the modes of the state the engine keeps.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../src/engine/own_dirs.hpp"
#include "engine_fixture.hpp"
#include "sync_core/config.hpp"
#include "sync_core/db.hpp"
#include "sync_core/space_lock.hpp"
#include "sync_core/status.hpp"
#include "test_support/scoped_env.hpp"

namespace {

using namespace engine_test;
using platform::Status;
using platform::runtime::Async;

constexpr std::string_view kMarker = ".halvex-confirm-mass-delete";

int mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

class OwnFilesTest : public EngineTest {
 protected:
  void TearDown() override {
    stop();
    if (HasFailure()) {
      for (const auto& line : logs_.lines()) fmt::print(stderr, "{}\n", line);
    }
    EngineTest::TearDown();
  }

  fs::path home() const { return fs::path(std::getenv("HOME")); }
  fs::path run_dir() const { return fs::path(std::getenv("HALVEX_LOCK_DIR")); }

  // The end of a run, set once by its task.
  struct RunEnd {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Status> status;
  };
  static Async<void> run_into(Async<Status> running, std::shared_ptr<RunEnd> end) {
    Status status = co_await std::move(running);
    std::lock_guard lock(end->mutex);
    end->status.emplace(std::move(status));
    end->changed.notify_all();
  }
  void start() {
    build();
    end_ = std::make_shared<RunEnd>();
    task_ = platform::runtime::spawn(engine_->strand(), run_into(front_door().run(), end_));
  }
  void stop() {
    task_.abort();
    ASSERT_TRUE(eventually([&] { return task_.is_finished(); }, 10s));
  }
  std::optional<Status> ended(std::chrono::milliseconds limit) {
    std::unique_lock lock(end_->mutex);
    end_->changed.wait_for(lock, limit, [&] { return end_->status.has_value(); });
    return end_->status;
  }
  // Warnings holding `text`.
  std::size_t warnings(std::string_view text) const {
    std::size_t n = 0;
    for (const std::string& message : logs_.messages()) {
      if (message.starts_with("WARN") && message.find(text) != std::string::npos) ++n;
    }
    return n;
  }
  bool live(std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return !logs_.matching("🚀 a correr syncDir=").empty(); }, limit);
  }

  LogCapture logs_;
  platform::runtime::Task task_;
  std::shared_ptr<RunEnd> end_;
};

// A settings file may name any folder (hand-edited, migrated, rewritten by whoever could edit a
// space that held it): the run refuses the dangerous ones before it makes, locks or sends anything.
TEST_F(OwnFilesTest, ARunRefusesToStartInAFolderThatWouldHoldTheAppsOwnFiles) {
  const fs::path settings = home() / ".config/halvex";
  fs::create_directories(settings / "spaces");
  fs::create_symlink(settings, root_ / "settings-link");
  struct Case {
    std::string folder;
    std::string refusal_starts;
  };
  const std::vector<Case> cases = {
      {"", "Pasta de sincronização inválida: o caminho está vazio."},
      {"relative/notes", "Pasta de sincronização inválida: relative/notes não é um caminho absoluto."},
      {"/", "Pasta de sincronização recusada: / é a raiz do sistema de ficheiros."},
      {home().string(), fmt::format("Pasta de sincronização recusada: {} é a pasta pessoal", home().string())},
      {(root_ / "settings-link").string(),
       fmt::format("Pasta de sincronização recusada: {} é a pasta de configuração da Halvex",
                   (root_ / "settings-link").string())},
      {(settings / "spaces/new").string(),
       fmt::format("Pasta de sincronização recusada: {} está dentro da pasta de configuração da Halvex",
                   (settings / "spaces/new").string())},
      {(home() / ".local/./share").string(),
       fmt::format("Pasta de sincronização recusada: {} contém a pasta de estado da Halvex",
                   (home() / ".local/./share").string())},
      {(run_dir() / "sync").string(),
       fmt::format("Pasta de sincronização recusada: {} está dentro da pasta de execução (status e locks) da Halvex",
                   (run_dir() / "sync").string())},
  };
  for (const auto& [folder, refusal] : cases) {
    SCOPED_TRACE(folder);
    config_.sync_dir = folder;
    make_engine();
    const platform::Status ended = run(front_door().run());
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().outermost().starts_with(refusal)) << ended.error().outermost();
    EXPECT_TRUE(ended.error().root_is<sync_core::config::FolderRefused>());
  }
  EXPECT_FALSE(fs::exists(settings / "spaces/new"));
  EXPECT_FALSE(fs::exists(run_dir() / "sync"));
  EXPECT_FALSE(fs::exists(sync_core::space_lock::lock_path(kSpace)));
  EXPECT_TRUE(service_->requests().empty());
}

// Independently of that check, a link (or a bind mount) in the folder never lets a file of the
// app's own directories out, nor a write from the service in.
TEST_F(OwnFilesTest, TheAppsOwnDirectoriesAreNeitherUploadedNorWrittenThroughTheFolder) {
  const fs::path settings = home() / ".config/halvex";
  write_bytes(settings / "desktop-session.json", R"({"usk_token":"secret-user-token"})");
  write_bytes(settings / "spaces/notes.token", "secret-space-token");
  fs::create_directory_symlink(settings, local("cfg"));
  fs::create_symlink(settings / "desktop-session.json", local("session.json"));
  write_local("ordinary.md", "mine\n");

  start();
  ASSERT_TRUE(live());
  EXPECT_FALSE(logs_.matching("cfg é uma pasta da própria Halvex").empty());
  EXPECT_FALSE(logs_.matching("reconcile skip: session.json — recusado").empty());
  // Made while live: the watcher reports it and the upload refuses it.
  fs::create_symlink(settings / "spaces/notes.token", local("token.txt"));
  ASSERT_TRUE(eventually([&] { return !logs_.matching("token.txt não enviado").empty(); }, 10s));
  // The refusal is logged before its journal row is settled.
  EXPECT_TRUE(eventually([&] { return sync_core::db::list_unprocessed_journal(store(), -1).empty(); }));
  EXPECT_EQ(server_text("ordinary.md"), "mine\n");
  for (const char* rel : {"session.json", "token.txt", "cfg/desktop-session.json", "cfg/spaces/notes.token"}) {
    EXPECT_EQ(server_text(rel), "<none>") << rel;
  }
  for (const auto& record : requests_to("prepare-put")) {
    EXPECT_EQ(record.body.find("secret"), std::string::npos) << record.body;
  }

  // The file operations themselves refuse a path that leads into one of them, whichever way.
  const auto own = std::make_shared<const sync_core::engine::detail::OwnDirs>(
      sync_core::engine::detail::OwnDirs::of(sync_core::config::app_dirs()));
  const auto ops = sync_core::engine::detail::guard_own_dirs(sync_core::engine::system_file_ops(), own);
  const auto write = ops->write_durable(local("cfg/spaces/notes.json"), "{}", 0600, {},
                                        platform::files::Replace::kAlways);
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().os_errno(), EPERM);
  EXPECT_FALSE(fs::exists(settings / "spaces/notes.json"));
  EXPECT_FALSE(ops->unlink(local("cfg/desktop-session.json")));
  EXPECT_TRUE(fs::exists(settings / "desktop-session.json"));
  EXPECT_FALSE(ops->read_text(local("session.json"), 1 << 20));
  EXPECT_TRUE(ops->read_text(local("ordinary.md"), 1 << 20));
  EXPECT_TRUE(ops->write_durable(local("new.md"), "x", 0644, {}, platform::files::Replace::kAlways));
}

// One confirmation on one device must not turn the guard off for good on every device: the marker
// made remotely is never written here, and the local one never leaves.
TEST_F(OwnFilesTest, TheMassDeleteMarkerNeverComesFromTheServiceNorGoesToIt) {
  config_.mass_delete_threshold = 10;
  seed(std::string(kMarker), "remote says go\n");
  for (int i = 0; i < 20; ++i) seed(fmt::format("folder/f{:02}.md", i), fmt::format("{}\n", i));

  start();
  ASSERT_TRUE(live());
  EXPECT_FALSE(fs::exists(fs::symlink_status(local(kMarker))));
  ASSERT_TRUE(fs::exists(local("folder/f19.md")));
  // A later row for it, from the feed, is skipped too.
  seed(std::string(kMarker), "still go\n");
  seed("after.md", "after\n");
  ASSERT_TRUE(eventually([&] { return fs::exists(local("after.md")); }, 10s));
  EXPECT_FALSE(fs::exists(fs::symlink_status(local(kMarker))));
  EXPECT_EQ(warnings("alteração remota ignorada: .halvex-confirm-mass-delete"), 1u);

  // The local delete of the 20-file folder is held, as if the service had never sent a marker.
  fs::remove_all(local("folder"));
  ASSERT_TRUE(eventually([&] { return sync_core::db::count_pending_deletes(store()) == 21; }, 10s));
  EXPECT_TRUE(requests_to("delete").empty());
  EXPECT_EQ(server_text("folder/f00.md"), "0\n");

  // A marker made here keeps its meaning and stays here.
  write_local(kMarker, "");
  write_local("note.md", "n\n");
  ASSERT_TRUE(eventually([&] { return server_text("note.md") == "n\n"; }, 10s));
  for (const auto& record : requests_to("prepare-put")) {
    EXPECT_EQ(record.body.find(std::string(kMarker)), std::string::npos) << record.body;
  }
}

// Paths beyond what the system can name are refused as rows, logged once, and never walked; a
// deep path within the limits costs one walk of its branch, not one per level.
TEST_F(OwnFilesTest, PathsBeyondTheSystemsLimitsAreRefusedAndADeepOneIsWalkedOnce) {
  std::string deep;  // 800 levels, well within the limits once joined onto the folder
  for (int i = 0; i < 800; ++i) deep += "d/";
  deep += "deep.md";
  std::string too_deep;  // 2045 levels: within 4096 bytes alone, beyond them once joined
  for (int i = 0; i < 2045; ++i) too_deep += "e/";
  too_deep += "f";
  ASSERT_LE(too_deep.size(), 4096u);
  const std::string long_name = "x/" + std::string(256, 'n') + ".md";
  const std::string too_long = std::string(4000, 'a') + "/" + std::string(200, 'b');
  for (const std::string& rel : {deep, too_deep, long_name, too_long}) seed(rel, "text\n");
  seed("plain.md", "plain\n");

  start();
  ASSERT_TRUE(live());
  EXPECT_EQ(read_local(deep), "text\n");
  EXPECT_EQ(read_local("plain.md"), "plain\n");
  EXPECT_FALSE(fs::exists(local("e")));
  EXPECT_FALSE(fs::exists(local("x")));
  EXPECT_EQ(warnings("caminho completo com"), 1u) << "the 2000-level row, refused once";
  EXPECT_EQ(warnings("componente com 259 bytes (máximo 255)"), 1u);
  EXPECT_EQ(warnings("caminho com 4201 bytes (máximo 4096)"), 1u);
}

// A signal is answered at once whatever the start-up waits for, and the run ends as it does live.
TEST_F(OwnFilesTest, SigtermDuringTheStartUpEndsTheRunWithSuccess) {
  service_->add_fault(fake_service::fault::delay(60s).on_route("changes"));
  start();
  ASSERT_TRUE(eventually([&] { return engine_->status_snapshot().phase == "poll"; }, 10s));
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  const auto end = ended(5s);
  ASSERT_TRUE(end.has_value()) << "the start-up kept the signal waiting";
  EXPECT_TRUE(*end) << fmt::format("{:#}", end->error());
  EXPECT_EQ(logs_.matching("encerrando durante o arranque").size(), 1u);
  service_->clear_faults();
}

// The state a run keeps names every file of the space and who syncs it: owner-only, whatever
// the umask.
TEST_F(OwnFilesTest, StateAndRunStateAreOwnerOnlyWhateverTheUmask) {
  const test_support::ScopedUmask open_umask(0);
  const test_support::ScopedEnv no_lock_dir("HALVEX_LOCK_DIR", nullptr);
  const fs::path state = home() / ".local/share/halvex";
  // What an earlier version left: the folder and the database open to others.
  fs::remove_all(state);
  fs::create_directories(state);
  fs::permissions(state, fs::perms::all);
  seed("a.md", "a\n");

  start();
  ASSERT_TRUE(live());
  write_local("b.md", "b\n");
  ASSERT_TRUE(eventually([&] { return server_text("b.md") == "b\n"; }, 10s));
  const fs::path db = sync_core::config::sqlite_path(kSpace);
  ASSERT_TRUE(eventually([&] { return fs::exists(sync_core::status::status_path(kSpace)); }, 10s));
  EXPECT_EQ(mode_of(state), 0700);
  for (const fs::path& file : {db, fs::path(db.string() + "-wal"), fs::path(db.string() + "-shm"),
                               sync_core::status::status_path(kSpace), sync_core::space_lock::lock_path(kSpace)}) {
    EXPECT_EQ(mode_of(file), 0600) << file;
  }
}

}  // namespace
