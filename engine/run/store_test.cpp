#include "engine/run/store.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "engine/base/clock.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

struct Store {
  test::TempDb dir;
  std::shared_ptr<Db> db;

  Store() {
    db = dir.db();
  }

  int64_t run(std::string_view provider = "claude", std::string_view native = "", std::string_view name = "r") {
    auto id = run_insert(*db, provider, native, name, "/p", "stream", "/bin/claude");
    EXPECT_TRUE(id) << id.error().display();
    return *id;
  }
  AgentRun get(int64_t id) {
    auto r = run_get(*db, id);
    EXPECT_TRUE(r && *r);
    return **r;
  }
  std::optional<int64_t> event(int64_t run_id, std::string_view kind, std::optional<std::string_view> uuid,
                               std::string_view body = "{}") {
    auto e = run_event_add(*db, run_id, kind, uuid, body);
    EXPECT_TRUE(e) << e.error().display();
    return *e;
  }
  void exec(const std::string& sql) {
    auto c = db->lock();
    ASSERT_TRUE(c->exec(sql)) << sql;
  }
  int64_t count(const std::string& sql) {
    auto c = db->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st && st->step().value_or(false)) << sql;
    return st->int64(0);
  }
  // A project and a session of the program with this native id.
  void session(std::string_view provider, std::string_view native, std::string_view title_user = "",
               std::string_view effort = "") {
    auto c = db->lock();
    ASSERT_TRUE(c->run("INSERT OR IGNORE INTO projects(id, path, path_key, name, created_at) "
                       "VALUES(1,'/p','/p','p','2026-01-01T00:00:00.000Z')"));
    std::string id = std::string(provider) + ":" + std::string(native);
    ASSERT_TRUE(c->run("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, title_user, "
                       "effort, automated) VALUES(?1,?2,?3,1,?1,?1,?4,?5,1)",
                       id, provider, native, title_user, effort));
  }
};

const std::regex kStoreTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

TEST(RunStore, InsertTrimsNameAndStartsOpen) {
  Store s;
  int64_t id = s.run("claude", "", " \u00a0 my run \t");
  AgentRun r = s.get(id);
  EXPECT_EQ(r.name, "my run");
  EXPECT_EQ(r.state, "starting");
  EXPECT_TRUE(std::regex_match(r.started_at, kStoreTime)) << r.started_at;
  EXPECT_FALSE(r.ended_at);
  EXPECT_FALSE(r.exit_code);

  Json j = run_to_json(r);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "provider", "native_id", "name", "cwd", "mode", "cli_path",
                                            "cli_version", "model", "permission_mode", "pid", "state", "exit_code",
                                            "error", "started_at", "ended_at"}));
  EXPECT_TRUE(j["exit_code"].is_null());
  EXPECT_TRUE(j["ended_at"].is_null());
}

TEST(RunStore, ReadyAndEnded) {
  Store s;
  int64_t a = s.run();
  int64_t b = s.run();
  ASSERT_TRUE(run_set_ready(*s.db, a, 4000000000u));
  EXPECT_EQ(s.get(a).pid, 4000000000);
  EXPECT_EQ(s.get(a).state, "ready");
  ASSERT_TRUE(run_set_state(*s.db, a, "working"));
  EXPECT_EQ(s.get(a).state, "working");

  ASSERT_TRUE(run_set_ended(*s.db, a, "failed", -3, "it broke"));
  ASSERT_TRUE(run_set_ended(*s.db, b, "ended", std::nullopt, ""));
  AgentRun ra = s.get(a), rb = s.get(b);
  EXPECT_EQ(ra.state, "failed");
  EXPECT_EQ(ra.exit_code, -3);
  EXPECT_EQ(ra.error, "it broke");
  ASSERT_TRUE(ra.ended_at);
  EXPECT_TRUE(std::regex_match(*ra.ended_at, kStoreTime));
  EXPECT_FALSE(rb.exit_code);
  EXPECT_TRUE(rb.ended_at);

  ASSERT_TRUE(run_mark_name_made(*s.db, b));
  EXPECT_EQ(s.count("SELECT name_made FROM runs WHERE id=" + std::to_string(b)), 1);
}

