#include "engine/run/env.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "engine/base/files.h"
#include "engine/core/context.h"
#include "engine/proc/child.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

mode_t file_mode(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::optional<std::string> env_value(const EnvList& env, std::string_view name) {
  std::optional<std::string> v;
  for (const auto& [n, value] : env) {
    if (n == name) v = value;
  }
  return v;
}

// ---- Ticket ----

TEST(EnvTicket, StableWithinTheProcessAndDifferentPerRun) {
  const std::string one = run_ticket_make(1);
  EXPECT_EQ(one.size(), 32u);
  EXPECT_EQ(one.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(run_ticket_make(1), one);
  EXPECT_NE(run_ticket_make(2), one);
  EXPECT_NE(run_ticket_make(-1), run_ticket_make(0));
}

// ---- Helper command ----

class EnvHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.file("data");
    // A development layout: the running program in "deps", the hook program one above.
    fs::create_directories(dir_.file("build/deps"));
    own_ = dir_.file("build/deps/tollivane");
    test::write_file(own_, "program");
    hook_ = dir_.file("build/tollivane-hook");
    // The stand-in hook prints its arguments, so the wrapper can be run for real.
    test::write_file(hook_, "#!/bin/sh\necho \"hook:$*\"\n");
    ::chmod(hook_.c_str(), 0755);
  }

  TempDir dir_;
  std::string data_, own_, hook_;
};

TEST_F(EnvHelperTest, SetsTheRunVariablesAndPutsTheWrapperFirstOnPath) {
  EnvList env{{"TOLLIVANE_TICKET", "stale"}, {"Path", "/first"}, {"KEEP", "1"}, {"PATH", "/usr/bin:/bin"},
              {"TOLLIVANE_RUN", "3"}};
  hook_helper_install(42, data_, env, own_);

  const std::string bin = data_ + "/bin";
  EnvList want{{"KEEP", "1"},
               {"TOLLIVANE_RUN", "42"},
               {"TOLLIVANE_TICKET", run_ticket_make(42)},
               {"TOLLIVANE_DATA", data_},
               {"PATH", bin + ":/usr/bin:/bin"}};
  EXPECT_EQ(env, want);

  EXPECT_EQ(test::read_file(bin + "/tollivane-hook"), test::read_file(hook_));
  EXPECT_EQ(file_mode(bin + "/tollivane-hook"), 0755u);
  EXPECT_EQ(test::read_file(bin + "/tollivane-helper"),
            "#!/bin/sh\nexec \"$(dirname \"$0\")/tollivane-hook\" helper \"$@\"\n");
  EXPECT_EQ(file_mode(bin + "/tollivane-helper"), 0755u);
  // The ticket lives only in the environment: no file of the data folder holds it.
  for (const auto& entry : fs::recursive_directory_iterator(data_)) {
    if (entry.is_regular_file()) {
      EXPECT_EQ(test::read_file(entry.path().string()).find(run_ticket_make(42)), std::string::npos)
          << entry.path();
    }
  }

  // The wrapper, found through the new PATH's first folder, runs the hook's helper verb.
  ChildProgram request{bin + "/tollivane-helper", {"open", "/a brief.txt"}, dir_.path(), env, {}};
  auto child = child_start_in_job(request);
  ASSERT_TRUE(child) << program_start_error_fmt(child.error());
  std::string out;
  while (auto m = child->lines.recv()) {
    if (auto* line = std::get_if<ChildMessage::Line>(&m->value); line && line->stream == kStdout) out += line->text;
    if (std::holds_alternative<ChildMessage::End>(m->value)) break;
  }
  EXPECT_EQ(out, "hook:helper open /a brief.txt");
}

TEST_F(EnvHelperTest, LeavesUnchangedWrappersAlone) {
  EnvList env;
  hook_helper_install(1, data_, env, own_);
  const std::string wrapper = data_ + "/bin/tollivane-helper";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(wrapper, old);
  fs::last_write_time(data_ + "/bin/tollivane-hook", old);

  EnvList again;
  hook_helper_install(2, data_, again, own_);
  EXPECT_EQ(fs::last_write_time(wrapper), old);
  EXPECT_EQ(fs::last_write_time(data_ + "/bin/tollivane-hook"), old);

  test::write_file(wrapper, "#!/bin/sh\nexit 1\n");  // a changed wrapper is written again
  EnvList third;
  hook_helper_install(3, data_, third, own_);
  EXPECT_EQ(test::read_file(wrapper), helper_wrapper_text());
}

