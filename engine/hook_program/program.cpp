// The hook program's body.
#include "engine/hook_program/program.h"

#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "engine/base/files.h"
#include "engine/hook_program/guard.h"
#include "engine/hook_program/helper.h"
#include "engine/hook_program/record.h"
#include "engine/hook_program/status_line.h"
#include "platform/process_alive.h"
#include "platform/thread_name.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

// Input that falls silent this long between its first bytes and its end counts as absent.
constexpr auto kInputWait = std::chrono::milliseconds(80);
// The wait for input that has not ended stops this long after the program started at the
// latest, so a guard call refuses it as unread before the watchdog fires.
constexpr auto kInputLatest = kHookLeaveAfter - std::chrono::milliseconds(30);
// How long a thread that lost the claim on the answer waits for the other to print it.
constexpr auto kAnswerPrintWait = std::chrono::milliseconds(200);
constexpr size_t kInputChunk = 65536;

// The one answer of a guard call. The main thread (once the guard judged) and the watchdog
// (when the time ran out first) race for it: the first to claim it prints its answer,
// flushes and settles it; the other prints nothing and waits until it is settled, so the
// refusal is never doubled, cut short by the process ending, or lost.
enum : int { kAnswerOpen, kAnswerPrinting, kAnswerSettled };
std::atomic<int> g_answer{kAnswerOpen};

// Reads and drops what is left of standard input, so the writer is never blocked.
void input_drain() {
  platform::thread_name_set("tollivane-hook-input");
  std::string chunk(kInputChunk, '\0');
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

// Prints and flushes what Claude Code must see before anything else happens.
void print_now(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Gives the guard's answer (a refusal, or nothing when the call may pass) unless the other
// thread claimed it first; then waits, briefly, until that one has printed its answer.
// True when this call gave the answer.
bool guard_answer(const std::string& refusal) {
  int open = kAnswerOpen;
  if (g_answer.compare_exchange_strong(open, kAnswerPrinting)) {
    if (!refusal.empty()) print_now(refusal);
    g_answer.store(kAnswerSettled);
    return true;
  }
  const auto until = std::chrono::steady_clock::now() + kAnswerPrintWait;
  while (g_answer.load() != kAnswerSettled && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The watchdog. A guard call whose command was not judged in time is refused: ending
// silently would let the unchecked command run.
[[noreturn]] void leave_timer(HookClock::time_point start, std::string late_refusal) {
  platform::thread_name_set("tollivane-hook-leave");
  std::this_thread::sleep_until(start + kHookLeaveAfter);
  if (!late_refusal.empty()) (void)guard_answer(late_refusal);
  std::fflush(stdout);
  std::_Exit(0);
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
  Json record = record_hook_event(std::string("StatusLine"), read_input_with_timeout(start));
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

std::string read_input_with_timeout(HookClock::time_point start) {
  // The thread that decides also reads: input already waiting in the pipe is taken however
  // late this thread runs, and only a silence it has seen itself counts as the input stalling.
  std::string kept;
  try {
    std::string chunk(kInputChunk, '\0');
    std::optional<HookClock::time_point> last_arrival;
    for (;;) {
      // The first bytes may come late (the writer starts us before it writes); once they
      // came, a silence before the end means the input stalled.
      const auto latest = start + kInputLatest;
      const auto until = last_arrival ? std::min(*last_arrival + kInputWait, latest) : latest;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - HookClock::now()).count();
      pollfd ready{STDIN_FILENO, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(std::max<int64_t>(0, left)));
      if (polled < 0 && errno == EINTR) continue;
      if (polled < 0) return {};
      if (polled == 0) {
        if (HookClock::now() >= until) return {};
        continue;
      }
      if (ready.revents & POLLNVAL) return kept;  // a missing standard input counts as its end
      const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return errno == EBADF ? kept : std::string();  // an input broken off counts as none
      if (n == 0) return kept;
      kept.append(chunk.data(), static_cast<size_t>(n));
      last_arrival = HookClock::now();
      // What is kept is known once past the limit: the rest is read and dropped meanwhile.
      if (kept.size() > kHookInputLimit) {
        std::thread(input_drain).detach();
        return kept;
      }
    }
  } catch (...) {
    return kept.size() > kHookInputLimit ? kept : std::string();
  }
}

int run_hook_program(const std::vector<std::string>& args) {
  const auto start = HookClock::now();
  if (!args.empty() && args[0] == "helper") return hook_helper_run(args);
  bool guard = false;
  try {
    guard = mode_of(args) == "Guard";
    std::thread([start, late = guard ? guard_denial_text(GuardReason::late) : std::string()] {
      leave_timer(start, late);
    }).detach();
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
    Json record = record_hook_event(mode, read_input_with_timeout(start));
    if (guard) {
      GuardReason reason = guard_judge(record);
      if (!guard_answer(reason == GuardReason::none ? std::string() : guard_denial_text(reason))) {
        reason = GuardReason::late;
      }
      Json outcome = Json::object();
      outcome["stopped"] = reason != GuardReason::none;
      if (reason != GuardReason::none) outcome["reason"] = guard_reason_word(reason);
      record["guard"] = std::move(outcome);
    }
    if (data_dir && write_hook_event(*data_dir, record)) engine_hook_notify(*data_dir, start);
  } catch (...) {
    // Outside the helper mode nothing is reported: Claude Code goes on as without the hook.
  }
  // A guard call that failed before it answered refuses: its command was not checked.
  if (guard) (void)guard_answer(guard_denial_text(GuardReason::late));
  return 0;
}

}  // namespace tv
