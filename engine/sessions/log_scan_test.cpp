#include "engine/sessions/log_scan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "engine/base/clock.h"
#include "engine/sessions/homes.h"
#include "engine/store/project_keys.h"
#include "engine/sessions/search.h"
#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

const char* kClaudeId = "5b1f6a4e-0c1d-4c2e-9a77-1f0e2d3c4b5a";
const char* kCodexId = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

std::string claude_user(const std::string& text, const std::string& uuid, const std::string& ts) {
  return Json{{"type", "user"},
              {"sessionId", kClaudeId},
              {"cwd", "/work/app"},
              {"entrypoint", "cli"},
              {"uuid", uuid},
              {"timestamp", ts},
              {"message", {{"role", "user"}, {"content", text}}}}
             .dump();
}

std::string claude_write(const std::string& path, const std::string& id, const std::string& ts) {
  return Json{{"type", "assistant"},
              {"sessionId", kClaudeId},
              {"cwd", "/work/app"},
              {"uuid", "a-" + id},
              {"timestamp", ts},
              {"message",
               {{"model", "claude-sonnet-4-5"},
                {"stop_reason", "tool_use"},
                {"usage", {{"input_tokens", 100}, {"cache_read_input_tokens", 20}}},
                {"content",
                 Json::array({{{"type", "text"}, {"text", "Writing the notes."}},
                              {{"type", "tool_use"},
                               {"id", id},
                               {"name", "Write"},
                               {"input", {{"file_path", path}, {"content", "one\ntwo\n"}}}}})}}}}
      .dump();
}

std::string claude_result(const std::string& id, bool failed, const std::string& ts) {
  return Json{{"type", "user"},
              {"sessionId", kClaudeId},
              {"uuid", "r-" + id},
              {"timestamp", ts},
              {"message",
               {{"role", "user"},
                {"content", Json::array({{{"type", "tool_result"}, {"tool_use_id", id}, {"is_error", failed}}})}}}}
      .dump();
}

std::string claude_say(const std::string& text, const std::string& ts) {
  return Json{{"type", "assistant"},
              {"sessionId", kClaudeId},
              {"uuid", "s-" + ts},
              {"timestamp", ts},
              {"message", {{"model", "claude-sonnet-4-5"}, {"stop_reason", "end_turn"}, {"content", text}}}}
      .dump();
}

void append(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

class SessionScan : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
    claude_log_ = dir_.file("claude/projects/-work-app/") + kClaudeId + ".jsonl";
    codex_log_ = dir_.file("codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-") + kCodexId + ".jsonl";
    grok_log_ = dir_.file("grok/sessions/%2Fwork%2Fgrokked/g-17/updates.jsonl");
  }

  ScanReport scan() {
    auto r = sessions_scan(*db_);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : ScanReport{};
  }

  int64_t number(const std::string& sql) {
    auto c = db_->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << st.error().display();
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return st->int64(0);
  }

  std::string text(const std::string& sql) {
    auto c = db_->lock();
    auto st = c->prepare(sql);
    auto row = st->step();
    EXPECT_TRUE(row && *row) << sql;
    return st->is_null(0) ? "NULL" : st->text(0);
  }

  /// Search rows that have no message behind them, or messages without a search row.
  int64_t stray_search_rows() {
    return number("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'notes OR stone OR hello OR done'") -
           number("SELECT count(*) FROM messages WHERE text LIKE '%notes%' OR text LIKE '%stone%' "
                  "OR text LIKE '%hello%' OR text LIKE '%done%'");
  }

  void write_claude_first_turn() {
    append(claude_log_, claude_user("Please write the notes file.", "u1", "2025-03-01T10:00:00.000Z") + "\n" +
                            claude_write("/work/app/notes.txt", "toolu_1", "2025-03-01T10:00:01.000Z") + "\n" +
                            claude_result("toolu_1", false, "2025-03-01T10:00:02.000Z") + "\n" +
                            claude_say("Done: the notes are written.", "2025-03-01T10:00:03.000Z") + "\n");
  }

  test::TempDb dir_{"data"};
  test::ScopedEnv claude_home_{"CLAUDE_CONFIG_DIR", dir_.file("claude")};
  test::ScopedEnv codex_home_{"CODEX_HOME", dir_.file("codex")};
  test::ScopedEnv grok_home_{"GROK_HOME", dir_.file("grok")};
  std::shared_ptr<Db> db_;
  std::string claude_log_, codex_log_, grok_log_;
};