TEST_F(EnvHelperTest, WithoutAWrapperFolderOnlyTheVariablesAreSet) {
  test::write_file(data_, "a file where the data folder should be");
  EnvList env{{"PATH", "/usr/bin"}};
  hook_helper_install(7, data_, env, own_);
  EnvList want{{"PATH", "/usr/bin"}, {"TOLLIVANE_RUN", "7"}, {"TOLLIVANE_TICKET", run_ticket_make(7)},
               {"TOLLIVANE_DATA", data_}};
  EXPECT_EQ(env, want);
}

TEST_F(EnvHelperTest, WithoutAHookProgramTheWrapperIsStillWritten) {
  EnvList env{{"PATH", "/usr/bin"}};
  hook_helper_install(8, data_, env, dir_.file("elsewhere/tollivane"));
  EXPECT_FALSE(fs::exists(data_ + "/bin/tollivane-hook"));
  EXPECT_TRUE(fs::exists(data_ + "/bin/tollivane-helper"));
  EXPECT_EQ(env_value(env, "PATH"), data_ + "/bin:/usr/bin");
}

TEST_F(EnvHelperTest, AnEmptySearchPathGetsNoEmptyElement) {
  // An empty element would put the working folder (the project) on the search path.
  ScopedEnv path("PATH", nullptr);
  EnvList env;
  hook_helper_install(9, data_, env, own_);
  EXPECT_EQ(env_value(env, "PATH"), data_ + "/bin");
}

TEST(EnvHookFind, BesideTheProgramOrAboveADevelopmentFolder) {
  TempDir dir;
  for (const char* f : {"a", "b/deps", "c/examples", "d/other", "e"}) fs::create_directories(dir.file(f));
  test::write_file(dir.file("a/tollivane-hook"), "x");
  test::write_file(dir.file("b/tollivane-hook"), "x");
  test::write_file(dir.file("c/hookprog"), "x");
  test::write_file(dir.file("d/tollivane-hook"), "x");
  fs::create_directories(dir.file("e/tollivane-hook"));  // a folder does not count

  EXPECT_EQ(hook_program_find(dir.file("a/tollivane")), dir.file("a/tollivane-hook"));
  EXPECT_EQ(hook_program_find(dir.file("b/deps/tollivane")), dir.file("b/tollivane-hook"));
  EXPECT_EQ(hook_program_find(dir.file("c/examples/tollivane")), dir.file("c/hookprog"));
  EXPECT_EQ(hook_program_find(dir.file("d/other/tollivane")), std::nullopt);
  EXPECT_EQ(hook_program_find(dir.file("e/tollivane")), std::nullopt);
}

// ---- Environment rules ----

TEST(EnvRules, AccountFolderVariables) {
  EXPECT_EQ(account_folder_variable("codex"), "CODEX_HOME");
  EXPECT_EQ(account_folder_variable("grok"), "GROK_HOME");
  EXPECT_EQ(account_folder_variable("claude"), "CLAUDE_CONFIG_DIR");
  EXPECT_EQ(account_folder_variable("Codex"), "CLAUDE_CONFIG_DIR");
}

TEST(EnvRules, ClaudeFolderForRun) {
  ScopedEnv config("CLAUDE_CONFIG_DIR", "/own/claude");
  EXPECT_EQ(claude_folder_for_run("/acct", "/default"), "/acct");
  EXPECT_EQ(claude_folder_for_run(std::nullopt, "/default"), "/default");
  EXPECT_EQ(claude_folder_for_run(std::nullopt, std::nullopt), "/own/claude");
}

TEST(EnvRules, TodoToolsOnUnlessExactlyOff) {
  TempDir dir;
  auto db = db_open(dir.file("tollivane.db"));
  ASSERT_TRUE(db) << db.error().display();
  struct Case {
    std::optional<std::string> setting;
    bool added;
  } cases[] = {{std::nullopt, true}, {"on", true}, {"OFF", true}, {" off", true}, {"off", false}};
  for (const auto& c : cases) {
    if (c.setting) {
      ASSERT_TRUE(settings_set(**db, "cli.claude.todo", *c.setting));
    }
    EnvList env{{"A", "1"}};
    todo_tools_env_add(**db, env);
    EXPECT_EQ(env_has_todo_tools(env), c.added) << c.setting.value_or("(missing)");
    if (c.added) {
      EXPECT_EQ(env.back(), EnvPair("CLAUDE_CODE_ENABLE_TODO_TOOLS", "1"));
    }
  }
  ASSERT_TRUE(settings_set(**db, "cli.claude.todo", "on"));
  EnvList env{{"CLAUDE_CODE_ENABLE_TODO_TOOLS", "0"}};
  todo_tools_env_add(**db, env);
  EXPECT_EQ(env, (EnvList{{"CLAUDE_CODE_ENABLE_TODO_TOOLS", "0"}}));
}

// ---- Scope ----

