// The window shell on Linux: a GtkApplication (its id on the session bus keeps one running
// copy; a lock file does when there is no bus), windows holding a WebKitWebView, the
// application scheme served from the program's assets (secure and CORS-enabled), command
// calls through a script message handler with replies, and events through
// evaluate_javascript. GTK and WebKit are used from the main thread only: every call from
// another thread is posted there.
//
// The command bridge serves the application's own pages alone: a view never navigates off
// the application scheme, opens no new window, and every call is checked against the URI
// of the page that sent it.
#include "platform/web_view.h"

#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include "engine/base/json.h"
#include "platform/file_lock.h"

namespace tv::platform {

namespace {

// The page's origin: scheme://app/.
constexpr const char* kAppHost = "app";
constexpr const char* kHandlerName = "tollivane";
// A call larger than this is refused before it is read: the largest legitimate one carries
// a 64 MiB file as base64.
constexpr size_t kCallLimit = 96u << 20;
constexpr auto kQuestionWait = std::chrono::seconds(2);

class GtkShell;

struct ShellWindow {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// One pending reply: the WebKit reply object and the script context it answers into,
// released on the main thread.
class WebKitCommandReply : public CommandReply {
 public:
  WebKitCommandReply(GtkShell* shell, WebKitScriptMessageReply* reply, JSCContext* context)
      : shell_(shell), reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~WebKitCommandReply() override;

  void answer(std::string json_text) override { settle("{\"ok\":" + json_text + "}"); }
  void refuse(std::string json_text) override { settle("{\"err\":" + json_text + "}"); }

 private:
  void settle(std::string envelope);

  GtkShell* shell_;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::atomic<bool> settled_{false};
};

class GtkShell : public Shell {
 public:
  explicit GtkShell(ShellConfig config) : config_(std::move(config)) {}

  int run();

  void post(std::function<void()> work) override {
    if (on_main()) {
      work();
      return;
    }
    auto* boxed = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }

