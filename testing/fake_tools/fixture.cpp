/*
 * Gives a test a private set of fake command-line tools and takes it away again afterwards. The
 * constructor makes a temporary directory with symlinks to one fake program, a JSON state file and
 * a call log, then points PATH and the state variable at them. Setters load the state, change it
 * and save it under a StateLock, while calls() reads the log back one JSON line at a time. The
 * destructor restores both variables and deletes the directory. These variables belong to the
 * whole process, so objects whose lifetimes overlap must be destroyed in reverse order of
 * creation.
 */
#include "test_support/fake_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "state_file.hpp"

namespace test_support {

namespace fs = std::filesystem;
using fake_tools::Json;

namespace {

// Keeps an unset variable apart from an empty one. The text is copied, since a later setenv may
// invalidate the pointer that getenv returned.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// A variable that was unset before is removed again rather than left empty.
void restore(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

fs::path make_root() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the six X characters in place, so it needs
  // this writable string, which then holds the real path.
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/halvex-fake-tools-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  }
  return pattern;
}

bool executable_file(const fs::path& path) {
  struct stat info {};
  // The check for a regular file is needed because a directory can pass access() with X_OK as
  // well. Symlinks are followed.
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Missing keys fall back to false, zero or empty text, so a partial record still gives a usable
// value.
FakeTools::FileSeen file_seen_of(const Json& json) {
  FakeTools::FileSeen out;
  out.path = json.value("path", "");
  out.exists = json.value("exists", false);
  out.regular = json.value("regular", false);
  out.sha256 = json.value("sha256", "");
  out.size = json.value("size", std::uint64_t{0});
  out.mode = json.value("mode", 0u);
  out.dir_mode = json.value("dir_mode", 0u);
  out.dir_uid = json.value("dir_uid", uid_t{0});
  return out;
}

}  // namespace

const std::vector<std::string>& FakeTools::all_tools() {
  // Built once on first use, so the reference stays valid for callers.
  static const std::vector<std::string> names{"systemctl", "journalctl", "loginctl", "dpkg-query", "dpkg-deb",
                                              "pkexec",    "sudo",       "setsid",   "which",      "halvex"};
  return names;
}

fs::path FakeTools::program() { return HALVEX_FAKE_TOOL_PROGRAM; }

FakeTools::FakeTools(std::initializer_list<std::string_view> tools)
    : FakeTools(std::vector<std::string>(tools.begin(), tools.end())) {}

// Members are initialised in the order the class declares them, so root_ has to be declared before
// the three paths built from it. The old variables are saved here, before the body overwrites
// them.
FakeTools::FakeTools(const std::vector<std::string>& tools)
    : root_(make_root()),
      bin_dir_(root_ / "bin"),
      state_file_(root_ / "state.json"),
      call_log_(root_ / "calls.jsonl"),
      old_path_(env("PATH")),
      old_state_(env(fake_tools::kStateVariable)) {
  fs::create_directory(bin_dir_);
  const Json state{{"call_log", call_log_.string()},
                   {"unit", {{"active", "inactive"}, {"enabled", "disabled"}, {"main_pid", "0"}, {"load", "loaded"}}},
                   {"packages", Json::object()},
                   {"scripts", Json::array()}};
  fake_tools::save_state(state_file_, state);
  std::ofstream(call_log_, std::ios::binary).flush();
  // Linking comes before the environment is touched, so an unknown name throws while PATH is still
  // the old one. PATH is then replaced and not extended, so a program that was not linked in is
  // not found through it.
  for (const std::string& name : tools) add_tool(name);
  ::setenv("PATH", bin_dir_.c_str(), 1);
  ::setenv(fake_tools::kStateVariable, state_file_.c_str(), 1);
}

FakeTools::~FakeTools() {
  restore("PATH", old_path_);
  restore(fake_tools::kStateVariable, old_state_);
  // The overload with an error code keeps a failed cleanup from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(root_, ignored);
}

void FakeTools::add_tool(std::string_view name) {
  // Only names from all_tools() are accepted, so a misspelt one fails at once instead of when the
  // link is run.
  if (std::ranges::find(all_tools(), name) == all_tools().end()) {
    throw std::invalid_argument("halvex-fake-tool does not answer to " + std::string(name));
  }
  link(name, program());
}

// Removing a tool that is not linked is no error.
void FakeTools::remove_tool(std::string_view name) { fs::remove(bin_dir_ / name); }

void FakeTools::link(std::string_view name, const fs::path& target) {
  const fs::path at = bin_dir_ / name;
  // create_symlink fails if the name is taken, so an older link goes first. This removes the link
  // itself and not the program behind it.
  fs::remove(at);
  fs::create_symlink(target, at);
}

void FakeTools::link_system(std::string_view name) {
  // The search uses the saved PATH, because the current one holds only bin_dir_. If none was set,
  // two standard directories are tried.
  std::string_view dirs = old_path_ ? std::string_view(*old_path_) : std::string_view("/usr/bin:/bin");
  for (;;) {
    const std::size_t colon = dirs.find(':');
    const fs::path candidate = fs::path(dirs.substr(0, colon)) / name;
    // Empty PATH entries, as in "/usr/bin::/bin", are skipped. The first match wins, as in a
    // shell.
    if (!dirs.substr(0, colon).empty() && executable_file(candidate)) {
      link(name, candidate);
      return;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  throw std::runtime_error("no " + std::string(name) + " on the PATH to link in");
}

void FakeTools::set_unit(const Unit& unit) {
  write_state_key("unit", Json{{"active", unit.active}, {"enabled", unit.enabled}, {"main_pid", unit.main_pid},
                               {"load", unit.load}}
                              .dump());
}

FakeTools::Unit FakeTools::unit() const {
  // The lock is held while the file is read, so no other holder of it can be halfway through a
  // save.
  fake_tools::StateLock lock(state_file_);
  const Json state = fake_tools::load_state(state_file_);
  const Json& unit = state.at("unit");
  return Unit{.active = unit.at("active"),
              .enabled = unit.at("enabled"),
              .main_pid = unit.at("main_pid"),
              .load = unit.value("load", "loaded")};
}

void FakeTools::set_package(std::string_view name, std::string_view version) {
  fake_tools::StateLock lock(state_file_);
  Json state = fake_tools::load_state(state_file_);
  // Adds the package or overwrites the version it had.
  state["packages"][std::string(name)] = version;
  fake_tools::save_state(state_file_, state);
}

void FakeTools::script(std::string_view tool, std::string_view verb, const Script& script) {
  fake_tools::StateLock lock(state_file_);
  Json state = fake_tools::load_state(state_file_);
  // This is a reference into state, so changes made through it are part of what is saved below.
  Json& scripts = state["scripts"];
  Json entry{{"tool", tool},
             {"verb", verb},
             {"out", script.out},
             {"err", script.err},
             {"exit", script.exit},
             {"signal", script.signal ? Json(*script.signal) : Json(nullptr)},
             {"delay_ms", script.delay.count()}};
  // There is at most one script for each pair of tool and verb: a second call for the same pair
  // replaces the first in its place, and another pair is appended.
  const auto same = std::ranges::find_if(scripts, [&](const Json& s) { return s["tool"] == tool && s["verb"] == verb; });
  if (same != scripts.end()) {
    *same = std::move(entry);
  } else {
    scripts.push_back(std::move(entry));
  }
  fake_tools::save_state(state_file_, state);
}

void FakeTools::clear_scripts() { write_state_key("scripts", "[]"); }

std::vector<FakeTools::Call> FakeTools::calls() const {
  fake_tools::StateLock lock(state_file_);
  std::ifstream in(call_log_, std::ios::binary);
  std::vector<Call> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    const Json json = Json::parse(line);
    Call call;
    call.tool = json.at("tool");
    call.argv0 = json.at("argv0");
    call.args = json.at("args").get<std::vector<std::string>>();
    call.pid = json.at("pid");
    call.sid = json.at("sid");
    // Only some calls log a file, so call.file is left at its default for the others.
    if (json.contains("file")) call.file = file_seen_of(json["file"]);
    out.push_back(std::move(call));
  }
  return out;
}

std::vector<FakeTools::Call> FakeTools::calls_of(std::string_view tool) const {
  std::vector<Call> out = calls();
  // Filters a fresh copy of the log, so the calls keep their order and the log itself is
  // untouched.
  std::erase_if(out, [&](const Call& call) { return call.tool != tool; });
  return out;
}

void FakeTools::clear_calls() {
  fake_tools::StateLock lock(state_file_);
  // Empties the log but leaves units, packages and scripts as they are.
  std::ofstream(call_log_, std::ios::binary | std::ios::trunc).flush();
}

// Replaces one top-level key and leaves the others alone. It takes the lock itself, so set_unit()
// and clear_scripts() call it without holding one. The value is parsed before the save, so text
// that is not JSON throws and the file keeps its old state.
void FakeTools::write_state_key(std::string_view key, const std::string& json_value) {
  fake_tools::StateLock lock(state_file_);
  Json state = fake_tools::load_state(state_file_);
  state[std::string(key)] = Json::parse(json_value);
  fake_tools::save_state(state_file_, state);
}

}  // namespace test_support