TEST_F(SessionScan, FillsSessionsMessagesStepsAndWritesThenReadsNothingTwice) {
  write_claude_first_turn();
  append(codex_log_,
         R"({"timestamp":"2025-03-01T10:00:00.000Z","type":"session_meta","payload":{"cwd":"/work/cx","originator":"codex_cli_rs","timestamp":"2025-03-01T09:59:59.000Z"}})"
         "\n"
         R"({"timestamp":"2025-03-01T10:00:01.000Z","type":"turn_context","payload":{"cwd":"/work/cx","model":"gpt-5-codex","effort":"high"}})"
         "\n"
         R"({"timestamp":"2025-03-01T10:00:02.000Z","type":"event_msg","payload":{"type":"user_message","message":"Fix the stone wall","images":[]}})"
         "\n"
         R"({"timestamp":"2025-03-01T10:00:02.000Z","type":"response_item","payload":{"type":"message","role":"user","id":"msg_1","content":[{"type":"input_text","text":"Fix the stone wall"}]}})"
         "\n"
         R"({"timestamp":"2025-03-01T10:00:03.000Z","type":"response_item","payload":{"type":"function_call","name":"shell","call_id":"c1","arguments":"{\"command\":[\"bash\",\"-lc\",\"ls -la\"]}"}})"
         "\n"
         R"({"timestamp":"2025-03-01T10:00:04.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":"ok"}})"
         "\n"
         R"({"timestamp":"2025-03-01T10:00:05.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"The wall is fixed."}]}})"
         "\n"
         R"({"timestamp":"2025-03-01T10:00:06.000Z","type":"event_msg","payload":{"type":"task_complete","last_agent_message":"The wall is fixed."}})"
         "\n");
  append(dir_.file("codex/session_index.jsonl"),
         std::string(R"({"id":")") + kCodexId + R"(","thread_name":"Stone wall"})" + "\nnot json\n");
  append(grok_log_,
         R"({"method":"session/update","params":{"_meta":{"agentTimestampMs":1740823200000},"update":{"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hello grok"}}}})"
         "\n"
         R"({"method":"session/update","params":{"_meta":{"agentTimestampMs":1740823201000},"update":{"sessionUpdate":"tool_call","toolCallId":"t1","title":"write","rawInput":{"file_path":"/work/grokked/a.md","content":"x\ny\nz"}}}})"
         "\n"
         R"({"method":"session/update","params":{"_meta":{"agentTimestampMs":1740823202000},"update":{"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed"}}})"
         "\n"
         R"({"method":"session/update","params":{"update":{"sessionUpdate":"turn_completed"}}})"
         "\n");

  ScanReport first = scan();
  EXPECT_EQ(first.files_seen, 3u);
  EXPECT_EQ(first.files_parsed, 3u);
  EXPECT_EQ(first.files_failed, 0u);
  EXPECT_EQ(first.messages_added, 3u + 2u + 1u);
  EXPECT_EQ(first.changed_sessions.size(), 3u);

  const std::string claude = std::string("claude:") + kClaudeId;
  EXPECT_EQ(text("SELECT first_prompt || '|' || last_text || '|' || model || '|' || tail || '|' || entrypoint "
                 "FROM sessions WHERE id='" + claude + "'"),
            "Please write the notes file.|Done: the notes are written.|claude-sonnet-4-5|assistant_end|cli");
  EXPECT_EQ(text("SELECT p.path FROM sessions s JOIN projects p ON p.id=s.project_id WHERE s.id='" + claude + "'"),
            "/work/app");
  EXPECT_EQ(number("SELECT context_tokens FROM sessions WHERE id='" + claude + "'"), 120);
  EXPECT_EQ(text("SELECT group_concat(seq || ':' || role, ',') FROM messages WHERE session_id='" + claude + "'"),
            "1:user,2:assistant,3:assistant");
  EXPECT_EQ(text("SELECT after_seq || ' ' || kind || ' ' || name || ' ' || detail || ' +' || added || ' ' || failed "
                 "FROM steps WHERE session_id='" + claude + "'"),
            "2 edit Write /work/app/notes.txt +2 0");
  EXPECT_EQ(text("SELECT path || ' ' || tool || ' ' || tool_use_id FROM file_writes WHERE session_id='" + claude + "'"),
            "/work/app/notes.txt Write toolu_1");

  const std::string codex = std::string("codex:") + kCodexId;
  EXPECT_EQ(number("SELECT count(*) FROM messages WHERE session_id='" + codex + "' AND role='user'"), 1);
  EXPECT_EQ(text("SELECT title_native || '|' || title_rank || '|' || effort || '|' || started_at FROM sessions WHERE id='" +
                 codex + "'"),
            "Stone wall|2|high|2025-03-01T09:59:59.000Z");
  EXPECT_EQ(text("SELECT kind || ' ' || name || ' ' || detail FROM steps WHERE session_id='" + codex + "'"),
            "command shell ls -la");
  EXPECT_NE(text("SELECT codex_user FROM sessions WHERE id='" + codex + "'"), "{}");

  EXPECT_EQ(text("SELECT entrypoint || '|' || p.path FROM sessions s JOIN projects p ON p.id=s.project_id "
                 "WHERE s.id='grok:g-17'"),
            "grok|/work/grokked");
  EXPECT_EQ(number("SELECT failed FROM steps WHERE session_id='grok:g-17'"), 1);
  EXPECT_EQ(number("SELECT added FROM steps WHERE session_id='grok:g-17'"), 3);

  ScanReport second = scan();
  EXPECT_EQ(second.files_seen, 3u);
  EXPECT_EQ(second.files_unchanged, 3u);
  EXPECT_EQ(second.files_parsed, 0u);
  EXPECT_TRUE(second.changed_sessions.empty());
}