TEST(RunStore, UuidEventIsWrittenOncePerRun) {
  Store s;
  int64_t first = s.run("claude", "sess");
  int64_t later = s.run("claude", "sess");
  int64_t other = s.run("claude", "elsewhere");
  int64_t loose = s.run("claude", "");

  auto e1 = s.event(first, "allowed_once", "u1");
  ASSERT_TRUE(e1);
  EXPECT_FALSE(s.event(first, "allowed_once", "u1"));
  // Without a uuid, every call is written.
  EXPECT_TRUE(s.event(first, "said", std::nullopt));
  EXPECT_TRUE(s.event(first, "said", std::nullopt));
  EXPECT_EQ(s.count("SELECT count(*) FROM run_events WHERE kind='said'"), 2);
  // A later run of the session stores the same uuid again.
  EXPECT_TRUE(s.event(later, "allowed_once", "u1"));

  for (int64_t id : {first, later}) EXPECT_TRUE(*run_event_seen(*s.db, id, "allowed_once", "u1")) << id;
  EXPECT_FALSE(*run_event_seen(*s.db, first, "ask", "u1"));
  EXPECT_FALSE(*run_event_seen(*s.db, other, "allowed_once", "u1"));
  // A run without a session looks at itself only.
  EXPECT_FALSE(*run_event_seen(*s.db, loose, "allowed_once", "u1"));
  s.event(loose, "allowed_once", "u2");
  EXPECT_TRUE(*run_event_seen(*s.db, loose, "allowed_once", "u2"));
  EXPECT_FALSE(*run_event_seen(*s.db, first, "allowed_once", "u2"));
}

TEST(RunStore, EventOfUnknownRunFails) {
  Store s;
  EXPECT_FALSE(run_event_add(*s.db, 999, "said", std::nullopt, "{}"));
}

// An event nothing waits on is written as any other; one that cannot be written leaves its
// loss in the journal, or on standard error once the database takes nothing at all.
TEST(RunStore, NotedEventIsWrittenOrItsLossIsTold) {
  Store s;
  const int64_t run = s.run();
  run_event_note(*s.db, run, "said", std::nullopt, Json{{"text", "hello"}});
  EXPECT_EQ(s.count("SELECT count(*) FROM run_events WHERE run_id=" + std::to_string(run) +
                    " AND kind='said' AND body='{\"text\":\"hello\"}'"),
            1);
  EXPECT_EQ(s.count("SELECT count(*) FROM app_events WHERE kind='run_event_lost'"), 0);

  run_event_note(*s.db, 999, "turn_end", "u9", Json::object());
  EXPECT_EQ(s.count("SELECT count(*) FROM run_events WHERE run_id=999"), 0);
  std::string body;
  {
    auto c = s.db->lock();
    auto row = c->one("SELECT body FROM app_events WHERE kind='run_event_lost'", first_text);
    ASSERT_TRUE(row && *row);
    body = **row;
  }
  auto lost = json_parse(body);
  ASSERT_TRUE(lost) << body;
  EXPECT_EQ((*lost)["run"], 999);
  EXPECT_EQ((*lost)["kind"], "turn_end");
  EXPECT_NE((*lost)["error"].get<std::string>().find("FOREIGN KEY"), std::string::npos) << body;

  ASSERT_TRUE(s.db->close_checkpointed());
  testing::internal::CaptureStderr();
  run_event_note(*s.db, run, "said", std::nullopt, Json::object());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "tollivane: run " + std::to_string(run) + " lost its said event: the database is closed\n");
}

// A program's line noted as text is stored byte for byte (neither re-dumped nor made a JSON
// string), and its loss is told as a JSON body's is.
TEST(RunStore, NotedTextIsKeptAsItCame) {
  Store s;
  const int64_t run = s.run();
  const std::string line = R"({"type": "item",  "n": 1.50})";
  run_event_note_text(*s.db, run, "codex", std::nullopt, line);
  {
    auto c = s.db->lock();
    auto body = c->one("SELECT body FROM run_events WHERE run_id=?1 AND kind='codex'", first_text, run);
    ASSERT_TRUE(body && *body);
    EXPECT_EQ(**body, line);
  }
  run_event_note_text(*s.db, 999, "codex", "u1", line);
  EXPECT_EQ(s.count("SELECT count(*) FROM app_events WHERE kind='run_event_lost' AND "
                    "json_extract(body,'$.run')=999 AND json_extract(body,'$.kind')='codex'"),
            1);
}

