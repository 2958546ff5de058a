// The real Claude Code and Codex (the pinned npm builds in .tools/npm) as one-question runs
// and as the programs the sign-in probes ask, against the loopback model services with
// temporary homes. The runs keep their command lines and environment as the asks build
// them; the services are reached through what these versions still read besides:
// - Claude Code (2.1.349) ignores the user settings under `--setting-sources project` but
//   reads ANTHROPIC_BASE_URL and CLAUDE_CODE_OAUTH_TOKEN from its environment; with a
//   token it runs as if signed in to a subscription (its init event says
//   "apiKeySource":"none").
// - Codex (0.177.3) ignores CODEX_HOME/config.toml under `--ignore-user-config` (and a
//   project's .codex/config.toml in a folder it does not trust), and OPENAI_BASE_URL does
//   not move its built-in provider; it still reads the sign-in of CODEX_HOME/auth.json,
//   HTTPS_PROXY and CODEX_CA_CERTIFICATE. So it goes to api.openai.com through a loopback
//   proxy that ends TLS with a test authority's certificate and hands the requests to the
//   loopback Responses service.
// Every proxy variable names a trap, so a request to anything but loopback shows.
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/asks/claude.h"
#include "engine/asks/codex.h"
#include "engine/run/signin.h"
#include "tests/support/agent_programs.h"
#include "tests/support/foreign_server.h"
#include "tests/support/model_service.h"
#include "tests/support/responses_service.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tls_front.h"

namespace tv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

/// This process's environment made clean for a real program: its own home, temp folder and
/// the proxy trap; nothing of the person's keys.
class CleanEnv {
 public:
  CleanEnv(const test::TempDir& dir, uint16_t trap_port) {
    for (auto sub : {"home", "tmp", "account"}) fs::create_directories(dir.file(sub));
    const std::string trap = "http://127.0.0.1:" + std::to_string(trap_port);
    set("HOME", dir.file("home"));
    set("TMPDIR", dir.file("tmp"));
    set("PATH", "/usr/local/bin:/usr/bin:/bin");
    for (const char* p : {"HTTPS_PROXY", "HTTP_PROXY", "https_proxy", "http_proxy"}) set(p, trap);
    set("NO_PROXY", "127.0.0.1");
    set("no_proxy", "127.0.0.1");
    set("DISABLE_AUTOUPDATER", "1");
    set("DISABLE_TELEMETRY", "1");
    set("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    for (const char* k : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "ANTHROPIC_BASE_URL", "OPENAI_BASE_URL",
                          "CLAUDE_CODE_OAUTH_TOKEN"})
      set(k, nullptr);
    // Keys in the engine's environment never reach the programs.
    set("ANTHROPIC_API_KEY", "sk-ant-should-not-be-seen");
    set("OPENAI_API_KEY", "sk-should-not-be-seen");
  }
  void set(const char* name, const char* value) { vars_.push_back(std::make_unique<test::ScopedEnv>(name, value)); }
  void set(const char* name, const std::string& value) { set(name, value.c_str()); }

 private:
  std::vector<std::unique_ptr<test::ScopedEnv>> vars_;
};

TEST(RealAskPrograms, EmptyAccountFoldersAreSignedOut) {
  TV_REQUIRE_REAL_CLAUDE();
  TV_REQUIRE_REAL_CODEX();
  test::TempDir dir;
  test::ForeignServer trap("");
  CleanEnv env(dir, trap.port());
  fs::create_directories(dir.file("claude-account"));
  fs::create_directories(dir.file("codex-account"));
  SigninCache cache;
  auto claude = agent_signin_summary("claude", test::real_claude_program(), dir.file("claude-account"), 0, cache);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->code, "signed_out");
  EXPECT_EQ(claude->words, "Claude Code says nobody is signed in.");
  auto codex = agent_signin_summary("codex", test::real_codex_program(), dir.file("codex-account"), 0, cache);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->code, "signed_out");
  EXPECT_EQ(codex->words, "Not logged in");
  EXPECT_EQ(trap.accepted(), 0);
}