TEST(EnvScope, FoldersAtStart) {
  TempDir dir;
  ScopedEnv home("HOME", dir.file("home"));
  ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());

  PermitScope scope = permit_scope_new("/work/project", "/acct/claude");
  EXPECT_EQ(scope.project_folder, "/work/project");
  EXPECT_TRUE(scope.extra_folders.empty());
  EXPECT_EQ(scope.read_only_folders,
            (std::vector<std::string>{"/acct/claude/skills", "/acct/claude/plugins", "/acct/claude/agents",
                                      "/acct/claude/commands", "/acct/claude/rules", "/acct/claude/output-styles",
                                      "/acct/claude/CLAUDE.md"}));
  ASSERT_EQ(scope.tool_folders.size(), 22u);
  EXPECT_EQ(scope.tool_folders[2], "/usr");
  EXPECT_EQ(scope.tool_folders[10], "/System/Library");
  EXPECT_EQ(scope.tool_folders[11], dir.file("home/.cargo"));
  EXPECT_EQ(scope.tool_folders.back(), dir.file("home/AppData/Local/pnpm"));
  EXPECT_TRUE(scope.exact_paths.empty());
  EXPECT_FALSE(scope.notes_folder);
  // The run's temporary folder is this user's private one, not the shared /tmp.
  EXPECT_EQ(scope.temp_folder, dir.file("tollivane"));
  EXPECT_EQ(file_mode(dir.file("tollivane")), 0700u);

  EXPECT_TRUE(permit_scope_new("/p", std::nullopt).read_only_folders.empty());

  scope.notes_folder = std::pair<std::string, std::string>{"/notes", "memory"};
  ShellProject shell = permit_scope_shell(scope);
  EXPECT_EQ(shell.project_folder, "/work/project");
  EXPECT_EQ(shell.allowed_folders, scope.read_only_folders);
  EXPECT_EQ(shell.shell_folders, scope.tool_folders);
  EXPECT_EQ(shell.temp_folder, scope.temp_folder);
  EXPECT_EQ(shell.linked_folder, "/notes");
}

// ---- Accounts ----

class EnvAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = db_open(dir_.file("tollivane.db"));
    ASSERT_TRUE(db) << db.error().display();
    ctx_.db = *db;
    ctx_.data = dir_.path();
    auto conn = ctx_.db->lock();
    for (auto [id, provider, folder] : {std::tuple{1, "codex", "/acct/codex1"}, std::tuple{2, "grok", "/acct/grok2"},
                                        std::tuple{3, "codex", "/acct/codex3"}, std::tuple{4, "claude", "/acct/c4"},
                                        std::tuple{5, "claude", "/acct/c5"}}) {
      ASSERT_TRUE(conn->run("INSERT INTO accounts(id, name, folder, folder_key, created_at, provider) "
                            "VALUES(?1, 'a', ?2, ?2, '2026-01-01T00:00:00.000Z', ?3)",
                            int64_t{id}, folder, provider));
    }
    ASSERT_TRUE(conn->run("INSERT INTO projects(path, path_key, name, created_at, account_id, codex_account, "
                          "grok_account) VALUES('/work/p', ?1, 'p', '2026-01-01T00:00:00.000Z', 5, 3, 2)",
                          project_path_key("/work/p")));
  }

  // A sign-in check that answers `answer` and records what it was asked.
  SigninCheck check(bool answer) {
    return SigninCheck{[this, answer](std::string_view program, const std::string&,
                                      const std::optional<std::string>& folder, int64_t account) {
                         asked_.push_back(std::string(program) + " " + std::to_string(account) + " " +
                                          folder.value_or("-"));
                         return answer;
                       },
                       [this](std::string_view program, int64_t account, int64_t) {
                         stored_.push_back(std::string(program) + " " + std::to_string(account));
                       }};
  }

  TempDir dir_;
  EngineContext ctx_;
  std::vector<std::string> asked_, stored_;
};

TEST_F(EnvAccountTest, CodexAndGrokAccountChoice) {
  struct Case {
    const char* program;
    std::optional<int64_t> account;
    std::optional<std::string> folder;
  } cases[] = {
      {"codex", 0, std::nullopt},            // the program's own sign-in
      {"codex", 1, "/acct/codex1"},          // an account of this program
      {"codex", 2, "/acct/codex3"},          // a Grok account: the project's choice instead
      {"codex", std::nullopt, "/acct/codex3"},
      {"grok", std::nullopt, "/acct/grok2"},
  };
  for (const auto& c : cases) {
    Options options;
    options.account = c.account;
    options.env = {{"CODEX_HOME", "/old"}, {"A", "1"}};
    auto r = run_account_env(ctx_, c.program, "/work/p", "/bin/prog", options, check(true));
    ASSERT_TRUE(r) << run_error_text(r.error());
    EXPECT_EQ(r->folder, c.folder) << c.program << " " << c.account.value_or(-1);
    if (!c.folder) {
      EXPECT_EQ(r->options, options);
    } else {
      EXPECT_EQ(r->options.env.back(), EnvPair(std::string(account_folder_variable(c.program)), *c.folder));
      EXPECT_EQ(std::ranges::count_if(r->options.env,
                                      [&](const EnvPair& e) { return e.first == account_folder_variable(c.program); }),
                1);
    }
  }
  EXPECT_TRUE(asked_.empty());  // no failure recorded: no program is asked
}

