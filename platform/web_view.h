// The window shell of the desktop program: one application whose windows show the
// program's own web page in the system web view, served from an application scheme; the
// page's command calls with their replies; events sent to the page; and the main thread's
// event loop, to which every window operation is marshalled. The Linux form is GTK 3 with
// WebKitGTK 4.1 (platform/linux/desktop/web_view.cpp); no GTK type shows here.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"

namespace tv::platform {

/// One answer of the application scheme.
struct WebAsset {
  std::string bytes;
  std::string media_type;
  /// Sent as the answer's Content-Security-Policy header when present.
  std::optional<std::string> content_security_policy;
};

/// Answers a path of the application scheme ("/", "/assets/x.js"); absent gives "not found".
using AssetServe = std::function<std::optional<WebAsset>(std::string_view path)>;

/// How a window is made.
struct WindowSetup {
  std::string label = "main";
  std::string title;
  int width = 1440;
  int height = 900;
  int min_width = 900;
  int min_height = 600;
  bool decorated = false;
  bool centred = true;
  /// The page's path under the application scheme.
  std::string page = "/index.html";
  /// Run in the page's main frame before its own scripts.
  std::string init_script;
};

enum class WindowEvent { focus_gained, close_requested };

/// Answers one command call exactly once, from any thread.
class CommandReply {
 public:
  virtual ~CommandReply() = default;
  /// The call resolves with the JSON text's value.
  virtual void answer(std::string json_text) = 0;
  /// The call is rejected with the JSON text's value.
  virtual void refuse(std::string json_text) = 0;
};

/// One command call of a page, taken only from a page of the application scheme.
struct CommandCall {
  std::string window;     // the label of the calling window
  std::string name;       // the command's name
  std::string args_json;  // the arguments' JSON text ("null" when none)
  std::shared_ptr<CommandReply> reply;
};

/// The running application. Methods may be called from any thread unless they say
/// otherwise; work for the windows is carried out on the main thread.
class Shell {
 public:
  virtual ~Shell() = default;
  /// Runs the work on the main thread: at once when called there, else soon after.
  virtual void post(std::function<void()> work) = 0;
  /// Makes the window (main thread only); false when it exists already or cannot be made.
  virtual bool window_create(const WindowSetup& setup) = 0;
  virtual bool window_exists(std::string_view label) = 0;
  virtual void window_show(std::string_view label) = 0;
  virtual void window_hide(std::string_view label) = 0;
  virtual void window_unminimize(std::string_view label) = 0;
  virtual void window_focus(std::string_view label) = 0;
  /// The questions answer false for a missing window or when the main thread does not
  /// answer within two seconds.
  virtual bool window_visible(std::string_view label) = 0;
  virtual bool window_focused(std::string_view label) = 0;
  virtual bool window_minimized(std::string_view label) = 0;
  /// Sends the event to every page; the payload is JSON text. Dropped when it cannot go.
  virtual void emit(std::string_view name, std::string_view payload_json) = 0;
  /// Ends the event loop with the code; false when the loop has ended already.
  virtual bool exit(int code) = 0;
};

struct ShellConfig {
  /// The application's id: its name on the session bus, which keeps one running copy.
  std::string app_id;
  /// The application scheme: pages are served from it, only its pages may call commands
  /// and navigation never leaves it.
  std::string scheme = "tollivane";
  AssetServe assets;
  /// Other addresses a view may be navigated to (main thread); empty: none. Pages there
  /// never call commands and get no events.
  std::function<bool(std::string_view uri)> navigation_allowed;
  /// The lock file that keeps one running copy when no session bus answers.
  std::string fallback_lock;
  /// Run once on the main thread before the loop turns; an error ends the program.
  std::function<Result<void>(Shell&)> setup;
  /// Every command call of a page, on the main thread; the reply may come later.
  std::function<void(Shell&, CommandCall)> command;
  std::function<void(Shell&, std::string_view label, WindowEvent)> window_event;
  /// A second start of the program while this one runs.
  std::function<void(Shell&)> started_again;
};

/// Builds and runs the application until an exit is requested; gives the exit code. When
/// another copy runs, that copy is told of the second start and this one gives 0 at once.
/// A failed setup prints "error while building Tollivane: " and its text and gives 1.
int shell_run(ShellConfig config);

/// Whether a page at this address may call commands: its scheme is the application's.
bool shell_page_trusted(std::string_view uri, std::string_view scheme);

}  // namespace tv::platform
