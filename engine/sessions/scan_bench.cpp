// Speed of the session scan in MB of log per second: a generated Claude Code home of many
// session logs (prompts, answers, tool calls and results, pictures of nothing), scanned into
// an empty database (cold: every byte read and stored) and scanned again (warm: every file
// known and unchanged). Not part of the tests:
//   cmake --build build --target session_scan_bench && ./build/tests/session_scan_bench [MB]
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/base/files.h"
#include "engine/base/json.h"
#include "engine/sessions/log_scan.h"
#include "engine/store/db.h"

namespace {

namespace fs = std::filesystem;
using tv::Json;

std::string bench_line(int session, int i) {
  const std::string ts = "2025-03-01T10:" + std::to_string(10 + i % 50) + ":00.000Z";
  const std::string sid = "bench-" + std::to_string(session);
  switch (i % 4) {
    case 0:
      return Json{{"type", "user"}, {"sessionId", sid}, {"cwd", "/work/bench"}, {"uuid", "u" + std::to_string(i)},
                  {"timestamp", ts},
                  {"message", {{"role", "user"}, {"content", "Please look at module " + std::to_string(i) +
                                                               " and tidy the error handling around the reader."}}}}
          .dump();
    case 1:
      return Json{{"type", "assistant"}, {"sessionId", sid}, {"uuid", "a" + std::to_string(i)}, {"timestamp", ts},
                  {"message",
                   {{"model", "claude-sonnet-4-5"}, {"stop_reason", "tool_use"},
                    {"usage", {{"input_tokens", 1200}, {"cache_read_input_tokens", 30000}}},
                    {"content", Json::array({{{"type", "text"}, {"text", std::string(600, 'x')}},
                                             {{"type", "tool_use"}, {"id", "t" + std::to_string(i)}, {"name", "Edit"},
                                              {"input", {{"file_path", "/work/bench/src/m" + std::to_string(i) + ".cpp"},
                                                         {"old_string", "a\nb\nc"}, {"new_string", "a\nd\nc\ne"}}}}})}}}}
          .dump();
    case 2:
      return Json{{"type", "user"}, {"sessionId", sid}, {"uuid", "r" + std::to_string(i)}, {"timestamp", ts},
                  {"message", {{"role", "user"}, {"content", Json::array({{{"type", "tool_result"},
                                                                           {"tool_use_id", "t" + std::to_string(i - 1)},
                                                                           {"content", std::string(1500, 'o')},
                                                                           {"is_error", false}}})}}}}
          .dump();
    default:
      return Json{{"type", "assistant"}, {"sessionId", sid}, {"uuid", "s" + std::to_string(i)}, {"timestamp", ts},
                  {"message", {{"model", "claude-sonnet-4-5"}, {"stop_reason", "end_turn"},
                               {"content", "The reader now reports every failure with its cause; tests pass."}}}}
          .dump();
  }
}

double bench_seconds(const std::chrono::steady_clock::time_point& since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  const double want_mb = argc > 1 ? std::atof(argv[1]) : 64;
  auto scratch = tv::scratch_dir();
  if (!scratch) {
    std::fprintf(stderr, "%s\n", scratch.error().text.c_str());
    return 1;
  }
  std::string tmpl = *scratch + "/scan-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  ::setenv("CLAUDE_CONFIG_DIR", (root / "claude").c_str(), 1);
  ::setenv("CODEX_HOME", (root / "codex").c_str(), 1);
  ::setenv("GROK_HOME", (root / "grok").c_str(), 1);

  uint64_t bytes = 0;
  int files = 0;
  while (bytes < want_mb * 1e6) {
    fs::path dir = root / "claude/projects" / ("-work-bench-" + std::to_string(files % 20));
    fs::create_directories(dir);
    std::ofstream out(dir / ("bench-" + std::to_string(files) + ".jsonl"), std::ios::binary);
    for (int i = 0; i < 400; ++i) {
      std::string line = bench_line(files, i) + "\n";
      bytes += line.size();
      out << line;
    }
    ++files;
  }
  auto db = tv::db_open((root / "tollivane.db").string());
  if (!db) {
    std::fprintf(stderr, "%s\n", db.error().display().c_str());
    return 1;
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  auto t0 = std::chrono::steady_clock::now();
  auto cold = tv::sessions_scan(**db);
  const double cold_s = bench_seconds(t0);
  t0 = std::chrono::steady_clock::now();
  auto warm = tv::sessions_scan(**db);
  const double warm_s = bench_seconds(t0);
  if (!cold || !warm) return 1;
  std::printf("%d logs, %.1f MB, %llu messages\n", files, mb, static_cast<unsigned long long>(cold->messages_added));
  std::printf("cold (empty database, every line read and stored): %.2f s, %.1f MB/s\n", cold_s, mb / cold_s);
  std::printf("warm (every log known and unchanged): %.3f s, %.0f MB/s\n", warm_s, mb / warm_s);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
