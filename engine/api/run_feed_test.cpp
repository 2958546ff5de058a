#include "engine/api/run_feed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/core/context.h"
#include "engine/run/queue.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

// A database with runs, events and prompts written through the run store.
class RunFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.db = dir_.db();
  }
  Db& db() { return *ctx_.db; }
  int64_t run(std::string_view native, bool ended = true) {
    auto id = run_insert(db(), "claude", "", "feed", "/p", "stream", "/bin/claude");
    EXPECT_TRUE(id);
    if (!native.empty()) {
      EXPECT_TRUE(run_update_identity(db(), *id, native, "", "", ""));
    }
    if (ended) {
      EXPECT_TRUE(run_set_ended(db(), *id, "ended", 0, ""));
    }
    return *id;
  }
  int64_t event(int64_t run_id, std::string_view kind, std::optional<std::string_view> uuid = std::nullopt,
                std::string_view body = "{}") {
    auto id = run_event_add(db(), run_id, kind, uuid, body);
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : 0;
  }
  void sql(std::string_view text) {
    auto c = db().lock();
    ASSERT_TRUE(c->exec(text));
  }
  Json feed(Json args) {
    auto out = api_dispatch(ctx_, "session_feed", args);
    EXPECT_TRUE(out.is_answered()) << (out.is_refused() ? out.refusal.get().dump() : "");
    return out.is_answered() ? Json::parse(out.answer) : Json();
  }
  static std::vector<std::string> kinds(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& e : answer["events"]) out.push_back(e["kind"].get<std::string>());
    return out;
  }
  static std::vector<std::string> prompt_ids(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& p : answer["prompts"]) out.push_back(p["id"].get<std::string>());
    return out;
  }

  test::TempDb dir_{"data"};
  EngineContext ctx_;
};

TEST_F(RunFeed, TailPagesAreClampedAndSkipTheProgramsRawMessages) {
  int64_t r = run("");
  std::vector<int64_t> ids;
  for (int i = 0; i < 3; ++i) event(r, "codex");
  for (int i = 0; i < 600; ++i) ids.push_back(event(r, i % 7 == 3 ? "grok" : "text"));
  struct Case {
    Json args;
    size_t size;
    bool earlier;
  };
  const Case cases[] = {
      {{{"run", r}, {"last", 0}}, 1, true},
      {{{"run", r}, {"last", -5}}, 1, true},
      {{{"run", r}, {"last", 10000}}, 500, true},
      {{{"run", r}, {"last", 1.5}}, 200, true},  // a fraction counts as absent: follow mode, then see below
      {{{"run", r}, {"before", ids[100]}}, 86, false},
      {{{"run", r}, {"before", ids[590]}}, 200, true},
  };
  for (const auto& c : cases) {
    Json a = feed(c.args);
    SCOPED_TRACE(c.args.dump());
    if (json_member(c.args, "last").is_number_float()) {
      // Without `last` or `before` the page follows from the start: the 500 oldest.
      EXPECT_EQ(a["events"].size(), 500u);
      EXPECT_EQ(a["events"][0]["id"], ids[0]);
      EXPECT_FALSE(a["earlier"]);
      continue;
    }
    EXPECT_EQ(a["events"].size(), c.size);
    EXPECT_EQ(a["earlier"], c.earlier);
    for (const auto& e : a["events"]) EXPECT_EQ(e["kind"], "text");
    ASSERT_FALSE(a["events"].empty());
    if (c.size > 1) {
      EXPECT_LT(a["events"].front()["id"], a["events"].back()["id"]);
    }
  }
  // The newest event is the last of a tail page.
  EXPECT_EQ(feed({{"run", r}, {"last", 1}})["events"][0]["id"], ids.back());
}

TEST_F(RunFeed, EarlierIgnoresHiddenKindsAndFollowModeStartsAfterTheId) {
  int64_t r = run("");
  event(r, "codex");
  event(r, "grok");
  int64_t a = event(r, "text");
  int64_t b = event(r, "text");
  Json tail = feed({{"run", r}, {"last", 5}});
  EXPECT_EQ(tail["events"].size(), 2u);
  EXPECT_FALSE(tail["earlier"]);
  Json follow = feed({{"run", r}, {"after", a}});
  ASSERT_EQ(follow["events"].size(), 1u);
  EXPECT_EQ(follow["events"][0]["id"], b);
  EXPECT_TRUE(follow["earlier"]);
  Json empty = feed({{"run", r}, {"after", b}});
  EXPECT_TRUE(empty["events"].empty());
  EXPECT_FALSE(empty["earlier"]);
}

