#include "engine/sessions/records.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

TEST(SessionTitle, CutChars) {
  const std::string e = "\u2026";
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  };
  const Case cases[] = {
      {std::string(80, 'a'), 80, std::string(80, 'a')},
      {std::string(100, 'a'), 80, std::string(80, 'a') + e},
      {"", 3, ""},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9" + e},  // characters, not bytes
      {"\U0001F600\U0001F600", 2, "\U0001F600\U0001F600"},
      {"ab\U0001F600c", 3, "ab\U0001F600" + e},
  };
  for (auto& c : cases) EXPECT_EQ(text_cut_chars(c.in, c.n), c.want) << c.in;
}

TEST(Sessions, ProviderWords) {
  EXPECT_EQ(provider_parse("claude"), Provider::claude);
  EXPECT_EQ(provider_parse("codex"), Provider::codex);
  EXPECT_EQ(provider_parse("grok"), Provider::grok);
  EXPECT_FALSE(provider_parse("Claude"));
  EXPECT_FALSE(provider_parse(""));
}

class SessionsDb : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    auto c = db_->lock();
    ASSERT_TRUE(c->run("INSERT INTO projects(path, path_key, name, created_at) VALUES('/p','/p','p','x')"));
  }
  void add_session(const std::string& id, const std::string& native, const std::string& tail, int64_t mtime,
                   int64_t seen, const std::string& open = "{}") {
    auto c = db_->lock();
    auto r = c->run(
        "INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, tail, open_tools, "
        "file_mtime, seen_mtime) VALUES(?1, 'claude', ?2, 1, ?1, ?1, ?3, ?4, ?5, ?6)",
        id, native, tail, open, mtime, seen);
    ASSERT_TRUE(r) << r.error().display();
  }
  SessionState state_of(const std::string& id, int64_t now) {
    auto c = db_->lock();
    auto row = session_row_read(*c, id);
    EXPECT_TRUE(row && *row);
    return session_state_from_row(*c, claude_dir_, **row, now).status;
  }
  test::TempDb dir_;
  std::shared_ptr<Db> db_;
  std::optional<std::string> claude_dir_;
};

TEST_F(SessionsDb, HookStep) {
  const int64_t t = 1767355200000;
  add_session("a", "n-a", "tool_result", t, 0);
  auto hook = [&](const std::string& state, int64_t since) {
    auto c = db_->lock();
    ASSERT_TRUE(c->run("INSERT OR REPLACE INTO hook_state(native_id, state, since_ms) VALUES('n-a', ?1, ?2)", state,
                       since));
  };
  hook("ended", t - 3000);
  EXPECT_EQ(state_of("a", t + 1000), SessionState::stopped);
  hook("ended", t - 3001);  // older than the log's last change: ignored
  EXPECT_EQ(state_of("a", t + 1000), SessionState::working);
  hook("waiting_permission", t);
  EXPECT_EQ(state_of("a", t + 1000), SessionState::working);  // no live process known
  claude_dir_ = dir_.file("claude");
  std::filesystem::create_directories(*claude_dir_ + "/sessions");
  test::write_file(*claude_dir_ + "/sessions/1.json",
                   R"({"pid":)" + std::to_string(getpid()) + R"(,"sessionId":"n-a"})");
  EXPECT_EQ(state_of("a", t + 1000), SessionState::waiting_permission);
  EXPECT_EQ(state_of("a", t + 86400000), SessionState::waiting_permission);
  EXPECT_EQ(state_of("a", t + 86400001), SessionState::stopped);  // a day-old hook event no longer counts
  hook("waiting_answer", t);
  EXPECT_EQ(state_of("a", t + 1000), SessionState::waiting_answer);
}

