// The real Claude Code program (the pinned npm build in .tools/npm) in stream-JSON mode,
// against the loopback model service, with a temp HOME, config folder and project.
//
// What the program does there (2.1.349), for the writers of its driver:
// - Started as `claude -p --input-format stream-json --output-format stream-json --verbose
//   --permission-prompt-tool stdio`, it reads lines such as
//   {"type":"user","message":{"role":"user","content":"<text>"}}. It stays for further
//   input lines and exits 0 at the end of its input, after the last result.
// - The settings file's "env" is enough to point it at the service: ANTHROPIC_BASE_URL and
//   ANTHROPIC_API_KEY, plus CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC, DISABLE_AUTOUPDATER
//   and DISABLE_TELEMETRY. With those it connects to nothing but the base URL and sends
//   only `POST /v1/messages?beta=true` (stream true); without them it first probes
//   `HEAD /api/hello` there. It honours HTTPS_PROXY/HTTP_PROXY and NO_PROXY, which these
//   tests use as a trap for any other host. Errors from the service give
//   {"type":"system","subtype":"api_retry","attempt":n,"max_retries":10,"retry_delay_ms":..,
//   "error_status":..,"error":..} lines while it retries.
// - Output lines, each one JSON object:
//   {"type":"system","subtype":"init","cwd":..,"session_id":..,"tools":[..],"model":..,
//    "permissionMode":"default","apiKeySource":"ANTHROPIC_API_KEY",
//    "claude_code_version":"2.1.349",..,"uuid":..}  at the start of every turn (each user
//    line); it honours TMPDIR (its "messaging_socket_path" lies under it)
//   {"type":"assistant","message":{"id":"msg_..","role":"assistant","model":..,"content":
//    [one block: {"type":"text","text":..} or {"type":"tool_use","id":..,"name":..,
//    "input":{..}}],"stop_reason":null,"usage":{..}},"parent_tool_use_id":null,
//    "session_id":..,"uuid":..,"timestamp":..}  one line per content block
//   {"type":"control_request","request_id":"<uuid>","request":{"subtype":"can_use_tool",
//    "tool_name":"Bash","display_name":"Bash","input":{..},"description":..,
//    "permission_suggestions":[..],"blocked_path":..,"tool_use_id":..}}
//   {"type":"user","message":{"role":"user","content":[{"tool_use_id":..,
//    "type":"tool_result","content":"..","is_error":false}]},"parent_tool_use_id":null,
//    "session_id":..,"uuid":..,"timestamp":..,"tool_use_result":{"stdout":..,"stderr":..,
//    "interrupted":false,..},"tool_result_meta":[{"id":..,"permission_decision":
//    {"decision":"accept","source":"user_temporary"}}]}
//   {"type":"result","subtype":"success","is_error":false,"num_turns":n,"result":"<text>",
//    "stop_reason":"end_turn","session_id":..,"total_cost_usd":..,"usage":{"input_tokens":..,
//    "output_tokens":..,..},"modelUsage":{..},"permission_denials":[..],"duration_ms":..,..}
// - A permission request is answered on standard input with
//   {"type":"control_response","response":{"subtype":"success","request_id":"<id>",
//    "response":{"behavior":"allow","updatedInput":{..}}}} or with
//   "response":{"behavior":"deny","message":".."}; a denial reaches the model as a
//   tool_result with is_error true and is listed in the result's permission_denials.
// - An interrupt is sent as {"type":"control_request","request_id":"<ours>","request":
//   {"subtype":"interrupt"}}; mid-turn it answers {"type":"control_response","response":
//   {"subtype":"success","request_id":"<ours>","response":{"still_queued":[]}}}, then a user
//   line with the text "[Request interrupted by user]" and a result with "subtype":
//   "error_during_execution", "is_error":true, "terminal_reason":"aborted_streaming" and no
//   "result". It then waits for the next user line. SIGTERM ends it at once with 143.
// - Read-only commands such as `ls` run without asking (tool_result_meta says
//   "source":"config"); a command that changes files asks.
#include <signal.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/base/json.h"
#include "engine/sessions/log_scan.h"
#include "engine/usage/ingest.h"
#include "engine/sessions/rescan.h"
#include "engine/sessions/subagent_views.h"
#include "engine/store/db.h"
#include "platform/process.h"
#include "tests/support/agent_programs.h"
#include "tests/support/foreign_server.h"
#include "tests/support/line_program.h"
#include "tests/support/model_service.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kLimit = 60s;

