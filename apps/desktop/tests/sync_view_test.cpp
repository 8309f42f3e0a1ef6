// What the window reads while a real engine syncs against the loopback service: the conflicts it
// lists after a revert on the service, the tree's freshness events and sync states, and a service
// that stops answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "command_fixture.hpp"
#include "host/settings/desktop_config.hpp"
#include "sync_core/config.hpp"
#include "sync_core/db.hpp"
#include "sync_core/space_lock.hpp"
#include "test_support/eventually.hpp"

namespace {

using namespace desktop_test;
using namespace std::chrono_literals;
using platform::json::Json;
using test_support::eventually;

constexpr const char* kSpace = "notes";
constexpr const char* kToken = "tok-notes";
// The texts of the report: the service's older 31 bytes, the local 61.
const std::string kOlder = "Lista de compras: pão e leite\n";
const std::string kNewer = "Lista de compras: pão, leite, ovos, café e fruta da época\n";

class SyncView : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    sign_in();
    folder_ = home() / "Notas";
  }
  void TearDown() override {
    if (state_) {
      state_->sync->stop_all();
      // The stop only asks the run to end: it lets go of the space once its tasks have unwound,
      // and a process that ends before that leaves their frames behind.
      EXPECT_TRUE(eventually([] { return !fs::exists(sync_core::space_lock::lock_path(kSpace)); }, 10s));
    }
    CommandTest::TearDown();
  }

  // The space bound to `folder_` against `service`, polling every 5 s, and started.
  void configure_and_start(fake_service::FakeService& service) {
    ASSERT_TRUE(halvex_desktop::desktop_config::save_config({.space_id = kSpace,
                                                             .space_name = "Notas",
                                                             .workspace_name = "W",
                                                             .api_url = service.base_url(),
                                                             .sync_dir = folder_.string(),
                                                             .poll_interval_seconds = 5}));
    ASSERT_TRUE(sync_core::config::save_space_token(kSpace, kToken));
    const auto started = call("space_sync_start", Json{{"spaceId", kSpace}});
    ASSERT_TRUE(started) << started.error();
  }
  Json call_ok(std::string name, Json args) {
    args["spaceId"] = kSpace;
    auto reply = call(name, std::move(args));
    EXPECT_TRUE(reply) << name << ": " << (reply ? "" : reply.error());
    return reply ? *reply : Json();
  }
  std::string local(const std::string& rel) const { return file_bytes(folder_ / rel).value_or("<none>"); }
  std::vector<std::string> copies_of(const std::string& stem) const {
    std::vector<std::string> out;
    for (const auto& name : entries(folder_)) {
      if (name.starts_with(stem + ".conflict-")) out.push_back(name);
    }
    return out;
  }
  std::size_t files_changed_events() const {
    const auto events = app_->events();
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& e) {
      return e.first == "sync:files_changed" && e.second == R"({"space_id":"notes"})";
    }));
  }
  bool live() const {
    const auto events = app_->events();
    return std::any_of(events.begin(), events.end(), [](const auto& e) {
      return e.first == "sync:progress" && e.second.find(R"("phase":"live")") != std::string::npos;
    });
  }
  std::string sync_state_of(const std::string& path) {
    const Json listing = call_ok("space_list_files", Json::object());
    for (const auto& entry : listing) {
      if (entry.at("path") == path) return entry.at("syncState");
    }
    return "<absent>";
  }

  fs::path folder_;
};