TEST_F(SessionScan, AppendedLinesContinueTheSessionAndAHalfLineWaitsForItsEnd) {
  write_claude_first_turn();
  scan();
  const std::string claude = std::string("claude:") + kClaudeId;
  const std::string next = claude_user("Now carve the stone.", "u2", "2025-03-01T10:01:00.000Z");
  // The program has written half of its next line.
  append(claude_log_, next.substr(0, 40));
  ScanReport half = scan();
  EXPECT_EQ(half.files_parsed, 1u);
  EXPECT_EQ(half.messages_added, 0u);
  EXPECT_EQ(half.bad_lines, 0u);
  EXPECT_EQ(number("SELECT msg_count FROM sessions WHERE id='" + claude + "'"), 3);

  append(claude_log_, next.substr(40) + "\n");
  ScanReport rest = scan();
  EXPECT_EQ(rest.messages_added, 1u);
  EXPECT_EQ(rest.bad_lines, 0u);
  EXPECT_EQ(text("SELECT group_concat(seq || ':' || role, ',') FROM messages WHERE session_id='" + claude + "'"),
            "1:user,2:assistant,3:assistant,4:user");
  EXPECT_EQ(text("SELECT last_prompt || '|' || first_prompt || '|' || tail FROM sessions WHERE id='" + claude + "'"),
            "Now carve the stone.|Please write the notes file.|user_prompt");
  auto hits = sessions_search(*db_, "CARVE", 60);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].session_id, claude);
  EXPECT_EQ((*hits)[0].role, "user");
}

