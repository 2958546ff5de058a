// Speed of the session files watcher: the delay from a write to a session log to its
// "sessions-changed" announcement (the batch's quiet time of 400 ms included), and the
// targeted rescan's lines per second when appends are spread over 50 logs. Not part of
// the tests:
//   cmake --build build --target session_watch_bench && ./build/tests/session_watch_bench [rounds]
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/files.h"
#include "engine/base/json.h"
#include "engine/sessions/rescan.h"
#include "engine/sessions/watcher.h"
#include "engine/store/db.h"

namespace {

namespace fs = std::filesystem;
using tv::Json;
using Clock = std::chrono::steady_clock;

constexpr int kLogs = 50;
constexpr int kLinesPerAppend = 200;

std::string watch_bench_line(int log, int i) {
  const bool user = i % 2 == 0;
  return Json{{"type", user ? "user" : "assistant"},
              {"sessionId", "w" + std::to_string(log)},
              {"cwd", "/work/bench"},
              {"uuid", "u" + std::to_string(log) + "-" + std::to_string(i)},
              {"timestamp", "2025-03-01T10:" + std::to_string(10 + i % 50) + ":00.000Z"},
              {"message",
               {{"role", user ? "user" : "assistant"},
                {"model", "claude-sonnet-4-5"},
                {"stop_reason", user ? Json(nullptr) : Json("end_turn")},
                {"content", "Line " + std::to_string(i) + " of the watched log: the reader tidies its errors."}}}}
             .dump() +
         "\n";
}

void watch_bench_append(const std::string& path, int from, int count, int log) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  for (int i = from; i < from + count; ++i) out << watch_bench_line(log, i);
}

double watch_bench_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  auto scratch = tv::scratch_dir();
  if (!scratch) {
    std::fprintf(stderr, "%s\n", scratch.error().display().c_str());
    return 1;
  }
  std::string tmpl = *scratch + "/watch-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  ::setenv("CLAUDE_CONFIG_DIR", (root / "claude").c_str(), 1);
  ::setenv("CODEX_HOME", (root / "codex").c_str(), 1);
  ::setenv("GROK_HOME", (root / "grok").c_str(), 1);
  auto db = tv::db_open((root / "tollivane.db").string());
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().display().c_str());
    return 1;
  }

  std::vector<std::string> logs;
  for (int i = 0; i < kLogs; ++i) {
    fs::path dir = root / "claude/projects" / ("-work-bench-" + std::to_string(i % 5));
    fs::create_directories(dir);
    logs.push_back((dir / ("w" + std::to_string(i) + ".jsonl")).string());
    watch_bench_append(logs.back(), 0, 10, i);
  }
  if (!tv::session_files_rescan(**db, logs)) return 1;

  // Appends spread over the 50 logs, each round read by one rescan of the 50 paths.
  std::vector<double> rates;
  int next = 10;
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < kLogs; ++i) watch_bench_append(logs[static_cast<size_t>(i)], next, kLinesPerAppend, i);
    next += kLinesPerAppend;
    auto t0 = Clock::now();
    auto report = tv::session_files_rescan(**db, logs);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!report || report->files_parsed != kLogs) return 1;
    rates.push_back(kLogs * kLinesPerAppend / s);
  }

  // From a write to its announcement.
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Clock::time_point> seen;
  tv::SessionWatcher watcher(*db, [&](std::string_view name, const Json&) {
    if (name != "sessions-changed") return;
    std::lock_guard g(lock);
    seen.push_back(Clock::now());
    cv.notify_all();
  });
  if (!watcher.renew()) return 1;
  std::vector<double> delays;
  for (int r = 0; r < rounds; ++r) {
    auto t0 = Clock::now();
    watch_bench_append(logs[static_cast<size_t>(r % kLogs)], next + r, 1, r % kLogs);
    std::unique_lock lk(lock);
    if (!cv.wait_for(lk, std::chrono::seconds(10), [&] { return seen.size() == static_cast<size_t>(r + 1); })) return 1;
    delays.push_back(std::chrono::duration<double, std::milli>(seen.back() - t0).count());
  }
  watcher.stop();

  std::printf("rescan of appends over %d logs (%d lines each, %d rounds): median %.0f lines/s, best %.0f lines/s\n",
              kLogs, kLinesPerAppend, rounds, watch_bench_median(rates), *std::max_element(rates.begin(), rates.end()));
  std::printf("write to sessions-changed (%d writes, 400 ms quiet time included): median %.0f ms, min %.0f ms, max %.0f ms\n",
              rounds, watch_bench_median(delays), *std::min_element(delays.begin(), delays.end()),
              *std::max_element(delays.begin(), delays.end()));
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
