// Usage lines read per second: a generated Claude Code home of many session logs is read for
// usage into an empty database, and ccusage (when installed in .tools/npm) reads the same logs
// offline; both are timed by the wall clock from start to answer. Not part of the tests:
//   cmake --build build --target usage_ingest_bench && ./build/tests/usage_ingest_bench [lines]
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/sessions/log_files.h"
#include "engine/sessions/homes.h"
#include "engine/store/db.h"
#include "engine/usage/ingest.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 400000;
  char tmpl[] = "/tmp/usage-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  ::setenv("CLAUDE_CONFIG_DIR", (root + "/claude").c_str(), 1);
  ::setenv("TZ", "UTC", 1);
  const char* models[] = {"claude-opus-4-6", "claude-sonnet-4-6", "claude-haiku-4-5"};
  const int files = 200;
  for (int f = 0; f < files; ++f) {
    const std::string dir = root + "/claude/projects/-bench-p" + std::to_string(f % 20);
    fs::create_directories(dir);
    const std::string sid = "00000000-0000-4000-8000-" + std::to_string(100000000000 + f);
    std::ofstream out(dir + "/" + sid + ".jsonl");
    for (long i = f; i < lines; i += files) {
      const std::string ts = "2025-04-" + std::to_string(10 + i % 20) + "T10:00:00.000Z";
      out << tv::Json{{"type", "assistant"},
                      {"sessionId", sid},
                      {"uuid", "u" + std::to_string(i)},
                      {"timestamp", ts},
                      {"requestId", "req_" + std::to_string(i)},
                      {"message",
                       {{"id", "msg_" + std::to_string(i)},
                        {"model", models[i % 3]},
                        {"content", tv::Json::array({{{"type", "text"}, {"text", "a short answer of the model"}}})},
                        {"usage",
                         {{"input_tokens", i % 900},
                          {"cache_read_input_tokens", i % 50000},
                          {"cache_creation_input_tokens", i % 3000},
                          {"output_tokens", i % 700}}}}}}
                 .dump()
          << "\n";
    }
  }
  auto db = tv::db_open(root + "/data/tollivane.db");
  if (!db) return 1;
  auto start = Clock::now();
  auto report = tv::usage_ingest(**db, tv::claude_log_files_of_folders(tv::session_folders(tv::Provider::claude)));
  const double ours = seconds_since(start);
  if (!report) {
    std::fprintf(stderr, "%s\n", report.error().display().c_str());
    return 1;
  }
  std::printf("usage ingestion: %ld lines in %.2f s = %.0f lines/s (%lld rows)\n", lines, ours, lines / ours,
              static_cast<long long>(report->rows_added));

  const std::string ccusage = std::string(TV_SOURCE_DIR) + "/.tools/npm/node_modules/.bin/ccusage";
  if (::access(ccusage.c_str(), X_OK) == 0) {
    std::fflush(stdout);  // the child must not print this process's buffered lines again
    start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
      ::execl(ccusage.c_str(), ccusage.c_str(), "daily", "--json", "--offline", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double theirs = seconds_since(start);
    std::printf("ccusage daily --json --offline: %ld lines in %.2f s = %.0f lines/s (exit %d)\n", lines, theirs,
                lines / theirs, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  fs::remove_all(root);
  return 0;
}
