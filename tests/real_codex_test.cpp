// The real Codex program (the pinned npm build in .tools/npm) run as `codex exec` against
// the loopback Responses service, with a temp HOME, Codex home and project; the rollout file
// it writes is read by the session scan.
//
// What the program does there (0.177.3), for the writers of its driver and log reader:
// - A model provider table in CODEX_HOME/config.toml with `base_url`, `wire_api =
//   "responses"` and `experimental_bearer_token` is all it needs: it sends `POST
//   <base_url>/responses` (stream true) and nothing else. A model it does not know gets a
//   warning item and no `apply_patch` tool; a known one (gpt-5.5) is offered
//   `exec_command` and the free-form `apply_patch`.
// - `codex exec --json PROMPT` prints {"type":"thread.started","thread_id":..} first, then
//   turn.started, item.started/item.completed (command_execution, file_change,
//   agent_message), turn.completed with usage, and exits 0. `codex exec resume ID PROMPT`
//   continues the session and appends to the same rollout file.
// - The rollout file, sessions/YYYY/MM/DD/rollout-<time>-<thread id>.jsonl, holds a
//   session_meta line ("originator":"codex_exec", "source":"exec", "cwd"), per turn
//   task_started, the context as developer and user messages, turn_context, the prompt
//   once as a response_item message and once as an item_completed UserMessage,
//   function_call exec_command {"cmd":..} and custom_tool_call apply_patch lines with their
//   outputs, token_count and token_usage_record lines, the answer as an item_completed
//   AgentMessage and a response_item message, and task_complete. Every line carries an
//   "ordinal"; response items carry "metadata".
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "engine/sessions/codex_rollout.h"
#include "engine/agents/codex/start.h"
#include "engine/agents/codex/stop.h"
#include "engine/base/json.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/permit/kinds.h"
#include "engine/run/live.h"
#include "engine/run/prompt.h"
#include "engine/run/store.h"
#include "engine/sessions/log_scan.h"
#include "engine/usage/ingest.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "platform/process.h"
#include "tests/support/agent_programs.h"
#include "tests/support/fake_codex.h"
#include "tests/support/foreign_server.h"
#include "tests/support/line_program.h"
#include "tests/support/responses_service.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kCodexLimit = 60s;

class RealCodex : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_REQUIRE_REAL_CODEX();
    for (auto sub : {"home", "project", "tmp"}) fs::create_directories(dir_.file(sub));
    test::codex_config_write(codex_home(), service_.base_url());
  }

  void TearDown() override { EXPECT_EQ(trap_.accepted(), 0) << "the program tried to reach another host"; }

  std::string project() const { return dir_.file("project"); }
  std::string codex_home() const { return dir_.file("codex"); }

  /// Runs `codex exec --json` with the arguments to its end; gives the thread id it
  /// announced (empty on failure, with the failure recorded).
  std::string exec(const std::vector<std::string>& args) {
    std::string trap = "http://127.0.0.1:" + std::to_string(trap_.port());
    platform::SpawnRequest r;
    r.program = test::real_codex_program();
    r.argv = {"codex", "exec", "--json", "--skip-git-repo-check"};
    r.argv.insert(r.argv.end(), args.begin(), args.end());
    r.folder = project();
    // A clean environment: nothing of the person's own keys, proxies or settings.
    r.env = test::agent_clean_env(dir_.file("home"), "CODEX_HOME", codex_home(), dir_.file("tmp"), trap);
    auto program = test::LineProgram::start(r);
    if (!program) return {};
    program->close_input();
    std::string thread;
    auto started = program->wait_line([](const std::string& l) { return l.find("\"thread.started\"") != std::string::npos; },
                                      kCodexLimit);
    if (started) {
      auto j = json_parse(*started);
      if (j && j->is_object() && json_member(*j, "thread_id").is_string()) thread = (*j)["thread_id"].get<std::string>();
    }
    auto code = program->wait_exit(kCodexLimit);
    std::string transcript;
    for (const auto& l : program->lines()) transcript += l.substr(0, 400) + "\n";
    EXPECT_EQ(code, 0) << transcript << "stderr: " << program->error_text();
    EXPECT_FALSE(thread.empty()) << transcript;
    return code == 0 ? thread : std::string();
  }

  test::TempDir dir_;
  test::ResponsesService service_;
  test::ForeignServer trap_{""};
};

