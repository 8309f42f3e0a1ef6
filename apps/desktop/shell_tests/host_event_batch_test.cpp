// Host events leave for each page in one script per turn of the GUI loop, in the order they were
// emitted, and the page's script API hands them to its handlers in that order; a remote page hears
// none of them.
#include <gtest/gtest.h>

#include <jsc/jsc.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/access_control.hpp"
#include "shell/host_event_batch.hpp"
#include "shell/page_scripts.hpp"

namespace {

using namespace halvex_desktop::shell;
using namespace halvex_desktop::access;

constexpr const char* kLocal = "halvex://localhost/index.html";
constexpr const char* kRemote = "https://halvex.example/auth/desktop";

struct Script {
  int turn;
  gint64 at_us;
  std::string text;
};

// Windows as the batches see them; every script is recorded with the loop turn that ran it.
struct FakePages : EventPages {
  struct Page {
    std::string url;
    std::set<std::string> listened;
    std::vector<Script> scripts;
  };
  std::map<std::string, Page> pages;
  int turn = 0;

  std::vector<std::string> labels() const override {
    std::vector<std::string> all;
    for (const auto& [label, _] : pages) all.push_back(label);
    return all;
  }
  std::optional<std::string> current_page(const std::string& label) const override {
    const auto it = pages.find(label);
    return it == pages.end() ? std::nullopt : std::optional(it->second.url);
  }
  bool listens(const std::string& label, const std::string& event) const override {
    const auto it = pages.find(label);
    return it != pages.end() && it->second.listened.contains(event);
  }
  void evaluate(const std::string& label, const std::string& script) override {
    pages.at(label).scripts.push_back({turn, g_get_monotonic_time(), script});
  }
};

struct Loop {
  GMainContext* context = g_main_context_new();
  ~Loop() { g_main_context_unref(context); }
  // One turn of the loop, as the GUI thread makes them.
  void turn(FakePages& pages) {
    ++pages.turn;
    g_main_context_iteration(context, FALSE);
  }
  template <class Done>
  bool turn_until(FakePages& pages, Done done) {
    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!done()) {
      if (g_get_monotonic_time() > deadline) return false;
      turn(pages);
      std::this_thread::yield();
    }
    return true;
  }
};

AccessControl product() { return AccessControl::product("halvex://localhost", GrantOrigins{"halvex.example"}); }

// The shell's page script API in a bare script context: the bridge world is played by a stub that
// answers every call with null, and each handler the page registers appends what it heard.
class PageApi {
 public:
  explicit PageApi(const std::vector<std::string>& events) : js_(jsc_context_new()) {
    run(R"(
      var window = globalThis;
      globalThis.console = globalThis.console || { error: function () {} };
      var messageListeners = [];
      window.addEventListener = function (type, fn) { if (type === "message") messageListeners.push(fn); };
      window.postMessage = function (text) {
        var m = JSON.parse(text);
        if (m.kind !== "call") return;
        var reply = JSON.stringify({ tag: m.tag, kind: "reply", id: m.id, ok: true, value: null });
        Promise.resolve().then(function () {
          messageListeners.forEach(function (fn) { fn({ source: window, data: reply }); });
        });
      };
      var heard = [];
      var subscribed = 0;)");
    run(std::string(page_api_script()));
    for (const auto& event : events) {
      run("window.__HALVEX__.listen(" + nlohmann::json(event).dump() +
          ", function (e) { heard.push([e.event, e.payload]); }).then(function () { subscribed++; });");
    }
    run("0;");  // lets the replies to the subscriptions arrive
    EXPECT_EQ(run("subscribed;"), std::to_string(events.size()));
  }
  ~PageApi() { g_object_unref(js_); }

  // Runs `code`; answers its value as JSON text.
  std::string run(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(js_, code.c_str(), static_cast<gssize>(code.size()));
    if (JSCException* failure = jsc_context_get_exception(js_)) {
      ADD_FAILURE() << jsc_exception_get_message(failure);
      jsc_context_clear_exception(js_);
    }
    char* json = jsc_value_to_json(value, 0);
    std::string text = json != nullptr ? json : "undefined";
    g_free(json);
    g_object_unref(value);
    return text;
  }

  nlohmann::json heard() { return nlohmann::json::parse(run("heard;")); }

 private:
  JSCContext* js_;
};