  bool window_create(const WindowSetup& setup) override;
  bool window_exists(std::string_view label) override {
    return ask_main([&] { return find(label) != nullptr; });
  }
  void window_show(std::string_view label) override {
    with_window(label, [](ShellWindow& w) { gtk_widget_show_all(w.window); });
  }
  void window_hide(std::string_view label) override {
    with_window(label, [](ShellWindow& w) { gtk_widget_hide(w.window); });
  }
  void window_unminimize(std::string_view label) override {
    with_window(label, [](ShellWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
  }
  void window_focus(std::string_view label) override {
    with_window(label, [](ShellWindow& w) { gtk_window_present(GTK_WINDOW(w.window)); });
  }
  bool window_visible(std::string_view label) override {
    return ask_main([&] {
      auto* w = find(label);
      return w && gtk_widget_get_visible(w->window);
    });
  }
  bool window_focused(std::string_view label) override {
    return ask_main([&] {
      auto* w = find(label);
      return w && gtk_window_is_active(GTK_WINDOW(w->window));
    });
  }
  bool window_minimized(std::string_view label) override {
    return ask_main([&] {
      auto* w = find(label);
      if (!w) return false;
      GdkWindow* gw = gtk_widget_get_window(w->window);
      return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
    });
  }
  void emit(std::string_view name, std::string_view payload_json) override;
  bool exit(int code) override {
    if (ended_.load()) return false;
    exit_code_.store(code);
    post([this] {
      if (app_) g_application_quit(G_APPLICATION(app_));
    });
    return true;
  }

  bool on_main() const { return std::this_thread::get_id() == main_thread_; }
  const ShellConfig& config() const { return config_; }
  bool trusted(WebKitWebView* view) const {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && shell_page_trusted(uri, config_.scheme);
  }

  void command_received(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply);
  void scheme_request(WebKitURISchemeRequest* request);

 private:
  ShellWindow* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  void with_window(std::string_view label, std::function<void(ShellWindow&)> work) {
    post([this, l = std::string(label), work = std::move(work)] {
      if (auto* w = find(l)) work(*w);
    });
  }
  // Runs the question on the main thread and waits a little for its answer.
  bool ask_main(std::function<bool()> question) {
    if (on_main()) return question();
    if (ended_.load()) return false;
    auto promise = std::make_shared<std::promise<bool>>();
    auto answer = promise->get_future();
    post([promise, question = std::move(question)] { promise->set_value(question()); });
    if (answer.wait_for(kQuestionWait) != std::future_status::ready) return false;
    return answer.get();
  }
  void activated();

  ShellConfig config_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  bool set_up_ = false;
  std::atomic<bool> ended_{false};
  std::atomic<int> exit_code_{0};
  // Main thread only.
  std::map<std::string, std::unique_ptr<ShellWindow>, std::less<>> windows_;
};

void shell_window_event(ShellWindow* win, WindowEvent event) {
  auto& cfg = win->shell->config();
  if (cfg.window_event) cfg.window_event(*win->shell, win->label, event);
}

WebKitCommandReply::~WebKitCommandReply() {
  // A call nobody answered must not leave the page's promise waiting for ever.
  if (!settled_.load()) settle(R"({"err":"the call was dropped"})");
  auto* reply = reply_;
  auto* context = context_;
  shell_->post([reply, context] {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

void WebKitCommandReply::settle(std::string envelope) {
  if (settled_.exchange(true)) return;
  auto* reply = webkit_script_message_reply_ref(reply_);
  auto* context = JSC_CONTEXT(g_object_ref(context_));
  shell_->post([reply, context, envelope = std::move(envelope)] {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  });
}

void GtkShell::command_received(ShellWindow& w, JSCValue* value, WebKitScriptMessageReply* reply) {
  if (!trusted(w.view)) {
    webkit_script_message_reply_return_error_message(reply, "this page may not call the program");
    return;
  }
  auto respond = std::make_shared<WebKitCommandReply>(this, reply, jsc_value_get_context(value));
  char* text = jsc_value_to_json(value, 0);
  std::string json = text ? text : "";
  g_free(text);
  if (json.size() > kCallLimit) {
    respond->refuse(R"("the call is too large")");
    return;
  }
  Json call = Json::parse(json, nullptr, false);
  auto cmd = call.is_object() ? call.find("cmd") : call.end();
  if (!call.is_object() || cmd == call.end() || !cmd->is_string()) {
    respond->refuse(R"("the call names no command")");
    return;
  }
  CommandCall c;
  c.window = w.label;
  c.name = cmd->get<std::string>();
  auto args = call.find("args");
  c.args_json = args == call.end() ? "null" : json_dump(*args);
  c.reply = std::move(respond);
  if (config_.command)
    config_.command(*this, std::move(c));
  else
    c.reply->refuse(R"("no command answers here")");
}

void GtkShell::scheme_request(WebKitURISchemeRequest* request) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<WebAsset> asset;
  if (config_.assets) asset = config_.assets(path ? path : "/");
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s is not part of the page", path ? path : "/");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      bytes->data(), static_cast<gssize>(bytes->size()), [](gpointer) {});
  // The bytes live as long as the stream.
  g_object_set_data_full(G_OBJECT(stream), "tv-bytes", bytes, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(bytes->size()));
  webkit_uri_scheme_response_set_content_type(response, asset->media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy->c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

bool GtkShell::window_create(const WindowSetup& setup) {
  if (!on_main() || !app_ || find(setup.label)) return false;
  auto w = std::make_unique<ShellWindow>();
  w->shell = this;
  w->label = setup.label;

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr)) {
    g_object_unref(content);
    return false;
  }
  g_signal_connect(content, "script-message-with-reply-received::tollivane",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* win = static_cast<ShellWindow*>(data);
                     win->shell->command_received(*win, value, reply);
                     return TRUE;
                   }),
                   w.get());
  if (!setup.init_script.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(setup.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  // Navigation stays on the application scheme; new windows are never opened.
  g_signal_connect(w->view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) -> gboolean {
                     auto* win = static_cast<ShellWindow*>(data);
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
                     auto* action = webkit_navigation_policy_decision_get_navigation_action(
                         WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                     const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                     auto& cfg = win->shell->config();
                     if (uri && (shell_page_trusted(uri, cfg.scheme) ||
                                 (cfg.navigation_allowed && cfg.navigation_allowed(uri))))
                       return FALSE;
                     webkit_policy_decision_ignore(decision);
                     return TRUE;
                   }),
                   w.get());
  g_signal_connect(w->view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);

  w->window = gtk_application_window_new(app_);
  GtkWindow* gw = GTK_WINDOW(w->window);
  gtk_window_set_title(gw, setup.title.c_str());
  gtk_window_set_default_size(gw, setup.width, setup.height);
  GdkGeometry hints{};
  hints.min_width = setup.min_width;
  hints.min_height = setup.min_height;
  gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(gw, setup.decorated ? TRUE : FALSE);
  if (setup.centred) gtk_window_set_position(gw, GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

  // The window is never destroyed while the program runs: a close request is the
  // handler's to act on.
  g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     shell_window_event(static_cast<ShellWindow*>(data), WindowEvent::close_requested);
                     return TRUE;
                   }),
                   w.get());
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     shell_window_event(static_cast<ShellWindow*>(data), WindowEvent::focus_gained);
                     return FALSE;
                   }),
                   w.get());