// The rollout file of a session that ran a command and wrote a file with a patch, read by the
// session scan: the prompt and the answer as messages, the command and the edit as steps,
// the patched file as a written file; a second scan reads nothing; a resumed session appends
// to the same file and the scan continues it.
TEST_F(RealCodex, RolloutBecomesRowsOfTheScan) {
  service_.push(test::ResponsesTurn::shell("printf 'hi\\n' > hello.txt"));
  service_.push(test::ResponsesTurn::patch("*** Begin Patch\n*** Add File: notes.txt\n+one\n+two\n*** End Patch\n"));
  service_.push(test::ResponsesTurn::say("Wrote the notes."));
  const std::string thread = exec({"Write the notes file."});
  ASSERT_FALSE(thread.empty());
  EXPECT_EQ(service_.pending(), 0u);
  EXPECT_TRUE(fs::exists(project() + "/hello.txt"));
  ASSERT_TRUE(fs::exists(project() + "/notes.txt"));
  const std::string id = "codex:" + thread;

  test::ScopedEnv codex_env("CODEX_HOME", codex_home());
  test::ScopedEnv claude_env("CLAUDE_CONFIG_DIR", dir_.file("no-claude"));
  test::ScopedEnv grok_env("GROK_HOME", dir_.file("no-grok"));
  auto db = db_open(dir_.file("data/tollivane.db"));
  ASSERT_TRUE(db) << db.error().display();
  usage_scan_fill_install();
  auto first = sessions_scan(**db);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->files_seen, 1u);
  EXPECT_EQ(first->files_parsed, 1u);
  EXPECT_EQ(first->files_failed, 0u);
  EXPECT_EQ(first->bad_lines, 0u);
  ASSERT_EQ(first->changed_sessions, std::vector<std::string>{id});

  auto rows = [&](const std::string& sql) {
    auto c = (*db)->lock();
    auto st = c->query(sql, id);
    EXPECT_TRUE(st) << st.error().display();
    std::vector<std::string> out;
    while (st && st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  };
  EXPECT_EQ(rows("SELECT seq || ' ' || role || ': ' || text FROM messages WHERE session_id=?1 ORDER BY seq"),
            (std::vector<std::string>{"1 user: Write the notes file.", "2 assistant: Wrote the notes."}));
  EXPECT_EQ(rows("SELECT kind || ' ' || name || ' ' || detail || ' +' || added || ' -' || removed || ' after ' || "
                 "after_seq FROM steps WHERE session_id=?1 ORDER BY rowid"),
            (std::vector<std::string>{"command exec_command printf 'hi\\n' > hello.txt +0 -0 after 1",
                                      "edit apply_patch notes.txt +2 -0 after 1"}));
  EXPECT_EQ(rows("SELECT path || ' ' || tool || ' ' || tool_use_id FROM file_writes WHERE session_id=?1"),
            std::vector<std::string>{"notes.txt apply_patch call_2"});
  EXPECT_EQ(rows("SELECT p.path || ' | ' || s.tail || ' | ' || s.first_prompt || ' | ' || s.last_text || ' | ' || "
                 "s.entrypoint || ' | ' || s.automated || ' | ' || s.model || ' | ' || s.open_tools FROM sessions s "
                 "JOIN projects p ON p.id=s.project_id WHERE s.id=?1"),
            std::vector<std::string>{project() +
                                     " | assistant_end | Write the notes file. | Wrote the notes. | codex_exec | 1 | "
                                     "gpt-5.5 | {}"});
  EXPECT_EQ(rows("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'notes' AND rowid IN "
                 "(SELECT id FROM messages WHERE session_id=?1)"),
            std::vector<std::string>{"2"});

  // Each model response is one usage row keyed by its response id, with the counts the
  // service reported and the model and start of the session.
  EXPECT_EQ(rows("SELECT count(*) || ' ' || sum(key LIKE 'codex:resp%') || ' ' || sum(input_uncached) || ' ' || "
                 "sum(output) || ' ' || min(model) || ' ' || max(model) || ' ' || min(entrypoint) || ' ' || "
                 "count(DISTINCT key) FROM usage_rows WHERE session_id=?1"),
            std::vector<std::string>{"3 3 30 15 gpt-5.5 gpt-5.5 codex_exec 3"});

  auto again = sessions_scan(**db);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->files_unchanged, 1u);
  EXPECT_EQ(again->files_parsed, 0u);
  EXPECT_EQ(again->messages_added, 0u);

  service_.push(test::ResponsesTurn::say("Here is more."));
  EXPECT_EQ(exec({"resume", thread, "One more thing."}), thread);
  auto more = sessions_scan(**db);
  ASSERT_TRUE(more) << more.error().display();
  EXPECT_EQ(more->files_seen, 1u);
  EXPECT_EQ(more->files_parsed, 1u);
  EXPECT_EQ(more->messages_added, 2u);
  EXPECT_EQ(rows("SELECT seq || ' ' || role || ': ' || text FROM messages WHERE session_id=?1 AND seq > 2 ORDER BY seq"),
            (std::vector<std::string>{"3 user: One more thing.", "4 assistant: Here is more."}));
  EXPECT_EQ(rows("SELECT last_prompt || ' | ' || last_text || ' | ' || tail FROM sessions WHERE id=?1"),
            std::vector<std::string>{"One more thing. | Here is more. | assistant_end"});
  // The resumed turn adds its one call; those read before are not counted again.
  EXPECT_EQ(rows("SELECT count(*) || ' ' || sum(output) FROM usage_rows WHERE session_id=?1"),
            std::vector<std::string>{"4 20"});
}


