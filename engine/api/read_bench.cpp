// Times of the usage screen's overview and of a run's feed page on a generated database:
// a million usage rows over a year of 400 sessions in 20 projects, and one run of 100,000
// events. Each command is answered through the command dispatcher as the interface asks it,
// timed by the wall clock, best of five. Not part of the tests:
//   cmake --build build --target api_read_bench && ./build/tests/api_read_bench [rows] [events]
#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "engine/api/dispatch.h"
#include "engine/core/context.h"
#include "engine/store/db.h"

namespace {

using Clock = std::chrono::steady_clock;

double best_ms(const tv::EngineContext& ctx, std::string_view name, const tv::Json& args) {
  double best = 1e18;
  for (int i = 0; i < 5; ++i) {
    const auto t = Clock::now();
    auto out = tv::api_dispatch(ctx, name, args);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    if (!out.is_answered()) {
      std::fprintf(stderr, "%.*s refused: %s\n", static_cast<int>(name.size()), name.data(),
                   out.refusal.get().dump().c_str());
      std::exit(1);
    }
    best = std::min(best, ms);
  }
  return best;
}

bool exec(tv::Db& db, const std::string& sql) {
  auto c = db.lock();
  auto r = c->exec(sql);
  if (!r) std::fprintf(stderr, "%s\n", r.error().display().c_str());
  return r.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long events = argc > 2 ? std::atol(argv[2]) : 100000;
  char tmpl[] = "/tmp/read-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  auto db = tv::db_open(root + "/tollivane.db");
  if (!db) return 1;
  tv::EngineContext ctx;
  ctx.db = *db;
  ctx.data = root;
  const long long year_ms = 365LL * 86400000;
  const long long start = 1767225600000;  // 2026-01-01
  const auto t0 = Clock::now();
  bool ok = exec(**db, "BEGIN IMMEDIATE") &&
            exec(**db,
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<20) "
                 "INSERT INTO projects(id, path, path_key, name, created_at) "
                 "SELECT i, '/w/p' || i, '\\w\\p' || i, 'Project ' || i, '2026-01-01' FROM n") &&
            exec(**db,
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(rows) +
                     ") INSERT INTO usage_rows(key, provider, account_id, project_id, session_id, agent_id, origin, "
                     "entrypoint, model, at_ms, input_uncached, cache_read, cache_write_5m, cache_write_1h, output, "
                     "reasoning, cost_micro) SELECT 'k' || i, CASE i % 3 WHEN 0 THEN 'codex' ELSE 'claude' END, 0, "
                     "1 + i % 20, 'claude:s' || (i % 400), CASE WHEN i % 7 = 0 THEN 'a' || (i % 5) ELSE '' END, "
                     "CASE WHEN i % 50 = 0 THEN 'direct' ELSE 'seen' END, CASE i % 4 WHEN 0 THEN 'sdk-ts' ELSE 'cli' "
                     "END, 'claude-sonnet-4-6', " +
                     std::to_string(start) + " + (i * 7919) % " + std::to_string(year_ms) +
                     ", i % 1000, i % 5000, i % 300, 0, i % 700, 0, CASE WHEN i % 97 = 0 THEN NULL ELSE i % 9000 END "
                     "FROM n") &&
            exec(**db,
                 "INSERT INTO runs(id, provider, native_id, name, cwd, mode, cli_path, state, started_at) VALUES "
                 "(1, 'claude', 'bench', 'bench', '/w/p1', 'stream', '/c', 'ended', '2026-01-01T00:00:00.000Z')") &&
            exec(**db,
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(events) +
                     ") INSERT INTO run_events(run_id, ts, kind, uuid, body) SELECT 1, '2026-01-01T00:00:00.000Z', "
                     "CASE i % 10 WHEN 0 THEN 'tool_result' WHEN 1 THEN 'codex' ELSE 'said' END, NULL, "
                     "'{\"message\":{\"content\":[{\"type\":\"tool_result\",\"content\":\"' || printf('%.2000c', 'x') "
                     "|| '\"}]}}' FROM n") &&
            exec(**db, "COMMIT");
  if (!ok) return 1;
  std::printf("generated %ld usage rows and %ld events in %.1f s\n", rows, events,
              std::chrono::duration<double>(Clock::now() - t0).count());
  using tv::Json;
  std::printf("usage_overview, every row:        %8.1f ms\n", best_ms(ctx, "usage_overview", Json::object()));
  std::printf("usage_overview, 30 days:          %8.1f ms\n",
              best_ms(ctx, "usage_overview",
                      Json{{"span", {{"from_ms", start + 100 * 86400000LL}, {"to_ms", start + 130 * 86400000LL}}}}));
  std::printf("usage_overview, one project:      %8.1f ms\n",
              best_ms(ctx, "usage_overview", Json{{"span", {{"project_id", 3}}}}));
  std::printf("session_feed, newest 200:         %8.1f ms\n",
              best_ms(ctx, "session_feed", Json{{"run", 1}, {"last", 200}, {"cut", 500}}));
  std::printf("session_feed, first 500:          %8.1f ms\n", best_ms(ctx, "session_feed", Json{{"run", 1}}));
  std::printf("session_feed, 200 before the mid: %8.1f ms\n",
              best_ms(ctx, "session_feed", Json{{"run", 1}, {"before", events / 2}, {"prompts_since", ""}}));
  std::filesystem::remove_all(root);
  return 0;
}
