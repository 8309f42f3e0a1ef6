#include "shell/shell.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "platform/log.hpp"
#include "shell/app_context.hpp"
#include "shell/bridge_call.hpp"
#include "shell/dialogs.hpp"
#include "shell/host_event_batch.hpp"
#include "shell/main_thread_queue.hpp"
#include "shell/page_scheme.hpp"
#include "shell/navigation_policy.hpp"
#include "shell/page_scripts.hpp"

namespace halvex_desktop::shell {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto instance = platform::log::get("halvex_desktop::shell");
  return instance;
}

std::string page_url(const AppContext& ctx, const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  return ctx.page_origin() + "/" + (url.starts_with('/') ? url.substr(1) : url);
}

}  // namespace

struct Window {
  std::string label;
  WindowBehaviour behaviour;
  Shell::Impl* shell = nullptr;
  GtkWidget* window = nullptr;  // owned by the application while it is open
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::map<std::string, int> listened;  // event name -> subscriptions of the current page
  std::uint64_t keys_given = 0;         // key presses handed to the current page
};

struct Shell::Impl final : EventPages {
  Impl(const AppContext& c, ShellHooks h) : ctx(c), hooks(std::move(h)), navigation(c.access, c.navigation) {}

  const AppContext& ctx;
  ShellHooks hooks;
  NavigationPolicy navigation;
  // Shared so that a reply finished after the shell has gone finds no queue instead of a dangling one.
  std::shared_ptr<MainThreadQueue> queue = std::make_shared<MainThreadQueue>();
  GtkApplication* app = nullptr;
  GDBusConnection* bus = nullptr;  // the session bus, from run() on
  WebKitWebContext* web = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;
  std::atomic<int> exit_code{0};
  bool activated = false;
  bool tearing_down = false;
  Shell* owner = nullptr;
  // The thread that makes the shell is the one that runs it (run() is called there).
  const std::thread::id gui_thread = std::this_thread::get_id();
  HostEventBatches host_events{*this, ctx.access};

  Window* find(const std::string& label) const {
    const auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // --- web context and the page scheme -----------------------------------------------------
  void make_web_context() {
    // Website data named after the identifier, so the page's storage persists between runs.
    const std::string id = ctx.identity.application_identifier;
    char* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
    char* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir,
                                                                     "base-cache-directory", cache_dir, nullptr);
    g_free(data_dir);
    g_free(cache_dir);
    web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(web, ctx.page_scheme.c_str(), &Impl::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, ctx.page_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, ctx.page_scheme.c_str());
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    answer_page_request(static_cast<Impl*>(data)->ctx, request);
  }

  // --- windows ---------------------------------------------------------------------------------
  platform::Status open(const WindowConfig& config) {
    if (find(config.label) != nullptr) return platform::fail("já está aberta uma janela com o rótulo " + config.label);
    auto w = std::make_unique<Window>();
    w->label = config.label;
    w->behaviour = config.behaviour;
    w->shell = this;
    w->content = webkit_user_content_manager_new();
    // The bridge lives in an isolated world injected in the top frame only: a subframe can neither
    // see the handler nor post to it.
    webkit_user_content_manager_register_script_message_handler_with_reply(w->content, kBridgeHandlerName,
                                                                             kBridgeWorldName);
    WebKitUserScript* world = webkit_user_script_new_for_world(
        std::string(bridge_world_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorldName, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, world);
    webkit_user_script_unref(world);
    WebKitUserScript* api = webkit_user_script_new(std::string(page_api_script()).c_str(),
                                                   WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content, api);
    webkit_user_script_unref(api);
    const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandlerName;
    g_signal_connect_data(w->content, signal.c_str(), G_CALLBACK(&Impl::on_bridge_message), w.get(), nullptr,
                          GConnectFlags{});
    g_object_set_data(G_OBJECT(w->content), "halvex-shell", this);

    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                           w->content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), w.get());
    g_signal_connect(w->view, "script-dialog", G_CALLBACK(&Impl::on_script_dialog), w.get());
    g_signal_connect(w->view, "key-press-event", G_CALLBACK(&Impl::on_key_press), w.get());
    g_signal_connect(w->view, "button-press-event", G_CALLBACK(&Impl::on_button_press), w.get());