// What a read of a rollout gives, without the times and ids that differ from one run to
// the next: messages, steps, the prompts, the last text, the model, the origin and how the
// log ends.
std::string real_rollout_summary(const ParsedSessionLog& log) {
  std::string out;
  for (const auto& m : log.messages) out += m.role + "|" + m.text + "|" + std::to_string(m.pictures) + "\n";
  for (const auto& s : log.steps)
    out += std::string(step_kind_word(s.kind)) + "|" + s.name + "|" + s.detail + "|" + s.call_id + "|+" +
           std::to_string(s.added) + "-" + std::to_string(s.removed) + "|" + std::to_string(s.after_seq) + "\n";
  out += log.first_prompt.value_or("-") + "|" + log.last_prompt.value_or("-") + "|" + log.last_text.value_or("-") + "|" +
         log.model.value_or("-") + "|" + log.entrypoint.value_or("-") + "|" +
         std::string(log.tail ? tail_kind_word(*log.tail) : "-") + "|" + std::to_string(log.bad_lines) + "|" +
         std::to_string(log.unknown_kinds.size()) + "|" + std::to_string(log.open_tools.size()) + "\n";
  return out;
}

// The scenario of the recorded rollout in engine/sessions/testdata/codex, run again with the
// pinned program: what the reader makes of the fresh file is what it makes of the recorded
// one, so the recording still stands for the program the system drives.
TEST_F(RealCodex, RolloutReadsAsTheRecordedOne) {
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
      0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xF0, 0x1F, 0x00, 0x05, 0x00, 0x01, 0xFF,
      0x89, 0x99, 0x3D, 0x1D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
  std::ofstream(project() + "/shot.png", std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  service_.push(test::ResponsesTurn::shell("printf 'hi\\n' > hello.txt"));
  service_.push(test::ResponsesTurn::patch("*** Begin Patch\n*** Add File: notes.txt\n+one\n+two\n*** End Patch\n"));
  service_.push(test::ResponsesTurn::say("Wrote the notes."));
  const std::string thread = exec({"--image=shot.png", "Write the notes file."});
  ASSERT_FALSE(thread.empty());
  service_.push(test::ResponsesTurn::patch("*** Begin Patch\n*** Update File: notes.txt\n@@\n-two\n+three\n*** End Patch\n"));
  service_.push(test::ResponsesTurn::shell("ls"));
  service_.push(test::ResponsesTurn::say("Changed the second line."));
  ASSERT_EQ(exec({"resume", thread, "Change the second line to three."}), thread);
  EXPECT_EQ(service_.pending(), 0u);

  std::string fresh;
  for (const auto& e : fs::recursive_directory_iterator(codex_home() + "/sessions"))
    if (e.path().extension() == ".jsonl") fresh = e.path().string();
  ASSERT_FALSE(fresh.empty());
  auto live = codex_file_parse(fresh, 0, {}, {});
  ASSERT_TRUE(live) << live.error().display();
  auto recorded = codex_file_parse(
      std::string(TV_SOURCE_DIR) +
          "/engine/sessions/testdata/codex/rollout-2026-12-17T12-51-45-01a2840e-ff72-7c60-ac88-4d50f4405322.jsonl",
      0, {}, {});
  ASSERT_TRUE(recorded) << recorded.error().display();
  EXPECT_EQ(real_rollout_summary(*live), real_rollout_summary(*recorded));
  EXPECT_EQ(live->native_id, thread);
  EXPECT_EQ(live->cwd, project());
}

// The engine's own Codex driver running the real program against the loopback service, in
// both ways: a turn whose model runs a shell command, the command run in the project, the
// turn's end with the usage Codex reported, and Codex's thread id as the run's session.
class RealCodexDriver : public RealCodex {
 protected:
  /// A run of the given way whose program is the real Codex in a clean environment, with
  /// the full mode accepted so that the command may write in the project.
  int64_t run_start(const std::string& way) {
    auto opened = db_open(dir_.file("data/tollivane.db"));
    EXPECT_TRUE(opened) << opened.error().display();
    if (!opened) return 0;
    ctx_.data = dir_.file("data");
    ctx_.db = *opened;
    LaunchSettings launch;
    launch.data = ctx_.data;
    launch.programs[1] = test::real_codex_program();
    launch.durations[0] = 0s;
    launch.list = test::agent_clean_env(dir_.file("home"), "CODEX_HOME", codex_home(), dir_.file("tmp"),
                                        "http://127.0.0.1:" + std::to_string(trap_.port()));
    ctx_.runs = run_registries_new(ctx_.db, launch, nullptr);
    run_prompt_sender_install(ctx_);
    EXPECT_TRUE(settings_set(*ctx_.db, "cli.codex.way", way));
    EXPECT_TRUE(permit_mode_set(*ctx_.db, PermitMode::full, std::nullopt, 1700000000000));
    auto id = codex_run_start(ctx_, project(), "Real Codex", std::nullopt, Options{});
    EXPECT_TRUE(id) << (id ? "" : run_error_text(id.error()));
    return id.value_or(0);
  }
  void TearDown() override {
    if (ctx_.runs)
      for (int64_t id : codex_run_ids_of(*ctx_.runs)) codex_run_end(*ctx_.runs, id);
    RealCodex::TearDown();
  }
  std::vector<std::pair<std::string, std::string>> events_of(int64_t id, const std::string& kinds) {
    return test::run_events_of(*ctx_.db, id, kinds);
  }
  /// The turn's end event once the run is ready again; null when none came in time.
  Json turn_end_wait(int64_t id) {
    const bool ended = test::wait_until([&] {
      auto live = live_codex_get(*ctx_.runs, id);
      return live && !live->turn.load() && !events_of(id, "turn_end").empty();
    }, 20s);
    std::string all;
    for (const auto& e : events_of(id, "codex turn_end cli_warned ask ask_about auto_answer"))
      all += e.first + " " + e.second.substr(0, 400) + "\n";
    EXPECT_TRUE(ended) << all;
    return ended ? Json::parse(events_of(id, "turn_end").back().second) : Json();
  }
  /// The shell call and the answer, then checks what the turn left.
  void shell_turn_check(int64_t id) {
    ASSERT_NE(id, 0);
    service_.push(test::ResponsesTurn::shell("printf 'hi\\n' > hello.txt"));
    service_.push(test::ResponsesTurn::say("Wrote it."));
    ASSERT_TRUE(run_send_prompt(ctx_, id, "prompt-1", "Write hello.txt.", {}));
    const Json end = turn_end_wait(id);
    EXPECT_EQ(end["subtype"], "success") << json_dump(end);
    EXPECT_EQ(end["result"], "Wrote it.");
    EXPECT_GT(json_member(end["usage"], "input_tokens").get<int64_t>(), 0) << json_dump(end);
    EXPECT_TRUE(fs::exists(project() + "/hello.txt"));
    auto row = run_get(*ctx_.db, id);
    ASSERT_TRUE(row && *row);
    EXPECT_FALSE((*row)->native_id.empty());
    EXPECT_EQ((*row)->model, test::ResponsesService::kModel);
    EXPECT_EQ((*row)->state, "ready");
  }

  EngineContext ctx_;
  test::ScopedEnv home_env_{"CODEX_HOME", dir_.file("codex")};
};

TEST_F(RealCodexDriver, ExecTurnRunsTheShellCall) {
  const int64_t id = run_start("exec");
  shell_turn_check(id);
  EXPECT_FALSE(events_of(id, "tool_result").empty());
}

TEST_F(RealCodexDriver, AppServerTurnAsksTheGateAndRunsTheShellCall) {
  const int64_t id = run_start("server");
  shell_turn_check(id);
  // Codex asked before it ran the command; the mode answered it.
  const auto asks = events_of(id, "ask");
  ASSERT_FALSE(asks.empty());
  EXPECT_EQ(Json::parse(asks[0].second)["request"]["tool_name"], "Bash");
  EXPECT_EQ(events_of(id, "auto_answer").size(), asks.size());
  EXPECT_FALSE(events_of(id, "tool_result").empty());
}

}  // namespace
}  // namespace tv
