// A window shell in memory for tests of the studio's logic: it records the events sent
// to the page, the windows and their states, and the exit request; posted work runs at once.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/web_view.h"

namespace tv::test {

class FakeShell : public platform::Shell {
 public:
  struct Win {
    bool visible = true;
    bool focused = true;
    bool minimized = false;
    platform::WindowSetup setup;
  };

  void post(std::function<void()> work) override { work(); }
  bool window_create(const platform::WindowSetup& setup) override {
    std::lock_guard g(lock);
    if (windows.contains(setup.label)) return false;
    windows[setup.label] = Win{true, true, false, setup};
    return true;
  }
  bool window_exists(std::string_view label) override {
    std::lock_guard g(lock);
    return windows.contains(std::string(label));
  }
  void window_show(std::string_view label) override { set(label, [](Win& w) { w.visible = true; }); }
  void window_hide(std::string_view label) override { set(label, [](Win& w) { w.visible = false; }); }
  void window_unminimize(std::string_view label) override { set(label, [](Win& w) { w.minimized = false; }); }
  void window_focus(std::string_view label) override { set(label, [](Win& w) { w.focused = true; }); }
  bool window_visible(std::string_view label) override { return get(label, [](Win& w) { return w.visible; }); }
  bool window_focused(std::string_view label) override { return get(label, [](Win& w) { return w.focused; }); }
  bool window_minimized(std::string_view label) override { return get(label, [](Win& w) { return w.minimized; }); }
  void emit(std::string_view name, std::string_view payload) override {
    std::lock_guard g(lock);
    events.emplace_back(std::string(name), std::string(payload));
  }
  bool exit(int code) override {
    std::lock_guard g(lock);
    if (exit_code) return false;
    exit_code = code;
    return true;
  }

  std::vector<std::pair<std::string, std::string>> events_copy() {
    std::lock_guard g(lock);
    return events;
  }
  std::optional<int> exit_copy() {
    std::lock_guard g(lock);
    return exit_code;
  }

  std::mutex lock;
  std::map<std::string, Win, std::less<>> windows;
  std::vector<std::pair<std::string, std::string>> events;
  std::optional<int> exit_code;

 private:
  template <class F>
  void set(std::string_view label, F f) {
    std::lock_guard g(lock);
    auto it = windows.find(label);
    if (it != windows.end()) f(it->second);
  }
  template <class F>
  bool get(std::string_view label, F f) {
    std::lock_guard g(lock);
    auto it = windows.find(label);
    return it != windows.end() && f(it->second);
  }
};

}  // namespace tv::test