    w->window = gtk_application_window_new(app);
    gtk_window_set_title(GTK_WINDOW(w->window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(w->window), config.width, config.height);
    if (config.min_width > 0 || config.min_height > 0) {
      GdkGeometry hints{};
      hints.min_width = config.min_width;
      hints.min_height = config.min_height;
      gtk_window_set_geometry_hints(GTK_WINDOW(w->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    if (config.behaviour.centred) gtk_window_set_position(GTK_WINDOW(w->window), GTK_WIN_POS_CENTER);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    g_object_set_data(G_OBJECT(w->window), "halvex-window", w.get());
    g_signal_connect(w->window, "delete-event", G_CALLBACK(&Impl::on_delete), this);
    g_signal_connect(w->window, "destroy", G_CALLBACK(&Impl::on_destroy), this);

    webkit_web_view_load_uri(w->view, page_url(ctx, config.url).c_str());
    gtk_widget_show_all(w->window);
    windows.emplace(config.label, std::move(w));
    return {};
  }

  // WebKit sends keys to the page one at a time, each once the last was handled, but a click at
  // once: under load a click overtakes keys typed before it, and a field read at the click misses
  // its last keys. Before WebKit sees a click, the page is told how many keys came before it
  // (page_api.js waits for them); the script goes ahead of the click on the same channel.
  static gboolean on_key_press(GtkWidget*, GdkEvent*, gpointer data) {
    ++static_cast<Window*>(data)->keys_given;
    return FALSE;
  }
  static gboolean on_button_press(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const std::string script =
        "window.__HALVEX__ && window.__HALVEX__.__keysBeforeClick(" + std::to_string(w->keys_given) + ")";
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // A new page starts with no subscriptions, and hears nothing queued for the one it replaced.
    if (event == WEBKIT_LOAD_COMMITTED) {
      w->keys_given = 0;
      w->listened.clear();
      w->shell->host_events.forget(w->label);
    }
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
      const char* uri = webkit_web_view_get_uri(view);
      const NavigationRequest request{w->label, uri != nullptr ? uri : "", NavigationKind::kTopFrameLoad, false,
                                      w->behaviour.file_drops_navigate};
      if (w->shell->navigation.decide(request) != NavigationVerdict::kAllow) {
        logger()->warn("a janela {} não mostra {}: carregamento parado", w->label, request.url);
        webkit_web_view_stop_loading(view);
      }
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    // Responses (what to do with a page's body) keep WebKit's own handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* w = static_cast<Window*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    NavigationRequest request{w->label, uri != nullptr ? uri : "", NavigationKind::kOther,
                              webkit_navigation_action_is_user_gesture(action) != FALSE,
                              w->behaviour.file_drops_navigate};
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      request.kind = NavigationKind::kNewWindow;
    } else if (webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED) {
      request.kind = NavigationKind::kLinkClick;
    }
    switch (w->shell->navigation.decide(request)) {
      case NavigationVerdict::kAllow:
        webkit_policy_decision_use(decision);
        break;
      case NavigationVerdict::kIgnore:
        logger()->info("a janela {} não mostra {}: navegação ignorada", w->label, request.url);
        webkit_policy_decision_ignore(decision);
        break;
      case NavigationVerdict::kOpenInBrowser:
        webkit_policy_decision_ignore(decision);
        logger()->info("a abrir {} no navegador (pedido na janela {})", request.url, w->label);
        open_with_default_handler(request.url, [url = request.url](platform::Status opened) {
          if (!opened) logger()->warn("não foi possível abrir {} no navegador: {}", url, opened.error().full());
        });
        break;
    }
    return TRUE;
  }

  // The page's alert and confirm questions, titled with the application's name rather than
  // WebKit's "JavaScript - <address>". Answered asynchronously: the page waits, the loop does not.
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* w = static_cast<Window*>(data);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    const bool question = type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
    if (!question && type != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;  // prompts keep WebKit's own
    GtkWidget* box = gtk_message_dialog_new(GTK_WINDOW(w->window), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                            question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE,
                                            "%s", webkit_script_dialog_get_message(dialog));
    gtk_window_set_title(GTK_WINDOW(box), w->shell->ctx.identity.product_name.c_str());
    if (question) gtk_dialog_add_button(GTK_DIALOG(box), "Cancelar", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(box), "OK", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
    webkit_script_dialog_ref(dialog);
    g_signal_connect_data(
        box, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer held) {
          auto* asked = static_cast<WebKitScriptDialog*>(held);
          const WebKitScriptDialogType kind = webkit_script_dialog_get_dialog_type(asked);
          if (kind == WEBKIT_SCRIPT_DIALOG_CONFIRM || kind == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
            webkit_script_dialog_confirm_set_confirmed(asked, response == GTK_RESPONSE_OK);
          }
          webkit_script_dialog_close(asked);
          gtk_widget_destroy(GTK_WIDGET(shown));
        }),
        dialog, [](gpointer held, GClosure*) { webkit_script_dialog_unref(static_cast<WebKitScriptDialog*>(held)); },
        GConnectFlags{});
    gtk_widget_show(box);
    return TRUE;
  }

  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* w = static_cast<Window*>(g_object_get_data(G_OBJECT(widget), "halvex-window"));
    if (w != nullptr && w->label == self->ctx.main_window.label && self->hooks.main_close_requested) {
      return self->hooks.main_close_requested() ? TRUE : FALSE;
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget* widget, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* w = static_cast<Window*>(g_object_get_data(G_OBJECT(widget), "halvex-window"));
    if (w == nullptr) return;
    const std::string label = w->label;
    g_signal_handlers_disconnect_by_data(w->content, w);
    g_signal_handlers_disconnect_by_data(w->view, w);
    g_object_unref(w->content);
    self->windows.erase(label);
    self->host_events.forget(label);
    // The page learns that a window it opened is gone (the sign-in window closed by hand, say).
    if (!self->tearing_down) self->owner->emit("window:closed", nlohmann::json{{"label", label}}.dump());
    // The last window closing asks to exit; the exit rule decides.
    if (self->windows.empty() && !self->tearing_down) self->exit(0);
  }