Json parse_line(const std::string& line) {
  try {
    return Json::parse(line);
  } catch (const std::exception&) {
    return Json();
  }
}

bool is(const Json& j, const char* type, const char* subtype = nullptr) {
  if (!j.is_object() || j.value("type", "") != type) return false;
  if (!subtype) return true;
  if (j.value("subtype", "") == subtype) return true;
  return j.contains("request") && j["request"].is_object() && j["request"].value("subtype", "") == subtype;
}

class RealClaude : public ::testing::Test {
 protected:
  void SetUp() override {
    TV_REQUIRE_REAL_CLAUDE();
    for (auto sub : {"home", "config", "project", "tmp"}) fs::create_directories(dir_.file(sub));
    const Json settings = test::claude_loopback_settings(service_.base_url());
    test::write_file(dir_.file("config/settings.json"), settings.dump());
  }

  void TearDown() override {
    program_.reset();
    EXPECT_EQ(trap_.accepted(), 0) << "the program tried to reach another host";
  }

  std::string project() const { return dir_.file("project"); }

  void start(const std::vector<std::string>& extra = {}) {
    std::string trap = "http://127.0.0.1:" + std::to_string(trap_.port());
    platform::SpawnRequest r;
    r.program = test::real_claude_program();
    r.argv = {"claude", "-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
              "--permission-prompt-tool", "stdio"};
    r.argv.insert(r.argv.end(), extra.begin(), extra.end());
    r.folder = project();
    // A clean environment: nothing of the person's own keys, proxies or settings.
    r.env = test::agent_clean_env(dir_.file("home"), "CLAUDE_CONFIG_DIR", dir_.file("config"), dir_.file("tmp"), trap);
    program_ = test::LineProgram::start(r);
    ASSERT_TRUE(program_);
  }

  void say(const std::string& text) {
    Json line{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}};
    ASSERT_TRUE(program_->send(line.dump()));
  }

  /// The next output line of that type (and subtype, or request subtype); null on time-out.
  Json wait_for(const char* type, const char* subtype = nullptr) {
    auto line = program_->wait_line([&](const std::string& l) { return is(parse_line(l), type, subtype); }, kLimit);
    if (!line) return Json();
    return parse_line(*line);
  }

  std::string transcript() const {
    std::string out;
    for (const auto& l : program_->lines()) out += l.substr(0, 400) + "\n";
    return out + "stderr: " + program_->error_text();
  }

  /// Ends the input and expects a prompt, clean exit.
  void finish() {
    program_->close_input();
    EXPECT_EQ(program_->wait_exit(kLimit), 0) << transcript();
  }

  /// The tool_result blocks of a recorded request body.
  static std::vector<Json> tool_results(const std::string& body) {
    std::vector<Json> out;
    Json j = parse_line(body);
    for (const auto& m : j.value("messages", Json::array()))
      if (m.value("role", "") == "user" && m.contains("content") && m["content"].is_array())
        for (const auto& block : m["content"])
          if (block.value("type", "") == "tool_result") out.push_back(block);
    return out;
  }

  test::TempDir dir_;
  test::ModelService service_;
  test::ForeignServer trap_{""};
  std::unique_ptr<test::LineProgram> program_;
};

TEST_F(RealClaude, TextAnswerGivesInitAssistantAndResult) {
  service_.push_text("Hello from the loopback service.", {.input_tokens = 12, .output_tokens = 7});
  start();
  say("Say hello.");

  Json init = wait_for("system", "init");
  ASSERT_TRUE(init.is_object()) << transcript();
  EXPECT_EQ(init.value("cwd", ""), project());
  EXPECT_EQ(init.value("permissionMode", ""), "default");
  EXPECT_EQ(init.value("apiKeySource", ""), "ANTHROPIC_API_KEY");
  std::string session = init.value("session_id", "");
  EXPECT_FALSE(session.empty());

  Json assistant = wait_for("assistant");
  ASSERT_TRUE(assistant.is_object()) << transcript();
  ASSERT_EQ(assistant["message"]["content"].size(), 1u);
  EXPECT_EQ(assistant["message"]["content"][0]["type"], "text");
  EXPECT_EQ(assistant["message"]["content"][0]["text"], "Hello from the loopback service.");

  Json result = wait_for("result");
  ASSERT_TRUE(result.is_object()) << transcript();
  EXPECT_EQ(result.value("subtype", ""), "success");
  EXPECT_EQ(result.value("is_error", true), false);
  EXPECT_EQ(result.value("result", ""), "Hello from the loopback service.");
  EXPECT_EQ(result.value("session_id", ""), session);
  EXPECT_EQ(result["usage"].value("input_tokens", -1), 12);
  EXPECT_EQ(result["usage"].value("output_tokens", -1), 7);
  finish();

  // One streamed request that carries the person's words, and nothing else.
  ASSERT_EQ(service_.message_count(), 1u);
  for (const auto& r : service_.requests()) EXPECT_EQ(r.method + " " + r.target, "POST /v1/messages?beta=true");
  Json body = parse_line(service_.message_bodies()[0]);
  EXPECT_EQ(body.value("stream", false), true);
  EXPECT_NE(body["messages"].dump().find("Say hello."), std::string::npos);
}

