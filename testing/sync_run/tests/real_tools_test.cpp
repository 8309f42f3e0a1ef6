// halvex-sync-run against the loopback service while a person works on the folder with ordinary
// tools (git, rm, mkdir, a shell's redirection) and ordinary mishaps happen (a network blip at
// start-up, a delete that could not reach the service before the program stopped). What is
// checked is only what the person sees: the folder and the service.
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_service/fake_service.hpp"
#include "platform/process.hpp"
#include "sync_core/config.hpp"
#include "test_support/eventually.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::process::Child;
using Output = platform::process::Child::Output;

constexpr const char* kProgram = HALVEX_SYNC_RUN_PROGRAM;
constexpr auto kSettle = 30s;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class RealTools : public ::testing::Test {
 protected:
  void SetUp() override { start_service({}); }

  void TearDown() override {
    if (program_) program_->stop(SIGTERM);
  }

  void start_service(fake_service::ServiceOptions options) {
    program_.reset();
    service_.reset();
    auto started = fake_service::FakeService::start(std::move(options));
    ASSERT_TRUE(started) << fmt::format("{:#}", started.error());
    service_ = std::move(*started);
    ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named("notes", {"tok-notes"})));
    const fs::path home(std::getenv("HOME"));
    sync_dir_ = home / fmt::format("Notes-{}", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(sync_dir_);
    // A state database left by an earlier test of the process would speak of another service.
    fs::remove(sync_core::config::space_config_path("notes"));
    fs::remove_all(home / ".local/share/halvex");

    sync_core::config::SyncConfig config;
    config.api_url = service_->base_url();
    config.space_id = "notes";
    config.sync_dir = sync_dir_.string();
    config.poll_interval_seconds = 5;
    config.ignore = sync_core::config::default_ignore();
    config.max_file_size_bytes = max_file_size_;
    ASSERT_TRUE(sync_core::config::save_space_config(config));
    ASSERT_TRUE(sync_core::config::save_space_token("notes", "tok-notes"));
  }

  // Started and past its start-up: pull, outbox replay and reconcile are behind it.
  void start_program() {
    platform::process::Command command;
    command.argv = {kProgram, "notes"};
    auto child = Child::start(command);
    ASSERT_TRUE(child) << fmt::format("{:#}", child.error());
    program_.emplace(std::move(*child));
    ASSERT_TRUE(program_->wait_for_line(Output::kErr, [](std::string_view l) { return contains(l, "🚀 a correr"); },
                                        kSettle))
        << log();
  }

  void stop_program() {
    ASSERT_TRUE(program_);
    const auto status = program_->stop(SIGTERM);
    ASSERT_TRUE(status && status->code == 0) << log();
    last_log_ = log();
    program_.reset();
  }

  std::string log() const {
    std::string text = last_log_;
    if (program_) {
      for (const std::string& line : program_->lines(Output::kErr)) text += line + "\n";
    }
    return text;
  }

  // The service's live text of `rel`, or nothing when it has none (never had one, or deleted).
  std::optional<std::string> remote(std::string_view rel) const {
    auto file = service_->file("notes", rel);
    if (!file || !*file || (*file)->deleted) return std::nullopt;
    return (*file)->content;
  }

  std::optional<std::string> remote_version(std::string_view rel) const {
    auto file = service_->file("notes", rel);
    if (!file || !*file) return std::nullopt;
    return (*file)->version;
  }

  // Waits for a remote pass that started after this call: a new remote file arrives in the folder.
  void await_remote_pass() {
    const std::string marker = fmt::format("marker-{}.md", ++markers_);
    ASSERT_TRUE(service_->put_file("notes", marker, "ping\n"));
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(sync_dir_ / marker); }, kSettle)) << log();
  }

  void run_tool(std::vector<std::string> argv) {
    platform::process::Command command;
    command.argv = std::move(argv);
    command.timeout = 60s;
    auto done = platform::process::run(command);
    ASSERT_TRUE(done) << fmt::format("{:#}", done.error());
    ASSERT_TRUE(done->status.success()) << command.argv[0] << ": " << done->err;
  }

  void git(std::vector<std::string> args) {
    std::vector<std::string> argv = {"git", "-C", sync_dir_.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
    argv.insert(argv.end(), args.begin(), args.end());
    run_tool(std::move(argv));
  }

  std::unique_ptr<fake_service::FakeService> service_;
  std::optional<Child> program_;
  fs::path sync_dir_;
  std::string last_log_;
  unsigned markers_ = 0;
  std::uint64_t max_file_size_ = 8 << 20;
};

