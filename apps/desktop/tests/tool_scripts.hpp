#pragma once
// Short forms for what a fake tool is scripted to do, and for reading back its calls.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/fake_tools.hpp"

namespace desktop_test {

using test_support::FakeTools;
using Args = std::vector<std::string>;

inline FakeTools::Script says(std::string out, int exit = 0, std::string err = "") {
  FakeTools::Script script;
  script.out = std::move(out);
  script.err = std::move(err);
  script.exit = exit;
  return script;
}
inline FakeTools::Script fails(std::string err, int exit = 1) { return says("", exit, std::move(err)); }
inline FakeTools::Script killed(std::string out, int signal) {
  FakeTools::Script script = says(std::move(out));
  script.signal = signal;
  return script;
}
inline FakeTools::Script hangs(std::string out, std::chrono::milliseconds delay) {
  FakeTools::Script script = says(std::move(out));
  script.delay = delay;
  return script;
}

inline FakeTools::Unit unit(std::string active, std::string enabled, std::string pid = "0") {
  FakeTools::Unit u;
  u.active = std::move(active);
  u.enabled = std::move(enabled);
  u.main_pid = std::move(pid);
  return u;
}

// The argument lists of one tool's calls, in order.
inline std::vector<Args> args_of(const FakeTools& tools, std::string_view tool) {
  std::vector<Args> out;
  for (const auto& call : tools.calls_of(tool)) out.push_back(call.args);
  return out;
}

// "tool arg arg" for every call, in order: the whole conversation with the system.
inline std::vector<std::string> transcript(const FakeTools& tools) {
  std::vector<std::string> out;
  for (const auto& call : tools.calls()) {
    std::string line = call.tool;
    for (const auto& arg : call.args) line += " " + arg;
    out.push_back(line);
  }
  return out;
}

}  // namespace desktop_test