TEST(RunStore, IdentityNeverOverwritesWithEmpty) {
  Store s;
  int64_t id = s.run("claude", "", "Fix the build");
  ASSERT_TRUE(run_update_identity(*s.db, id, "n1", "opus", "default", "2.1"));
  ASSERT_TRUE(run_update_identity(*s.db, id, "", "", "", ""));
  AgentRun r = s.get(id);
  EXPECT_EQ(r.native_id, "n1");
  EXPECT_EQ(r.model, "opus");
  EXPECT_EQ(r.permission_mode, "default");
  EXPECT_EQ(r.cli_version, "2.1");
  ASSERT_TRUE(run_update_identity(*s.db, id, "", "sonnet", "", ""));
  r = s.get(id);
  EXPECT_EQ(r.model, "sonnet");
  EXPECT_EQ(r.native_id, "n1");
  EXPECT_EQ(r.cli_version, "2.1");
}

TEST(RunStore, IdentityMakesTheSessionThePersons) {
  Store s;
  s.session("claude", "titled", "My title");
  s.session("claude", "untitled");
  s.session("codex", "untitled");  // another program's session keeps its marks
  int64_t a = s.run("claude", "", "Run A");
  int64_t b = s.run("claude", "", "Run B");
  ASSERT_TRUE(run_update_identity(*s.db, a, "titled", "", "", ""));
  ASSERT_TRUE(run_update_identity(*s.db, b, "untitled", "", "", ""));
  EXPECT_EQ(s.count("SELECT title_user='My title' AND automated=0 FROM sessions WHERE id='claude:titled'"), 1);
  EXPECT_EQ(s.count("SELECT title_user='Run B' AND automated=0 FROM sessions WHERE id='claude:untitled'"), 1);
  EXPECT_EQ(s.count("SELECT title_user='' AND automated=1 FROM sessions WHERE id='codex:untitled'"), 1);
}

TEST(RunStore, VisiblePagesSkipRawMessagesAndHold500) {
  Store s;
  int64_t id = s.run();
  {
    auto c = s.db->lock();
    ASSERT_TRUE(c->exec("BEGIN"));
    for (int i = 0; i < 600; ++i) {
      const char* kind = i % 100 == 0 ? "codex" : (i % 100 == 1 ? "grok" : "said");
      ASSERT_TRUE(c->run("INSERT INTO run_events(run_id, ts, kind, body) VALUES(?1,'t',?2,'{}')", id, kind));
    }
    ASSERT_TRUE(c->exec("COMMIT"));
  }
  auto page = run_events_page_visible(*s.db, id, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 500u);
  for (size_t i = 1; i < page->size(); ++i) EXPECT_LT((*page)[i - 1].id, (*page)[i].id);
  for (const auto& e : *page) EXPECT_EQ(e.kind, "said");
  auto rest = run_events_page_visible(*s.db, id, page->back().id);
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->size(), 588u - 500u);
  auto none = run_events_page_visible(*s.db, id, rest->back().id);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(RunStore, PromptsKeepOrderOfStoring) {
  Store s;
  int64_t id = s.run();
  for (const char* p : {"p3", "p1", "p2"}) EXPECT_TRUE(*prompt_add(*s.db, p, id, std::string("text ") + p));
  EXPECT_FALSE(*prompt_add(*s.db, "p1", id, "changed"));
  // The same millisecond for all three: the order of storing decides.
  s.exec("UPDATE prompts SET created_at='2026-01-01T00:00:00.000Z'");
  auto prompts = prompts_of_run(*s.db, id);
  ASSERT_TRUE(prompts);
  ASSERT_EQ(prompts->size(), 3u);
  EXPECT_EQ((*prompts)[0].id, "p3");
  EXPECT_EQ((*prompts)[1].id, "p1");
  EXPECT_EQ((*prompts)[1].text, "text p1");
  EXPECT_EQ((*prompts)[1].stage, "accepted");
  EXPECT_EQ((*prompts)[2].id, "p2");
  Json j = prompt_to_json((*prompts)[0]);
  EXPECT_EQ(json_dump(j),
            R"({"id":"p3","run_id":)" + std::to_string(id) +
                R"(,"text":"text p3","stage":"accepted","note":"","created_at":"2026-01-01T00:00:00.000Z","updated_at":")" +
                (*prompts)[0].updated_at + R"("})");
}

TEST(RunStore, AttachmentsAreLinkedInOrder) {
  Store s;
  s.exec("INSERT INTO attachments(id, folder, name, kind, path, sent_path, bytes, created_at) VALUES"
         "('a1','/f','n','file','/x','/x',1,'t'),('a2','/f','n','file','/x','/x',1,'t')");
  std::vector<std::string> ids = {"a1", "a2", "missing"};
  ASSERT_TRUE(attachment_link_prompt(*s.db, ids, "pr"));
  EXPECT_EQ(s.count("SELECT count(*) FROM attachments WHERE prompt_id='pr'"), 2);
}