TEST(HostEventBatches, EachTurnHandsEveryPageOneScriptWithItsEventsInOrder) {
  Loop loop;
  FakePages pages;
  pages.pages["main"] = {kLocal, {"sync:skeleton", "sync:progress"}, {}};
  pages.pages["editor-1"] = {"halvex://localhost/", {"sync:progress"}, {}};
  const AccessControl access = product();
  HostEventBatches batches(pages, access, loop.context);

  nlohmann::json emitted = nlohmann::json::array();
  for (int n = 0; n < 600; ++n) {
    const std::string event = n % 3 == 0 ? "sync:skeleton" : "sync:progress";
    // Texts a script could trip over: quotes of both kinds, a backslash, a line separator, a tab
    // and a newline, a closing script tag.
    const nlohmann::json payload = {
        {"space_id", "s1"}, {"n", n},
        {"path", "d/ä \"" + std::to_string(n) + "\".md"}, {"note", "it's a\\b\u2028c\td\ne</script>"}};
    batches.emit(event, payload.dump());
    emitted.push_back({event, payload});
  }
  batches.emit("sync:warning", R"({"message":"nobody listens","space_id":"s1"})");
  loop.turn(pages);

  ASSERT_EQ(pages.pages["main"].scripts.size(), 1u);
  ASSERT_EQ(pages.pages["editor-1"].scripts.size(), 1u);
  PageApi main_page({"sync:skeleton", "sync:progress"});
  main_page.run(pages.pages["main"].scripts[0].text);
  EXPECT_EQ(main_page.heard(), emitted);

  nlohmann::json progress_only = nlohmann::json::array();
  for (const auto& e : emitted) {
    if (e[0] == "sync:progress") progress_only.push_back(e);
  }
  PageApi editor_page({"sync:progress"});
  editor_page.run(pages.pages["editor-1"].scripts[0].text);
  EXPECT_EQ(editor_page.heard(), progress_only);

  // A stream that goes on: every event arrives, in order, still one script per page per turn.
  nlohmann::json later = nlohmann::json::array();
  for (int n = 0; n < 50; ++n) {
    const nlohmann::json payload = {{"space_id", "s1"}, {"n", 1000 + n}};
    batches.emit("sync:progress", payload.dump());
    later.push_back({"sync:progress", payload});
    if (n % 10 == 9) loop.turn(pages);
  }
  ASSERT_TRUE(loop.turn_until(pages, [&]() {
    nlohmann::json all = nlohmann::json::array();
    PageApi page({"sync:progress"});
    for (std::size_t i = 1; i < pages.pages["editor-1"].scripts.size(); ++i) {
      page.run(pages.pages["editor-1"].scripts[i].text);
    }
    return page.heard() == later;
  }));
  for (const auto& [label, page] : pages.pages) {
    for (std::size_t i = 1; i < page.scripts.size(); ++i) {
      EXPECT_NE(page.scripts[i].turn, page.scripts[i - 1].turn) << label;
      EXPECT_GE(page.scripts[i].at_us - page.scripts[i - 1].at_us, 16'000) << label << ": two scripts within a frame";
    }
  }
}

TEST(HostEventBatches, ARemotePageHearsNoHostEvents) {
  struct Case {
    const char* name;
    std::string url_at_emit;
    std::string url_at_turn;
    bool unlisten_before_turn;
    bool forget_before_turn;
  };
  const std::vector<Case> cases = {
      {"the service's page, subscribed", kRemote, kRemote, false, false},
      {"a local page that moved to the service's page", kLocal, kRemote, false, false},
      {"a lookalike of the local origin", "halvex://localhostx/", "halvex://localhostx/", false, false},
      {"a local page that left its subscription", kLocal, kLocal, true, false},
      {"a local page replaced by another", kLocal, kLocal, false, true},
  };
  const AccessControl access = product();
  for (const Case& c : cases) {
    Loop loop;
    FakePages pages;
    pages.pages["oauth-desktop"] = {c.url_at_emit, {"sync:progress"}, {}};
    pages.pages["main"] = {kLocal, {"sync:progress"}, {}};
    HostEventBatches batches(pages, access, loop.context);
    batches.emit("sync:progress", R"({"space_id":"s1","kind":"file_done","path":"a.md"})");
    pages.pages["oauth-desktop"].url = c.url_at_turn;
    if (c.unlisten_before_turn) pages.pages["oauth-desktop"].listened.clear();
    if (c.forget_before_turn) batches.forget("oauth-desktop");
    ASSERT_TRUE(loop.turn_until(pages, [&]() { return !pages.pages["main"].scripts.empty(); })) << c.name;
    for (int i = 0; i < 5; ++i) loop.turn(pages);
    EXPECT_TRUE(pages.pages["oauth-desktop"].scripts.empty()) << c.name;
    EXPECT_EQ(pages.pages["main"].scripts.size(), 1u) << c.name;
  }
}

}  // namespace
