#include "engine/api/sessions.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "engine/host/context.h"
#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

// A Claude Code home holding one session of 12 prompts and answers, scanned by `rescan`.
class SessionCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db_open(dir_.file("data/tollivane.db"));
    ASSERT_TRUE(db) << db.error().display();
    ctx_.db = *db;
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

  test::TempDir dir_;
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