TEST_F(SessionScan, ATruncatedLogIsReadAgainFromItsStartWithNoStraySearchRows) {
  write_claude_first_turn();
  scan();
  const std::string claude = std::string("claude:") + kClaudeId;
  ASSERT_EQ(stray_search_rows(), 0);
  // The log is replaced by a shorter one under the same name.
  fs::remove(claude_log_);
  append(claude_log_, claude_user("hello again", "u9", "2025-03-02T10:00:00.000Z") + "\n");
  ScanReport r = scan();
  EXPECT_EQ(r.files_parsed, 1u);
  EXPECT_EQ(number("SELECT count(*) FROM messages WHERE session_id='" + claude + "'"), 1);
  EXPECT_EQ(number("SELECT count(*) FROM steps WHERE session_id='" + claude + "'"), 0);
  EXPECT_EQ(number("SELECT count(*) FROM file_writes WHERE session_id='" + claude + "'"), 0);
  EXPECT_EQ(text("SELECT first_prompt FROM sessions WHERE id='" + claude + "'"), "hello again");
  EXPECT_EQ(stray_search_rows(), 0);
  auto old = sessions_search(*db_, "notes", 60);
  ASSERT_TRUE(old);
  EXPECT_TRUE(old->empty());
  auto c = db_->lock();
  EXPECT_TRUE(c->exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)"));
}

TEST_F(SessionScan, SearchIndexFollowsMessageUpdatesAndDeletes) {
  write_claude_first_turn();
  scan();
  {
    auto c = db_->lock();
    ASSERT_TRUE(c->run("UPDATE messages SET text='a granite block' WHERE seq=1"));
  }
  auto found = sessions_search(*db_, "granite", 60);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
  auto gone = sessions_search(*db_, "please", 60);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->empty());
  {
    auto c = db_->lock();
    ASSERT_TRUE(c->run("DELETE FROM sessions WHERE id LIKE 'claude:%'"));
  }
  auto after = sessions_search(*db_, "granite", 60);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
  auto c = db_->lock();
  EXPECT_TRUE(c->exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)"));
}

TEST_F(SessionScan, AFileThatCannotBeReadIsCountedAndRecordedAndTheScanGoesOn) {
  write_claude_first_turn();
  auto files = session_log_files_all();
  ASSERT_EQ(files.size(), 1u);
  // Listed, then gone before it could be read.
  SessionLogFile gone = files[0];
  gone.path = dir_.file("claude/projects/-work-app/gone.jsonl");
  files.insert(files.begin(), gone);
  auto r = session_files_scan(*db_, files, {}, [] { return now_ms(); });
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->files_seen, 2u);
  EXPECT_EQ(r->files_parsed, 1u);
  EXPECT_EQ(r->files_failed, 1u);
  EXPECT_EQ(number("SELECT count(*) FROM app_events WHERE kind='scan_read_failed'"), 1);
  EXPECT_NE(text("SELECT body FROM app_events WHERE kind='scan_read_failed'").find("gone.jsonl"), std::string::npos);
}

TEST_F(SessionScan, TheSameFileUnderTwoSpellingsIsScannedOnce) {
  write_claude_first_turn();
  auto files = session_log_files_all();
  ASSERT_EQ(files.size(), 1u);
  SessionLogFile twin = files[0];
  // Keys take either separator, so the spelling with backslashes is the same file to the scan.
  for (char& c : twin.path) {
    if (c == '/') c = '\\';
  }
  files.push_back(twin);
  auto r = session_files_scan(*db_, files, {}, [] { return now_ms(); });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->files_seen, 1u);
  EXPECT_EQ(r->files_parsed, 1u);
}

TEST_F(SessionScan, FirstScanMarksOldSessionsSeen) {
  write_claude_first_turn();
  auto files = session_log_files_all();
  ASSERT_EQ(files.size(), 1u);
  files[0].mtime_ms = now_ms() - 3 * 86400000LL;
  auto r = session_files_scan(*db_, files, {}, [] { return now_ms(); });
  ASSERT_TRUE(r);
  EXPECT_EQ(number("SELECT seen_mtime = file_mtime AND seen_mtime > 0 FROM sessions"), 1);
}

