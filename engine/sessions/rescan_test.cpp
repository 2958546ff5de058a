#include "engine/sessions/rescan.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/store/db.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_db.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

void rescan_put(const std::string& path, const std::string& text, bool append = true) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << text;
}

std::string rescan_claude_line(const std::string& session, const std::string& role, const std::string& text, int n) {
  return Json{{"type", role},
              {"sessionId", session},
              {"cwd", "/work/app"},
              {"uuid", role + std::to_string(n)},
              {"timestamp", "2025-03-01T10:00:0" + std::to_string(n) + ".000Z"},
              {"message",
               {{"role", role}, {"model", "claude-sonnet-4-5"}, {"stop_reason", "end_turn"}, {"content", text}}}}
             .dump() +
         "\n";
}

class SessionRescan : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = dir_.db();
  }

  ScanReport rescan(const std::vector<std::string>& paths) {
    auto r = session_files_rescan(*db_, paths);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : ScanReport{};
  }

  std::string value(const std::string& sql) {
    auto c = db_->lock();
    auto st = c->prepare(sql);
    EXPECT_TRUE(st) << sql;
    auto row = st->step();
    if (!row || !*row) return "none";
    return st->is_null(0) ? "NULL" : st->text(0);
  }

  test::TempDb dir_{"data"};
  test::ScopedEnv claude_home_{"CLAUDE_CONFIG_DIR", dir_.file("claude")};
  test::ScopedEnv codex_home_{"CODEX_HOME", dir_.file("codex")};
  test::ScopedEnv grok_home_{"GROK_HOME", dir_.file("grok")};
  std::shared_ptr<Db> db_;
};

TEST_F(SessionRescan, OnlySessionLogsOfTheRightPlaceAreCandidates) {
  const std::string grok_line =
      R"({"params":{"update":{"sessionUpdate":"user_message_chunk","content":{"text":"hi"}}}})"
      "\n";
  const struct {
    const char* path;
    bool candidate;
  } cases[] = {
      {"claude/projects/p/s1.jsonl", true},
      {"claude/projects/p/a.b.jsonl", true},
      {"claude/projects/p/x.JSONL", false},
      {"claude/projects/p/.jsonl", false},
      {"claude/projects/p/s1/subagents/agent-a1.jsonl", false},
      {"claude/projects/top.jsonl", false},
      {"claude/elsewhere/p/s1.jsonl", false},
      {"codex/sessions/2025/01/02/rollout-x.jsonl", true},
      {"grok/sessions/%2Fw%2Fapp/g1/updates.jsonl", true},
      {"grok/sessions/%2Fw%2Fapp/g1/summary.json", false},
      {"grok/sessions/%2Fw%2Fapp/updates.jsonl", false},
      {"grok/sessions/%2Ftmp%2Ftollivane-asks/g2/updates.jsonl", false},
      {"grok/sessions/by-cwd/g3/updates.jsonl", false},
  };
  rescan_put(dir_.file("grok/sessions/by-cwd/.cwd"), "/var/tmp/tollivane-asks/\n");
  for (const auto& c : cases) {
    const std::string path = dir_.file(c.path);
    rescan_put(path, std::string(c.path).find("grok") == 0 ? grok_line : "{}\n");
    auto found = session_rescan_candidates({path});
    EXPECT_EQ(found.size(), c.candidate ? 1u : 0u) << c.path;
  }
  // Paths that are gone or never were give nothing, and a batch of them still reports.
  auto report = rescan({dir_.file("claude/projects/p/gone.jsonl"), dir_.file("notes.txt"), ".."});
  EXPECT_EQ(report.files_seen, 0u);
  EXPECT_TRUE(report.changed_sessions.empty());
}