TEST_F(RealClaude, CommandThatChangesFilesAsksAndTheAnswerReachesTheModel) {
  struct Case {
    const char* name;
    bool allow;
  } cases[] = {{"allowed", true}, {"denied", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = std::string("made-") + c.name + ".txt";
    std::string tool_id = std::string("toolu_test_") + c.name;
    service_.push_tool("Bash", Json{{"command", "touch " + file}, {"description", "Create a file"}}.dump(), tool_id);
    service_.push_text("Done.");
    size_t before = service_.message_count();
    start();
    say("Create the file.");

    Json request = wait_for("control_request", "can_use_tool");
    ASSERT_TRUE(request.is_object()) << transcript();
    std::string request_id = request.value("request_id", "");
    EXPECT_FALSE(request_id.empty());
    EXPECT_EQ(request["request"].value("tool_name", ""), "Bash");
    EXPECT_EQ(request["request"]["input"].value("command", ""), "touch " + file);
    EXPECT_EQ(request["request"].value("tool_use_id", ""), tool_id);
    EXPECT_FALSE(fs::exists(project() + "/" + file));

    Json decision = c.allow ? Json{{"behavior", "allow"}, {"updatedInput", request["request"]["input"]}}
                            : Json{{"behavior", "deny"}, {"message", "Not in this test."}};
    Json answer{{"type", "control_response"},
                {"response", {{"subtype", "success"}, {"request_id", request_id}, {"response", decision}}}};
    ASSERT_TRUE(program_->send(answer.dump()));

    Json result = wait_for("result");
    ASSERT_TRUE(result.is_object()) << transcript();
    EXPECT_EQ(result.value("result", ""), "Done.");
    EXPECT_EQ(result["permission_denials"].size(), c.allow ? 0u : 1u) << result["permission_denials"];
    finish();

    EXPECT_EQ(fs::exists(project() + "/" + file), c.allow);
    ASSERT_EQ(service_.message_count(), before + 2);
    auto results = tool_results(service_.message_bodies()[before + 1]);
    ASSERT_EQ(results.size(), 1u) << service_.message_bodies()[before + 1].substr(0, 2000);
    EXPECT_EQ(results[0].value("tool_use_id", ""), tool_id);
    EXPECT_EQ(results[0].value("is_error", false), !c.allow) << results[0];
    if (!c.allow) {
      EXPECT_NE(results[0].dump().find("Not in this test."), std::string::npos) << results[0];
    }
  }
}

TEST_F(RealClaude, ReadOnlyCommandRunsWithoutAsking) {
  test::write_file(project() + "/visible.txt", "x");
  auto look = test::ModelReply::tool("Bash", R"({"command":"ls","description":"List files"})", "toolu_test_ls");
  look.text = "Let me look.";
  service_.push(look);
  service_.push_text("Listed.");
  start();
  say("List the files.");

  Json result = wait_for("result");
  ASSERT_TRUE(result.is_object()) << transcript();
  std::vector<std::string> blocks;
  for (const auto& line : program_->lines()) {
    Json j = parse_line(line);
    EXPECT_FALSE(is(j, "control_request")) << line;
    if (is(j, "assistant"))
      for (const auto& b : j["message"]["content"]) blocks.push_back(b.value("type", "") + ":" + b.value("text", b.value("name", "")));
  }
  // One assistant line per content block.
  EXPECT_EQ(blocks, (std::vector<std::string>{"text:Let me look.", "tool_use:Bash", "text:Listed."}));
  EXPECT_EQ(result.value("result", ""), "Listed.");
  finish();

  ASSERT_EQ(service_.message_count(), 2u);
  auto results = tool_results(service_.message_bodies()[1]);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("tool_use_id", ""), "toolu_test_ls");
  EXPECT_NE(results[0].dump().find("visible.txt"), std::string::npos) << results[0];
}