TEST_F(EnvAccountTest, RefusesUnknownAccounts) {
  Options options;
  options.account = 99;
  auto r = run_account_env(ctx_, "codex", "/work/p", "/bin/prog", options, check(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RefusedKind::could_not_start);
  EXPECT_EQ(run_error_text(r.error()), "the account 99 is not known any more");

  auto c = claude_account_env(ctx_, "/work/p", "/bin/claude", options, std::nullopt, options.env, check(true));
  ASSERT_FALSE(c);
  EXPECT_EQ(run_error_text(c.error()), "the account 99 is not known any more");
}

TEST_F(EnvAccountTest, RefusesAProjectChoiceOfAnotherProgram) {
  {
    auto conn = ctx_.db->lock();
    ASSERT_TRUE(conn->run("UPDATE projects SET codex_account = 4"));
  }
  auto r = run_account_env(ctx_, "codex", "/work/p", "/bin/prog", Options{}, check(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(run_error_text(r.error()), "the account 4 is an account of claude, not of codex");
}

TEST_F(EnvAccountTest, DatabaseFailureIsStorage) {
  {
    auto conn = ctx_.db->lock();
    ASSERT_TRUE(conn->exec("DROP TABLE accounts"));
  }
  Options options;
  options.account = 1;
  auto r = run_account_env(ctx_, "codex", "/work/p", "/bin/prog", options, check(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RefusedKind::storage);
  EXPECT_TRUE(run_error_text(r.error()).starts_with("could not save: ")) << run_error_text(r.error());
}

TEST_F(EnvAccountTest, FailedSignInIsCheckedAgain) {
  login_failure_put(*ctx_.login_failures, "codex", 3, "Not logged in. Please run /login");
  auto r = run_account_env(ctx_, "codex", "/work/p", "/bin/prog", Options{}, check(false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RefusedKind::login_needed);
  EXPECT_EQ(run_error_text(r.error()), "the sign-in of codex does not work: Not logged in. Please run /login");
  EXPECT_EQ(asked_, (std::vector<std::string>{"codex 3 /acct/codex3"}));
  EXPECT_TRUE(login_failure_get(*ctx_.login_failures, "codex", 3));  // the entry stays
  EXPECT_TRUE(stored_.empty());

  auto ok = run_account_env(ctx_, "codex", "/work/p", "/bin/prog", Options{}, check(true));
  ASSERT_TRUE(ok) << run_error_text(ok.error());
  EXPECT_FALSE(login_failure_get(*ctx_.login_failures, "codex", 3));
  EXPECT_EQ(stored_, (std::vector<std::string>{"codex 3"}));

  // A copy of the context shares the table.
  EngineContext copy = ctx_;
  login_failure_put(*copy.login_failures, "claude", 0, "expired");
  EXPECT_EQ(login_failure_get(*ctx_.login_failures, "claude", 0), "expired");
}

TEST_F(EnvAccountTest, ClaudeAccountFolder) {
  struct Case {
    std::optional<int64_t> account;
    std::optional<std::string> default_folder;
    std::optional<std::string> folder;
  } cases[] = {
      {std::nullopt, std::nullopt, "/acct/c5"},  // the project's choice
      {4, std::nullopt, "/acct/c4"},
      {1, std::nullopt, "/acct/codex1"},  // Claude's lookup does not ask which program
      {0, "/default", "/default"},
      {0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Options options;
    options.account = c.account;
    EnvList env{{"CLAUDE_CONFIG_DIR", "/old"}, {"A", "1"}, {"CLAUDE_CONFIG_DIR", "/older"}};
    auto r = claude_account_env(ctx_, "/work/p", "/bin/claude", options, c.default_folder, env, check(true));
    ASSERT_TRUE(r) << run_error_text(r.error());
    EXPECT_EQ(*r, c.folder);
    EnvList want{{"A", "1"}};
    if (c.folder) want.emplace_back("CLAUDE_CONFIG_DIR", *c.folder);
    EXPECT_EQ(env, want);
  }
}

}  // namespace
}  // namespace tv