// A revert on the web: the service goes back to the text it had before, over a file unchanged here.
// The engine follows the service and keeps the file's newer text in a copy; the listing must say
// so, "Manter local" must put the newer 61 bytes back here and on the service, and "Manter remoto"
// must leave the service's 31.
TEST_F(SyncView, ARevertOnTheServiceIsFollowedAndListedWithTheNewerTextInTheCopy) {
  ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named(kSpace, {kToken})));
  for (const std::string name : {"lista", "outra"}) ASSERT_TRUE(service_->put_file(kSpace, name + ".md", kOlder));
  configure_and_start(*service_);
  ASSERT_TRUE(eventually([&] { return local("lista.md") == kOlder && local("outra.md") == kOlder; }, 30s));
  for (const std::string name : {"lista", "outra"}) ASSERT_TRUE(service_->put_file(kSpace, name + ".md", kNewer));
  ASSERT_TRUE(eventually([&] { return local("lista.md") == kNewer && local("outra.md") == kNewer; }, 30s));
  // The service's own routes bring the older text back.
  for (const std::string name : {"lista", "outra"}) ASSERT_TRUE(service_->put_file(kSpace, name + ".md", kOlder));
  // The copy is written first, then the service's text over the file.
  ASSERT_TRUE(eventually([&] {
    return copies_of("lista").size() == 1 && copies_of("outra").size() == 1 && local("lista.md") == kOlder &&
           local("outra.md") == kOlder;
  }, 30s)) << fmt::format("{}", fmt::join(entries(folder_), ", "));

  const Json pairs = call_ok("space_list_conflicts", Json::object());
  ASSERT_EQ(pairs.size(), 2u) << pairs.dump();
  for (const auto& pair : pairs) {
    EXPECT_EQ(pair.at("copyHolds"), "local") << pair.dump();
    EXPECT_EQ(pair.at("reason"), "regression") << pair.dump();
    EXPECT_EQ(pair.at("original").at("content"), kOlder);
    EXPECT_EQ(pair.at("original").at("size"), 31);
    EXPECT_EQ(pair.at("conflict").at("content"), kNewer);
    EXPECT_EQ(pair.at("conflict").at("size"), 61);
  }

  // Chosen at once, within the echo window of the engine's own write of the older text.
  const std::vector<std::pair<std::string, std::string>> resolutions = {{"lista", "keep_local"},
                                                                         {"outra", "keep_remote"}};
  for (const auto& [name, action] : resolutions) {
    call_ok("space_resolve_conflict", Json{{"conflictPath", copies_of(name).at(0)}, {"action", action}});
  }
  EXPECT_EQ(local("lista.md"), kNewer) << "keep_local must put the copy's text in place";
  EXPECT_EQ(file_bytes(folder_ / "lista.md")->size(), 61u);
  EXPECT_EQ(local("outra.md"), kOlder) << "keep_remote must leave the service's text";
  EXPECT_TRUE(copies_of("lista").empty());
  EXPECT_TRUE(copies_of("outra").empty());
  // What was kept is what the service ends with, too.
  const auto on_service = [&](const std::string& rel) {
    const auto remote = service_->file(kSpace, rel);
    return remote && *remote ? std::optional<std::string>((*remote)->content) : std::nullopt;
  };
  EXPECT_TRUE(eventually([&] { return on_service("lista.md") == kNewer; }, 30s)) << "the kept text never went up";
  EXPECT_TRUE(eventually([&] { return on_service("outra.md") == kOlder; }, 30s));
  EXPECT_EQ(local("lista.md"), kNewer);
  EXPECT_EQ(local("outra.md"), kOlder);
}

// On the service a file goes A → B → A: the file here follows to A and a copy holds B. The web
// then writes again, unseen by the viewer, and "Manter local" comes at once: no web edit and no
// text of the copy is lost, in the folder or on the service, in this run or at the next start.
TEST_F(SyncView, KeepingLocalOnACopyTheServiceHasMovedPastLosesNoLaterWebEdit) {
  ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named(kSpace, {kToken})));
  struct Case {
    std::string name;
    std::string web_edit;  // the text the web gives the file just before the choice
    std::string ends;      // what the folder and the service hold at the end
  };
  const std::string kWebText = "Lista de compras: só café\n";
  const std::vector<Case> cases = {{"nova", kWebText, kWebText}, {"volta", kNewer, kNewer}};
  for (const auto& c : cases) ASSERT_TRUE(service_->put_file(kSpace, c.name + ".md", kOlder));
  configure_and_start(*service_);
  for (const auto& c : cases) ASSERT_TRUE(eventually([&] { return local(c.name + ".md") == kOlder; }, 30s));
  for (const auto& c : cases) ASSERT_TRUE(service_->put_file(kSpace, c.name + ".md", kNewer));
  for (const auto& c : cases) ASSERT_TRUE(eventually([&] { return local(c.name + ".md") == kNewer; }, 30s));
  for (const auto& c : cases) ASSERT_TRUE(service_->put_file(kSpace, c.name + ".md", kOlder));
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return copies_of(c.name).size() == 1 && local(c.name + ".md") == kOlder; }, 30s));
  }
  const Json pairs = call_ok("space_list_conflicts", Json::object());
  ASSERT_EQ(pairs.size(), cases.size()) << pairs.dump();
  for (const auto& pair : pairs) EXPECT_EQ(pair.at("copyHolds"), "local") << pair.dump();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string copy = copies_of(c.name).at(0);
    ASSERT_TRUE(service_->put_file(kSpace, c.name + ".md", c.web_edit));
    call_ok("space_resolve_conflict", Json{{"conflictPath", copy}, {"action", "keep_local"}});
  }
  const auto on_service = [&](const std::string& rel) {
    const auto remote = service_->file(kSpace, rel);
    return remote && *remote ? std::optional<std::string>((*remote)->content) : std::nullopt;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(eventually([&] { return on_service(c.name + ".md") == c.ends && local(c.name + ".md") == c.ends; },
                           30s))
        << local(c.name + ".md");
  }
  // The web's text and the copy's could not be merged: the copy's stays beside the file.
  std::vector<std::string> kept;
  for (const auto& copy : copies_of("nova")) kept.push_back(local(copy));
  EXPECT_NE(std::find(kept.begin(), kept.end(), kNewer), kept.end()) << fmt::format("{}", fmt::join(kept, " | "));

  // And the next start sends nothing over the service's texts.
  state_->sync->stop_all();
  ASSERT_TRUE(eventually([] { return !fs::exists(sync_core::space_lock::lock_path(kSpace)); }, 10s));
  ASSERT_TRUE(call("space_sync_start", Json{{"spaceId", kSpace}}));
  ASSERT_TRUE(eventually([&] { return live(); }, 30s));
  std::this_thread::sleep_for(2s);
  for (const auto& c : cases) {
    EXPECT_EQ(on_service(c.name + ".md"), c.ends) << c.name;
    EXPECT_EQ(local(c.name + ".md"), c.ends) << c.name;
  }
}

