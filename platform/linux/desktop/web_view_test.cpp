// The window shell with the real WebKitGTK under Xvfb: pages of the application scheme
// call commands and get replies and events; a page from anywhere else calls nothing, and
// navigation and new windows never leave the scheme unless allowed.
#include "platform/web_view.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <thread>

#include "engine/base/json.h"
#include "platform/net.h"
#include "platform/socket.h"
#include "tests/support/desktop/x_display.h"
#include "tests/support/wait.h"

namespace tv::platform {
namespace {

TEST(ShellPageTrusted, OnlyTheApplicationsOrigin) {
  struct Case {
    const char* uri;
    bool trusted;
  } cases[] = {
      {"tollivane://app/index.html", true},  {"tollivane://app", true},        {"TOLLIVANE://APP/x", true},
      {"tollivane://app.evil/", false},      {"tollivane://apple/", false},    {"http://127.0.0.1/", false},
      {"file:///tmp/index.html", false},     {"about:blank", false},           {"data:text/html,x", false},
      {"tollivane:/app/", false},            {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_page_trusted(c.uri, "tollivane"), c.trusted) << c.uri;
  EXPECT_FALSE(shell_page_trusted("tollivane://app/", ""));
}

WebAsset html(std::string text) { return WebAsset{std::move(text), "text/html", std::nullopt}; }
WebAsset script(std::string text) { return WebAsset{std::move(text), "text/javascript", std::nullopt}; }

// Ends the loop with code 3 when a test runs too long, so that a hang is a failure.
struct Watchdog {
  std::atomic<Shell*> shell{nullptr};
  std::atomic<bool> done{false};
  std::thread thread{[this] {
    test::wait_until([this] { return done.load(); }, std::chrono::seconds(60), std::chrono::milliseconds(50));
    if (!done && shell.load()) shell.load()->exit(3);
  }};
  ~Watchdog() {
    done = true;
    thread.join();
  }
};

TEST(WebView, CommandsAnswerAndEventsReachThePage) {
  auto display = test::x_display();
  if (!display) GTEST_SKIP() << display.error();
  Watchdog watchdog;
  std::mutex lock;
  std::vector<std::pair<std::string, std::string>> seen;  // guarded by lock

  ShellConfig config;
  config.app_id = "com.tollivane.test.commands";
  config.scheme = "tvtestcmd";
  config.assets = [](std::string_view path) -> std::optional<WebAsset> {
    if (path == "/index.html") return html("<!doctype html><body><script src='/t.js'></script></body>");
    if (path == "/t.js")
      return script(R"(
        const h = window.webkit.messageHandlers.tollivane;
        window.__tollivane_event = (name, payload) => h.postMessage({cmd: "event-seen", args: [name, payload]});
        h.postMessage({cmd: "echo", args: {x: 1}})
          .then((r) => h.postMessage({cmd: "result", args: r}))
          .then(() => h.postMessage({cmd: "refuse"}))
          .then((r) => h.postMessage({cmd: "result", args: r}));
      )");
    return std::nullopt;
  };
  config.setup = [&](Shell& shell) -> Result<void> {
    watchdog.shell = &shell;
    WindowSetup setup;
    setup.title = "shell test";
    setup.width = 400;
    setup.height = 300;
    setup.min_width = 100;
    setup.min_height = 100;
    if (!shell.window_create(setup)) return fail("no window");
    return {};
  };
  config.command = [&](Shell& shell, CommandCall call) {
    {
      std::lock_guard g(lock);
      seen.emplace_back(call.name, call.args_json);
    }
    if (call.name == "echo") {
      // Answered from another thread, as the studio's workers do.
      std::thread([reply = call.reply, args = call.args_json] { reply->answer(args); }).detach();
    } else if (call.name == "refuse") {
      call.reply->refuse(R"({"code":"engine_gone","reason":"no answer"})");
    } else if (call.name == "result") {
      call.reply->answer("null");
      std::lock_guard g(lock);
      if (seen.size() == 4) shell.emit("alerts-changed", "null");
    } else if (call.name == "event-seen") {
      call.reply->answer("null");
      shell.exit(0);
    }
  };
  EXPECT_EQ(shell_run(std::move(config)), 0);
  std::lock_guard g(lock);
  using Seen = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(seen, (Seen{{"echo", R"({"x":1})"},
                        {"result", R"("{\"ok\":{\"x\":1}}")"},
                        {"refuse", "null"},
                        {"result", R"("{\"err\":{\"code\":\"engine_gone\",\"reason\":\"no answer\"}}")"},
                        {"event-seen", R"(["alerts-changed",null])"}}));
}

// A small HTTP server on loopback that serves one foreign page and records every path.
struct ForeignSite {
  OwnedSocket listener;
  uint16_t port = 0;
  std::atomic<bool> done{false};
  std::mutex lock;
  std::vector<std::string> paths;  // guarded by lock
  std::function<void(const std::string&)> on_path;
  std::thread thread;

  ForeignSite() {
    listener = std::move(*tcp_listen_loopback(0));
    port = *socket_local_port(listener.get());
    thread = std::thread([this] {
      while (!done) {
        auto s = socket_accept_wait(listener.get(), 100);
        if (!s || !*s) continue;
        std::string request;
        char buf[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
          auto n = socket_read((*s)->get(), buf, sizeof buf);
          if (!n || *n == 0) break;
          request.append(buf, *n);
        }
        size_t a = request.find(' '), b = request.find(' ', a + 1);
        std::string path = a == std::string::npos || b == std::string::npos ? "" : request.substr(a + 1, b - a - 1);
        {
          std::lock_guard g(lock);
          paths.push_back(path);
        }
        std::string body = path == "/evil.html" ? R"(<!doctype html><script>
            window.webkit.messageHandlers.tollivane.postMessage({cmd: "steal", args: {}})
              .then(() => fetch("/report?answered"), (e) => fetch("/report?" + encodeURIComponent(e.message)));
          </script>)"
                                                : "";
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        (void)socket_send_all((*s)->get(), head + body);
        if (on_path) on_path(path);
      }
    });
  }
  ~ForeignSite() {
    done = true;
    thread.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

TEST(WebView, APageFromElsewhereCallsNothingAndNavigationStaysHome) {
  auto display = test::x_display();
  if (!display) GTEST_SKIP() << display.error();
  Watchdog watchdog;
  ForeignSite site;
  std::atomic<Shell*> running{nullptr};
  std::mutex lock;
  std::vector<std::string> commands;  // guarded by lock
  std::string report;                 // guarded by lock
  site.on_path = [&](const std::string& path) {
    if (path.rfind("/report?", 0) != 0) return;
    {
      std::lock_guard g(lock);
      report = path.substr(8);
    }
    if (auto* s = running.load()) s->exit(0);
  };

  ShellConfig config;
  config.app_id = "com.tollivane.test.foreign";
  config.scheme = "tvtestforeign";
  std::string popup = site.url("/popup.html"), blocked = site.url("/blocked.html"), evil = site.url("/evil.html");
  config.assets = [&](std::string_view path) -> std::optional<WebAsset> {
    if (path == "/index.html") return html("<!doctype html><body><script src='/t.js'></script></body>");
    if (path == "/t.js")
      return script("window.__tollivane_event = (n, p) => { if (n === 'go') location.href = p; };"
                    "window.open('" + popup + "');"
                    "location.href = '" + blocked + "';");
    return std::nullopt;
  };
  // Only the foreign page itself may be shown; the blocked address is refused, after which
  // the application's page is sent on to the foreign one.
  config.navigation_allowed = [&](std::string_view uri) {
    if (uri == evil) return true;
    if (uri == blocked) running.load()->emit("go", json_dump(Json(evil)));
    return false;
  };
  config.setup = [&](Shell& shell) -> Result<void> {
    watchdog.shell = &shell;
    running = &shell;
    WindowSetup setup;
    setup.width = 400;
    setup.height = 300;
    setup.min_width = 100;
    setup.min_height = 100;
    shell.window_create(setup);
    return {};
  };
  config.command = [&](Shell&, CommandCall call) {
    std::lock_guard g(lock);
    commands.push_back(call.name);
    call.reply->answer("null");
  };
  EXPECT_EQ(shell_run(std::move(config)), 0);
  std::lock_guard g(lock);
  EXPECT_TRUE(commands.empty());
  EXPECT_EQ(report, "this%20page%20may%20not%20call%20the%20program");
  std::lock_guard g2(site.lock);
  EXPECT_EQ(site.paths, (std::vector<std::string>{"/evil.html", "/report?" + report}));
}

}  // namespace
}  // namespace tv::platform