TEST(SessionHomes, ASiblingThatMerelyStartsLikeASessionFolderIsNotOne) {
  test::TempDir dir;
  test::ScopedEnv codex("CODEX_HOME", dir.file("codex"));
  test::ScopedEnv claude("CLAUDE_CONFIG_DIR", dir.file("claude"));
  test::ScopedEnv grok("GROK_HOME", dir.file("grok"));
  const std::string inside = dir.file("codex/sessions/2025/01/01/rollout-x.jsonl");
  const std::string sibling = dir.file("codex/sessions-old/rollout-x.jsonl");
  append(inside, "{}\n");
  append(sibling, "{}\n");
  EXPECT_EQ(log_file_provider(inside), Provider::codex);
  EXPECT_EQ(log_file_provider(sibling), std::nullopt);
  EXPECT_TRUE(usage_file_candidate(inside));
  EXPECT_FALSE(usage_file_candidate(sibling));
}

TEST(SessionHomes, HomesComeFromTheirVariablesUnlessBlank) {
  test::ScopedEnv home("HOME", "/home/someone");
  {
    test::ScopedEnv codex("CODEX_HOME", "   ");
    EXPECT_EQ(codex_home_dir(), "/home/someone/.codex");
  }
  {
    test::ScopedEnv codex("CODEX_HOME", " /x y ");
    EXPECT_EQ(codex_home_dir(), " /x y ");
  }
}

TEST(SessionHomes, ClaudeUsageFilesByShape) {
  test::TempDir dir;
  test::ScopedEnv claude("CLAUDE_CONFIG_DIR", dir.file("claude"));
  const std::string root = dir.file("claude/projects");
  append(root + "/p/abc.jsonl", "{}\n");
  append(root + "/p/abc/subagents/agent-7f.jsonl", "{}\n");
  append(root + "/p/abc/other/x.jsonl", "{}\n");
  append(root + "/loose.jsonl", "{}\n");
  append(root + "/p/CAPS.JSONL", "{}\n");
  auto main = usage_file_candidate(root + "/p/abc.jsonl");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->session_id, "abc");
  EXPECT_EQ(main->agent_id, "");
  auto sub = usage_file_candidate(root + "/p/abc/subagents/agent-7f.jsonl");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->session_id, "abc");
  EXPECT_EQ(sub->agent_id, "7f");
  EXPECT_EQ(sub->session_path, root + "/p/abc.jsonl");
  EXPECT_FALSE(usage_file_candidate(root + "/p/abc/other/x.jsonl"));
  EXPECT_FALSE(usage_file_candidate(root + "/loose.jsonl"));
  EXPECT_FALSE(usage_file_candidate(root + "/p/CAPS.JSONL"));
  auto listed = claude_log_files_list(root);
  EXPECT_EQ(listed.size(), 2u);
}