// A branch that removes two folders and a file, then back to main: everything comes back and stays,
// in the folder and on the service, though remote changes arrive while it happens.
TEST_F(RealTools, GitCheckoutBackToMainKeepsEveryRestoredFile) {
  const std::vector<std::string> files = {"readme.md", "docs/guide.md", "src/main.txt"};
  for (const std::string& rel : files) write_text(sync_dir_ / rel, fmt::format("text of {}\n", rel));
  git({"init", "-q", "-b", "main"});
  git({"add", "-A"});
  git({"commit", "-q", "-m", "start"});
  start_program();
  for (const std::string& rel : files) {
    ASSERT_TRUE(test_support::eventually([&] { return remote(rel).has_value(); }, kSettle)) << rel << log();
  }

  git({"checkout", "-q", "-b", "slim"});
  git({"rm", "-q", "-r", "docs", "src", "readme.md"});
  git({"commit", "-q", "-m", "slim"});
  for (const std::string& rel : files) {
    ASSERT_TRUE(test_support::eventually([&] { return !remote(rel); }, kSettle)) << rel << log();
  }

  git({"checkout", "-q", "main"});
  // A remote change right away: its pass runs while the restored files still wait to go up.
  ASSERT_TRUE(service_->put_file("notes", "from-web.md", "web\n"));
  for (const std::string& rel : files) {
    ASSERT_TRUE(test_support::eventually([&] { return remote(rel) == fmt::format("text of {}\n", rel); }, kSettle))
        << rel << log();
  }
  await_remote_pass();
  for (const std::string& rel : files) {
    EXPECT_EQ(read_text(sync_dir_ / rel), fmt::format("text of {}\n", rel)) << rel;
    EXPECT_EQ(remote(rel), fmt::format("text of {}\n", rel)) << rel;
  }
}

// A file deleted and written back with its old text, or a new one, while the web keeps changing.
TEST_F(RealTools, FileWrittenBackAfterItsDeleteReachedTheServiceStays) {
  struct Case {
    std::string rel;
    std::string restored;
  };
  const std::vector<Case> cases = {{"same.md", "original\n"}, {"other.md", "written anew\n"}};
  for (const Case& c : cases) write_text(sync_dir_ / c.rel, "original\n");
  start_program();
  for (const Case& c : cases) {
    ASSERT_TRUE(test_support::eventually([&] { return remote(c.rel).has_value(); }, kSettle)) << log();
  }
  for (const Case& c : cases) run_tool({"rm", (sync_dir_ / c.rel).string()});
  for (const Case& c : cases) {
    ASSERT_TRUE(test_support::eventually([&] { return !remote(c.rel); }, kSettle)) << log();
  }
  for (const Case& c : cases) write_text(sync_dir_ / c.rel, c.restored);
  ASSERT_TRUE(service_->put_file("notes", "from-web.md", "web\n"));
  for (const Case& c : cases) {
    ASSERT_TRUE(test_support::eventually([&] { return remote(c.rel) == c.restored; }, kSettle)) << c.rel << log();
  }
  await_remote_pass();
  for (const Case& c : cases) EXPECT_EQ(read_text(sync_dir_ / c.rel), c.restored) << c.rel;
}

// Edited on the web while the program was stopped, the file unchanged here, and the start-up's
// first read of the changes fails once: the folder takes the web's text exactly, nothing is merged.
TEST_F(RealTools, UnchangedFileTakesTheWebEditAfterAStartupBlip) {
  write_text(sync_dir_ / "list.md", "one\ntwo\nthree\nfour\n");
  start_program();
  ASSERT_TRUE(test_support::eventually([&] { return remote("list.md").has_value(); }, kSettle)) << log();
  stop_program();

  const std::string web = "one\nTWO\nfour\n";
  ASSERT_TRUE(service_->put_file("notes", "list.md", web));
  const auto version = remote_version("list.md");
  service_->add_fault(fake_service::fault::status(503).on_route("changes").fire(1));
  start_program();
  ASSERT_TRUE(test_support::eventually([&] { return read_text(sync_dir_ / "list.md") == web; }, kSettle)) << log();
  await_remote_pass();
  EXPECT_EQ(read_text(sync_dir_ / "list.md"), web);
  EXPECT_EQ(remote("list.md"), web);
  EXPECT_EQ(remote_version("list.md"), version) << "the unchanged file was sent back";
}

// `rm` while the service refuses deletes, then the program stops: the next start sends the delete
// instead of downloading the file again.
TEST_F(RealTools, DeleteThatFailedBeforeAStopIsSentAtTheNextStart) {
  write_text(sync_dir_ / "old.md", "old\n");
  start_program();
  ASSERT_TRUE(test_support::eventually([&] { return remote("old.md").has_value(); }, kSettle)) << log();
  const auto refusing = service_->add_fault(fake_service::fault::status(503).on_route("delete").fire(0));
  run_tool({"rm", (sync_dir_ / "old.md").string()});
  ASSERT_TRUE(test_support::eventually([&] { return service_->fault_fired(refusing) > 0; }, kSettle)) << log();
  stop_program();
  service_->clear_faults();

  start_program();
  ASSERT_TRUE(test_support::eventually([&] { return !remote("old.md"); }, kSettle)) << log();
  await_remote_pass();
  EXPECT_FALSE(fs::exists(sync_dir_ / "old.md"));
  EXPECT_FALSE(remote("old.md"));
}