TEST(RunStore, GrantsBelongToTheSession) {
  Store s;
  int64_t loose = s.run("claude", "");
  EXPECT_FALSE(*session_grant_add(*s.db, loose, "read_outside", ""));
  EXPECT_FALSE(*session_grant_add(*s.db, 999, "read_outside", ""));
  EXPECT_EQ(s.count("SELECT count(*) FROM session_grants"), 0);
  EXPECT_TRUE(session_grants_of_run(*s.db, loose)->empty());
  EXPECT_FALSE(*session_grant_has(*s.db, loose));

  int64_t first = s.run("claude", "sess");
  EXPECT_FALSE(*session_grant_has(*s.db, first));
  EXPECT_TRUE(*session_grant_add(*s.db, first, "read_outside", ""));
  EXPECT_TRUE(*session_grant_add(*s.db, first, "read_outside", ""));
  EXPECT_TRUE(*session_grant_add(*s.db, first, "folder", "/x"));
  EXPECT_EQ(s.count("SELECT count(*) FROM session_grants"), 2);

  // A later run of the session holds them; a run of another program does not.
  int64_t later = s.run("claude", "sess");
  int64_t codex = s.run("codex", "sess");
  EXPECT_TRUE(*session_grant_has(*s.db, later));
  EXPECT_FALSE(*session_grant_has(*s.db, codex));
  s.exec("UPDATE session_grants SET at='2026-01-01T00:00:00.000Z'");
  auto grants = session_grants_of_run(*s.db, later);
  ASSERT_TRUE(grants);
  EXPECT_EQ(json_dump(session_grants_to_json(*grants)),
            R"([{"kind":"folder","value":"/x","at":"2026-01-01T00:00:00.000Z"},)"
            R"({"kind":"read_outside","value":"","at":"2026-01-01T00:00:00.000Z"}])");
}

TEST(RunStore, LookupsByNativeId) {
  Store s;
  int64_t claude = s.run("claude", "same");
  int64_t codex = s.run("codex", "same");
  s.run("claude", "");
  EXPECT_EQ((*run_by_native_id(*s.db, "same"))->id, codex);
  EXPECT_EQ((*run_by_provider_native(*s.db, "claude", "same"))->id, claude);
  EXPECT_FALSE(*run_by_native_id(*s.db, "nothing"));
  // An empty id names no session, although runs without one exist.
  EXPECT_FALSE(*run_by_native_id(*s.db, ""));
  EXPECT_FALSE(*run_by_provider_native(*s.db, "claude", ""));
  EXPECT_FALSE(*run_get(*s.db, 12345));

  auto ident = run_identity(*s.db, claude);
  ASSERT_TRUE(ident && *ident);
  EXPECT_EQ((*ident)->provider, "claude");
  EXPECT_EQ((*ident)->native_id, "same");
}

