// halvex-fake-tool: stand-in for the system tools the desktop drives, acting by the name it is
// called under. What each name does is described in test_support/fake_tools.hpp; the state it
// reads and changes is described in state_file.hpp.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "state_file.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using fake_tools::Json;

constexpr int kMisuse = 97;  // the fixture's own failures, told apart from scripted codes
constexpr const char* kRealDpkgDeb = "/usr/bin/dpkg-deb";
constexpr const char* kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
constexpr const char* kStartedPid = "4242";

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return;  // a closed reader: nothing more to say
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

[[noreturn]] void misuse(std::string_view tool, std::string_view message) {
  write_all(STDERR_FILENO, std::string("halvex-fake-tool (") + std::string(tool) + "): " + std::string(message) + "\n");
  std::exit(kMisuse);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", digest[i]);
    out += hex;
  }
  return out;
}

// What an elevation tool was handed: the file named by its last argument and its directory.
Json file_seen(const std::string& path) {
  Json out{{"path", path}, {"exists", false}, {"regular", false}, {"sha256", ""}, {"size", 0},
           {"mode", 0},    {"dir_mode", 0},   {"dir_uid", 0}};
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    out["exists"] = true;
    out["regular"] = S_ISREG(info.st_mode);
    out["size"] = static_cast<std::uint64_t>(info.st_size);
    out["mode"] = info.st_mode & 07777;
    if (S_ISREG(info.st_mode)) {
      std::ifstream in(path, std::ios::binary);
      out["sha256"] = sha256_hex(std::string(std::istreambuf_iterator<char>(in), {}));
    }
  }
  struct stat dir {};
  if (::stat(fs::path(path).parent_path().c_str(), &dir) == 0) {
    out["dir_mode"] = dir.st_mode & 07777;
    out["dir_uid"] = dir.st_uid;
  }
  return out;
}

struct Call {
  std::string tool;
  std::vector<std::string> args;
  std::string verb;  // the first argument after a leading "--user"
};

void log_call(const Json& state, const Call& call, const char* argv0) {
  Json line{{"tool", call.tool}, {"argv0", argv0}, {"args", call.args}, {"pid", ::getpid()}, {"sid", ::getsid(0)}};
  if ((call.tool == "pkexec" || call.tool == "sudo") && !call.args.empty()) line["file"] = file_seen(call.args.back());
  const std::string log_path = state.value("call_log", "");
  if (log_path.empty()) return;
  std::ofstream out(log_path, std::ios::binary | std::ios::app);
  out << line.dump() << '\n';
}

std::optional<Json> find_script(const Json& state, const Call& call) {
  const Json& scripts = state.contains("scripts") ? state["scripts"] : Json::array();
  for (const std::string_view verb : {std::string_view(call.verb), std::string_view()}) {
    for (const Json& script : scripts) {
      if (script.value("tool", "") == call.tool && script.value("verb", "") == verb) return script;
    }
  }
  return std::nullopt;
}

[[noreturn]] void play(const Json& script) {
  const auto delay = std::chrono::milliseconds(script.value("delay_ms", 0));
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  write_all(STDOUT_FILENO, script.value("out", ""));
  write_all(STDERR_FILENO, script.value("err", ""));
  if (script.contains("signal") && script["signal"].is_number_integer()) {
    ::kill(::getpid(), script["signal"].get<int>());
    ::pause();
  }
  std::exit(script.value("exit", 0));
}

bool has(const std::vector<std::string>& args, std::string_view word) {
  return std::ranges::find(args, word) != args.end();
}

// ---------------------------------------------------------------------------------------------
// systemctl: the unit's state changed as a user manager would.

std::string next_main_pid(const std::string& current) {
  long value = 0;
  const auto [end, error] = std::from_chars(current.data(), current.data() + current.size(), value);
  if (error != std::errc() || end != current.data() + current.size() || value <= 0) return kStartedPid;
  return std::to_string(value + 1);
}

// A restart of a running unit gives it a new main process; a start of a running one changes nothing.
void start_unit(Json& unit, bool restart) {
  const bool was_active = unit["active"] == "active";
  if (was_active && !restart) return;
  const std::string current = unit["main_pid"].get<std::string>();
  unit["active"] = "active";
  unit["main_pid"] = was_active ? next_main_pid(current) : std::string(kStartedPid);
}

void stop_unit(Json& unit) {
  unit["active"] = "inactive";
  unit["main_pid"] = "0";
}

bool enabled_word_succeeds(std::string_view word) {
  for (const std::string_view ok : {"enabled", "enabled-runtime", "static", "alias", "indirect", "generated",
                                    "transient"}) {
    if (word == ok) return true;
  }
  return false;
}

