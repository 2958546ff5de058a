#include "engine/run/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/run/registries.h"
#include "engine/run/live.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "platform/process.h"
#include "tests/support/live_runs.h"
#include "tests/support/temp_db.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono;

TEST(RunStatusCpu, ReadingsAtMostOnceASecond) {
  JobCpu cpu;
  const auto t0 = steady_clock::time_point(hours(1));
  {
    std::lock_guard g(cpu.lock);
    cpu.at = t0;
    cpu.cpu = seconds(10);
  }
  int asked = 0;
  nanoseconds job_time = seconds(10);
  auto read = [&] {
    ++asked;
    return job_time;
  };
  // Started less than a second ago: no value, and the job is not asked.
  EXPECT_EQ(job_cpu_percent_at(cpu, t0 + milliseconds(999), read), std::nullopt);
  EXPECT_EQ(asked, 0);
  // Two processors busy for two seconds.
  job_time = seconds(14);
  EXPECT_EQ(job_cpu_percent_at(cpu, t0 + seconds(2), read), 200.0f);
  // Within a second of that reading the value is repeated.
  job_time = seconds(100);
  EXPECT_EQ(job_cpu_percent_at(cpu, t0 + milliseconds(2900), read), 200.0f);
  EXPECT_EQ(asked, 1);
  // A clock that went back repeats it too.
  EXPECT_EQ(job_cpu_percent_at(cpu, t0, read), 200.0f);
  // No processor time used since the last reading reads 0.
  job_time = seconds(14);
  EXPECT_EQ(job_cpu_percent_at(cpu, t0 + seconds(4), read), 0.0f);
  // An ended process takes its time with it: never below 0.
  job_time = seconds(3);
  EXPECT_EQ(job_cpu_percent_at(cpu, t0 + seconds(6), read), 0.0f);
  // Half a processor over four seconds.
  job_time = seconds(5);
  EXPECT_EQ(job_cpu_percent_at(cpu, t0 + seconds(10), read), 50.0f);
}

TEST(RunStatusCpu, AnIdleProgramReadsZero) {
  auto spawned = platform::process_spawn({"/bin/sleep", {"sleep", "30"}, "/", {}});
  ASSERT_TRUE(spawned) << spawned.error().display();
  // The program has become sleep and sleeps: from here on it uses no processor time.
  const std::string stat = "/proc/" + std::to_string(spawned->pid) + "/stat";
  ASSERT_TRUE(test::wait_until([&] { return test::read_file(stat).find("(sleep) S") != std::string::npos; }))
      << test::read_file(stat);
  JobCpu cpu;
  job_cpu_start(cpu, spawned->job);
  EXPECT_EQ(job_cpu_percent(spawned->job, cpu), std::nullopt);
  // The job's real processor time, read at given instants a second and more apart.
  const auto t0 = [&] {
    std::lock_guard g(cpu.lock);
    return cpu.at;
  }();
  auto job_time = [&] { return spawned->job.cpu_time(); };
  auto first = job_cpu_percent_at(cpu, t0 + milliseconds(1050), job_time);
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 0.0f);
  EXPECT_LT(*first, 50.0f);
  EXPECT_EQ(job_cpu_percent_at(cpu, t0 + milliseconds(2100), job_time), 0.0f);
}

