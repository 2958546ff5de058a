#include "engine/api/sessions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "engine/core/context.h"
#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

// A Claude Code home holding one session of 12 prompts and answers, scanned by `rescan`.
class SessionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.db = dir_.db();
    ctx_.events = [this](std::string_view name, const Json& payload) {
      events_.push_back(std::string(name) + " " + payload.dump());
    };
    std::filesystem::create_directories(dir_.file("claude/projects/-p"));
    std::ofstream log(dir_.file("claude/projects/-p/s1.jsonl"));
    for (int i = 1; i <= 6; ++i) {
      log << Json{{"type", "user"}, {"sessionId", "s1"}, {"cwd", "/p"}, {"message", {{"content", "ask " + std::to_string(i)}}}}.dump()
          << "\n";
      log << Json{{"type", "assistant"},
                  {"sessionId", "s1"},
                  {"message", {{"model", "m"}, {"stop_reason", "end_turn"}, {"content", i == 4 ? "a turquoise answer" : "answer"}}}}
                 .dump()
          << "\n";
    }
  }
  Json answer(std::string_view name, const Json& args) {
    auto out = api_dispatch(ctx_, name, args);
    EXPECT_TRUE(out.is_answered()) << name << " " << (out.is_refused() ? out.refusal.get().dump() : "");
    return out.is_answered() ? Json::parse(out.answer) : Json();
  }
  std::vector<int64_t> seqs(const Json& messages) {
    std::vector<int64_t> out;
    for (const auto& m : messages) out.push_back(m["seq"].get<int64_t>());
    return out;
  }

  test::TempDb dir_{"data"};
  test::ScopedEnv claude_{"CLAUDE_CONFIG_DIR", dir_.file("claude")};
  test::ScopedEnv codex_{"CODEX_HOME", dir_.file("codex")};
  test::ScopedEnv grok_{"GROK_HOME", dir_.file("grok")};
  EngineContext ctx_;
  std::vector<std::string> events_;
};

TEST_F(SessionCommands, RescanAnswersItsReportAndTellsTheInterface) {
  Json report = answer("rescan", Json::object());
  EXPECT_EQ(report.dump(), R"({"files_seen":1,"files_parsed":1,"files_unchanged":0,"files_failed":0,"messages_added":12,)"
                           R"("bad_lines":0,"millis":)" + std::to_string(report["millis"].get<uint64_t>()) +
                               R"(,"changed_sessions":["claude:s1"]})");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], R"(sessions-changed ["claude:s1"])");
  EXPECT_EQ(answer("rescan", Json::object())["files_unchanged"], 1);
}

