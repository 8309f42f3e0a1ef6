// The page's client and the host agree on names: every command the page calls is a row of the
// table (the table's others are the outbox's, which the page does not call), and every host event
// the page listens to is one the host sends. A renamed command or event on either side fails here
// rather than as "Command ... not found" or a silent listener on the user's screen.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "commands/command_table.hpp"
#include "host/sync/events.hpp"

namespace {

namespace fs = std::filesystem;
namespace commands = halvex_desktop::commands;

const fs::path kWebSource = HALVEX_WEB_SOURCE_DIR;

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::set<std::string> matches(const std::string& text, const std::regex& pattern) {
  std::set<std::string> found;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    found.insert((*it)[1].str());
  }
  return found;
}

// The page's own sources, tests left out.
std::string page_sources() {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(kWebSource)) {
    const auto name = entry.path().filename().string();
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".ts" && ext != ".tsx") || name.find(".test.") != std::string::npos) {
      continue;
    }
    all += read_text(entry.path());
    all += '\n';
  }
  return all;
}

TEST(PageClientNames, TheClientCallsTheTableAndOnlyTheOutboxIsLeftOut) {
  const fs::path client = kWebSource / "host" / "commands.ts";
  ASSERT_TRUE(fs::is_regular_file(client)) << client;
  // A command is the first argument of the client's call helpers: call("x"), call<T>("x"), ...
  const auto called = matches(read_text(client), std::regex(R"re(\b(?:call|mapped|nothing)\s*(?:<[^()]*?>)?\(\s*"([^"]+)")re"));
  std::set<std::string> table;
  for (const auto& row : commands::command_table()) table.insert(std::string(row.name));
  ASSERT_EQ(table.size(), 39u);

  std::set<std::string> unknown, left_out;
  for (const auto& name : called) {
    if (!table.contains(name)) unknown.insert(name);
  }
  for (const auto& name : table) {
    if (!called.contains(name)) left_out.insert(name);
  }
  EXPECT_TRUE(unknown.empty()) << "the page calls a command the table lacks: " << *unknown.begin();
  EXPECT_EQ(called.size(), 33u);
  EXPECT_EQ(left_out, (std::set<std::string>{"outbox_cancel_path", "outbox_cancel_seq", "outbox_health",
                                             "outbox_list_terminal", "outbox_purge_cancelled",
                                             "outbox_retry_terminal"}));
}

TEST(PageClientNames, ThePageListensOnlyToEventsTheHostSends) {
  const auto heard = matches(page_sources(), std::regex(R"re(["'`]((?:sync|app):[a-z_]+)["'`])re"));
  const std::set<std::string> sent(halvex_desktop::events::kHostEvents.begin(),
                                   halvex_desktop::events::kHostEvents.end());
  ASSERT_FALSE(heard.empty());
  for (const auto& name : heard) EXPECT_TRUE(sent.contains(name)) << "the page listens to " << name;
  // What the page shows of a run rests on these: each is sent and heard.
  for (auto name : {halvex_desktop::events::kSyncStarted, halvex_desktop::events::kSyncStopped,
                    halvex_desktop::events::kSyncError, halvex_desktop::events::kSyncProgress,
                    halvex_desktop::events::kSyncSkeleton}) {
    EXPECT_TRUE(heard.contains(std::string(name))) << name;
  }
}

}  // namespace
