// Forgetting the usage that arrived transcripts brought.
#include "engine/usage/arrived.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/base/thread_tally.h"
#include "engine/store/db.h"
#include "engine/usage/ingest.h"
#include "platform/thread_name.h"

namespace tv {
namespace {

struct ForgetThreads {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
  uint64_t stop_round = 0;  // raised by each stop; a thread started before it ends
};

ForgetThreads& forget_threads() {
  static ForgetThreads* t = new ForgetThreads;  // outlives detached threads at exit
  return *t;
}

// Waits the given time unless a stop comes; true when the time passed.
bool forget_wait(std::chrono::milliseconds d, uint64_t round) {
  ForgetThreads& t = forget_threads();
  std::unique_lock lock(t.m);
  return !t.cv.wait_for(lock, d, [&] { return t.stop_round != round; });
}

}  // namespace

void usage_rows_forget_for_path(Db& db, std::string_view path, int64_t arrival_ms) {
  auto c = db.lock();
  std::vector<std::string> sessions;
  // A failed read forgets what was read before it.
  (void)c->each("SELECT DISTINCT session_id FROM usage_files WHERE path=?1",
                [&](const Stmt& row) { sessions.push_back(row.text(0)); }, path);
  // The deletion covers every row of those sessions up to the arrival, whichever file
  // brought it; a failing one leaves its rows and the next session is tried.
  for (const auto& s : sessions)
    (void)c->run("DELETE FROM usage_rows WHERE session_id=?1 AND at_ms<=?2", s, arrival_ms);
}

void arrived_usage_forget(const std::shared_ptr<Db>& db, const std::string& path, ArrivedForgetTimes times) {
  const int64_t arrival = now_ms();
  (void)usage_of_files_ingest(*db, {path});
  const std::string text = utf8_lossy(path);
  usage_rows_forget_for_path(*db, text, arrival);

  ForgetThreads& t = forget_threads();
  uint64_t round = 0;
  {
    std::lock_guard lock(t.m);
    round = t.stop_round;
    ++t.running;
  }
  auto done = [&t] {
    std::lock_guard lock(t.m);
    --t.running;
    t.cv.notify_all();
  };
  try {
    std::thread([db, text, arrival, times, round, done] {
      platform::thread_name_set("transcript-not-again");
      thread_body_run("transcript-not-again", [&] {
        if (forget_wait(times.first, round)) {
          usage_rows_forget_for_path(*db, text, arrival);
          if (forget_wait(times.second, round)) usage_rows_forget_for_path(*db, text, arrival);
        }
      });
      done();
    }).detach();
  } catch (...) {
    done();  // no thread: the later deletions are left out
  }
}

void arrived_usage_forget_stop() {
  ForgetThreads& t = forget_threads();
  std::unique_lock lock(t.m);
  ++t.stop_round;
  t.cv.notify_all();
  t.cv.wait(lock, [&] { return t.running == 0; });
}

int arrived_usage_forgets_running() {
  ForgetThreads& t = forget_threads();
  std::lock_guard lock(t.m);
  return t.running;
}

}  // namespace tv
