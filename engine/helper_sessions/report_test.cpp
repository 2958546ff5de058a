#include "engine/helper_sessions/report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/run/helpers.h"
#include "engine/core/context.h"
#include "engine/run/queue.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

constexpr int64_t kNow = 10000000;

class HelperReport : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.db = dir_.db();
    parent_ = *run_insert(*ctx_.db, "claude", "p1", "Main", "/p", "stream", "/bin/claude");
  }
  // A helper whose child run has the prompt "aw" followed by the events; ended with the
  // state and error when `ended` is set.
  int64_t helper_with(const std::vector<std::pair<std::string, Json>>& events, std::optional<std::string> ended,
                      std::string error = "") {
    const int64_t child = *run_insert(*ctx_.db, "claude", "", "h", "/p", "stream", "/bin/claude");
    NewHelper h;
    h.parent_run = parent_;
    h.parent_provider = "claude";
    h.parent_native = "p1";
    h.provider = "claude";
    h.name = "h";
    h.brief = "b";
    const int64_t id = *helper_insert(*ctx_.db, h, kNow);
    EXPECT_TRUE(helper_set_child(*ctx_.db, id, child, "aw"));
    EXPECT_TRUE(run_event_add_json(*ctx_.db, child, "said", std::nullopt, said("before the prompt")));
    EXPECT_TRUE(run_event_add_json(*ctx_.db, child, "prompt", "aw", Json::object()));
    for (const auto& [kind, body] : events) EXPECT_TRUE(run_event_add_json(*ctx_.db, child, kind, std::nullopt, body));
    if (ended) {
      EXPECT_TRUE(run_set_ended(*ctx_.db, child, *ended, 0, error));
    }
    return id;
  }
  static Json said(const std::string& text) {
    return Json{{"message", {{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}}}};
  }
  static Json turn_end(bool error, Json result) { return Json{{"is_error", error}, {"result", result}}; }
  Helper row(int64_t id) { return **helper_get(*ctx_.db, id); }

  test::TempDb dir_;
  EngineContext ctx_;
  int64_t parent_ = 0;
};

TEST_F(HelperReport, OutcomesOfEndedTurns) {
  const Json tool = Json{{"message",
                          {{"content", Json::array({Json{{"type", "tool_use"}, {"name", "Write"},
                                                         {"input", {{"file_path", "/p/a.txt"}}}}})}}}};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, Json>> events;
    std::optional<std::string> ended;
    std::string error;
    std::string state;
    std::string result;
  } cases[] = {
      {"stopped before it answered", {}, "stopped", "stopped by the person", "stopped", "stopped by the person"},
      {"its program ended", {}, "failed", "exit 1", "gone", "exit 1"},
      {"a failed turn", {{"turn_end", turn_end(true, "boom")}}, "ready", "", "failed", "boom"},
      {"a stop wins over the error", {{"stop_asked", Json::object()}, {"turn_end", turn_end(true, "boom")}}, "ready",
       "", "stopped", "boom"},
      {"an empty result takes what it said last",
       {{"said", said("first")}, {"said", tool}, {"said", said("  last words ")}, {"turn_end", turn_end(false, " ")}},
       "ready", "", "finished", "  last words "},
      {"no text at all", {{"turn_end", turn_end(false, nullptr)}}, "ready", "", "finished", ""},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) ids.push_back(helper_with(c.events, c.ended, c.error));
  helpers_report(ctx_, kNow);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Helper h = row(ids[i]);
    EXPECT_FALSE(h.waiting) << cases[i].what;
    EXPECT_EQ(h.state, cases[i].state) << cases[i].what;
    EXPECT_EQ(h.result, cases[i].result) << cases[i].what;
    // No parent runs in this engine: every answer waits in the parent's line.
    EXPECT_TRUE(h.kept) << cases[i].what;
  }
  EXPECT_EQ(row(ids[4]).seen, R"({"tools":1,"commands":0,"files":["/p/a.txt"]})");
  auto line = queue_list(*ctx_.db, parent_);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), std::size(cases));
}

TEST_F(HelperReport, WorkThatGoesOnIsLeftAndUnstartedHelpersGo) {
  const int64_t working = helper_with({}, std::nullopt);
  {
    auto conn = ctx_.db->lock();
    ASSERT_TRUE(conn->run("UPDATE runs SET state='working'"));
  }
  const int64_t open_no_turn = helper_with({}, std::nullopt);
  NewHelper unstarted;
  unstarted.parent_run = parent_;
  unstarted.parent_provider = "claude";
  unstarted.parent_native = "p1";
  const int64_t fresh = *helper_insert(*ctx_.db, unstarted, kNow - 119000);
  const int64_t stale = *helper_insert(*ctx_.db, unstarted, kNow - 121000);
  helpers_report(ctx_, kNow);
  EXPECT_TRUE(row(working).waiting);
  EXPECT_TRUE(row(open_no_turn).waiting);
  EXPECT_TRUE(*helper_get(*ctx_.db, fresh));
  EXPECT_FALSE(*helper_get(*ctx_.db, stale));
}

}  // namespace
}  // namespace tv