  void exit(int code) {
    if (hooks.exit_allowed && !hooks.exit_allowed(code)) {
      logger()->debug("exit {} refused", code);
      return;
    }
    exit_code = code;
    if (app != nullptr) g_application_quit(G_APPLICATION(app));
  }

  // --- the bridge ------------------------------------------------------------------------------
  static gboolean on_bridge_message(WebKitUserContentManager* content, JSCValue* message,
                                    WebKitScriptMessageReply* reply, gpointer data) {
    auto* w = static_cast<Window*>(data);
    auto* self = static_cast<Impl*>(g_object_get_data(G_OBJECT(content), "halvex-shell"));
    const char* uri = webkit_web_view_get_uri(w->view);
    access::Caller caller{w->label, uri != nullptr ? uri : ""};

    webkit_script_message_reply_ref(reply);
    auto shared_reply = std::shared_ptr<WebKitScriptMessageReply>(reply, [](WebKitScriptMessageReply* r) {
      webkit_script_message_reply_unref(r);
    });
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    auto shared_js = std::shared_ptr<JSCContext>(js, [](JSCContext* c) { g_object_unref(c); });
    // The reply may come from any thread; it is sent on this one, once.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<MainThreadQueue> weak_queue = self->queue;
    Reply answer = [weak_queue, answered, shared_reply, shared_js](platform::Result<std::string> result) {
      if (answered->exchange(true)) return;
      const auto queue = weak_queue.lock();
      if (!queue) return;
      queue->post([shared_reply, shared_js, result = std::move(result)]() {
        if (result) {
          JSCValue* value = jsc_value_new_string(shared_js.get(), result->c_str());
          webkit_script_message_reply_return_value(shared_reply.get(), value);
          g_object_unref(value);
        } else {
          webkit_script_message_reply_return_error_message(shared_reply.get(), result.error().full().c_str());
        }
      });
    };

    // Refused before any lookup: not text, not JSON, or no string "cmd".
    if (!jsc_value_is_string(message)) {
      answer(platform::fail("uma chamada à ponte tem de ser JSON"));
      return TRUE;
    }
    char* text = jsc_value_to_string(message);
    auto call = parse_bridge_call(text);
    g_free(text);
    if (!call) {
      answer(platform::fail(std::move(call).error()));
      return TRUE;
    }
    self->dispatch(*w, std::move(caller), call->cmd, std::move(call->args), std::move(answer));
    return TRUE;
  }