TEST_F(SessionCommands, MessagesPageThroughASession) {
  answer("rescan", Json::object());
  struct Case {
    Json args;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {{{"id", "claude:s1"}}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {{{"id", "claude:s1"}, {"limit", 3}}, {10, 11, 12}},
      {{{"id", "claude:s1"}, {"limit", 3}, {"before", 10}}, {7, 8, 9}},
      {{{"id", "claude:s1"}, {"from", 11}}, {11, 12}},
      {{{"id", "claude:s1"}, {"limit", -3}}, {12}},
      {{{"id", "claude:s1"}, {"limit", 0}}, {12}},
      {{{"id", "claude:s1"}, {"limit", 10000}}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {{{"id", "claude:nobody"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(seqs(answer("messages", c.args)), c.want) << c.args.dump();
  auto refused = api_dispatch(ctx_, "messages", Json{{"limit", 3}});
  ASSERT_TRUE(refused.is_refused());
  EXPECT_EQ(refused.refusal.get().get<std::string>(), "the request does not say `id`");
}

TEST_F(SessionCommands, SearchFindsAMessageByAWordInIt) {
  answer("rescan", Json::object());
  Json hits = answer("search", Json{{"query", "Turquoise"}});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["session_id"], "claude:s1");
  EXPECT_EQ(hits[0]["role"], "assistant");
  EXPECT_EQ(hits[0]["project_name"], "p");
  EXPECT_EQ(hits[0]["title"], "ask 1");
  EXPECT_NE(hits[0]["snippet"].get<std::string>().find("turquoise"), std::string::npos);
  // Search syntax in a query is only words.
  EXPECT_TRUE(answer("search", Json{{"query", "\"turq* OR NEAR("}}).empty());
  EXPECT_TRUE(answer("search", Json{{"query", "  "}}).empty());
}

TEST_F(SessionCommands, SessionRenameArchiveAndUnknownIds) {
  answer("rescan", Json::object());
  EXPECT_TRUE(answer("session", Json{{"id", "claude:none"}}).is_null());
  EXPECT_TRUE(answer("rename_session", Json{{"id", "claude:s1"}, {"title", "  Stones  "}}).is_null());
  Json s = answer("session", Json{{"id", "claude:s1"}});
  EXPECT_EQ(s["title"], "Stones");
  EXPECT_EQ(s["msg_count"], 12);
  auto missing = api_dispatch(ctx_, "archive_session", Json{{"id", "claude:none"}, {"archived", true}});
  ASSERT_TRUE(missing.is_refused());
  EXPECT_EQ(missing.refusal.get().get<std::string>(), "session not found: claude:none");
  Json list = answer("sessions", Json{{"project_id", s["project_id"]}});
  ASSERT_EQ(list.size(), 1u);
  Json steps = answer("steps", Json{{"id", "claude:s1"}});
  EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

TEST_F(SessionCommands, AutomationTurnsShowAsCardsAndAreNotThePersonsPrompts) {
  const std::string prompt =
      "<heartbeat><automation_id>nightly</automation_id><instructions>Check the build</instructions></heartbeat>";
  const std::string decision =
      "<heartbeat><automation_id>nightly</automation_id><decision>DONT_NOTIFY</decision><message>All green</message></heartbeat>";
  const std::string log = dir_.file("codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl");
  std::filesystem::create_directories(std::filesystem::path(log).parent_path());
  std::ofstream(log)
      << R"({"timestamp":"2025-03-01T10:00:00.000Z","type":"session_meta","payload":{"cwd":"/work/cx","originator":"codex_cli_rs"}})"
      << "\n"
      << Json{{"timestamp", "2025-03-01T10:00:02.000Z"},
              {"type", "response_item"},
              {"payload",
               {{"type", "message"}, {"role", "user"}, {"id", "m1"}, {"content", Json::array({{{"type", "input_text"}, {"text", prompt}}})}}}}
             .dump()
      << "\n"
      << Json{{"timestamp", "2025-03-01T10:00:02.000Z"},
              {"type", "event_msg"},
              {"payload", {{"type", "user_message"}, {"message", prompt}, {"images", Json::array()}}}}
             .dump()
      << "\n"
      << Json{{"timestamp", "2025-03-01T10:00:05.000Z"},
              {"type", "response_item"},
              {"payload",
               {{"type", "message"}, {"role", "assistant"}, {"content", Json::array({{{"type", "output_text"}, {"text", decision}}})}}}}
             .dump()
      << "\n";
  answer("rescan", Json::object());
  Json messages = answer("messages", {{"id", "codex:0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}});
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[0]["automation"], Json::parse(R"({"kind":"ran","id":"nightly","instructions":"Check the build"})"));
  EXPECT_EQ(messages[1]["automation"],
            Json::parse(R"({"kind":"answered","id":"nightly","decision":"DONT_NOTIFY","message":"All green"})"));
  Json session = answer("session", {{"id", "codex:0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}});
  EXPECT_EQ(session.value("first_prompt", "?"), "") << session.dump();
  EXPECT_EQ(session.value("last_text", "?"), "All green") << session.dump();
  // Ordinary messages carry no card.
  EXPECT_EQ(answer("messages", {{"id", "claude:s1"}, {"limit", 1}})[0]["automation"], nullptr);
}

TEST_F(SessionCommands, SubagentMessagesNeedTheSessionAndTheAgent) {
  auto refused = api_dispatch(ctx_, "subagent_messages", Json{{"id", "claude:s1"}});
  ASSERT_TRUE(refused.is_refused());
  EXPECT_EQ(refused.refusal.get().get<std::string>(), "the request does not say `agent`");
  auto failed = api_dispatch(ctx_, "subagent_messages", Json{{"id", "claude:s1"}, {"agent", "a9"}});
  EXPECT_FALSE(failed.is_answered());
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

// A session of hand-written rows: messages, steps, a run of the same session with prompts
// that carry attachments.
class MessageWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.db = dir_.db();
    sql("INSERT INTO projects(id, name, path, path_key, created_at) VALUES (1, 'p', '/p', '/p', '2026-01-01')");
    sql("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key) VALUES"
        "('claude:s1','claude','s1',1,'/l/s1.jsonl','k1'), ('claude:x','claude','',1,'/l/x.jsonl','k2')");
    sql("INSERT INTO runs(id, provider, native_id, name, cwd, mode, cli_path, state, started_at) VALUES"
        "(1,'claude','s1','r','/p','stream','/c','ended','2026-03-01T10:00:00.000Z')");
    sql("INSERT INTO prompts(id, run_id, text, stage, created_at, updated_at) VALUES"
        "('pu',1,'echoed','confirmed','2026-03-01T10:00:00.000Z','2026-03-01T10:00:00.000Z'),"
        "('pt',1,'look  at\nthis\n\nAttached files, read them from these paths:\n- /f/a.png','confirmed',"
        "'2026-03-01T10:00:00.000Z','2026-03-01T10:00:00.000Z'),"
        "('pf',1,'far away','confirmed','2026-03-01T10:00:00.000Z','2026-03-01T10:00:00.000Z')");
    sql("INSERT INTO attachments(id, prompt_id, folder, name, kind, path, sent_path, bytes, created_at) VALUES"
        "('au','pu','f','u.png','image','/f/u.png','/f/u.png',1,'1'),"
        "('at','pt','f','a.png','image','/f/a.png','/f/a.png',1,'1'),"
        "('af','pf','f','b.png','image','/f/b.png','/f/b.png',1,'1')");
  }
  void sql(std::string_view text) {
    auto c = ctx_.db->lock();
    auto done = c->exec(text);
    ASSERT_TRUE(done) << text << ": " << done.error().display();
  }
  void message(int64_t seq, std::string_view role, std::string_view ts, std::string_view text,
               std::string_view uuid = "", int64_t pictures = 0, std::string_view session = "claude:s1") {
    auto c = ctx_.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO messages(session_id, seq, role, ts, text, uuid, pictures) VALUES (?1,?2,?3,?4,?5,?6,?7)",
                       session, seq, role, ts, text, uuid, pictures));
  }
  Json answer(std::string_view name, const Json& args) {
    auto out = api_dispatch(ctx_, name, args);
    EXPECT_TRUE(out.is_answered()) << name << " " << (out.is_refused() ? out.refusal.get().dump() : "");
    return out.is_answered() ? Json::parse(out.answer) : Json();
  }
  static std::vector<std::string> files(const Json& m) {
    std::vector<std::string> out;
    for (const auto& a : m["attachments"]) out.push_back(a["id"].get<std::string>());
    return out;
  }

  test::TempDb dir_{"data"};
  EngineContext ctx_;
};

TEST_F(MessageWindows, UserMessagesGetTheirPromptsAttachmentsByIdOrByWordsAndTime) {
  const std::string block = "\n\nAttached files, read them from these paths:\n- /f/u.png";
  message(1, "user", "2026-03-01T10:00:01.000Z", "echoed" + block, "pu", 1);
  message(2, "assistant", "2026-03-01T10:00:02.000Z", "echoed" + block, "pu");
  message(3, "user", "2026-03-01T10:03:00.000Z", "look at this");
  message(4, "user", "2026-03-01T10:03:00.000Z", "look at this");
  message(5, "user", "2026-03-01T10:11:00.000Z", "far away");
  message(6, "user", "not a time", "far away");
  Json w = answer("messages", Json{{"id", "claude:s1"}});
  ASSERT_EQ(w.size(), 6u);
  const std::vector<std::vector<std::string>> want{{"au"}, {}, {"at"}, {}, {}, {}};
  for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(files(w[i]), want[i]) << i;
  EXPECT_EQ(w[0]["text"], "echoed");
  EXPECT_EQ(w[0]["pictures"], 1);
  EXPECT_EQ(w[1]["text"], "echoed" + block);  // an assistant message never has attachments
  EXPECT_EQ(w[1]["pictures"], 0);
  std::vector<std::string> keys;
  for (auto it = w[0].begin(); it != w[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "role", "ts", "text", "uuid", "attachments", "pictures", "automation"}));

  // A session without a native id has no prompts to match.
  message(1, "user", "2026-03-01T10:03:00.000Z", "look at this", "", 0, "claude:x");
  EXPECT_TRUE(answer("messages", Json{{"id", "claude:x"}})[0]["attachments"].empty());
}

TEST_F(MessageWindows, WindowsAreClampedAndPageBackward) {
  sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2100) "
      "INSERT INTO messages(session_id, seq, role, ts, text) SELECT 'claude:s1', i, "
      "CASE i % 2 WHEN 1 THEN 'user' ELSE 'assistant' END, '2026-03-02T00:00:00.000Z', 'm' FROM n");
  struct Case {
    Json args;
    size_t size;
    int64_t first;
  };
  const Case cases[] = {
      {{{"id", "claude:s1"}, {"limit", 0}}, 1, 2100},
      {{{"id", "claude:s1"}, {"limit", 5000}}, 2000, 101},
      {{{"id", "claude:s1"}, {"before", 50}}, 49, 1},
      {{{"id", "claude:s1"}, {"before", 50}, {"limit", 3}}, 3, 47},
      {{{"id", "claude:s1"}, {"from", 2095}, {"limit", "x"}}, 6, 2095},
  };
  for (const auto& c : cases) {
    Json w = answer("messages", c.args);
    ASSERT_EQ(w.size(), c.size) << c.args.dump();
    EXPECT_EQ(w[0]["seq"], c.first) << c.args.dump();
    EXPECT_EQ(w.back()["seq"], c.first + static_cast<int64_t>(c.size) - 1) << c.args.dump();
  }
}

TEST_F(MessageWindows, StepsAnswerTheirRecordsInRange) {
  sql("INSERT INTO steps(session_id, after_seq, ts, uuid, kind, name, detail, added, removed, failed) VALUES"
      "('claude:s1', 2, NULL, 'u2', 'tool', 'Edit', 'a.txt', 3, 1, 0),"
      "('claude:s1', 1, '2026-03-01T10:00:00Z', 'u1', 'tool', 'Bash', 'ls', 0, 0, 1),"
      "('claude:s1', 2, NULL, 'u3', 'tool', 'Read', 'b.txt', 0, 0, 0)");
  Json all = answer("steps", Json{{"id", "claude:s1"}});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].dump(),
            R"({"after":1,"ts":"2026-03-01T10:00:00Z","uuid":"u1","kind":"tool","name":"Bash","detail":"ls","added":0,"removed":0,"failed":true})");
  EXPECT_EQ(all[1]["uuid"], "u2");
  EXPECT_EQ(all[2]["uuid"], "u3");
  EXPECT_EQ(answer("steps", Json{{"id", "claude:s1"}, {"from", 2}, {"to", 2}}).size(), 2u);
  EXPECT_TRUE(answer("steps", Json{{"id", "claude:s1"}, {"from", 3}, {"to", 1}}).empty());
  auto missing = api_dispatch(ctx_, "steps", Json{{"id", 5}});
  ASSERT_TRUE(missing.is_refused());
  EXPECT_EQ(missing.refusal.get(), "the request does not say `id`");
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

TEST_F(SessionCommands, PinTellsTheListAboutTheOneSessionAndSeenTellsNothing) {
  answer("rescan", Json::object());
  events_.clear();
  EXPECT_TRUE(answer("pin_session", Json{{"id", "claude:s1"}, {"pinned", true}}).is_null());
  EXPECT_EQ(events_, std::vector<std::string>{R"(sessions-changed ["claude:s1"])"});
  EXPECT_EQ(answer("session", Json{{"id", "claude:s1"}})["pinned"], true);
  events_.clear();
  auto missing = api_dispatch(ctx_, "pin_session", Json{{"id", "claude:none"}, {"pinned", true}});
  ASSERT_TRUE(missing.is_refused());
  EXPECT_EQ(missing.refusal.get(), "session not found: claude:none");
  EXPECT_TRUE(answer("mark_seen", Json{{"id", "claude:s1"}}).is_null());
  EXPECT_TRUE(answer("mark_seen", Json{{"id", "claude:none"}}).is_null());
  EXPECT_TRUE(events_.empty());
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

TEST_F(MessageWindows, WeightFollowsTheNewestRunsEventsAndTheCodexLogsTail) {
  sql("INSERT INTO runs(id, provider, native_id, name, cwd, mode, cli_path, state, started_at) VALUES"
      "(2,'claude','s1','r','/p','stream','/c','ended','2026-03-02T10:00:00.000Z')");
  sql("INSERT INTO run_events(run_id, ts, kind, body) VALUES"
      "(1,'t','turn_end','{\"total_cost_usd\":9}'),"
      "(2,'t','said','{\"message\":{\"usage\":{\"input_tokens\":100,\"cache_read_input_tokens\":50}}}'),"
      "(2,'t','turn_end','{\"total_cost_usd\":0.5,\"num_turns\":3,"
      "\"modelUsage\":{\"a\":{\"contextWindow\":200000},\"b\":{\"contextWindow\":1000000}}}'),"
      "(2,'t','turn_end','not json'),"
      "(2,'t','compacted','{\"compact_metadata\":{\"post_tokens\":40}}'),"
      "(2,'t','turn_end','{\"total_cost_usd\":0.75,\"num_turns\":2}')");
  EXPECT_EQ(answer("session_weight", Json{{"native_id", "s1"}}).dump(),
            R"({"context_tokens":40,"context_window":1000000,"cost_total":0.75,"cost_last":0.25,"calls_last":2})");
  sql("INSERT INTO run_events(run_id, ts, kind, body) VALUES (2,'t','turn_end','{\"total_cost_usd\":0.5}')");
  EXPECT_EQ(answer("session_weight", Json{{"native_id", "s1"}})["cost_last"], 0.0);
  sql("INSERT INTO run_events(run_id, ts, kind, body) VALUES (2,'t','cleared','{}')");
  EXPECT_EQ(answer("session_weight", Json{{"native_id", "s1"}}).dump(),
            R"({"context_tokens":null,"context_window":null,"cost_total":null,"cost_last":null,"calls_last":null})");
  EXPECT_EQ(answer("run_of_session", Json{{"native_id", "s1"}}), 2);
  EXPECT_TRUE(answer("run_of_session", Json{{"native_id", ""}}).is_null());
  EXPECT_TRUE(answer("run_of_session", Json{{"native_id", "nobody"}}).is_null());
  EXPECT_EQ(answer("session_weight", Json{{"native_id", ""}})["context_tokens"], nullptr);

  // A Codex log read from its end: the newest token count wins; one only before the last
  // MiB is out of reach and the row's count stands.
  auto count = [](int64_t n) {
    return Json{{"type", "event_msg"},
                {"payload",
                 {{"type", "token_count"},
                  {"info", {{"last_token_usage", {{"input_tokens", n}}}, {"model_context_window", 400000}}}}}}
        .dump();
  };
  const std::string log = dir_.file("c.jsonl");
  {
    std::ofstream out(log);
    out << count(111) << "\n" << count(222) << "\n" << R"({"type":"event_msg","payload":{"type":"agent_message"}})" << "\n";
  }
  sql("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, context_tokens) VALUES"
      "('codex:c1','codex','c1',1,'" + log + "','k3', 7)");
  Json w = answer("session_weight", Json{{"native_id", "c1"}});
  EXPECT_EQ(w["context_tokens"], 222);
  EXPECT_EQ(w["context_window"], 400000);
  {
    std::ofstream out(log);
    out << count(333) << "\n" << std::string(1100000, 'x') << "\n";
  }
  EXPECT_EQ(answer("session_weight", Json{{"native_id", "c1"}})["context_tokens"], 7);
}

TEST_F(MessageWindows, TaskListsKeepEachPromptsLatestListInFirstOrder) {
  sql("INSERT INTO runs(id, provider, native_id, name, cwd, mode, cli_path, state, started_at) VALUES"
      "(2,'claude','s1','r','/p','stream','/c','ended','2026-03-02T10:00:00.000Z'),"
      "(3,'claude','other','r','/p','stream','/c','ended','2026-03-02T10:00:00.000Z')");
  sql("INSERT INTO run_events(run_id, ts, kind, body) VALUES"
      "(1,'t','todos','{\"prompt\":\"A\",\"todos\":[1]}'),"
      "(1,'t','todos','not json'),"
      "(1,'t','todos','[\"A\",[9]]'),"
      "(1,'t','todos','{\"prompt\":\"\",\"todos\":[9]}'),"
      "(1,'t','todos','{\"prompt\":7,\"todos\":[9]}'),"
      "(1,'t','said','{\"prompt\":\"C\",\"todos\":[9]}'),"
      "(2,'t','todos','{\"prompt\":\"B\",\"todos\":{\"x\":2}}'),"
      "(3,'t','todos','{\"prompt\":\"D\",\"todos\":[9]}'),"
      "(2,'t','todos','{\"prompt\":\"A\",\"todos\":[3]}'),"
      "(2,'t','todos','{\"prompt\":\"E\"}')");
  EXPECT_EQ(answer("session_tasks", Json{{"native_id", "s1"}}).dump(), R"([["A",[3]],["B",{"x":2}],["E",null]])");
  EXPECT_EQ(answer("session_tasks", Json{{"native_id", ""}}).dump(), "[]");
  auto out = api_dispatch(ctx_, "session_tasks", Json{{"native_id", 5}});
  EXPECT_EQ(out.refusal.get(), "the request does not say `native_id`");
}

// Waiting sessions: permission waits first, newest file first inside each group; hidden
// projects, automated, archived, old and not waiting sessions left out.
TEST_F(MessageWindows, AttentionListsTheSessionsThatWaitForTheOwner) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  const int64_t hour = 3600000, day = 24 * hour;
  sql("INSERT INTO projects(id, name, path, path_key, created_at, hidden) VALUES (2, 'h', '/h', '/h', 'x', 1)");
  struct Row {
    std::string id;
    int project;
    std::string tools;
    int64_t age_ms;
    int automated, archived;
  };
  const std::string permission = R"({"t":{"name":"PermissionRequest"}})";
  const std::string ask = R"({"t":{"name":"AskUserQuestion","question":"which?"}})";
  const Row rows[] = {
      {"ask", 1, ask, hour, 0, 0},           {"perm", 1, permission, 2 * hour, 0, 0},
      {"hidden", 2, permission, hour, 0, 0}, {"auto", 1, permission, hour, 1, 0},
      {"arch", 1, permission, hour, 0, 1},   {"old", 1, permission, 15 * day, 0, 0},
      {"recent", 1, permission, 13 * day, 0, 0}, {"calm", 1, "{}", hour, 0, 0},
  };
  for (const auto& r : rows) {
    auto c = ctx_.db->lock();
    ASSERT_TRUE(c->run("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, open_tools, "
                       "file_mtime, automated, archived, tail, first_prompt, last_prompt, last_text) "
                       "VALUES (?1, 'claude', ?2, ?3, ?4, ?4, ?5, ?6, ?7, ?8, 'assistant_end', ?9, 'last', 'text')",
                       "claude:" + r.id, r.id, r.project, "/l/" + r.id, r.tools, now - r.age_ms, r.automated,
                       r.archived, std::string(500, 'w')));
  }
  sql("INSERT INTO file_writes(session_id, path, path_key, tool) VALUES"
      "('claude:perm','/p/a','/p/a','Write'),('claude:perm','/p/a','/p/a','Edit'),('claude:perm','/p/b','/p/b','Write')");
  Json list = answer("attention", Json::object());
  std::vector<std::string> ids;
  for (const auto& s : list) ids.push_back(s["id"].get<std::string>());
  EXPECT_EQ(ids, (std::vector<std::string>{"claude:perm", "claude:recent", "claude:ask"}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["status"], "waiting_permission");
  EXPECT_EQ(list[0]["wrote"], 2);
  EXPECT_EQ(list[1]["wrote"], 0);
  EXPECT_EQ(list[2]["status"], "waiting_answer");
  EXPECT_EQ(list[2]["first_prompt"], std::string(400, 'w'));
  EXPECT_EQ(list[2]["last_prompt"], "");
  EXPECT_EQ(list[2]["last_text"], "");
  EXPECT_EQ(list[2]["credit"], "subscription");
}

}  // namespace
}  // namespace tv