// A long Portuguese and Japanese text, uploaded in chunks whose edges fall inside characters.
TEST_F(RealTools, LargeAccentedTextReachesTheServiceByteForByte) {
  fake_service::ServiceOptions options;
  options.chunk_threshold = 100000;
  options.chunk_size = 65537;
  start_service(options);
  std::string text;
  while (text.size() < 300 * 1024) text += "Ação, coração e pão — 日本語のテキスト ✓\n";
  start_program();
  write_text(sync_dir_ / "longo.md", text);
  ASSERT_TRUE(test_support::eventually([&] { return remote("longo.md").has_value(); }, kSettle)) << log();
  EXPECT_TRUE(remote("longo.md") == text) << "the service holds another text";
}

// `rm todo && mkdir todo && echo … > todo/item.md`, live and while the program is stopped.
TEST_F(RealTools, FileReplacedByAFolderOfTheSameNameLeavesTheService) {
  for (const bool while_stopped : {false, true}) {
    SCOPED_TRACE(while_stopped ? "while stopped" : "live");
    const std::string name = while_stopped ? "later" : "todo";
    write_text(sync_dir_ / name, "a file\n");
    if (!program_) start_program();
    ASSERT_TRUE(test_support::eventually([&] { return remote(name).has_value(); }, kSettle)) << log();
    // Synced here too before the stop: a stop between the service's answer and its record would
    // leave a file this side never knew it sent, which is another case.
    ASSERT_TRUE(test_support::eventually([&] { return contains(log(), "✅ local enviado: " + name + " v"); }, kSettle))
        << log();
    if (while_stopped) stop_program();
    run_tool({"rm", (sync_dir_ / name).string()});
    run_tool({"mkdir", (sync_dir_ / name).string()});
    write_text(sync_dir_ / name / "item.md", "inside\n");
    if (!program_) start_program();
    ASSERT_TRUE(test_support::eventually([&] { return remote(name + "/item.md") == "inside\n"; }, kSettle))
        << log();
    ASSERT_TRUE(test_support::eventually([&] { return !remote(name); }, kSettle)) << log();
    await_remote_pass();
    EXPECT_TRUE(fs::is_directory(sync_dir_ / name));
    EXPECT_EQ(read_text(sync_dir_ / name / "item.md"), "inside\n");
  }
}

// A 6 MiB file edited here while the web edited it too, the changes feed unreadable meanwhile: the
// upload's conflict answer carries the service's text, and the merge goes up from it at once.
TEST_F(RealTools, ConflictOnAFileOfSomeMebibytesMergesFromTheConflictAnswer) {
  std::string base;
  for (int line = 0; base.size() < 6u << 20; ++line) base += fmt::format("linha {} do texto grande\n", line);
  write_text(sync_dir_ / "big.md", base);
  start_program();
  ASSERT_TRUE(test_support::eventually([&] { return remote("big.md").has_value(); }, kSettle)) << log();

  service_->add_fault(fake_service::fault::status(503).on_route("changes").fire(0));
  ASSERT_TRUE(service_->put_file("notes", "big.md", "web edit\n" + base));
  write_text(sync_dir_ / "big.md", base + "local edit\n");
  ASSERT_TRUE(test_support::eventually(
      [&] {
        const auto text = remote("big.md");
        return text && text->starts_with("web edit\n") && text->ends_with("local edit\n");
      },
      kSettle))
      << log();
  service_->clear_faults();
  await_remote_pass();
  EXPECT_EQ(read_text(sync_dir_ / "big.md"), remote("big.md"));
}

// Twenty texts of almost 1 MiB changed at once make one changes page larger than any answer the
// program reads whole; later changes still arrive, and so do those texts.
TEST_F(RealTools, ChangesPageLargerThanTheReplyLimitDoesNotStopTheSpace) {
  max_file_size_ = 1 << 20;
  fake_service::ServiceOptions options;
  options.inline_content_limit = 2u << 20;
  start_service(options);
  start_program();
  const std::string big(1000 * 1000, 'x');
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(service_->put_file("notes", fmt::format("big-{}.txt", i), big));
  ASSERT_TRUE(service_->put_file("notes", "small.md", "after\n"));
  ASSERT_TRUE(test_support::eventually([&] { return read_text(sync_dir_ / "small.md") == "after\n"; }, kSettle))
      << log();
  for (int i = 0; i < 20; ++i) {
    const fs::path path = sync_dir_ / fmt::format("big-{}.txt", i);
    ASSERT_TRUE(test_support::eventually([&] { return read_text(path) == big; }, kSettle)) << i << log();
  }
}

}  // namespace