TEST(RunStore, ModelAndEffortOfTheSession) {
  struct Case {
    const char* name;
    const char* provider;
    const char* native;
    const char* session_effort;  // nullptr: no session row
    std::vector<std::pair<const char*, const char*>> events;
    int usage;  // 0: no usage rows, -1: only before the ask, 1: one after the ask
    const char* want;
  };
  const std::vector<Case> cases = {
      {"nothing", "claude", "", nullptr, {}, 0, R"({"model":"m","effort":null,"effort_from":null})"},
      {"codex nothing", "codex", "", nullptr, {}, 0,
       R"({"model":"m","effort":null,"effort_from":null,"speed":null})"},
      {"run change, number", "claude", "n", "high", {{"model_set", R"({"effort":3})"}}, 0,
       R"({"model":"m","effort":null,"effort_from":"run"})"},
      {"run change, empty", "claude", "n", "high", {{"model_set", R"({"effort":""})"}}, 0,
       R"({"model":"m","effort":"","effort_from":"run"})"},
      {"broken change", "claude", "n", "high", {{"model_set", "not json"}}, 0,
       R"({"model":"m","effort":"high","effort_from":"transcript"})"},
      {"asked only", "claude", "n", nullptr, {{"asked", R"({"effort":"max"})"}}, 0,
       R"({"model":"m","effort":"max","effort_from":"asked"})"},
      {"case differs", "claude", "n", "high", {{"asked", R"({"effort":"High"})"}}, 0,
       R"({"model":"m","effort":"high","effort_from":"transcript"})"},
      {"differs, no usage", "claude", "n", "low", {{"asked", R"({"effort":"high"})"}}, 0,
       R"({"model":"m","effort":"high","effort_from":"asked"})"},
      {"differs, earlier usage", "claude", "n", "low", {{"asked", R"({"effort":"high"})"}}, -1,
       R"({"model":"m","effort":"high","effort_from":"asked"})"},
      {"differs, later usage", "claude", "n", "low", {{"asked", R"({"effort":"high"})"}}, 1,
       R"({"model":"m","effort":"low","effort_from":"transcript"})"},
      {"started_with counts as asked", "claude", "n", nullptr, {{"started_with", R"({"effort":"low"})"}}, 0,
       R"({"model":"m","effort":"low","effort_from":"asked"})"},
      {"session only", "claude", "n", "medium", {{"asked", R"({"effort":""})"}}, 0,
       R"({"model":"m","effort":"medium","effort_from":"transcript"})"},
      {"codex speed from the ask", "codex", "n", nullptr,
       {{"speed_asked", R"({"speed":"fast"})"}, {"started_with", R"({"speed":"slow"})"}}, 0,
       R"({"model":"m","effort":null,"effort_from":null,"speed":"fast"})"},
      {"codex speed from the start", "codex", "n", nullptr, {{"started_with", R"({"speed":{"x":1}})"}}, 0,
       R"({"model":"m","effort":null,"effort_from":null,"speed":{"x":1}})"},
  };
  for (const auto& c : cases) {
    Store s;
    if (c.session_effort) s.session(c.provider, c.native, "", c.session_effort);
    int64_t id = s.run(c.provider, c.native);
    ASSERT_TRUE(run_update_identity(*s.db, id, "", "m", "", ""));
    for (const auto& [kind, body] : c.events) s.event(id, kind, std::nullopt, body);
    if (c.usage != 0) {
      int64_t at = c.usage > 0 ? now_ms() + 3600000 : 1000;
      auto conn = s.db->lock();
      ASSERT_TRUE(conn->run("INSERT INTO usage_rows(key, provider, session_id, model, at_ms) VALUES('k',?1,?2,'m',?3)",
                            c.provider, std::string(c.provider) + ":" + c.native, at));
    }
    auto got = session_model_effort(*s.db, s.get(id));
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(json_dump(*got), c.want) << c.name;
  }
}

TEST(RunStore, PromptIdsOfAPage) {
  std::vector<RunEvent> events = {
      {1, "t", "prompt", "p1", "{}"},
      {2, "t", "prompt", std::nullopt, "{}"},
      {3, "t", "cleared", std::nullopt, R"({"prompt":"p2"})"},
      {4, "t", "cleared", std::nullopt, R"({"prompt":7})"},
      {5, "t", "cleared", std::nullopt, "broken"},
      {6, "t", "said", "p9", R"({"prompt":"p9"})"},
      {7, "t", "cleared", std::nullopt, R"({"prompt":"p3"})"},
  };
  EXPECT_EQ(prompt_ids_of_events(events), (std::vector<std::string>{"p1", "p2", "p3"}));
  // The body stays a JSON string inside the event's object.
  EXPECT_EQ(json_dump(run_events_to_json(std::span(events).subspan(0, 2))),
            R"([{"id":1,"ts":"t","kind":"prompt","uuid":"p1","body":"{}"},)"
            R"({"id":2,"ts":"t","kind":"prompt","uuid":null,"body":"{}"}])");
}

TEST(RunStore, ErrorReplies) {
  EXPECT_EQ(json_dump(run_error_reply(Refused(refused::Busy{}))), R"({"code":"busy"})");
  EXPECT_EQ(json_dump(run_error_reply_text(Error("disk I/O error"))), R"({"code":"storage","reason":"disk I/O error"})");
}

TEST(RunStore, SessionRunsCondition) {
  Store s;
  int64_t a = s.run("claude", "x");
  int64_t b = s.run("claude", "x");
  s.run("codex", "x");
  int64_t loose1 = s.run("claude", "");
  s.run("claude", "");
  auto count_for = [&](int64_t id) {
    auto c = s.db->lock();
    auto st = c->query("SELECT count(*) FROM (SELECT id AS run_id FROM runs) WHERE " + session_runs_condition(1), id);
    EXPECT_TRUE(st && st->step().value_or(false));
    return st->int64(0);
  };
  EXPECT_EQ(count_for(a), 2);
  EXPECT_EQ(count_for(b), 2);
  EXPECT_EQ(count_for(loose1), 1);
}

}  // namespace
}  // namespace tv