TEST(RealAskPrograms, ClaudeCodeAnswersOneQuestion) {
  TV_REQUIRE_REAL_CLAUDE();
  test::TempDir dir;
  test::ForeignServer trap("");
  test::ModelService service;
  service.push_text("  Four.  ", test::ModelUsage{12, 3, 0, 0});
  CleanEnv env(dir, trap.port());
  env.set("ANTHROPIC_BASE_URL", service.base_url());
  env.set("CLAUDE_CODE_OAUTH_TOKEN", "test-oauth-token");

  AskWay way{AgentProgram::claude, test::real_claude_program(), "claude-sonnet-4-5", dir.file("asks/read"),
             dir.file("account")};
  AskRequest request;
  request.system = "Answer in one word.";
  request.question = "What is 2+2?";
  request.time_limit = 90s;
  AskStop stop;
  auto answer = agent_ask_claude(way, request, stop);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->text, "Four.");
  EXPECT_EQ(answer->model, "claude-sonnet-4-5");
  EXPECT_GE(answer->tokens, 15u);
  EXPECT_GE(answer->cost, 0.0);
  ASSERT_GE(service.message_count(), 1u);
  const std::string body = service.message_bodies().back();
  EXPECT_NE(body.find("What is 2+2?"), std::string::npos);
  EXPECT_NE(body.find("Answer in one word."), std::string::npos);
  EXPECT_EQ(trap.accepted(), 0) << "the program tried to reach another host";
}

TEST(RealAskPrograms, CodexAnswersOneQuestion) {
  TV_REQUIRE_REAL_CODEX();
  test::TempDir dir;
  test::ForeignServer trap("");
  test::ResponsesService service;
  test::ResponsesTurn turn = test::ResponsesTurn::say("Four.");
  turn.input_tokens = 21;
  turn.output_tokens = 4;
  service.push(turn);
  CleanEnv env(dir, trap.port());
  test::TlsFront front(dir.file("tls"), {"api.openai.com", "chatgpt.com"}, service.port());
  for (const char* p : {"HTTPS_PROXY", "https_proxy"}) env.set(p, front.proxy_url());
  env.set("CODEX_CA_CERTIFICATE", front.ca_file());
  // A Codex home signed in with a key of the test's own; its config.toml is ignored.
  const std::string home = dir.file("codex-home");
  fs::create_directories(home);
  test::write_file(home + "/auth.json", R"({"OPENAI_API_KEY":"test-key"})");

  AskWay way{AgentProgram::codex, test::real_codex_program(), test::ResponsesService::kModel, dir.file("asks/read"),
             home};
  AskRequest request;
  request.system = "Answer in one word.";
  request.question = "What is 2+2?";
  request.effort = "low";
  request.time_limit = 90s;
  AskStop stop;
  auto answer = agent_ask_codex(way, request, {}, stop);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(answer->text, "Four.");
  EXPECT_EQ(answer->model, std::string("codex:") + test::ResponsesService::kModel);
  EXPECT_EQ(answer->tokens, 25u);
  EXPECT_EQ(answer->cost, 0);
  ASSERT_FALSE(service.requests().empty());
  EXPECT_NE(service.requests().back().body.find("What is 2+2?"), std::string::npos);
  EXPECT_EQ(trap.accepted(), 0) << "the program tried to reach another host";
  // The answer came through api.openai.com; Codex also knocks at chatgpt.com for services
  // of its own, which get the loopback service's 404. Nothing else was asked for.
  const auto hosts = front.connects();
  EXPECT_NE(std::find(hosts.begin(), hosts.end(), "api.openai.com:443"), hosts.end());
  for (const std::string& host : hosts) EXPECT_TRUE(host == "api.openai.com:443" || host == "chatgpt.com:443") << host;
}

}  // namespace
}  // namespace tv