// A copy whose name had to be cut to 255 bytes belongs to the file the engine recorded, not to the
// cut name: the listing pairs it with the real file, and each choice acts on that file alone.
TEST_F(SyncView, AShortenedCopyIsPairedWithItsRealFileAndEachChoiceActsOnThatFile) {
  ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named(kSpace, {kToken})));
  std::string stem;
  for (int i = 0; i < 123; ++i) stem += "ç";
  struct Case {
    std::string rel;
    std::string action;
    std::string kept;  // in the file and on the service afterwards
  };
  const std::vector<Case> cases = {{"a" + stem + ".md", "keep_local", kNewer}, {"b" + stem + ".md", "keep_remote", kOlder}};
  for (const auto& c : cases) ASSERT_TRUE(service_->put_file(kSpace, c.rel, kOlder));
  configure_and_start(*service_);
  for (const auto& c : cases) ASSERT_TRUE(eventually([&] { return local(c.rel) == kOlder; }, 30s));
  for (const auto& c : cases) ASSERT_TRUE(service_->put_file(kSpace, c.rel, kNewer));
  for (const auto& c : cases) ASSERT_TRUE(eventually([&] { return local(c.rel) == kNewer; }, 30s));
  for (const auto& c : cases) ASSERT_TRUE(service_->put_file(kSpace, c.rel, kOlder));
  const auto copy_of = [&](const Case& c) {
    std::vector<std::string> out;
    for (const auto& name : entries(folder_)) {
      if (name.starts_with(c.rel.substr(0, 1)) && name.find(".conflict-") != std::string::npos) out.push_back(name);
    }
    return out;
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(eventually([&] { return copy_of(c).size() == 1 && local(c.rel) == kOlder; }, 30s));
  }
  const Json pairs = call_ok("space_list_conflicts", Json::object());
  ASSERT_EQ(pairs.size(), cases.size()) << pairs.dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const auto pair = std::find_if(pairs.begin(), pairs.end(), [&](const Json& p) { return p.at("conflictPath") == copy_of(c).at(0); });
    ASSERT_NE(pair, pairs.end());
    EXPECT_EQ(pair->at("originalPath"), c.rel);
    EXPECT_EQ(pair->at("original").at("content"), kOlder);
    EXPECT_EQ(pair->at("conflict").at("content"), kNewer);
  }

  const auto before = entries(folder_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    call_ok("space_resolve_conflict", Json{{"conflictPath", copy_of(c).at(0)}, {"action", c.action}});
    EXPECT_TRUE(copy_of(c).empty());
    EXPECT_EQ(local(c.rel), c.kept);
    EXPECT_TRUE(eventually([&] {
      const auto remote = service_->file(kSpace, c.rel);
      return remote && *remote && (*remote)->content == c.kept;
    }, 30s));
  }
  // No file at a cut name, here or on the service.
  std::vector<std::string> after = entries(folder_);
  std::sort(after.begin(), after.end());
  std::vector<std::string> want;
  for (const auto& name : before) {
    if (name.find(".conflict-") == std::string::npos) want.push_back(name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(after, want);
  std::this_thread::sleep_for(1s);
  const auto remote_files = service_->files(kSpace);
  ASSERT_TRUE(remote_files);
  for (const auto& file : *remote_files) {
    if (file.deleted) continue;
    EXPECT_TRUE(file.path == cases[0].rel || file.path == cases[1].rel || file.path.find(".conflict-") != std::string::npos)
        << file.path;
  }
}

// The tree follows the engine: a local edit shows as modified until it is uploaded, then synced;
// a new remote file appears; each of these sends "sync:files_changed".
TEST_F(SyncView, TheTreeIsToldOfEveryChangeTheEngineMakesAndShowsWhatDiffersFromTheService) {
  ASSERT_TRUE(service_->add_space(fake_service::SpaceSeed::named(kSpace, {kToken})));
  ASSERT_TRUE(service_->put_file(kSpace, "a.md", "um\n"));
  configure_and_start(*service_);
  ASSERT_TRUE(eventually([&] { return local("a.md") == "um\n"; }, 30s));
  ASSERT_TRUE(eventually([&] { return sync_state_of("a.md") == "synced"; }, 30s));
  // Edited once the engine watches the folder: an edit its start-up walk meets is another path.
  ASSERT_TRUE(eventually([&] { return live(); }, 30s));

  // An upload the service refuses for now: the file stays different from the service.
  const auto refused = service_->add_fault(fake_service::fault::status(503).on_route("prepare-put").fire(0));
  put_file(folder_ / "a.md", "um, editado aqui\n");
  ASSERT_TRUE(eventually([&] { return service_->fault_fired(refused) > 0; }, 30s));
  EXPECT_EQ(sync_state_of("a.md"), "modified");

  std::size_t events = files_changed_events();
  service_->remove_fault(refused);
  ASSERT_TRUE(eventually([&] {
    const auto remote = service_->file(kSpace, "a.md");
    return remote && *remote && (*remote)->content == "um, editado aqui\n";
  }, 30s));
  // The service holds the text a moment before the engine records it as synced.
  EXPECT_TRUE(eventually([&] { return sync_state_of("a.md") == "synced"; }, 10s));
  EXPECT_TRUE(eventually([&] { return files_changed_events() > events; }, 10s)) << "the upload was not told";

  events = files_changed_events();
  ASSERT_TRUE(service_->put_file(kSpace, "novo.md", "chegou do serviço\n"));
  ASSERT_TRUE(eventually([&] { return local("novo.md") == "chegou do serviço\n"; }, 30s));
  EXPECT_TRUE(eventually([&] { return files_changed_events() > events; }, 10s)) << "the download was not told";
  EXPECT_TRUE(eventually([&] { return sync_state_of("novo.md") == "synced"; }, 10s));
}

// A service that stops answering: the space's state says so, with the time it began, while it
// lasts, and clears once a read succeeds again.
TEST_F(SyncView, AServiceThatStopsAnsweringIsOnTheSpacesStateUntilAReadSucceeds) {
  fake_service::ServiceOptions options;
  options.data_dir = home() / "service-data";
  options.heartbeat_interval = 0ms;
  auto started = fake_service::FakeService::start(options);
  ASSERT_TRUE(started) << started.error().full();
  auto service = std::move(*started);
  service->set_user(fake_service::UserAccount::with_token(kUserToken));
  ASSERT_TRUE(service->add_space(fake_service::SpaceSeed::named(kSpace, {kToken})));
  ASSERT_TRUE(service->put_file(kSpace, "a.md", "um\n"));
  configure_and_start(*service);
  ASSERT_TRUE(eventually([&] { return local("a.md") == "um\n"; }, 30s));
  const auto problem = [&] { return call_ok("space_sync_state", Json::object()).at("service_problem"); };
  ASSERT_TRUE(eventually([&] { return problem().is_null(); }, 30s));

  options.port = service->port();
  service.reset();
  ASSERT_TRUE(eventually([&] { return !problem().is_null(); }, 30s)) << "the card would stay green";
  const Json shown = problem();
  EXPECT_EQ(shown.at("message"),
            "Sem ligação ao serviço: não foi possível ler as alterações remotas. As alterações locais ficam guardadas e "
            "são enviadas quando o serviço voltar a responder.");
  EXPECT_EQ(shown.at("since").get<std::string>().size(), std::string("2026-01-01T00:00:00Z").size());
  EXPECT_EQ(call_ok("space_sync_state", Json::object()).at("status"), "running");
  // The state changes under the manager's lock and the page hears of it just after, so a reader of the
  // state can be a moment ahead of the event.
  const auto problem_event_seen = [&](std::string_view shape) {
    const auto events = app_->events();
    return std::any_of(events.begin(), events.end(), [&](const auto& e) {
      return e.first == "sync:service_problem" && e.second.find(shape) != std::string::npos;
    });
  };
  EXPECT_TRUE(eventually([&] { return problem_event_seen(R"("service_problem":{"message")"); }, 10s));

  auto again = fake_service::FakeService::start(options);
  ASSERT_TRUE(again) << again.error().full();
  ASSERT_TRUE(eventually([&] { return problem().is_null(); }, 30s)) << "the problem outlived the service's return";
  EXPECT_TRUE(eventually([&] { return problem_event_seen(R"("service_problem":null)"); }, 10s));
  state_->sync->stop_all();
}

}  // namespace
