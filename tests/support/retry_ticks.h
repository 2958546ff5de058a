// A run engine for the tests of retries and continues: a database, run registries that
// record the runs announced as changed, retry states put in by hand and live Claude Code
// runs whose program input is a pipe the test reads.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/resume.h"
#include "engine/run/retry.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "tests/support/live_runs.h"
#include "tests/support/temp_db.h"

namespace tv::test {

// A live Claude Code run whose program input is a pipe the test reads.
struct Live {
  std::shared_ptr<ClaudeLive> handle = std::make_shared<ClaudeLive>();
  int read_end = -1;
  ~Live() {
    if (read_end >= 0) ::close(read_end);
  }
  /// Everything written to the program so far (never waits).
  std::string written() {
    // The feed writes on its own thread: what was queued is waited for first.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (handle->input.queued() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(read_end, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

struct Tick {
  TempDb dir;
  std::shared_ptr<Db> db;
  std::shared_ptr<EngineContext> ctx = std::make_shared<EngineContext>();
  std::vector<int64_t> changed;
  std::vector<std::unique_ptr<Live>> lives;

  Tick() {
    db = dir.db();
    ctx->db = db;
    ctx->runs = run_registries_new(db, LaunchSettings{}, [this](int64_t id) { changed.push_back(id); });
    // Most tests are about the tick; the restore has tests of its own.
    ctx->runs->restored_waits = true;
  }

  int64_t run(std::string_view native = "sess-1", std::string_view provider = "claude") {
    auto id = run_insert(*db, provider, native, "r", "/p", "stream", "/bin/claude");
    EXPECT_TRUE(id);
    EXPECT_TRUE(run_set_ready(*db, *id, 4242));
    return *id;
  }
  void ended(int64_t run_id, const std::string& at) {
    auto c = db->lock();
    EXPECT_TRUE(c->run("UPDATE runs SET state='ended', ended_at=?2 WHERE id=?1", run_id, at));
  }
  int64_t event(int64_t run_id, std::string_view kind, std::string_view body) {
    auto id = run_event_add(*db, run_id, kind, std::nullopt, body);
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : 0;
  }
  std::vector<RunEvent> events(int64_t run_id) {
    auto e = run_events_page_visible(*db, run_id, 0);
    EXPECT_TRUE(e);
    return e ? *e : std::vector<RunEvent>{};
  }
  std::vector<RunEvent> events_of(int64_t run_id, std::string_view kind) {
    std::vector<RunEvent> out;
    for (auto& e : events(run_id))
      if (e.kind == kind) out.push_back(e);
    return out;
  }

  std::shared_ptr<RetryState> state(int64_t run_id, RetryKind kind = RetryKind::limit, std::string tool = "claude") {
    auto s = std::make_shared<RetryState>();
    s->tool = std::move(tool);
    s->folder = "/p";
    s->session_id = "sess-1";
    s->text = "You've hit your limit";
    s->kind = kind;
    s->tries = 2;
    s->total = 3;
    s->at_s = 100;
    std::lock_guard g(ctx->runs->retries.lock);
    ctx->runs->retries.runs[run_id] = s;
    return s;
  }
  std::shared_ptr<RetryState> held(int64_t run_id) {
    std::lock_guard g(ctx->runs->retries.lock);
    auto it = ctx->runs->retries.runs.find(run_id);
    return it == ctx->runs->retries.runs.end() ? nullptr : it->second;
  }

  /// Lets the retry logic's part end: the state waits on no continue any more.
  void pending_clear(int64_t run_id) {
    std::lock_guard g(ctx->runs->retries.lock);
    ctx->runs->retries.runs.at(run_id)->pending.reset();
  }

  Live& live(int64_t run_id, bool open_input = true) {
    lives.push_back(std::make_unique<Live>());
    Live& l = *lives.back();
    l.handle->run_id = run_id;
    l.handle->session_id = "sess-1";
    if (open_input) {
      int fds[2];
      EXPECT_EQ(::pipe(fds), 0);
      l.read_end = fds[0];
      EXPECT_EQ(::fcntl(l.read_end, F_SETFL, O_NONBLOCK), 0);
      EXPECT_TRUE(l.handle->input.open(platform::UniqueFd(fds[1]), "in-test"));
    }
    live_claude_add(*ctx->runs, run_id, l.handle);
    return l;
  }

  std::vector<int64_t> tick(int64_t now_s = 1000) { return resume_after_limit_scan(*ctx, now_s); }
};

/// The text of the one prompt line written to the program, and its uuid.
inline std::pair<std::string, std::string> prompt_written(Live& l) {
  std::string bytes = l.written();
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find('\n'), bytes.size() - 1) << "one line expected: " << bytes;
  auto line = json_parse(bytes);
  if (!line) return {};
  return {(*line)["message"]["content"][0]["text"].get<std::string>(), (*line)["uuid"].get<std::string>()};
}

}  // namespace tv::test