int systemctl(const fs::path& state_file, Json& state, const Call& call) {
  Json& unit = state["unit"];
  const std::string& verb = call.verb;
  if (verb == "is-active") {
    const std::string word = unit["active"];
    write_all(STDOUT_FILENO, word + "\n");
    return word == "active" ? 0 : 3;
  }
  if (verb == "is-enabled") {
    const std::string word = unit["enabled"];
    write_all(STDOUT_FILENO, word + "\n");
    return enabled_word_succeeds(word) ? 0 : 1;
  }
  if (verb == "show") {
    const bool value_only = has(call.args, "--value");
    if (has(call.args, "--property=LoadState") || has(call.args, "-pLoadState")) {
      const std::string load = unit.value("load", "loaded");
      write_all(STDOUT_FILENO, value_only ? load + "\n" : "LoadState=" + load + "\n");
      return 0;
    }
    if (!has(call.args, "--property=MainPID") && !has(call.args, "-pMainPID")) return 0;
    const std::string pid = unit["main_pid"];
    write_all(STDOUT_FILENO, value_only ? pid + "\n" : "MainPID=" + pid + "\n");
    return 0;
  }
  if (verb == "daemon-reload" || verb == "reset-failed" || verb == "kill") return 0;
  const bool now = has(call.args, "--now");
  if (unit.value("load", "loaded") != "loaded" && (verb == "start" || verb == "restart" || verb == "enable")) {
    write_all(STDERR_FILENO, "Failed to " + verb + " halvex.service: Unit halvex.service not found.\n");
    return 5;
  }
  if (verb == "start") {
    start_unit(unit, false);
  } else if (verb == "restart") {
    start_unit(unit, true);
  } else if (verb == "stop") {
    stop_unit(unit);
  } else if (verb == "enable") {
    unit["enabled"] = "enabled";
    if (now) start_unit(unit, false);
  } else if (verb == "disable") {
    unit["enabled"] = "disabled";
    if (now) stop_unit(unit);
  } else {
    write_all(STDERR_FILENO, "Unknown command verb '" + verb + "'.\n");
    return 1;
  }
  fake_tools::save_state(state_file, state);
  return 0;
}

// ---------------------------------------------------------------------------------------------

int dpkg_query(const Json& state, const Call& call) {
  const std::string name = call.args.empty() ? std::string() : call.args.back();
  const Json& packages = state.contains("packages") ? state["packages"] : Json::object();
  if (packages.contains(name)) {
    write_all(STDOUT_FILENO, packages[name].get<std::string>());
    return 0;
  }
  write_all(STDERR_FILENO, "dpkg-query: no packages found matching " + name + "\n");
  return 1;
}

bool is_executable_file(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> search_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

int which(const Call& call) {
  int status = call.args.empty() ? 1 : 0;
  for (const std::string& name : call.args) {
    if (auto found = search_path(name)) {
      write_all(STDOUT_FILENO, *found + "\n");
    } else {
      status = 1;
    }
  }
  return status;
}

[[noreturn]] void exec_or_fail(const std::string& tool, std::vector<std::string> args, const char* path_for_search,
                               char** envp) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  if (path_for_search != nullptr) {
    ::execve(path_for_search, argv.data(), envp);
  } else {
    ::execvp(argv[0], argv.data());
  }
  write_all(STDERR_FILENO, tool + ": failed to execute " + args.front() + ": " + std::strerror(errno) + "\n");
  std::exit(tool == "setsid" ? 1 : 127);
}

[[noreturn]] void setsid_tool(const Call& call) {
  std::vector<std::string> rest = call.args;
  bool wait_for_it = false;
  while (!rest.empty() && rest.front().starts_with("-")) {
    if (rest.front() == "-w" || rest.front() == "--wait") wait_for_it = true;
    rest.erase(rest.begin());
  }
  if (rest.empty()) misuse("setsid", "no program given");
  // A process-group leader cannot start a session: fork, as the real tool does.
  if (::getpgrp() == ::getpid()) {
    const pid_t child = ::fork();
    if (child < 0) misuse("setsid", std::strerror(errno));
    if (child > 0) {
      if (!wait_for_it) std::exit(0);
      int status = 0;
      ::waitpid(child, &status, 0);
      std::exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
  }
  if (::setsid() < 0) misuse("setsid", std::strerror(errno));
  exec_or_fail("setsid", rest, nullptr, nullptr);
}

[[noreturn]] void dpkg_deb(const Call& call) {
  std::vector<std::string> args{"dpkg-deb"};
  args.insert(args.end(), call.args.begin(), call.args.end());
  std::vector<std::string> env_text;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!std::string_view(*entry).starts_with("PATH=")) env_text.emplace_back(*entry);
  }
  env_text.push_back(std::string("PATH=") + kSystemPath);
  std::vector<char*> envp;
  for (std::string& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  exec_or_fail("dpkg-deb", args, kRealDpkgDeb, envp.data());
}

int halvex(const Call& call) {
  if (call.verb == "version") write_all(STDOUT_FILENO, "0.0.0\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Call call;
  call.tool = fs::path(argv[0]).filename().string();
  call.args.assign(argv + 1, argv + argc);
  const std::size_t verb_at = !call.args.empty() && call.args.front() == "--user" ? 1 : 0;
  if (verb_at < call.args.size()) call.verb = call.args[verb_at];

  const char* state_env = std::getenv(fake_tools::kStateVariable);
  if (state_env == nullptr || *state_env == '\0') misuse(call.tool, "HALVEX_FAKE_TOOLS_STATE is not set");
  const fs::path state_file = state_env;

  Json state;
  std::optional<Json> script;
  int status = 0;
  try {
    fake_tools::StateLock lock(state_file);
    state = fake_tools::load_state(state_file);
    log_call(state, call, argv[0]);
    script = find_script(state, call);
    if (!script && call.tool == "systemctl") status = systemctl(state_file, state, call);
  } catch (const std::exception& e) {
    misuse(call.tool, e.what());
  }
  // Played unlocked: a script may hang for as long as a test likes.
  if (script) play(*script);
  if (call.tool == "systemctl") return status;
  if (call.tool == "journalctl" || call.tool == "loginctl" || call.tool == "pkexec" || call.tool == "sudo") return 0;
  if (call.tool == "dpkg-query") return dpkg_query(state, call);
  if (call.tool == "which") return which(call);
  if (call.tool == "setsid") setsid_tool(call);
  if (call.tool == "dpkg-deb") dpkg_deb(call);
  if (call.tool == "halvex") return halvex(call);
  misuse(call.tool, "not a name this program answers to");
}
