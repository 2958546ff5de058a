#include "engine/run/signin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/context.h"
#include "engine/run/env.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/script_agent.h"
#include "tests/support/temp_db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

TEST(ClaudeSigninText, FailurePhrases) {
  struct Row {
    const char* text;
    bool match;
  };
  const std::vector<Row> rows = {
      {"Invalid API key · Please run /login", true},
      {"INVALID API KEY", true},
      {"iNvAlId ApI kEy", true},
      {"OAuth token has expired. Please obtain a new token or refresh your existing token.", true},
      {R"(API Error: 401 {"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})", true},
      {"Not logged in", true},
      {"Request failed with status 401 Unauthorized", true},
      {"HTTP 401", false},
      {"error at line 401 of app.ts", false},
      {"unauthorized", false},
      {"API Error: 529 Overloaded", false},
      {"", false},
      {"\xC3\x89" "chec : NOT LOGGED IN", true},
  };
  for (const Row& r : rows) EXPECT_EQ(auth_failure_text_match(r.text), r.match) << r.text;
}

TEST(ClaudeSigninText, OneLine) {
  EXPECT_EQ(text_one_line("a \n\t b\r\n\r\nc"), "a b c");
  EXPECT_EQ(text_one_line("  lead and trail  "), " lead and trail ");
  EXPECT_EQ(text_one_line(""), "");
  // U+00A0 and U+3000 are white space too.
  EXPECT_EQ(text_one_line("x\xC2\xA0\xE3\x80\x80y"), "x y");

  std::string long_text;
  for (int i = 0; i < 50; ++i) long_text += fmt::format("line {} of the error\n", i);
  ASSERT_GT(long_text.size(), 500u);
  const std::string words = text_one_line(long_text);
  EXPECT_EQ(words.size(), 200u);
  EXPECT_EQ(words.find('\n'), std::string::npos);
  EXPECT_TRUE(words.starts_with("line 0 of the error line 1"));

  // Characters, not bytes: 300 two-byte letters keep 200 letters.
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(text_one_line(accents).size(), 400u);
  // The space that stands for a run is one of the 200 characters.
  std::string run_of_a(199, 'a');
  std::string cut = run_of_a;
  cut += ' ';
  run_of_a += "   b";
  EXPECT_EQ(text_one_line(run_of_a), cut);
}

class ClaudeLoginFailed : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_.db = dir_.db();
    auto run = run_insert(*engine_.db, "claude", "", "fix the build", dir_.path(), "stream", "/usr/bin/claude");
    ASSERT_TRUE(run) << run.error().display();
    run_ = *run;
  }

  std::vector<std::string> failed_bodies() {
    std::vector<std::string> out;
    auto c = engine_.db->lock();
    auto st = c->prepare("SELECT body FROM run_events WHERE run_id=?1 AND kind='login_failed' ORDER BY id");
    EXPECT_TRUE(st);
    st->bind(1, run_);
    while (st->step().value_or(false)) out.push_back(st->text(0));
    return out;
  }

  std::optional<std::string> setting(const std::string& key) {
    return settings_get(*engine_.db, key).value_or(std::nullopt);
  }

  test::TempDb dir_;
  EngineContext engine_;
  int64_t run_ = 0;
};

TEST_F(ClaudeLoginFailed, FirstFailureWithoutAccountTellsTheOwner) {
  EXPECT_TRUE(login_failed_record(engine_, run_, std::nullopt, "Invalid API key\n  Please run /login"));
  EXPECT_EQ(login_failure_get(*engine_.login_failures, "claude", 0), "Invalid API key Please run /login");
  EXPECT_EQ(failed_bodies(), std::vector<std::string>{R"({"words":"Invalid API key Please run /login"})"});
  EXPECT_EQ(setting("login.claude.0"), "out");
}

TEST_F(ClaudeLoginFailed, SecondFailureReplacesTheWordsAndAlertsNoMore) {
  ASSERT_TRUE(settings_set(*engine_.db, "login.claude.4", "in"));
  EXPECT_TRUE(login_failed_record(engine_, run_, 4, "OAuth token has expired"));
  EXPECT_FALSE(login_failed_record(engine_, run_, 4, "Not logged in"));
  EXPECT_EQ(login_failure_get(*engine_.login_failures, "claude", 4), "Not logged in");
  EXPECT_EQ(failed_bodies(), (std::vector<std::string>{R"({"words":"OAuth token has expired"})",
                                                       R"({"words":"Not logged in"})"}));
  EXPECT_EQ(setting("login.claude.4"), "out");
  EXPECT_EQ(setting("login.claude.0"), std::nullopt);
  // One critical alert for the account, from the first failure only.
  auto c = engine_.db->lock();
  auto st = c->query("SELECT key, kind, severity, times, body FROM alerts");
  ASSERT_TRUE(st);
  std::vector<std::string> alerts;
  while (*st->step())
    alerts.push_back(st->text(0) + "|" + st->text(1) + "|" + st->text(2) + "|" + std::to_string(st->int64(3)) + "|" +
                     st->text(4));
  EXPECT_EQ(alerts, std::vector<std::string>{
                        R"(login:claude:4|login_lost|critical|1|{"provider":"claude","account":4,"account_name":null,"words":"OAuth token has expired","lost":true})"});
}

