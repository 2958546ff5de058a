// The hook program's body.
#include "engine/hook/program.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/base/files.h"
#include "engine/hook/guard.h"
#include "engine/hook/helper.h"
#include "engine/hook/record.h"
#include "engine/hook/status_line.h"
#include "platform/process_alive.h"
#include "platform/thread_name.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

constexpr auto kInputWait = std::chrono::milliseconds(80);
constexpr size_t kInputChunk = 65536;

// The one message the input reader sends, once.
struct InputChannel {
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<std::string> bytes;
  bool ended = false;  // the reader finished, with or without sending
};

void input_reader(std::shared_ptr<InputChannel> channel) {
  std::string kept;
  try {
    std::string chunk(kInputChunk, '\0');
    for (;;) {
      ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // Past the limit the rest is read and dropped, so the writer is never blocked.
      if (kept.size() <= kHookInputLimit) kept.append(chunk.data(), static_cast<size_t>(n));
    }
  } catch (...) {
  }
  std::lock_guard lock(channel->mutex);
  channel->bytes = std::move(kept);
  channel->ended = true;
  channel->ready.notify_all();
}

[[noreturn]] void leave_timer(HookClock::time_point start) {
  platform::thread_name_set("tollivane-hook-leave");
  std::this_thread::sleep_until(start + kHookLeaveAfter);
  std::fflush(stdout);
  std::_Exit(0);
}

// Prints and flushes what Claude Code must see before anything else happens.
void print_now(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::optional<std::string> default_data_dir_of_program() {
  auto program = platform::own_program_path();
  if (!program) return std::nullopt;
  fs::path folder = fs::path(*program).parent_path();
  if (folder.empty() || !folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
  return folder.parent_path().string();
}

std::optional<std::string> data_dir_of(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--data") continue;
    if (i + 1 < args.size()) return args[i + 1];
    return std::nullopt;
  }
  return default_data_dir_of_program();
}

std::optional<std::string> mode_of(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--data") {
      ++i;
      continue;
    }
    if (args[i].starts_with("--")) continue;
    return args[i];
  }
  return std::nullopt;
}

void status_line_run(const std::optional<std::string>& data_dir, HookClock::time_point start) {
  Json record = record_hook_event(std::string("StatusLine"), read_input_with_timeout());
  const Json& limits = json_member(json_member(record, "input"), "rate_limits");
  print_now(status_line_text(limits));
  if (!data_dir || !limits.is_object()) return;

  const std::string said = json_dump(limits);
  const Json& at = record["at_ms"];
  const int64_t now = at.is_number_integer() ? at.get<int64_t>() : 0;
  const fs::path last = fs::path(*data_dir) / "statusline-last.json";
  if (!status_line_due(file_bytes_read(last.string()), said, now)) return;

  record["input"] = status_line_reduced(record["input"]);
  if (!write_hook_event(*data_dir, record)) return;
  Json memory = Json::object();
  memory["said"] = said;
  memory["at_ms"] = now;
  {
    std::ofstream out(last, std::ios::binary | std::ios::trunc);
    out << json_dump(memory);
  }
  engine_hook_notify(*data_dir, start);
}

}  // namespace

std::string read_input_with_timeout() {
  auto channel = std::make_shared<InputChannel>();
  try {
    std::thread([channel] {
      platform::thread_name_set("tollivane-hook-input");
      input_reader(channel);
    }).detach();
  } catch (...) {
    return {};
  }
  const auto until = std::chrono::steady_clock::now() + kInputWait;
  std::unique_lock lock(channel->mutex);
  channel->ready.wait_until(lock, until, [&] { return channel->ended; });
  if (!channel->bytes) return {};
  return std::move(*channel->bytes);
}

int run_hook_program(const std::vector<std::string>& args) {
  const auto start = HookClock::now();
  if (!args.empty() && args[0] == "helper") return hook_helper_run(args);
  try {
    std::thread([start] { leave_timer(start); }).detach();
  } catch (...) {
    // Without the watchdog the call still ends by itself.
  }
  try {
    const std::optional<std::string> data_dir = data_dir_of(args);
    const std::optional<std::string> mode = mode_of(args);
    if (mode == "StatusLine") {
      status_line_run(data_dir, start);
      return 0;
    }
    Json record = record_hook_event(mode, read_input_with_timeout());
    if (mode == "Guard") {
      const bool stopped = guard_refuses(record);
      if (stopped) print_now(guard_denial_text());
      Json guard = Json::object();
      guard["stopped"] = stopped;
      record["guard"] = std::move(guard);
    }
    if (data_dir && write_hook_event(*data_dir, record)) engine_hook_notify(*data_dir, start);
  } catch (...) {
    // Outside the helper mode nothing is reported: Claude Code goes on as without the hook.
  }
  return 0;
}

}  // namespace tv