// Codex sessions stored as automated by an older reader are repaired once: a log whose first
// line names a person's client becomes the person's, one driven by a program stays; the
// setting then stops the repair, and a failed repair leaves a note and tries again.
TEST_F(SessionScan, CodexKindsRepairedOnce) {
  struct Case {
    const char* id;
    const char* payload;
    const char* after;  // automated|entrypoint after the repair
  };
  const Case cases[] = {
      {"0199a1b2-c3d4-7e5f-8a9b-000000000001", R"({"cwd":"/w","originator":"codex_vscode"})", "0|codex_vscode"},
      {"0199a1b2-c3d4-7e5f-8a9b-000000000002", R"({"cwd":"/w","originator":"codex_exec"})", "1|codex_subagent"},
      {"0199a1b2-c3d4-7e5f-8a9b-000000000003", R"({"cwd":"/w","thread_source":"guardian_review"})", "1|codex_subagent"},
  };
  for (const auto& c : cases)
    append(dir_.file("codex/sessions/2025/03/01/rollout-x-") + c.id + ".jsonl",
           std::string(R"({"type":"session_meta","payload":)") + c.payload + "}\n");
  scan();
  auto older = [&] {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->run("UPDATE sessions SET automated=1, entrypoint='codex_subagent'"));
    ASSERT_TRUE(conn->run("DELETE FROM settings WHERE key='done.codex_thread_kinds'"));
  };
  auto state = [&](const char* id) {
    return text(std::string("SELECT automated || '|' || entrypoint FROM sessions WHERE id='codex:") + id + "'");
  };

  // A failing write: a note, nothing marked done, nothing reported.
  older();
  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->run("CREATE TRIGGER refuse BEFORE UPDATE OF automated ON sessions BEGIN SELECT RAISE(ABORT, "
                          "'refused'); END"));
  }
  EXPECT_TRUE(scan().changed_sessions.empty());
  EXPECT_EQ(text("SELECT kind || ' ' || body FROM app_events ORDER BY id DESC LIMIT 1"),
            R"(codex_kinds_failed {"error":"refused"})");
  EXPECT_EQ(number("SELECT count(*) FROM settings WHERE key='done.codex_thread_kinds'"), 0);
  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->run("DROP TRIGGER refuse"));
  }

  ScanReport repaired = scan();
  EXPECT_EQ(repaired.changed_sessions, std::vector<std::string>{std::string("codex:") + cases[0].id});
  for (const auto& c : cases) EXPECT_EQ(state(c.id), c.after) << c.payload;
  EXPECT_EQ(text("SELECT value FROM settings WHERE key='done.codex_thread_kinds'"), "1");

  // Done once, even with an empty value: the next scans leave the rows alone.
  older();
  {
    auto conn = db_->lock();
    ASSERT_TRUE(conn->run("INSERT INTO settings(key, value) VALUES('done.codex_thread_kinds', '')"));
  }
  EXPECT_TRUE(scan().changed_sessions.empty());
  EXPECT_EQ(state(cases[0].id), "1|codex_subagent");
}

// The scan links subagents: a Claude Code subagent transcript beside its session's log and a
// Codex subagent session name their parents among the changed sessions, once.
TEST_F(SessionScan, SubagentsOfBothKindsJoinTheChangedSessions) {
  write_claude_first_turn();
  const std::string transcript =
      dir_.file("claude/projects/-work-app/") + kClaudeId + "/subagents/agent-a1.jsonl";
  append(transcript, claude_say("Found them.", "2025-03-01T10:00:04.000Z") + "\n");
  const std::string child = "0199a1b2-c3d4-7e5f-8a9b-0000000000c1";
  append(dir_.file("codex/sessions/2025/03/01/rollout-x-") + child + ".jsonl",
         R"({"type":"session_meta","payload":{"cwd":"/w","source":{"subagent":{"thread_spawn":{"parent_thread_id":")" +
             std::string(kCodexId) + R"(","agent_path":"tester"}}}}})" + "\n");
  ScanReport first = scan();
  const std::string claude_parent = std::string("claude:") + kClaudeId;
  const std::string codex_parent = std::string("codex:") + kCodexId;
  EXPECT_NE(std::find(first.changed_sessions.begin(), first.changed_sessions.end(), codex_parent),
            first.changed_sessions.end());
  EXPECT_EQ(std::count(first.changed_sessions.begin(), first.changed_sessions.end(), claude_parent), 1);
  EXPECT_EQ(text("SELECT group_concat(session_id || ' ' || agent_id || ' ' || kind || ' ' || tail, ', ') FROM "
                 "(SELECT * FROM subagents ORDER BY provider)"),
            claude_parent + " a1  end, " + codex_parent + " " + child + " thread_spawn ");
  EXPECT_TRUE(scan().changed_sessions.empty());
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