TEST_F(RunFeed, AnOldRunShowsTheSessionsNewestRunAndTheHandOverMarkOnce) {
  int64_t first = run("s1");
  int64_t mark = event(first, "handoff_from", std::nullopt, R"({"from":"codex"})");
  event(first, "handoff_from", std::nullopt, R"({"from":"later"})");
  event(first, "text");
  int64_t second = run("s1");
  int64_t own = event(second, "text");
  int64_t third = run("s1");
  int64_t t1 = event(third, "text");
  int64_t t2 = event(third, "handoff_from");

  Json a = feed({{"run", first}});
  EXPECT_EQ(a["view"]["run"]["id"], third);
  ASSERT_EQ(a["events"].size(), 3u);
  EXPECT_EQ(a["events"][0]["id"], mark);
  EXPECT_EQ(a["events"][1]["id"], t1);
  EXPECT_EQ(a["events"][2]["id"], t2);
  EXPECT_FALSE(a["earlier"]);

  // Tail mode from the start gets the mark; a later follow page and an empty page before
  // the first event do not.
  EXPECT_EQ(feed({{"run", second}, {"last", 10}})["events"][0]["id"], mark);
  EXPECT_EQ(feed({{"run", third}, {"after", t1}})["events"].size(), 1u);
  EXPECT_TRUE(feed({{"run", third}, {"before", t1}})["events"].empty());
  EXPECT_EQ(feed({{"run", third}, {"last", 1}})["events"].size(), 1u);  // earlier is true: no mark

  // A run without a session id is shown as asked.
  int64_t lone = run("");
  event(lone, "text");
  Json l = feed({{"run", lone}});
  EXPECT_EQ(l["view"]["run"]["id"], lone);
  EXPECT_EQ(kinds(l), std::vector<std::string>{"text"});
  (void)own;
}

TEST_F(RunFeed, PromptsSincePicksOpenChangedAndNamedPrompts) {
  int64_t r = run("s2");
  for (auto id : {"p1", "p2", "p3", "p4"}) ASSERT_TRUE(prompt_add(db(), id, r, std::string("ask ") + id));
  sql("UPDATE prompts SET stage='confirmed', updated_at='2026-01-01T00:00:00.000Z' WHERE id IN ('p1','p2','p3')");
  sql("UPDATE prompts SET updated_at='2026-01-02T00:00:00.000Z' WHERE id='p2'");
  sql("UPDATE prompts SET updated_at='2026-01-03T00:00:00.000Z' WHERE id='p4'");
  event(r, "prompt", "p1");
  int64_t cleared = event(r, "cleared", std::nullopt, R"({"prompt":"p3"})");

  Json all = feed({{"run", r}});
  EXPECT_EQ(prompt_ids(all), (std::vector<std::string>{"p1", "p2", "p3", "p4"}));
  EXPECT_FALSE(all.contains("prompts_at"));

  Json empty_since = feed({{"run", r}, {"prompts_since", ""}});
  EXPECT_EQ(prompt_ids(empty_since), (std::vector<std::string>{"p1", "p3", "p4"}));
  EXPECT_EQ(empty_since["prompts_at"], "2026-01-03T00:00:00.000Z");

  Json since = feed({{"run", r}, {"after", cleared}, {"prompts_since", "2026-01-02T00:00:00.000Z"}});
  EXPECT_EQ(prompt_ids(since), (std::vector<std::string>{"p2", "p4"}));
  // A member that is not a text counts as absent.
  EXPECT_FALSE(feed({{"run", r}, {"prompts_since", 5}}).contains("prompts_at"));

  int64_t bare = run("");
  EXPECT_EQ(feed({{"run", bare}, {"prompts_since", ""}})["prompts_at"], "");
}

TEST_F(RunFeed, AnswerHoldsItsMembersInOrderWithKeptTextAndAttachments) {
  int64_t r = run("s3");
  const std::string text = "fix it\n\nAttached files, read them from these paths:\n- /tmp/a.png";
  ASSERT_TRUE(prompt_add(db(), "p1", r, text));
  sql("INSERT INTO attachments(id, prompt_id, folder, name, kind, path, sent_path, bytes, created_at) VALUES"
      "('a1','p1','f','a.png','image','/x/a.png','/x/a.png',3,'2026-01-01'),"
      "('q1',NULL,'f','q.txt','text','/x/q.txt','/x/q.txt',4,'2026-01-01')");
  const std::vector<std::string> queued{"q1", "gone"};
  ASSERT_TRUE(queue_insert(db(), "qp", r, "later", queued));
  ASSERT_TRUE(session_grant_add(db(), r, "read_outside", ""));

  Json a = feed({{"run", r}});
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"view", "events", "earlier", "prompts", "attachments", "queue",
                                            "queue_paused", "grants", "works_with"}));
  EXPECT_EQ(a["view"]["alive"], false);
  EXPECT_EQ(a["view"]["partial"], "");
  EXPECT_EQ(a["prompts"][0]["kept"], "fix it");
  ASSERT_EQ(a["attachments"].size(), 2u);
  EXPECT_EQ(a["attachments"][0]["id"], "a1");
  EXPECT_EQ(a["attachments"][1]["id"], "q1");
  EXPECT_EQ(a["queue"].size(), 1u);
  EXPECT_EQ(a["queue_paused"], false);
  ASSERT_EQ(a["grants"].size(), 1u);
  EXPECT_EQ(a["grants"][0]["kind"], "read_outside");
}