TEST_F(SessionRescan, AppendsAreReadFromTheStoredOffsetAndATruncatedLogFromItsStart) {
  const std::string log = dir_.file("claude/projects/-work-app/s1.jsonl");
  rescan_put(log, rescan_claude_line("s1", "user", "first question", 1));
  auto first = rescan({log});
  EXPECT_EQ(first.files_parsed, 1u);
  EXPECT_EQ(first.changed_sessions, std::vector<std::string>{"claude:s1"});
  const std::string one_line = std::to_string(fs::file_size(log));
  EXPECT_EQ(value("SELECT parsed_offset FROM sessions WHERE id='claude:s1'"), one_line);

  // A half-written line waits; once complete, it is read from the stored offset.
  std::string second = rescan_claude_line("s1", "assistant", "first answer", 2);
  rescan_put(log, second.substr(0, 20));
  auto half = rescan({log});
  EXPECT_EQ(value("SELECT parsed_offset FROM sessions WHERE id='claude:s1'"), one_line);
  EXPECT_EQ(value("SELECT count(*) FROM messages WHERE session_id='claude:s1'"), "1");
  rescan_put(log, second.substr(20));
  rescan({log});
  EXPECT_EQ(value("SELECT count(*) FROM messages WHERE session_id='claude:s1'"), "2");
  EXPECT_EQ(value("SELECT parsed_offset FROM sessions WHERE id='claude:s1'"), std::to_string(fs::file_size(log)));
  (void)half;

  // Cut below its offset: read again from 0, the messages rebuilt.
  rescan_put(log, rescan_claude_line("s1", "user", "another start", 1), false);
  rescan({log});
  EXPECT_EQ(value("SELECT count(*) FROM messages WHERE session_id='claude:s1'"), "1");
  EXPECT_EQ(value("SELECT text FROM messages WHERE session_id='claude:s1'"), "another start");
}

TEST_F(SessionRescan, ACodexLogMovedToTheArchiveKeepsItsRow) {
  const std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  const std::string name = "rollout-2025-01-02T10-00-00-" + id + ".jsonl";
  const std::string day = dir_.file("codex/sessions/2025/01/02/") + name;
  rescan_put(day,
             R"({"timestamp":"2025-01-02T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id +
                 R"(","cwd":"/work/cx","originator":"codex_cli_rs"}})"
                 "\n");
  rescan({day});
  ASSERT_EQ(value("SELECT file_path FROM sessions WHERE id='codex:" + id + "'"), day);

  const std::string archived = dir_.file("codex/archived_sessions/") + name;
  fs::create_directories(fs::path(archived).parent_path());
  fs::rename(day, archived);
  // The wrong depth below "sessions" finds nothing; the day folder's old path does.
  EXPECT_TRUE(session_rescan_candidates({dir_.file("codex/sessions/2025/01/") + name}).empty());
  auto report = rescan({day});
  EXPECT_EQ(report.files_seen, 1u);
  EXPECT_EQ(value("SELECT file_path FROM sessions WHERE id='codex:" + id + "'"), archived);
  EXPECT_EQ(value("SELECT archived FROM sessions WHERE id='codex:" + id + "'"), "1");
  EXPECT_EQ(value("SELECT count(*) FROM sessions"), "1");
}

TEST_F(SessionRescan, GrokLogsTakeTheirWorkingFolderAndSubagentsLinkTheirParent) {
  const std::string parent = dir_.file("grok/sessions/%2Fw%2Fapp/g-parent/updates.jsonl");
  const std::string child = dir_.file("grok/sessions/%2Fw%2Fapp/g-child/updates.jsonl");
  const std::string line =
      R"({"params":{"_meta":{"agentTimestampMs":1700000000000},"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"done"}}}})"
      "\n";
  rescan_put(parent, line);
  rescan_put(child, line);
  rescan_put(dir_.file("grok/sessions/%2Fw%2Fapp/g-child/summary.json"), R"({"session_kind":"subagent_task"})");
  rescan_put(dir_.file("grok/sessions/%2Fw%2Fapp/g-parent/subagents/g-child/meta.json"),
             R"({"subagent_type":"explore","description":"Look around"})");
  auto report = rescan({parent, child});
  EXPECT_EQ(report.files_parsed, 2u);
  EXPECT_EQ(value("SELECT p.path FROM sessions s JOIN projects p ON p.id=s.project_id WHERE s.id='grok:g-parent'"),
            "/w/app");
  EXPECT_EQ(value("SELECT session_id || ' ' || kind || ' ' || name FROM subagents WHERE agent_id='g-child'"),
            "grok:g-parent explore Look around");
  EXPECT_NE(std::find(report.changed_sessions.begin(), report.changed_sessions.end(), "grok:g-parent"),
            report.changed_sessions.end());
}

}  // namespace
}  // namespace tv
