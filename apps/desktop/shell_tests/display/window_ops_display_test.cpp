// The host's window operations from its workers: each runs on the GUI thread, and window_hide
// answers only once the GUI has hidden "main".
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "commands/sync_control_commands.hpp"
#include "display_shell.hpp"
#include "host/app/app_state.hpp"
#include "platform/runtime.hpp"
#include "shell/shell_app_handle.hpp"

namespace {

using namespace halvex_desktop;
using namespace halvex_desktop::shell;
using testing_display::DisplayShell;
namespace runtime = platform::runtime;

runtime::Async<void> settle(runtime::Async<commands::Reply> op, std::shared_ptr<std::promise<commands::Reply>> out,
                            std::shared_ptr<std::atomic<std::thread::id>> ran_on) {
  ran_on->store(std::this_thread::get_id());
  auto reply = co_await std::move(op);
  out->set_value(std::move(reply));
}

// window_hide as the dispatcher runs it: a task on a runtime worker.
commands::Reply window_hide_on_worker(std::shared_ptr<AppHandle> app, std::thread::id gui,
                                      std::shared_ptr<AppState> state = nullptr) {
  auto services = std::make_shared<commands::Services>();
  services->app = std::move(app);
  services->state = std::move(state);
  services->window_answer_wait = std::chrono::seconds(5);
  auto out = std::make_shared<std::promise<commands::Reply>>();
  auto ran_on = std::make_shared<std::atomic<std::thread::id>>();
  auto answered = out->get_future();
  runtime::spawn(runtime::Runtime::shared().executor(),
                 settle(commands::window_hide(services), out, ran_on))
      .detach();
  auto reply = answered.get();
  EXPECT_NE(ran_on->load(), gui) << "the command must run off the GUI thread for this test to mean anything";
  return reply;
}

TEST(DisplayWindowOperations, WindowHideFromAWorkerHidesOnTheGuiThreadAndAnswersOnceHidden) {
  DisplayShell display;
  display.run([](DisplayShell& d) {
    ASSERT_TRUE(d.wait_for_page("main"));
    auto hidden_on = std::make_shared<std::atomic<std::thread::id>>();
    d.on_gui([&](Shell&) {
      GtkWindow* main = testing_display::find_toplevel("Halvex");
      ASSERT_NE(main, nullptr);
      g_signal_connect(main, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<std::atomic<std::thread::id>*>(data)->store(std::this_thread::get_id());
                       }),
                       hidden_on.get());
    });
    auto app = std::make_shared<ShellAppHandle>(d.shell());

    const auto reply = window_hide_on_worker(app, d.gui_thread());
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_TRUE(reply->is_null());
    // Answered after the hide, and the hide ran where GTK lives.
    EXPECT_EQ(hidden_on->load(), d.gui_thread());
    EXPECT_EQ(d.on_gui([](Shell& s) { return s.is_window_visible("main"); }), std::optional<bool>(false));

    // The queries and the show from this (non-GUI) thread go through the GUI as well.
    EXPECT_TRUE(app->has_main_window());
    EXPECT_EQ(app->is_main_visible(), std::optional<bool>(false));
    app->show_main(true);
    EXPECT_TRUE(DisplayShell::wait_until([&] { return app->is_main_visible() == std::optional<bool>(true); },
                                         std::chrono::seconds(5)));

    // Hidden again: a hidden window answers null and stays hidden.
    ASSERT_TRUE(window_hide_on_worker(app, d.gui_thread()).has_value());
    const auto again = window_hide_on_worker(app, d.gui_thread());
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(app->is_main_visible(), std::optional<bool>(false));

    // Without a tray a hidden window has no way back: "Minimizar" leaves it on screen for the window
    // manager to minimise (a bare X server has none, so it simply stays).
    app->show_main(true);
    ASSERT_TRUE(DisplayShell::wait_until([&] { return app->is_main_visible() == std::optional<bool>(true); },
                                         std::chrono::seconds(5)));
    auto trayless = AppState::create();
    trayless->tray_available = false;
    const auto minimised = window_hide_on_worker(app, d.gui_thread(), trayless);
    ASSERT_TRUE(minimised.has_value()) << minimised.error();
    EXPECT_TRUE(minimised->is_null());
    EXPECT_EQ(app->is_main_visible(), std::optional<bool>(true)) << "without a tray the window must not be hidden";

    // Once the application is ending the hide cannot be done, and the page hears why.
    app->forget_shell();
    const auto ending = window_hide_on_worker(app, d.gui_thread());
    ASSERT_FALSE(ending.has_value());
    EXPECT_EQ(ending.error(), "hide: a aplicação está a terminar");
    EXPECT_EQ(app->is_main_visible(), std::nullopt);
  });
}

}  // namespace