  // One decision per call: a close by its own rule, every other key by the grants; a host command
  // goes on admitted, with the args as the bridge parsed them.
  void dispatch(Window& w, access::Caller caller, const std::string& cmd, platform::json::Json args, Reply answer) {
    if (cmd == "plugin:window|close" || cmd == "plugin:webview|webview_close") {
      const std::string target =
          args.is_object() && args.contains("label") && args["label"].is_string() ? args["label"].get<std::string>()
                                                                                  : w.label;
      if (auto ok = ctx.access.decide_close(cmd, caller, target); !ok) return answer(platform::fail(ok.error()));
      // Closing may destroy the sender's own view: answer first, close after.
      answer(std::string("null"));
      post_close(target);
      return;
    }
    auto admitted = ctx.access.admit(cmd, std::move(caller));
    if (!admitted) return answer(platform::fail(std::move(admitted).error()));
    if (!cmd.starts_with("plugin:")) {
      if (!hooks.invoke) return answer(platform::fail("sem tratamento de comandos"));
      hooks.invoke(std::move(*admitted), std::move(args), std::move(answer));
      return;
    }
    if (cmd == "plugin:event|listen") {
      if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
        return answer(platform::fail("listen precisa de um evento em texto"));
      }
      ++w.listened[args["event"].get<std::string>()];
      return answer(std::string(args.contains("handler") ? args["handler"].dump() : "null"));
    }
    if (cmd == "plugin:event|unlisten") {
      if (args.is_object() && args.contains("event") && args["event"].is_string()) {
        const auto it = w.listened.find(args["event"].get<std::string>());
        if (it != w.listened.end() && --it->second <= 0) w.listened.erase(it);
      }
      return answer(std::string("null"));
    }
    if (cmd == "plugin:window|get_all_windows") {
      platform::json::Json labels = platform::json::Json::array();
      for (const auto& [label, _] : windows) labels.push_back(label);
      return answer(labels.dump());
    }
    if (cmd == "plugin:dialog|open") {
      auto request = folder_picker_request(args);
      if (!request) return answer(platform::fail(std::move(request).error()));
      pick_folder(GTK_WINDOW(w.window), *request, [answer](std::optional<std::string> chosen) {
        answer(chosen ? nlohmann::json(*chosen).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
                      : std::string("null"));
      });
      return;
    }
    if (cmd == "plugin:opener|open_url" || cmd == "plugin:opener|open_path") {
      auto address = address_to_open(cmd, args);
      if (!address) return answer(platform::fail(std::move(address).error()));
      open_with_default_handler(*address, [answer](platform::Status opened) {
        if (opened) {
          answer(std::string("null"));
        } else {
          answer(platform::fail(opened.error()));
        }
      });
      return;
    }
    if (cmd == "plugin:webview|create_webview_window" || cmd == "plugin:window|create") {
      auto config = window_config_from(args);
      if (!config) return answer(platform::fail(std::move(config).error()));
      if (auto opened = open(*config); !opened) return answer(platform::fail(std::move(opened).error()));
      return answer(std::string("null"));
    }
    answer(platform::fail(cmd + " não está disponível nesta versão"));
  }

  // A window the page asks for: a label, and a page of this origin or an http(s) address.
  static platform::Result<WindowConfig> window_config_from(const platform::json::Json& args) {
    const platform::json::Json& options = args.is_object() && args.contains("options") ? args["options"] : args;
    if (!options.is_object() || !options.contains("label") || !options["label"].is_string() ||
        options["label"].get<std::string>().empty()) {
      return platform::fail("uma janela precisa de um rótulo");
    }
    WindowConfig config;
    config.label = options["label"].get<std::string>();
    if (options.contains("url")) {
      if (!options["url"].is_string()) return platform::fail("o url de uma janela tem de ser texto");
      config.url = options["url"].get<std::string>();
    }
    const std::string& url = config.url;
    const bool addressed = url.find(':') != std::string::npos;
    if (addressed && !url.starts_with("https://") && !url.starts_with("http://")) {
      return platform::fail("uma janela mostra uma página da aplicação ou um endereço http(s), não " + url);
    }
    config.title = options.contains("title") && options["title"].is_string() ? options["title"].get<std::string>() : "";
    config.behaviour.centred = options.contains("center") && options["center"].is_boolean() && options["center"].get<bool>();
    for (auto [key, field] : {std::pair{"width", &config.width}, std::pair{"height", &config.height}}) {
      if (options.contains(key) && options[key].is_number()) {
        const double value = options[key].get<double>();
        if (value >= 1 && value <= 100000) *field = static_cast<int>(value);
      }
    }
    return config;
  }

  void post_close(std::string label) {
    queue->post([this, label = std::move(label)]() {
      if (Window* target = find(label)) gtk_window_close(GTK_WINDOW(target->window));
    });
  }

  // --- host events (EventPages) ---------------------------------------------------------------
  std::vector<std::string> labels() const override {
    std::vector<std::string> all;
    for (const auto& [label, _] : windows) all.push_back(label);
    return all;
  }

  std::optional<std::string> current_page(const std::string& label) const override {
    const Window* w = find(label);
    if (w == nullptr) return std::nullopt;
    const char* uri = webkit_web_view_get_uri(w->view);
    return std::string(uri != nullptr ? uri : "");
  }

  bool listens(const std::string& label, const std::string& event) const override {
    const Window* w = find(label);
    return w != nullptr && w->listened.contains(event);
  }

  void evaluate(const std::string& label, const std::string& script) override {
    if (Window* w = find(label)) {
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
  }

  // The context's icon for every window that sets none of its own.
  void set_default_icon() {
    if (ctx.window_icon.size() != IconPixels{}.size()) return;
    GBytes* pixels = g_bytes_new_static(ctx.window_icon.data(), ctx.window_icon.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, kIconSide, kIconSide, kIconSide * 4);
    g_bytes_unref(pixels);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }

  // --- the application -------------------------------------------------------------------------
  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_application_command_line_get_is_remote(command_line)) {
      int argc = 0;
      char** argv = g_application_command_line_get_arguments(command_line, &argc);
      std::vector<std::string> args(argv, argv + argc);
      g_strfreev(argv);
      const char* cwd = g_application_command_line_get_cwd(command_line);
      if (self->hooks.on_second_instance) self->hooks.on_second_instance(std::move(args), cwd != nullptr ? cwd : "");
      return 0;
    }
    if (!self->activated) {
      self->activated = true;
      // The application holds itself: a hidden "main" must never end the loop.
      g_application_hold(G_APPLICATION(self->app));
      self->set_default_icon();
      self->make_web_context();
      if (auto opened = self->open(self->ctx.main_window); !opened) {
        logger()->error("não foi possível abrir a janela principal: {}", opened.error().full());
      }
      if (self->hooks.setup) self->hooks.setup(*self->owner);
    }
    return 0;
  }
};