  std::string uri = config_.scheme + "://" + kAppHost + setup.page;
  webkit_web_view_load_uri(w->view, uri.c_str());
  gtk_widget_show_all(w->window);
  gtk_window_present(gw);
  windows_.emplace(setup.label, std::move(w));
  return true;
}

void GtkShell::emit(std::string_view name, std::string_view payload_json) {
  std::string script = "window.__tollivane_event&&window.__tollivane_event(" + json_dump(Json(std::string(name))) +
                       "," + std::string(payload_json.empty() ? "null" : payload_json) + ")";
  post([this, script = std::move(script)] {
    for (auto& [label, w] : windows_) {
      if (!trusted(w->view)) continue;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void GtkShell::activated() {
  if (set_up_) {
    if (config_.started_again) config_.started_again(*this);
    return;
  }
  set_up_ = true;
  // The program lives on without a window (a hidden start, the tray).
  g_application_hold(G_APPLICATION(app_));
  if (!config_.setup) return;
  auto done = config_.setup(*this);
  if (!done) {
    std::fprintf(stderr, "error while building Tollivane: %s\n", done.error().display().c_str());
    exit_code_.store(1);
    g_application_quit(G_APPLICATION(app_));
  }
}

int GtkShell::run() {
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  LockFile fallback;
  GError* bus_error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_error);
  if (bus) {
    g_object_unref(bus);
  } else {
    g_clear_error(&bus_error);
    // Without a session bus the application id keeps nothing apart: a lock file does.
    flags = G_APPLICATION_NON_UNIQUE;
    if (!config_.fallback_lock.empty()) {
      auto lock = lock_file_open(config_.fallback_lock);
      if (lock) {
        auto taken = lock->try_lock();
        if (taken && !*taken) {
          std::fprintf(stderr, "tollivane: the studio runs already\n");
          return 0;
        }
        fallback = std::move(*lock);
      }
    }
  }

  app_ = gtk_application_new(config_.app_id.c_str(), flags);
  context_ = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(
      context_, config_.scheme.c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) { static_cast<GtkShell*>(data)->scheme_request(request); },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, config_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.scheme.c_str());

  g_signal_connect(app_, "activate",
                   G_CALLBACK(+[](GApplication*, gpointer data) { static_cast<GtkShell*>(data)->activated(); }), this);
  // GApplication would read the program's own switches as its options: it gets none.
  char* argv0[] = {const_cast<char*>("tollivane"), nullptr};
  int status = g_application_run(G_APPLICATION(app_), 1, argv0);
  ended_.store(true);
  for (auto& [label, w] : windows_)
    if (w->window) gtk_widget_destroy(w->window);
  windows_.clear();
  g_object_unref(app_);
  app_ = nullptr;
  return status != 0 && exit_code_.load() == 0 ? status : exit_code_.load();
}

}  // namespace

bool shell_page_trusted(std::string_view uri, std::string_view scheme) {
  if (scheme.empty()) return false;
  std::string origin = std::string(scheme) + "://" + kAppHost;
  if (uri.size() < origin.size()) return false;
  for (size_t i = 0; i < origin.size(); ++i)
    if (g_ascii_tolower(uri[i]) != origin[i]) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/';
}

int shell_run(ShellConfig config) {
  // Kept to the end of the process: replies and posts from worker threads may still reach
  // it after the loop ended.
  auto* shell = new GtkShell(std::move(config));
  return shell->run();
}

}  // namespace tv::platform