TEST_F(RealClaude, InterruptMidTurnIsAnsweredAndEndsTheTurn) {
  auto slow = test::ModelReply::say("Too late.");
  slow.delay = 30s;
  service_.push(slow);
  service_.push_text("Second turn.");
  start();
  say("Take your time.");
  ASSERT_TRUE(wait_for("system", "init").is_object()) << transcript();
  ASSERT_TRUE(service_.wait_messages(1, kLimit)) << transcript();

  Json interrupt{{"type", "control_request"}, {"request_id", "interrupt-1"}, {"request", {{"subtype", "interrupt"}}}};
  ASSERT_TRUE(program_->send(interrupt.dump()));
  Json answer = wait_for("control_response");
  ASSERT_TRUE(answer.is_object()) << transcript();
  EXPECT_EQ(answer["response"].value("subtype", ""), "success");
  EXPECT_EQ(answer["response"].value("request_id", ""), "interrupt-1");
  Json result = wait_for("result");
  ASSERT_TRUE(result.is_object()) << transcript();
  EXPECT_EQ(result.value("subtype", ""), "error_during_execution");
  EXPECT_EQ(result.value("is_error", false), true);
  EXPECT_EQ(result.value("terminal_reason", ""), "aborted_streaming");

  // The program stays for the next turn, which tells the model about the interruption.
  say("Again.");
  Json second = wait_for("result");
  ASSERT_TRUE(second.is_object()) << transcript();
  EXPECT_EQ(second.value("result", ""), "Second turn.");
  ASSERT_EQ(service_.message_count(), 2u);
  EXPECT_NE(service_.message_bodies()[1].find("[Request interrupted by user]"), std::string::npos);
  finish();
}

TEST_F(RealClaude, TermWhileIdleEndsItPromptly) {
  start();
  say("Hello.");
  ASSERT_TRUE(wait_for("result").is_object()) << transcript();
  program_->signal(SIGTERM);
  EXPECT_EQ(program_->wait_exit(10s), 128 + SIGTERM) << transcript();
}

// The session log the real program writes in its config folder, read by the session scan:
// the prompt, the answer, the Write call as a step and a written file; a second scan reads
// nothing; a resumed session appends to the same log and the scan continues it.
TEST_F(RealClaude, SessionLogBecomesRowsOfTheScan) {
  const std::string notes = project() + "/notes.txt";
  service_.push_tool("Write", Json{{"file_path", notes}, {"content", "one\ntwo\n"}}.dump());
  service_.push_text("Wrote the notes.");
  start();
  say("Write the notes file.");
  Json request = wait_for("control_request", "can_use_tool");
  ASSERT_TRUE(request.is_object()) << transcript();
  Json allow{{"behavior", "allow"}, {"updatedInput", request["request"]["input"]}};
  ASSERT_TRUE(program_->send(Json{{"type", "control_response"},
                                  {"response", {{"subtype", "success"},
                                                {"request_id", request.value("request_id", "")},
                                                {"response", allow}}}}
                                  .dump()));
  Json result = wait_for("result");
  ASSERT_TRUE(result.is_object()) << transcript();
  const std::string session = result.value("session_id", "");
  finish();
  ASSERT_TRUE(fs::exists(notes));

  test::ScopedEnv claude_home("CLAUDE_CONFIG_DIR", dir_.file("config"));
  test::ScopedEnv codex_home("CODEX_HOME", dir_.file("no-codex"));
  test::ScopedEnv grok_home("GROK_HOME", dir_.file("no-grok"));
  auto db = db_open(dir_.file("data/tollivane.db"));
  ASSERT_TRUE(db) << db.error().display();
  usage_scan_fill_install();
  auto first = sessions_scan(**db);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->files_parsed, 1u);
  EXPECT_EQ(first->files_failed, 0u);
  EXPECT_EQ(first->bad_lines, 0u);
  ASSERT_EQ(first->changed_sessions, std::vector<std::string>{"claude:" + session});

  auto rows = [&](const std::string& sql) {
    auto c = (*db)->lock();
    auto st = c->query(sql, "claude:" + session);
    EXPECT_TRUE(st) << st.error().display();
    std::vector<std::string> out;
    while (st && st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  };
  EXPECT_EQ(rows("SELECT role || ': ' || text FROM messages WHERE session_id=?1 ORDER BY seq"),
            (std::vector<std::string>{"user: Write the notes file.", "assistant: Wrote the notes."}));
  EXPECT_EQ(rows("SELECT kind || ' ' || name || ' ' || detail || ' +' || added || ' ' || failed FROM steps WHERE session_id=?1"),
            std::vector<std::string>{"edit Write " + notes + " +2 0"});
  EXPECT_EQ(rows("SELECT path || ' ' || tool FROM file_writes WHERE session_id=?1"),
            std::vector<std::string>{notes + " Write"});
  EXPECT_EQ(rows("SELECT p.path || ' ' || s.tail || ' ' || s.first_prompt FROM sessions s JOIN projects p "
                 "ON p.id=s.project_id WHERE s.id=?1"),
            std::vector<std::string>{project() + " assistant_end Write the notes file."});

  auto again = sessions_scan(**db);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files_unchanged, 1u);
  EXPECT_EQ(again->files_parsed, 0u);

  service_.push_text("Here is more.");
  start({"--resume", session});
  say("One more thing.");
  ASSERT_TRUE(wait_for("result").is_object()) << transcript();
  finish();
  auto more = sessions_scan(**db);
  ASSERT_TRUE(more) << more.error().display();
  EXPECT_EQ(more->files_parsed, 1u);
  EXPECT_EQ(more->messages_added, 2u);
  EXPECT_EQ(rows("SELECT seq || ' ' || role || ': ' || text FROM messages WHERE session_id=?1 AND seq > 2 ORDER BY seq"),
            (std::vector<std::string>{"3 user: One more thing.", "4 assistant: Here is more."}));
}