Shell::Shell(const AppContext& context, ShellHooks hooks) : impl_(std::make_unique<Impl>(context, std::move(hooks))) {
  impl_->owner = this;
}

Shell::~Shell() {
  impl_->tearing_down = true;
  std::vector<GtkWidget*> open;
  for (const auto& [_, w] : impl_->windows) open.push_back(w->window);
  for (GtkWidget* widget : open) gtk_widget_destroy(widget);
  impl_->windows.clear();
  if (impl_->web != nullptr) g_object_unref(impl_->web);
  if (impl_->app != nullptr) g_object_unref(impl_->app);
  if (impl_->bus != nullptr) g_object_unref(impl_->bus);
}

int Shell::run(int argc, char** argv) {
  // GTK would end the process with status 1 on its own when it cannot open a display.
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    std::fprintf(stderr, "erro ao construir aplicação: sem ecrã gráfico (DISPLAY ou WAYLAND_DISPLAY)\n");
    return kBuildFailureStatus;
  }
  // Single instance needs the session bus. GApplication would quietly run as a non-unique instance
  // without one, so a second start would become a second desktop: refuse to start instead.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "erro ao construir aplicação: sem bus de sessão: %s\n",
                 error != nullptr ? error->message : "inalcançável");
    if (error != nullptr) g_error_free(error);
    return kBuildFailureStatus;
  }
  impl_->bus = bus;
  if (g_application_id_is_valid(impl_->ctx.identity.application_identifier.c_str()) == FALSE) {
    std::fprintf(stderr, "erro ao construir aplicação: identificador inválido: %s\n",
                 impl_->ctx.identity.application_identifier.c_str());
    return kBuildFailureStatus;
  }
  impl_->app = gtk_application_new(impl_->ctx.identity.application_identifier.c_str(),
                                   G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl_->app, "command-line", G_CALLBACK(&Impl::on_command_line), impl_.get());
  const int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  // A second start never activates: its status is the first instance's answer (0).
  if (!impl_->activated) return status;
  return status != 0 ? status : impl_->exit_code.load();
}

void Shell::post(std::function<void()> job) { impl_->queue->post(std::move(job)); }