TEST_F(RunFeed, ALiveRunAsksTheStatusLookup) {
  int64_t r = run("s4", false);
  ctx_.run_status = std::make_shared<const RunStatusLookup>([](int64_t id) -> Result<std::optional<SharedJson>> {
    if (id < 0) return fail("never");
    return std::optional<SharedJson>(SharedJson(Json{{"alive", true}, {"id", id}}));
  });
  EXPECT_EQ(feed({{"run", r}})["view"], (Json{{"alive", true}, {"id", r}}));
  ctx_.run_status = std::make_shared<const RunStatusLookup>(
      [](int64_t) -> Result<std::optional<SharedJson>> { return fail("lookup broke"); });
  auto out = api_dispatch(ctx_, "session_feed", Json{{"run", r}});
  ASSERT_TRUE(out.is_refused());
  EXPECT_EQ(out.refusal.get()["code"], "storage");
}

TEST_F(RunFeed, UnknownRunsMissingArgumentsAndSingleEvents) {
  EXPECT_TRUE(feed({{"run", 999}}).is_null());
  for (const char* name : {"session_feed", "run_event"}) {
    auto out = api_dispatch(ctx_, name, Json{{"run", "1"}, {"id", "1"}});
    ASSERT_TRUE(out.is_refused()) << name;
    EXPECT_NE(out.refusal.get().dump().find("the request does not say"), std::string::npos);
  }
  int64_t r = run("");
  int64_t raw = event(r, "codex", "u1", R"({"raw":1})");
  auto out = api_dispatch(ctx_, "run_event", Json{{"id", raw}});
  ASSERT_TRUE(out.is_answered());
  Json e = Json::parse(out.answer);
  EXPECT_EQ(e["kind"], "codex");
  EXPECT_EQ(e["uuid"], "u1");
  EXPECT_EQ(e["body"], R"({"raw":1})");
  EXPECT_EQ(api_dispatch(ctx_, "run_event", Json{{"id", raw + 1}}).answer, "null");
}

std::string tool_body(const Json& content) {
  return Json{{"message", {{"content", Json::array({{{"type", "tool_result"}, {"content", content}}})}}}}.dump();
}

TEST(ToolResultCut, CutsLongResultsByCharactersAndDropsPictures) {
  const Json picture = {{"type", "image"}, {"source", "AAAA"}};
  struct Case {
    int64_t limit;
    std::string body;
    std::optional<Json> content;  // the block's content after the cut; none when unchanged
    int64_t count = 0;
  };
  const Case cases[] = {
      {5, tool_body("ééééééé"), Json("ééééé"), 7},
      {0, tool_body("abc"), Json("a"), 3},
      {3, tool_body("abc"), std::nullopt},  // not longer than the limit in characters
      {1000, tool_body(Json::array({picture, {{"type", "text"}, {"text", "hi"}}})), std::nullopt},  // short body
      {10, tool_body(Json::array({picture, {{"type", "text"}, {"text", "hi"}}})),
       Json::array({{{"type", "text"}, {"text", "hi"}}}), 2},
      {4, tool_body(Json::array({{{"type", "text"}, {"text", "abc"}}, {{"type", "text"}, {"text", "defg"}}})),
       Json::array({{{"type", "text"}, {"text", "abc"}}, {{"type", "text"}, {"text", "d"}}}), 7},
      {2, "not json at all", std::nullopt},
      {2, R"({"message":{"content":"plain text answer"}})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto out = tool_result_cut(c.limit, c.body);
    ASSERT_EQ(out.has_value(), c.content.has_value());
    if (!out) continue;
    Json block = Json::parse(*out)["message"]["content"][0];
    EXPECT_EQ(block["content"], *c.content);
    EXPECT_EQ(block["cut"], c.count);
  }
}

TEST_F(RunFeed, TheCutAppliesToToolResultEventsOfTheAnswerOnly) {
  int64_t r = run("");
  const std::string body = tool_body(std::string(50, 'x'));
  int64_t tool = event(r, "tool_result", std::nullopt, body);
  event(r, "text", std::nullopt, body);
  Json a = feed({{"run", r}, {"cut", 10}});
  EXPECT_EQ(Json::parse(a["events"][0]["body"].get<std::string>())["message"]["content"][0]["cut"], 50);
  EXPECT_EQ(a["events"][1]["body"], body);
  // The stored event stays whole.
  EXPECT_EQ(Json::parse(api_dispatch(ctx_, "run_event", Json{{"id", tool}}).answer)["body"], body);
}

}  // namespace
}  // namespace tv
