// The tests' X display: Xvfb chooses a free display number itself (-displayfd).
#include "tests/support/desktop/x_display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo-xlib.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "tests/support/keyring.h"

namespace tv::test {

namespace {

// Starts a program that writes one line (a display number, a bus address) to the
// descriptor named by its argument "{fd}", and ends with this test program; the line.
std::expected<std::string, std::string> line_daemon_start(const std::string& program, std::vector<std::string> args) {
  std::string path = find_program(program);
  if (path.empty()) return std::unexpected(program + " is not installed");
  int fds[2];
  if (pipe(fds) != 0) return std::unexpected(std::string("no pipe"));
  for (auto& a : args)
    if (auto at = a.find("{fd}"); at != std::string::npos) a.replace(at, 4, std::to_string(fds[1]));
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return std::unexpected(std::string("no fork"));
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(fds[0]);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 2);
    execv(path.c_str(), argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string line;
  pollfd p{fds[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && poll(&p, 1, 20000) > 0) {
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return std::unexpected(program + " did not start");
  return line;
}

std::expected<std::string, std::string> x_display_start() {
  // -noreset: by default the server resets whenever its last client leaves, and a program
  // that connects during the reset finds no display; the tests' own looks come and go.
  auto number = line_daemon_start("Xvfb", {"-displayfd", "{fd}", "-noreset", "-nolisten", "tcp", "-screen", "0", "1600x1000x24"});
  if (!number) return number;
  std::string name = ":" + *number;
  setenv("DISPLAY", name.c_str(), 1);
  return name;
}

std::string x_title(Display* d, Window w) {
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string title;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(d, w, &name) && name) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

template <class F>
auto with_display(F&& f) -> decltype(f(static_cast<Display*>(nullptr))) {
  // A window that goes away while it is looked at is no reason to end the test program.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  Display* d = XOpenDisplay(nullptr);
  if (!d) return {};
  auto r = f(d);
  XCloseDisplay(d);
  return r;
}

}  // namespace

std::expected<std::string, std::string> x_display() {
  static std::once_flag once;
  static std::expected<std::string, std::string> display;
  std::call_once(once, [] { display = x_display_start(); });
  if (display) setenv("DISPLAY", display->c_str(), 1);
  return display;
}

std::expected<std::string, std::string> session_bus() {
  static std::once_flag once;
  static std::expected<std::string, std::string> bus;
  std::call_once(once, [] {
    bus = line_daemon_start("dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address={fd}"});
  });
  if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
  return bus;
}

std::vector<XWindowSeen> x_windows() {
  return with_display([](Display* d) {
    std::vector<XWindowSeen> out;
    std::function<void(Window, int)> walk = [&](Window w, int depth) {
      Window root, parent, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d, w, &root, &parent, &children, &count)) return;
      for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a)) continue;
        std::string title = x_title(d, children[i]);
        if (!title.empty()) out.push_back({title, a.map_state == IsViewable, a.width, a.height});
        if (depth < 1) walk(children[i], depth + 1);
      }
      if (children) XFree(children);
    };
    walk(DefaultRootWindow(d), 0);
    return out;
  });
}

int x_windows_shown(const std::string& title) {
  int n = 0;
  for (const auto& w : x_windows())
    if (w.title == title && w.mapped) ++n;
  return n;
}

bool x_screenshot(const std::string& png_path) {
  return with_display([&](Display* d) {
    int screen = DefaultScreen(d);
    int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    cairo_surface_t* s = cairo_xlib_surface_create(d, DefaultRootWindow(d), DefaultVisual(d, screen), w, h);
    bool ok = cairo_surface_write_to_png(s, png_path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
  });
}

long x_pixels_of(unsigned rgb) {
  return with_display([&](Display* d) -> long {
    int screen = DefaultScreen(d);
    int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
    XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, w, h, AllPlanes, ZPixmap);
    if (!img) return 0;
    long n = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if ((XGetPixel(img, x, y) & 0xFFFFFF) == rgb) ++n;
    XDestroyImage(img);
    return n;
  });
}

std::string test_output_dir() {
  std::string dir = std::string(TV_BINARY_DIR) + "/test-output";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

}  // namespace tv::test