// A Codex log that moves between the dated folders and archived_sessions: the session's row
// follows it when its old file is gone, its archived flag follows the folder, and its
// messages stay.
TEST_F(SessionScan, ArchivedCodexLogsAreFollowedByTheirRow) {
  const std::string id = std::string("codex:") + kCodexId;
  const std::string name = fs::path(codex_log_).filename().string();
  const std::string archived = dir_.file("codex/archived_sessions/") + name;
  const std::string other_day = dir_.file("codex/sessions/2025/03/02/") + name;
  append(codex_log_, R"({"timestamp":"2025-03-01T10:00:00.000Z","type":"session_meta","payload":{"cwd":"/work/cx"}})" "\n"
                     R"({"timestamp":"2025-03-01T10:00:01.000Z","type":"event_msg","payload":{"type":"user_message","message":"keep me"}})" "\n");
  scan();
  auto row = [&] { return text("SELECT file_path || ' ' || archived || ' ' || (SELECT count(*) FROM messages WHERE session_id='" + id + "') FROM sessions WHERE id='" + id + "'"); };
  ASSERT_EQ(row(), codex_log_ + " 0 1");

  const struct {
    std::string from, to;
    std::string want;
  } moves[] = {
      {codex_log_, archived, archived + " 1 1"},
      {archived, codex_log_, codex_log_ + " 0 1"},
      // Between two ordinary folders the flag stays as it was (set by hand to tell).
      {codex_log_, other_day, other_day + " 1 1"},
  };
  for (const auto& m : moves) {
    if (m.to == other_day) {
      ASSERT_TRUE(db_->lock()->run("UPDATE sessions SET archived=1"));
    }
    fs::create_directories(fs::path(m.to).parent_path());
    fs::rename(m.from, m.to);
    auto moved = codex_archived_move(*db_, {SessionLogFile{m.to, "", 0, 0, Provider::codex}});
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*moved, std::vector<std::string>{id}) << m.to;
    EXPECT_EQ(row(), m.want);
    EXPECT_EQ(text("SELECT file_key FROM sessions WHERE id='" + id + "'"), project_path_key(m.to));
  }
  EXPECT_EQ(number("SELECT count(*) FROM sessions"), 1);
  // The whole scan, which follows moves itself, finds the file where the row says it is.
  fs::rename(other_day, archived);
  ASSERT_TRUE(db_->lock()->run("UPDATE sessions SET archived=0"));
  auto report = scan();
  EXPECT_EQ(report.changed_sessions, std::vector<std::string>{id});
  EXPECT_EQ(row(), archived + " 1 1");
  EXPECT_EQ(number("SELECT count(*) FROM sessions"), 1);
}

TEST_F(SessionScan, ArchivedMovePassesOverWhatItCannotFollow) {
  const std::string id = std::string("codex:") + kCodexId;
  const std::string name = fs::path(codex_log_).filename().string();
  const std::string copy = dir_.file("codex/archived_sessions/") + name;
  append(codex_log_, R"({"type":"session_meta","payload":{"cwd":"/work/cx"}})" "\n");
  scan();
  append(copy, R"({"type":"session_meta","payload":{"cwd":"/work/cx"}})" "\n");
  const std::string stranger = dir_.file("codex/archived_sessions/rollout-2025-03-01T10-00-00-1199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl");
  append(stranger, "{}\n");
  const std::vector<SessionLogFile> files = {
      {codex_log_, "", 0, 0, Provider::codex},                              // its own file: the key is known
      {copy, "", 0, 0, Provider::codex},                                    // the old file is still there
      {stranger, "", 0, 0, Provider::codex},                                // no row of that id yet
      {dir_.file("codex/archived_sessions/notes.jsonl"), "", 0, 0, Provider::codex},  // no id in the name
      {copy, "", 0, 0, Provider::claude},                                   // another program's file
  };
  auto moved = codex_archived_move(*db_, files);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_TRUE(moved->empty());
  EXPECT_EQ(text("SELECT file_path || ' ' || archived FROM sessions WHERE id='" + id + "'"), codex_log_ + " 0");
  // Once the old file is gone the copy takes over.
  fs::remove(codex_log_);
  moved = codex_archived_move(*db_, files);
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, std::vector<std::string>{id});
  EXPECT_EQ(text("SELECT file_path || ' ' || archived FROM sessions WHERE id='" + id + "'"), copy + " 1");
}

}  // namespace
}  // namespace tv
