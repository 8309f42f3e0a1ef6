#pragma once
// Stand-ins for the system tools the desktop drives (systemctl, journalctl, loginctl, dpkg-query,
// dpkg-deb, pkexec, sudo, setsid, which, and the daemon program halvex), put on a PATH the test
// controls. One program, halvex-fake-tool, acts by the name it is called under; the fixture links
// the names a test asks for into a fresh directory and makes that directory the whole PATH, so a
// tool left out is a tool the system lacks. A JSON state file scripts what each tool answers and
// holds the unit's state, which systemctl's verbs change; every call is appended to a call log.
//
//   test_support::FakeTools tools({"systemctl", "which", "halvex"});   // PATH = only these
//   tools.set_unit({.active = "active", .enabled = "enabled", .main_pid = "4242"});
//   tools.script("halvex", "version", {.out = "1.4.2\n"});
//   tools.script("systemctl", "restart", {.err = "Job failed\n", .exit = 1});
//   ... run the code under test ...
//   EXPECT_EQ(tools.calls_of("systemctl").at(0).args,
//             (std::vector<std::string>{"--user", "is-active", "halvex.service"}));
//
// Behaviour of each tool when no script matches:
//   systemctl  [--user] VERB ...: is-active prints the active word (exit 0 when "active", else 3);
//              is-enabled prints the enabled word (exit 0 when "enabled", else 1); show ...
//              --property=MainPID [--value] prints the MainPID text ("MainPID=" first without
//              --value), --property=LoadState likewise the load word; start makes an inactive unit "active" with MainPID "4242"; restart does
//              the same, or gives a running unit MainPID + 1; stop makes it "inactive" with
//              MainPID "0"; enable/disable set
//              the enabled word to "enabled"/"disabled" and, with --now, also start/stop;
//              daemon-reload, reset-failed and kill answer 0; any other verb: exit 1. While the
//              load word is not "loaded", start, restart and enable fail as systemd does (exit 5,
//              "Unit halvex.service not found.").
//   journalctl, loginctl: print nothing, exit 0.
//   dpkg-query -W -f=${Version} NAME: prints the version set_package() gave NAME (no newline),
//              else "dpkg-query: no packages found matching NAME" on stderr and exit 1.
//   dpkg-deb:  runs the real /usr/bin/dpkg-deb with a system PATH (it needs tar).
//   pkexec, sudo: record the last argument's file (hash, size, mode) and its directory's mode in
//              the call, run nothing, exit 0.
//   setsid:    starts a new session (forking first when it leads a process group) and execs the
//              rest of its argv, found on PATH.
//   which NAME: prints the first executable NAME on PATH and exits 0, else exits 1 silently.
//   halvex:    "version" prints "0.0.0\n"; every call (e.g. "update") is logged with its getsid().
// A script replaces that behaviour (state changes included): sleep `delay`, write `out` and `err`,
// then kill itself with `signal` when set, else exit with `exit`. A script is found by tool and
// verb, where the verb is the first argument after a leading "--user" ("is-active", "-W", "-f",
// "dpkg" for "pkexec dpkg -i F", "version"); a script with an empty verb matches any verb.
//
// The fixture changes PATH and HALVEX_FAKE_TOOLS_STATE of the test process for its lifetime (and
// puts them back after): make it before the code under test starts threads, one per test.
// CMake: link the target `fake_tools_fixture` (it builds halvex-fake-tool first).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

class FakeTools {
 public:
  // Every name the program answers to.
  static const std::vector<std::string>& all_tools();

  struct Script {
    std::string out;
    std::string err;
    int exit = 0;
    std::optional<int> signal;  // the tool kills itself with it after writing its output
    std::chrono::milliseconds delay{0};
  };

  // The unit's words as systemctl reports them; main_pid is printed verbatim (so "", "abc" or
  // " 12 " can be tried).
  struct Unit {
    std::string active = "inactive";
    std::string enabled = "disabled";
    std::string main_pid = "0";
    std::string load = "loaded";  // LoadState: "not-found" when systemd has no such unit
  };

  // What pkexec/sudo saw of the file named by their last argument.
  struct FileSeen {
    std::string path;
    bool exists = false;
    bool regular = false;  // lstat: a symlink is not regular
    std::string sha256;    // hex, of the bytes (empty unless regular)
    std::uint64_t size = 0;
    unsigned mode = 0;      // permission bits (07777)
    unsigned dir_mode = 0;  // permission bits of the directory holding it
    uid_t dir_uid = 0;
  };

  struct Call {
    std::string tool;               // the name it was called under (argv[0]'s last component)
    std::string argv0;              // argv[0] exactly
    std::vector<std::string> args;  // argv[1..]
    pid_t pid = 0;
    pid_t sid = 0;  // getsid(0) of the tool
    std::optional<FileSeen> file;   // pkexec and sudo only
  };

  // `tools`: names from all_tools() to link in.
  explicit FakeTools(std::initializer_list<std::string_view> tools);
  explicit FakeTools(const std::vector<std::string>& tools);
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;
  ~FakeTools();

  // The directory that is the whole PATH.
  const std::filesystem::path& bin_dir() const { return bin_dir_; }
  const std::filesystem::path& state_file() const { return state_file_; }
  // A scratch directory of the fixture's own, removed with it.
  const std::filesystem::path& scratch_dir() const { return root_; }
  // The fake program itself.
  static std::filesystem::path program();

  // Links another fake name in, or takes one out.
  void add_tool(std::string_view name);
  void remove_tool(std::string_view name);
  // Puts `target` on the PATH under `name` (e.g. a probe program, or a real system tool).
  void link(std::string_view name, const std::filesystem::path& target);
  // Links the real program `name` as found on the PATH this process had before the fixture.
  void link_system(std::string_view name);

  void set_unit(const Unit& unit);
  Unit unit() const;
  void set_package(std::string_view name, std::string_view version);
  // `verb` empty: any verb of the tool. A later script for the same tool and verb replaces it.
  void script(std::string_view tool, std::string_view verb, const Script& script);
  void clear_scripts();

  // Every call so far, in order, and those of one tool.
  std::vector<Call> calls() const;
  std::vector<Call> calls_of(std::string_view tool) const;
  void clear_calls();

 private:
  void write_state_key(std::string_view key, const std::string& json_value);

  std::filesystem::path root_;
  std::filesystem::path bin_dir_;
  std::filesystem::path state_file_;
  std::filesystem::path call_log_;
  std::optional<std::string> old_path_;
  std::optional<std::string> old_state_;
};

}  // namespace test_support