TEST_F(SessionsDb, StatusFromRow) {
  const int64_t t = 1767355200000;
  add_session("a", "", "tool_result", t, 0);
  add_session("b", "", "assistant_end", t, 0);
  add_session("c", "", "assistant_end", t, t);
  add_session("d", "", "tool_result", t, 0, "not json");
  add_session("e", "n-e", "assistant_end", t, t);
  EXPECT_EQ(state_of("a", t + 30000), SessionState::working);
  EXPECT_EQ(state_of("a", t - 999999), SessionState::working);  // a file time in the future is age 0
  EXPECT_EQ(state_of("b", t + 30000), SessionState::finished_unseen);
  EXPECT_EQ(state_of("c", t + 30000), SessionState::idle);
  EXPECT_EQ(state_of("d", t + 400000), SessionState::stopped);  // unreadable open tools: none
  {
    auto c = db_->lock();
    ASSERT_TRUE(c->run("INSERT INTO runs(provider, native_id, cwd, mode, cli_path, state, started_at) "
                       "VALUES('claude','n-e','/p','pipe','claude','waiting_input','x')"));
  }
  EXPECT_EQ(state_of("e", t + 30000), SessionState::waiting_answer);
  auto c = db_->lock();
  auto missing = session_row_read(*c, "zz");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(SessionsDb, TitleRules) {
  {
    auto c = db_->lock();
    ASSERT_TRUE(c->run("INSERT INTO runs(provider, native_id, name, cwd, mode, cli_path, state, started_at, "
                       "name_made) VALUES('claude','n1','Made name','/p','pipe','claude','ready','x',1)"));
  }
  struct Case {
    SessionRow row;
    std::string title;
    bool is_user;
  };
  auto row = [](std::string user, std::string native, std::string prompt, std::string nid = "n1") {
    SessionRow r;
    r.id = "s";
    r.provider = "claude";
    r.native_id = std::move(nid);
    r.title_user = std::move(user);
    r.title_native = std::move(native);
    r.first_prompt = std::move(prompt);
    return r;
  };
  const std::string long_prompt(100, 'x');
  std::string cut(80, 'x');
  cut += "\u2026";
  const Case cases[] = {
      {row(" Mine ", "Native", "p"), " Mine ", true},
      {row("  ", "Native", "p"), "Native", false},
      {row(" Made name ", "Native", "p"), " Made name ", false},
      {row("Made name", "Native", "p", ""), "Made name", true},
      {row("", " ", "first line\r\nsecond"), "first line", false},
      {row("", "", long_prompt), cut, false},
      {row("", "", ""), "", false},
      {row("", "", "[Tollivane] This session continues the session \"Refactor\". Go on."), "Refactor 2", false},
  };
  auto c = db_->lock();
  for (auto& k : cases) {
    auto t = session_title(*c, k.row);
    EXPECT_EQ(t.title, k.title) << k.row.title_user << "|" << k.row.first_prompt;
    EXPECT_EQ(t.is_user, k.is_user) << k.row.title_user;
  }
}

TEST_F(SessionsDb, RecordOfARow) {
  const int64_t t = 1767355200000;
  add_session("a", "n-a", "assistant_end", t, 0,
              R"({"t1":{"name":"Read"},"t2":{"name":"AskUserQuestion","question":{"q":"Which?"}}})");
  {
    auto c = db_->lock();
    ASSERT_TRUE(c->run("UPDATE sessions SET provider='mystery', automated=1, entrypoint='', pinned=1, "
                       "started_at='2026-01-02T10:00:00.000Z', msg_count=7 WHERE id='a'"));
    ASSERT_TRUE(c->run(R"(INSERT INTO settings(key, value) VALUES('carried:n-a', '{"from":{"at_ms":1}}'))"));
  }
  auto c = db_->lock();
  auto row = session_row_read(*c, "a");
  ASSERT_TRUE(row && *row);
  auto state = session_state_from_row(*c, std::nullopt, **row, t + 1000);
  Json j = session_to_json(session_from_row(*c, **row, state));
  EXPECT_EQ(j["provider"], "claude");  // an unknown word shows as claude
  EXPECT_EQ(j["status"], "waiting_answer");
  EXPECT_EQ(j["question"], Json::parse(R"({"q":"Which?"})"));
  EXPECT_EQ(j["carried"], Json::parse(R"({"from":{"at_ms":1}})"));
  EXPECT_EQ(j["by_program"], "program");
  EXPECT_EQ(j["pinned"], true);
  EXPECT_EQ(j["started_at"], "2026-01-02T10:00:00.000Z");
  EXPECT_TRUE(j["last_activity"].is_null());
  EXPECT_FALSE(j.contains("wrote"));
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> want = {
      "id",         "provider",      "native_id",      "project_id", "title",          "title_is_user",
      "first_prompt", "last_prompt", "last_text",      "entrypoint", "model",          "started_at",
      "last_activity", "msg_count",  "file_path",      "file_size",  "status",         "question",
      "bad_lines",  "instr_unseen",  "context_tokens", "effort",     "carried",        "pinned",
      "outside",    "by_program"};
  EXPECT_EQ(keys, want);
}

TEST_F(SessionsDb, OutsideText) {
  const int64_t t = 1767355200000;  // 2026-01-02T12:00:00Z
  struct Case {
    const char* name;
    std::string native;
    std::string entrypoint;
    std::vector<std::string> runs_ended;  // "" for an open run
    std::string carried;
    std::string want;
  };
  const Case cases[] = {
      {"no runs, no entrypoint", "n1", "", {}, "", "outside"},
      {"no runs, cli", "n2", " cli ", {}, "", " cli "},
      {"no native id", "", "sdk", {}, "", "sdk"},
      {"open run", "n3", "cli", {"", "2026-01-02T11:00:00.000Z"}, "", ""},
      {"ended just before the last change", "n4", "cli", {"2026-01-02T11:59:00.000Z"}, "", ""},
      {"ended long before", "n5", "cli", {"2026-01-02T11:00:00.000Z"}, "", "outside"},
      {"carried recently", "n6", "cli", {}, R"({"from":{"at_ms":1767354000000}})", ""},
      {"carried long ago", "n7", "cli", {}, R"({"from":{"at_ms":1767300000000}})", "outside"},
  };
  auto c = db_->lock();
  for (auto& k : cases) {
    for (auto& ended : k.runs_ended)
      ASSERT_TRUE(c->run("INSERT INTO runs(provider, native_id, cwd, mode, cli_path, state, started_at, ended_at) "
                         "VALUES('claude', ?1, '/p', 'pipe', 'claude', 'ready', 'x', ?2)",
                         k.native, ended.empty() ? std::optional<std::string>{} : std::optional<std::string>{ended}));
    SessionRow r;
    r.id = k.name;
    r.provider = "claude";
    r.native_id = k.native;
    r.entrypoint = k.entrypoint;
    r.file_mtime = t;
    std::optional<std::string> carried;
    if (!k.carried.empty()) carried = k.carried;
    EXPECT_EQ(session_runs_summary(*c, r, carried), k.want) << k.name;
  }
}

TEST_F(SessionsDb, UnseenInstructionChanges) {
  add_session("me", "n-me", "none", 0, 0);
  add_session("other", "n-other", "none", 0, 0);
  auto c = db_->lock();
  // Loaded at 12:00; the other session wrote it at 11:00 (counted), a second file at 13:00
  // (after the load: not counted), a third file the session itself wrote.
  auto load = [&](const std::string& id, const std::string& body) {
    ASSERT_TRUE(c->run("INSERT INTO hook_events(event_id, at_ms, native_id, event, body) "
                       "VALUES(?1, 1767355200000, 'n-me', 'InstructionsLoaded', ?2)",
                       id, body));
  };
  auto wrote = [&](const std::string& session, const std::string& path, const std::string& ts) {
    ASSERT_TRUE(c->run("INSERT INTO file_writes(session_id, path, path_key, tool, ts) VALUES(?1, ?2, ?3, 'Edit', ?4)",
                       session, path, project_path_key(path), ts));
  };
  load("e1", R"({"input":{"file_path":"/p/CLAUDE.md"}})");
  load("e2", R"({"file_path":"/p/docs/CLAUDE.md"})");
  load("e3", R"({"file_path":"/p/own/CLAUDE.md"})");
  load("e4", R"({"input":{"file_path":"/P/claude.md"}})");  // the same key as e1: counted once
  load("e5", "not json");
  wrote("other", "/p/CLAUDE.md", "2026-01-02T11:00:00.000Z");
  wrote("other", "/p/docs/CLAUDE.md", "2026-01-02T13:00:00.000Z");
  wrote("me", "/p/own/CLAUDE.md", "2026-01-02T11:00:00.000Z");
  EXPECT_EQ(session_instr_unseen_count(*c, "n-me"), 1);
  EXPECT_EQ(session_instr_unseen_count(*c, ""), 0);
  // Seen after the write: no longer counted.
  ASSERT_TRUE(c->run("INSERT INTO settings(key, value) VALUES(?1, '2026-01-02T11:30:00.000Z')",
                     "instr.seen." + project_path_key("/p/CLAUDE.md")));
  EXPECT_EQ(session_instr_unseen_count(*c, "n-me"), 0);
}

}  // namespace
}  // namespace tv