TEST_F(ClaudeLoginFailed, OddStoredStateCountsAsSignedIn) {
  ASSERT_TRUE(settings_set(*engine_.db, "login.claude.2", "maybe"));
  EXPECT_TRUE(login_failed_record(engine_, run_, 2, "not logged in"));
  EXPECT_EQ(setting("login.claude.2"), "out");
}

TEST_F(ClaudeLoginFailed, DatabaseFailuresAreDropped) {
  // A run that does not exist: the event cannot be written, the rest still happens.
  EXPECT_TRUE(login_failed_record(engine_, run_ + 100, 7, "invalid api key"));
  EXPECT_EQ(login_failure_get(*engine_.login_failures, "claude", 7), "invalid api key");
  EXPECT_EQ(setting("login.claude.7"), "out");
  // No database at all: only the table of failures.
  EngineContext bare;
  EXPECT_FALSE(login_failed_record(bare, 1, 3, "not logged in"));
  EXPECT_EQ(login_failure_get(*bare.login_failures, "claude", 3), "not logged in");
}

}  // namespace
}  // namespace tv

namespace tv {
namespace {

using namespace std::chrono_literals;

class SigninProbes : public ::testing::Test {
 protected:
  SigninProbes() : agent_(dir_.path(), "agent") {}
  test::TempDir dir_;
  test::ScriptAgent agent_;
};

TEST_F(SigninProbes, ClaudeStatusCases) {
  struct Row {
    std::vector<std::string> out;
    std::optional<SignInProblem> summary;
  };
  const std::vector<Row> rows = {
      {{R"({"loggedIn":true,"authMethod":"claude.ai","subscriptionType":"max","email":"a@b.c","extra":1})"}, std::nullopt},
      {{R"({"loggedIn":true,"authMethod":"console"})"}, SignInProblem{"on_key", "signed in with console"}},
      {{R"({"loggedIn":false})"}, SignInProblem{"signed_out", "Claude Code says nobody is signed in."}},
  };
  for (const Row& r : rows) {
    agent_.out(r.out);
    SigninCache cache;
    EXPECT_EQ(agent_signin_summary("claude", agent_.program(), std::nullopt, 0, cache), r.summary) << r.out[0];
  }
  agent_.out({R"({"loggedIn":true,"authMethod":"claude.ai","subscriptionType":"pro","orgName":"O","other":2})"});
  auto status = claude_signin_state(agent_.program(), dir_.file("acct"));
  ASSERT_TRUE(status);
  EXPECT_EQ(json_dump(*status), R"({"orgName":"O","loggedIn":true,"authMethod":"claude.ai","subscriptionType":"pro"})");
  EXPECT_EQ(agent_.args(), (std::vector<std::string>{"auth", "status", "--json"}));
  EXPECT_EQ(agent_.env()["CLAUDE_CONFIG_DIR"], dir_.file("acct"));

  agent_.out({"Welcome!"});
  SignInState state = claude_signin_read(agent_.program(), std::nullopt, 4);
  EXPECT_FALSE(state.signed_in);
  EXPECT_EQ(state.account_id, 4);
  EXPECT_TRUE(state.words.starts_with("the CLI said: Welcome!: ")) << state.words;
}

TEST_F(SigninProbes, CodexAndGrokLines) {
  struct Row {
    std::string provider;
    std::vector<std::string> out;
    int code;
    bool signed_in;
    std::string method_or_words;
    std::optional<SignInProblem> summary;
  };
  const std::vector<Row> rows = {
      {"codex", {"Logged in using ChatGPT"}, 0, true, "ChatGPT", std::nullopt},
      {"codex", {"Logged in using ChatGPT"}, 1, false, "Logged in using ChatGPT",
       SignInProblem{"signed_out", "Logged in using ChatGPT"}},
      {"codex", {"Logged in using an API key - sk-proj-***abc"}, 0, true, "sk-proj-***abc",
       SignInProblem{"on_key", "signed in with an API key"}},
      {"codex", {"", "  Not logged in  "}, 1, false, "Not logged in", SignInProblem{"signed_out", "Not logged in"}},
      {"codex", {}, 1, false, "Codex said nothing about its sign-in.",
       SignInProblem{"signed_out", "Codex said nothing about its sign-in."}},
      {"grok", {"You are logged in.", "grok-4"}, 0, true, "in", std::nullopt},
      {"grok", {"Error: XAI_API_KEY is not set"}, 1, false, "Error: XAI_API_KEY is not set",
       SignInProblem{"on_key", "Error: XAI_API_KEY is not set"}},
      {"grok", {}, 0, false, "Grok said nothing about its sign-in.",
       SignInProblem{"signed_out", "Grok said nothing about its sign-in."}},
  };
  for (const Row& r : rows) {
    agent_.out(r.out);
    agent_.exit_code(r.code);
    SignInState s = r.provider == "codex" ? codex_signin_state(agent_.program(), dir_.file("home"))
                                          : grok_signin_state(agent_.program(), dir_.file("home"));
    EXPECT_EQ(s.signed_in, r.signed_in) << r.provider << " " << r.method_or_words;
    EXPECT_EQ(s.signed_in ? s.method : s.words, r.method_or_words);
    EXPECT_EQ(s.account_id, 0);
    SigninCache cache;
    EXPECT_EQ(agent_signin_summary(r.provider, agent_.program(), std::nullopt, 3, cache), r.summary) << r.method_or_words;
  }
  EXPECT_EQ(agent_.args(), (std::vector<std::string>{"models"}));
  codex_signin_state(agent_.program(), dir_.file("home"));
  EXPECT_EQ(agent_.args(), (std::vector<std::string>{"login", "status"}));
  EXPECT_EQ(agent_.env()["CODEX_HOME"], dir_.file("home"));
}

TEST_F(SigninProbes, ProgramThatCannotStart) {
  SigninCache cache;
  auto problem = agent_signin_summary("codex", dir_.file("missing"), std::nullopt, 0, cache);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->code, "signed_out");
  EXPECT_TRUE(problem->words.starts_with("Codex could not be started: ")) << problem->words;
}

TEST(SigninKinds, SubscriptionTest) {
  struct Row {
    const char* provider;
    const char* method;
    bool subscription;
  };
  const std::vector<Row> rows = {{"codex", "ChatGPT", true},  {"codex", "apikey", false},  {"claude", "claude.ai", true},
                                 {"claude", "Claude.AI", true}, {"claude", "console", false}, {"grok", "in", true},
                                 {"grok", "API-Key", false},   {"grok", "", false}};
  for (const Row& r : rows) EXPECT_EQ(codex_auth_kind(r.provider, r.method), r.subscription) << r.provider << r.method;
}

TEST_F(SigninProbes, CacheKeepsReadyFor600SecondsAndProblemsFor45) {
  auto now = std::chrono::steady_clock::now();
  SigninCache cache([&now] { return now; });
  agent_.out({"Logged in using ChatGPT"});
  const auto start = now;
  EXPECT_FALSE(agent_signin_summary("codex", agent_.program(), std::nullopt, 0, cache));
  EXPECT_EQ(agent_.runs(), 1);
  now = start + 599s;
  EXPECT_FALSE(agent_signin_summary("codex", agent_.program(), std::nullopt, 0, cache));
  EXPECT_EQ(agent_.runs(), 1);
  now = start + 600s;
  agent_.out({"Not logged in"});
  agent_.exit_code(1);
  EXPECT_TRUE(agent_signin_summary("codex", agent_.program(), std::nullopt, 0, cache));
  EXPECT_EQ(agent_.runs(), 2);
  const auto problem_at = now;
  now = problem_at + 44s;
  EXPECT_TRUE(agent_signin_summary("codex", agent_.program(), std::nullopt, 0, cache));
  EXPECT_EQ(agent_.runs(), 2);
  now = problem_at + 45s;
  EXPECT_TRUE(agent_signin_summary("codex", agent_.program(), std::nullopt, 0, cache));
  EXPECT_EQ(agent_.runs(), 3);
  // A clock that went backwards counts as no time.
  now = problem_at;
  EXPECT_TRUE(agent_signin_summary("codex", agent_.program(), std::nullopt, 0, cache));
  EXPECT_EQ(agent_.runs(), 3);
  // Another account folder is another entry.
  EXPECT_TRUE(agent_signin_summary("codex", agent_.program(), dir_.file("other"), 0, cache));
  EXPECT_EQ(agent_.runs(), 4);
  EXPECT_EQ(cache.size(), 2u);
  cache.remove(agent_.program(), "codex", dir_.file("other"));
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(SigninProbes, ProbeThatNeverEndsIsEndedInTime) {
  agent_.hang(true);
  SigninCache cache({}, 500ms);
  const auto start = std::chrono::steady_clock::now();
  auto problem = agent_signin_summary("claude", agent_.program(), std::nullopt, 0, cache);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->code, "signed_out");
  EXPECT_EQ(problem->words, "the CLI did not answer within 0 seconds");
  ASSERT_TRUE(agent_.pid());
  EXPECT_TRUE(test::process_gone_within(*agent_.pid(), 5s));
  ASSERT_TRUE(agent_.child_pid());
  EXPECT_TRUE(test::process_gone_within(*agent_.child_pid(), 5s));

  SignInState grok = grok_signin_state(agent_.program(), std::nullopt, 500ms);
  EXPECT_FALSE(grok.signed_in);
  EXPECT_EQ(grok.words, "Grok did not answer within 0 seconds.");
  EXPECT_EQ(kSigninProbeLimit, 30s);
}

}  // namespace
}  // namespace tv