void Shell::emit(std::string event, std::string payload_json) {
  if (!nlohmann::json::accept(payload_json)) {
    logger()->warn("evento {} não entregue: o conteúdo não é JSON", event);
    return;
  }
  impl_->queue->post([impl = impl_.get(), event = std::move(event), payload = std::move(payload_json)]() {
    impl->host_events.emit(event, payload);
  });
}

void Shell::notify(std::string title, std::string body, std::function<void(platform::Result<std::uint32_t>)> done) {
  impl_->queue->post([impl = impl_.get(), title = std::move(title), body = std::move(body),
                      done = std::move(done)]() mutable {
    using Done = std::function<void(platform::Result<std::uint32_t>)>;
    if (impl->bus == nullptr) {
      if (done) done(platform::fail("sem bus de sessão"));
      return;
    }
    GVariant* params = g_variant_new("(susssasa{sv}i)", impl->ctx.identity.product_name.c_str(), 0u, "",
                                     title.c_str(), body.c_str(), nullptr, nullptr, -1);
    g_dbus_connection_call(
        impl->bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Done> done(static_cast<Done*>(data));
          GError* error = nullptr;
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (reply == nullptr) {
            const std::string why = error != nullptr ? error->message : "sem resposta";
            if (error != nullptr) g_error_free(error);
            logger()->warn("notificação não mostrada: {}", why);
            if (*done) (*done)(platform::fail("notificação não mostrada: " + why));
            return;
          }
          guint32 id = 0;
          g_variant_get(reply, "(u)", &id);
          g_variant_unref(reply);
          if (*done) (*done)(id);
        },
        new Done(std::move(done)));
  });
}

void Shell::request_exit(int code) {
  impl_->queue->post([impl = impl_.get(), code]() { impl->exit(code); });
}


bool Shell::close_window(const std::string& label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_window_close(GTK_WINDOW(w->window));
  return true;
}

bool Shell::show_window(const std::string& label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_widget_show(w->window);
  gtk_window_present(GTK_WINDOW(w->window));
  return true;
}

bool Shell::unminimise_window(const std::string& label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return true;
}

bool Shell::minimise_window(const std::string& label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_window_iconify(GTK_WINDOW(w->window));
  return true;
}

void Shell::set_invoke(Invoke invoke) { impl_->hooks.invoke = std::move(invoke); }

bool Shell::on_gui_thread() const { return std::this_thread::get_id() == impl_->gui_thread; }

bool Shell::hide_window(const std::string& label) {
  Window* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_widget_hide(w->window);
  return true;
}

std::optional<bool> Shell::is_window_visible(const std::string& label) const {
  Window* w = impl_->find(label);
  if (w == nullptr) return std::nullopt;
  return gtk_widget_get_visible(w->window) != FALSE;
}

const AppContext& Shell::context() const { return impl_->ctx; }

void Shell::run_script(const std::string& label, const std::string& body,
                       std::function<void(platform::Result<std::string>)> done) {
  Window* w = impl_->find(label);
  if (w == nullptr) return done(platform::fail("não há janela com o rótulo " + label));
  using Done = std::function<void(platform::Result<std::string>)>;
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> answer(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          const std::string why = error != nullptr ? error->message : "sem valor";
          if (error != nullptr) g_error_free(error);
          return (*answer)(platform::fail("o script falhou: " + why));
        }
        char* json = jsc_value_to_json(value, 0);
        std::string text = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*answer)(std::move(text));
      },
      new Done(std::move(done)));
}

void Shell::save_snapshot(const std::string& label, std::string png_path, std::function<void(platform::Status)> done) {
  Window* w = impl_->find(label);
  if (w == nullptr) return done(platform::fail("não há janela com o rótulo " + label));
  struct Pending {
    std::string path;
    std::function<void(platform::Status)> done;
  };
  auto* pending = new Pending{std::move(png_path), std::move(done)};
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> p(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          std::string why = error != nullptr ? error->message : "sem imagem";
          if (error != nullptr) g_error_free(error);
          return p->done(platform::fail("captura falhou: " + why));
        }
        const cairo_status_t status = cairo_surface_write_to_png(surface, p->path.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          return p->done(platform::fail("não foi possível escrever " + p->path + ": " + cairo_status_to_string(status)));
        }
        p->done({});
      },
      pending);
}

}  // namespace halvex_desktop::shell