TEST(RunStatus, CpuAndWeightAsJson) {
  EXPECT_EQ(json_dump(cpu_json(12.3f)), "12.3");
  EXPECT_EQ(json_dump(cpu_json(200.0f)), "200.0");
  EXPECT_TRUE(cpu_json(std::nullopt).is_null());
  EXPECT_TRUE(cpu_json(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_TRUE(cpu_json(std::numeric_limits<float>::infinity()).is_null());

  EXPECT_EQ(json_dump(weight_json(Weight{})),
            R"({"context_tokens":null,"context_window":null,"cost_total":null,"cost_last":null,"calls_last":null})");
  Weight w;
  w.context_tokens = 5000;
  w.context_window = 200000;
  w.cost_total = std::numeric_limits<double>::infinity();
  w.cost_last = std::nan("");
  w.calls_last = 3;
  EXPECT_EQ(json_dump(weight_json(w)),
            R"({"context_tokens":5000,"context_window":200000,"cost_total":null,"cost_last":null,"calls_last":3})");
  w.cost_total = 0.25;
  w.cost_last = 0;
  EXPECT_EQ(json_dump(weight_json(w)),
            R"({"context_tokens":5000,"context_window":200000,"cost_total":0.25,"cost_last":0.0,"calls_last":3})");
}

struct Registries {
  test::TempDb dir;
  std::shared_ptr<Db> db;
  std::shared_ptr<RunRegistries> runs;

  Registries() {
    db = dir.db();
    runs = run_registries_new(db, LaunchSettings{}, nullptr);
  }
};

TEST(RunStatus, RetryViewTakesTheCapFromTheSettings) {
  Registries r;
  EXPECT_EQ(retry_view_get(*r.runs, 4), std::nullopt);
  auto state = std::make_shared<RetryState>();
  state->tool = "claude";
  state->kind = RetryKind::transient;
  state->rule = "overloaded";
  state->text = "API Error:\n\t529   Overloaded \r\n";
  state->at_s = 1700000000;
  state->tries = 2;
  state->total = 5;
  state->judging = true;
  r.runs->retries.put(4, state);

  struct Case {
    std::optional<std::string> setting;
    uint32_t cap;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 10}, {"0", 1}, {"500", 50}, {" 7 ", 7}, {"+3", 3},
      {"seven", 10},      {"-2", 10}, {"", 10}, {"99999999999999999999999", 50}, {"50", 50},
  };
  for (const auto& c : cases) {
    if (c.setting) {
      ASSERT_TRUE(settings_set(*r.db, "retry.cap", *c.setting));
    } else {
      auto conn = r.db->lock();
      ASSERT_TRUE(conn->exec("DELETE FROM settings WHERE key='retry.cap'"));
    }
    auto view = retry_view_get(*r.runs, 4);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->cap, c.cap) << c.setting.value_or("(absent)");
    EXPECT_EQ(view->total_cap, 3 * c.cap);
  }
  ASSERT_TRUE(settings_set(*r.db, "retry.cap", "4"));
  EXPECT_EQ(json_dump(retry_view_json(*retry_view_get(*r.runs, 4))),
            R"({"tool":"claude","kind":"transient","rule":"overloaded","text":"API Error: 529 Overloaded ",)"
            R"("at":1700000000,"tries":2,"cap":4,"total":5,"total_cap":12,"judging":true})");
}

TEST(RunStatus, RetryTextOnOneLine) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "ab\n";
  const std::string words = retry_text_words(long_text);
  EXPECT_EQ(words.size(), 400u);
  EXPECT_EQ(words.substr(0, 9), "ab ab ab ");
  EXPECT_EQ(words.find('\n'), std::string::npos);
  // Characters, not bytes.
  EXPECT_EQ(retry_text_words(std::string(500, 'x') + "é").size(), 400u);
  std::string accents;
  for (int i = 0; i < 450; ++i) accents += "é";
  EXPECT_EQ(retry_text_words(accents).size(), 800u);
  EXPECT_EQ(retry_text_words("  a \t b  "), " a b ");
  EXPECT_EQ(retry_kind_text(RetryKind::final), "final");
  EXPECT_EQ(retry_kind_text(RetryKind::limit), "limit");
}

TEST(RunStatus, ASentPromptForgetsTheSuggestion) {
  Registries r;
  auto id = run_insert(*r.db, "claude", "", "r", "/p", "stream", "/bin/claude");
  ASSERT_TRUE(id);
  live_claude_add(*r.runs, *id, std::make_shared<ClaudeLive>());
  {
    std::lock_guard g(r.runs->suggestions_lock);
    r.runs->suggestions[*id] = Suggestion{"s1", "run the tests"};
  }
  auto before = run_alive_check(*r.runs, *id, 0);
  ASSERT_TRUE(before && *before);
  EXPECT_EQ(json_dump(run_status_json(**before)["suggestion"]), R"({"id":"s1","text":"run the tests"})");
  EXPECT_EQ(prompt_suggestion_get(*r.runs, *id)->text, "run the tests");

  prompt_suggestion_forget(*r.runs, *id);
  prompt_suggestion_forget(*r.runs, *id);  // nothing left: no harm
  EXPECT_EQ(prompt_suggestion_get(*r.runs, *id), std::nullopt);
  auto after = run_alive_check(*r.runs, *id, 0);
  ASSERT_TRUE(after && *after);
  EXPECT_TRUE(run_status_json(**after)["suggestion"].is_null());
  // A live run without a job shows no processor use yet.
  EXPECT_TRUE(run_status_json(**after)["cpu"].is_null());
}

}  // namespace
}  // namespace tv