TEST_F(RealClaude, SubagentTranscriptOfATaskCallReadsLikeAHandMadeOne) {
  service_.push_tool("Task", Json{{"description", "Count the notes"},
                                  {"prompt", "Say how many notes there are."},
                                  {"subagent_type", "general-purpose"}}
                                 .dump());
  // The subagent runs beside its caller: whichever asks first gets the first answer, so
  // both answers are the same.
  service_.push_text("There are no notes.");
  service_.push_text("There are no notes.");
  start();
  say("Ask a helper to count the notes.");
  Json result = wait_for("result");
  ASSERT_TRUE(result.is_object()) << transcript();
  const std::string session = result.value("session_id", "");
  finish();

  std::vector<std::string> transcripts;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir_.file("config/projects"), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().parent_path().filename() == "subagents" && it->path().extension() == ".jsonl")
      transcripts.push_back(it->path().string());
  if (transcripts.empty()) GTEST_SKIP() << "this build of Claude Code writes no subagent transcripts";
  ASSERT_EQ(transcripts.size(), 1u);

  test::ScopedEnv claude_home("CLAUDE_CONFIG_DIR", dir_.file("config"));
  test::ScopedEnv codex_home("CODEX_HOME", dir_.file("no-codex"));
  test::ScopedEnv grok_home("GROK_HOME", dir_.file("no-grok"));
  auto db = db_open(dir_.file("data/tollivane.db"));
  ASSERT_TRUE(db) << db.error().display();
  auto report = session_files_rescan(**db, transcripts);
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->changed_sessions, std::vector<std::string>{"claude:" + session});

  auto list = session_subagents_list(**db, "claude:" + session, 0);
  ASSERT_TRUE(list) << list.error().display();
  ASSERT_EQ(list->size(), 1u) << list->dump();
  const Json& card = (*list)[0];
  EXPECT_EQ(card["state"], "finished") << card.dump();
  EXPECT_EQ(card["session"], nullptr);
  EXPECT_TRUE(card["last_ms"].is_number_integer()) << card.dump();
  auto page = subagent_transcript(**db, "claude:" + session, card["agent"].get<std::string>(), 10, std::nullopt, 0);
  ASSERT_TRUE(page) << page.error().display();
  std::vector<std::string> said;
  for (const auto& m : (*page)["messages"]) said.push_back(m["role"].get<std::string>() + ": " + m["text"].get<std::string>());
  EXPECT_EQ(said, (std::vector<std::string>{"user: Say how many notes there are.", "assistant: There are no notes."}))
      << page->dump();
}

}  // namespace
}  // namespace tv
