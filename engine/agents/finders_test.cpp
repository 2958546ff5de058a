#include "engine/agents/finders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "engine/proc/child.h"
#include "engine/base/refusal_text.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"
#include "tests/support/agent_programs.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

namespace fs = std::filesystem;

// A folder tree for one search: programs are made where a test asks for them.
class FinderTest : public ::testing::Test {
 protected:
  std::string folder(const std::string& rel) {
    std::string path = dir_.file(rel);
    fs::create_directories(path);
    return path;
  }
  // An executable file (a shell script) at rel.
  std::string program(const std::string& rel, mode_t mode = 0755) {
    std::string path = dir_.file(rel);
    fs::create_directories(fs::path(path).parent_path());
    test::write_file(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), mode);
    return path;
  }
  // A context whose every base lies inside the test's folder.
  CliSearchContext context() {
    CliSearchContext c;
    c.home = dir_.file("home");
    c.data_home = dir_.file("home/.local/share");
    c.nvm_dir = dir_.file("home/.nvm");
    return c;
  }

  test::TempDb dir_;
};

TEST_F(FinderTest, AConfiguredProgramIsTakenUnchanged) {
  std::string mine = program("mine/claude-dev");
  CliSearchContext c = context();
  c.path = {folder("bin")};
  program("bin/claude");
  CliSearch s = agent_cli_search(c, AgentProgram::claude, mine);
  EXPECT_EQ(s.found, mine);
  EXPECT_EQ(s.found_by, "user");
  EXPECT_EQ(s.looked_in, std::vector<std::string>{mine});
}

TEST_F(FinderTest, AConfiguredPathThatIsNoProgramIsListedFirstAndTheSearchGoesOn) {
  std::string bin = folder("bin");
  std::string found = program("bin/claude");
  std::string not_runnable = program("odd/claude.txt", 0644);
  std::string configured[] = {folder("a-folder"), dir_.file("missing/claude"), not_runnable, " " + found + " "};
  for (const auto& path : configured) {
    SCOPED_TRACE(path);
    CliSearchContext c = context();
    c.path = {bin};
    CliSearch s = agent_cli_search(c, AgentProgram::claude, path);
    EXPECT_EQ(s.found, found);
    EXPECT_EQ(s.found_by, "path");
    EXPECT_EQ(s.looked_in, (std::vector<std::string>{path, bin}));
  }
}

TEST_F(FinderTest, EachFolderIsSearchedAndListedOnce) {
  std::string bin = folder("bin");
  std::string local = dir_.file("home/.local/bin");
  CliSearchContext c = context();
  c.path = {bin, bin + "/", dir_.path() + "//bin/.", local, local + "/"};
  CliSearch s = agent_cli_search(c, AgentProgram::codex, std::nullopt);
  EXPECT_FALSE(s.found);
  ASSERT_GE(s.looked_in.size(), 2u);
  EXPECT_EQ(s.looked_in[0], bin);
  EXPECT_EQ(s.looked_in[1], local);
  EXPECT_EQ(std::count(s.looked_in.begin(), s.looked_in.end(), local), 1);
  for (size_t i = 2; i < s.looked_in.size(); ++i) EXPECT_NE(fs::path(s.looked_in[i]), fs::path(local));
}

TEST_F(FinderTest, OnlyARunnableFileOfTheProgramsNameIsAHit) {
  folder("one/grok");                 // a folder of that name
  program("two/grok", 0644);          // a file that may not run
  program("three/grok-cli");          // another name
  std::string hit = program("four/grok");
  CliSearchContext c = context();
  c.path = {dir_.file("one"), dir_.file("two"), dir_.file("three"), dir_.file("four")};
  CliSearch s = agent_cli_search(c, AgentProgram::grok, std::nullopt);
  EXPECT_EQ(s.found, hit);
  EXPECT_EQ(s.looked_in.size(), 4u);
}

TEST_F(FinderTest, KnownPlacesAreSearchedAfterPathInTheirOrder) {
  program("home/.claude/local/claude");
  std::string first = program("home/.local/bin/claude");
  CliSearchContext c = context();
  c.path = {folder("empty")};
  CliSearch s = agent_cli_search(c, AgentProgram::claude, std::nullopt);
  EXPECT_EQ(s.found, first);
  EXPECT_EQ(s.found_by, "known");
  EXPECT_EQ(s.looked_in, (std::vector<std::string>{dir_.file("empty"), dir_.file("home/.local/bin")}));
}

TEST_F(FinderTest, NothingFoundListsEveryPlaceTriedInOrder) {
  std::string home = dir_.file("home");
  std::string share = home + "/.local/share";
  // Two installed nodes of nvm; the one changed last comes first.
  std::string old_node = folder("home/.nvm/versions/node/v18.0.0");
  std::string new_node = folder("home/.nvm/versions/node/v20.0.0");
  auto now = fs::file_time_type::clock::now();
  fs::last_write_time(old_node, now - std::chrono::hours(48));
  fs::last_write_time(new_node, now - std::chrono::hours(1));

  CliSearchContext c = context();
  c.path = {"/nowhere/a", "/nowhere/b"};
  c.npm_prefix = dir_.file("npm");
  c.tool_homes = {dir_.file("volta")};
  c.system_bins = {dir_.file("usr-local-bin")};
  CliSearch s = agent_cli_search(c, AgentProgram::codex, std::string("/configured/codex"));
  EXPECT_FALSE(s.found);
  std::vector<std::string> want = {
      "/configured/codex",
      "/nowhere/a",
      "/nowhere/b",
      home + "/.local/bin",
      home + "/.claude/local",
      home + "/.claude/bin",
      home + "/.grok/bin",
      home + "/.bun/bin",
      home + "/.volta/bin",
      home + "/.cargo/bin",
      dir_.file("npm/bin"),
      home + "/.npm-global/bin",
      new_node + "/bin",
      old_node + "/bin",
      share + "/fnm/aliases/default/bin",
      share + "/pnpm",
      share + "/mise/shims",
      dir_.file("usr-local-bin"),
      dir_.file("volta"),
      dir_.file("volta/bin"),
  };
  EXPECT_EQ(s.looked_in, want);
  EXPECT_EQ(run_error_text(cli_missing_refusal(AgentProgram::codex, s)).substr(0, 36),
            "Codex was not found. Looked in: /con");
}

TEST_F(FinderTest, PlacesOnAnAbsentBaseAreLeftOut) {
  CliSearchContext bare;  // no PATH, no home, no tool homes
  CliSearch s = agent_cli_search(bare, AgentProgram::claude, std::nullopt);
  EXPECT_FALSE(s.found);
  EXPECT_TRUE(s.looked_in.empty());
}

// The environment of one search through agent_cli_find: HOME in the test's folder and
// none of the variables that add places.
class FinderEnvTest : public FinderTest {
 protected:
  void SetUp() override {
    home_ = std::make_unique<test::ScopedEnv>("HOME", dir_.file("home").c_str());
    for (const char* name : {"XDG_DATA_HOME", "NPM_CONFIG_PREFIX", "npm_config_prefix", "NVM_DIR", "NVM_BIN",
                             "VOLTA_HOME", "BUN_INSTALL", "PNPM_HOME", "FNM_MULTISHELL_PATH", "N_PREFIX"})
      cleared_.push_back(std::make_unique<test::ScopedEnv>(name, nullptr));
  }
  // The system folders are the computer's own; a test that expects nothing found there
  // cannot run where the program is installed system-wide.
  static bool installed_system_wide(std::string_view name) {
    for (const char* dir : {"/usr/local/bin/", "/home/linuxbrew/.linuxbrew/bin/"})
      if (::access((std::string(dir) + std::string(name)).c_str(), X_OK) == 0) return true;
    return false;
  }

  std::unique_ptr<test::ScopedEnv> home_;
  std::vector<std::unique_ptr<test::ScopedEnv>> cleared_;
};

TEST_F(FinderEnvTest, AProgramInTheCurrentFolderNeverPassesForTheAgent) {
  if (installed_system_wide("claude")) GTEST_SKIP() << "Claude Code is installed system-wide here";
  std::string here = folder("here");
  program("here/claude");
  program("here/bin/claude");
  std::string bin = folder("bin");
  test::ScopedEnv path("PATH", ("::.:bin:./bin:" + bin + ":").c_str());
  fs::path old = fs::current_path();
  fs::current_path(here);
  CliSearch s = agent_cli_find(AgentProgram::claude, std::nullopt);
  fs::current_path(old);
  EXPECT_FALSE(s.found) << s.found.value_or("");
  ASSERT_FALSE(s.looked_in.empty());
  EXPECT_EQ(s.looked_in[0], bin);  // the empty and relative entries are not even listed
  for (const auto& place : s.looked_in) EXPECT_EQ(place.front(), '/') << place;
}

TEST_F(FinderEnvTest, TheEnvironmentGivesPathHomeAndToolHomes) {
  std::string in_path = program("p/codex");
  test::ScopedEnv path("PATH", ("/nowhere:" + dir_.file("p")).c_str());
  CliSearch s = agent_cli_find(AgentProgram::codex, std::nullopt);
  EXPECT_EQ(s.found, in_path);
  EXPECT_EQ(s.found_by, "path");
  EXPECT_EQ(s.looked_in, (std::vector<std::string>{"/nowhere", dir_.file("p")}));

  test::ScopedEnv no_path("PATH", "/nowhere");
  std::string bun = program("bun/bin/codex");
  test::ScopedEnv bun_home("BUN_INSTALL", dir_.file("bun").c_str());
  test::ScopedEnv empty_home("VOLTA_HOME", "");  // empty counts as unset: adds no place
  s = agent_cli_find(AgentProgram::codex, std::nullopt);
  EXPECT_EQ(s.found, bun);
  EXPECT_EQ(s.found_by, "known");
  EXPECT_EQ(s.looked_in.back(), dir_.file("bun/bin"));
  EXPECT_EQ(std::count(s.looked_in.begin(), s.looked_in.end(), dir_.file("home/.local/bin")), 1);

  // npm's global prefix from ~/.npmrc.
  folder("home");
  test::write_file(dir_.file("home/.npmrc"), "; mine\nprefix = ~/npm-global-here\n");
  std::string npm = program("home/npm-global-here/bin/grok");
  s = agent_cli_find(AgentProgram::grok, std::nullopt);
  EXPECT_EQ(s.found, npm);
}

TEST(FinderParts, EnvironmentNamesAreExactAndEmptyIsUnset) {
  std::vector<std::pair<std::string, std::string>> env = {{"Path", "/a"}, {"PATH", "/b"}, {"EMPTY", ""}};
  EXPECT_EQ(env_list_get(env, "PATH"), "/b");
  EXPECT_EQ(env_list_get(env, "path"), std::nullopt);
  EXPECT_EQ(env_list_get(env, "EMPTY"), std::nullopt);
  EXPECT_EQ(env_list_get(env, "MISSING"), std::nullopt);
}

TEST(FinderParts, NpmrcPrefix) {
  std::optional<std::string> home = "/home/me";
  struct Case {
    const char* text;
    std::optional<std::string> prefix;
  } cases[] = {
      {"prefix=/opt/npm\n", "/opt/npm"},
      {"  prefix = \"/opt/npm\"  \r\n", "/opt/npm"},
      {"prefix=~/.npm-global\n", "/home/me/.npm-global"},
      {"prefix=${HOME}/.npm\n", "/home/me/.npm"},
      {"prefix=/first\nprefix=/second\n", "/second"},
      {"# prefix=/commented\n", std::nullopt},
      {"prefix=relative/dir\n", std::nullopt},
      {"cache=/c\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(npmrc_prefix(c.text, home), c.prefix) << c.text;
}

TEST(FinderParts, SubfoldersComeNewestFirst) {
  test::TempDir dir;
  auto now = fs::file_time_type::clock::now();
  const char* names[] = {"b", "a", "c"};
  int hours[] = {5, 1, 9};
  for (int i = 0; i < 3; ++i) {
    fs::create_directory(dir.file(names[i]));
    fs::last_write_time(dir.file(names[i]), now - std::chrono::hours(hours[i]));
  }
  test::write_file(dir.file("file"), "x");
  fs::create_directory_symlink(dir.file("a"), dir.file("link-to-a"));
  fs::last_write_time(dir.file("a"), now - std::chrono::hours(1));
  auto subs = subfolders_newest_first(dir.path());
  ASSERT_EQ(subs.size(), 4u);  // the file is no folder; the link to one is
  EXPECT_EQ(subs[2], dir.file("b"));
  EXPECT_EQ(subs[3], dir.file("c"));
  EXPECT_TRUE(subfolders_newest_first(dir.file("missing")).empty());
}

class FinderSettingsTest : public FinderEnvTest {
 protected:
  void SetUp() override {
    FinderEnvTest::SetUp();
    db_ = dir_.db();
    path_ = std::make_unique<test::ScopedEnv>("PATH", "/nowhere");
  }
  std::shared_ptr<Db> db_;
  std::unique_ptr<test::ScopedEnv> path_;
};

TEST_F(FinderSettingsTest, TheWrappersReadThePathSettings) {
  std::string claude = program("tools/claude");
  std::string codex = program("tools/codex");
  ASSERT_TRUE(settings_set(*db_, "cli.claude.path", claude));
  ASSERT_TRUE(settings_set(*db_, "cli.codex.path", codex));
  EXPECT_EQ(claude_cli_path(*db_).value(), claude);
  EXPECT_EQ(codex_cli_path(*db_), codex);
  EXPECT_EQ(cli_find_for(*db_, "claude"), claude);
  EXPECT_EQ(agent_cli_path(*db_, "codex").value(), codex);
  EXPECT_EQ(cli_find_for(*db_, "Claude"), std::nullopt);
  EXPECT_EQ(agent_cli_path(*db_, "gemini").error().text, "no CLI named gemini");
}

TEST_F(FinderSettingsTest, BlankSettingsAreUnsetAndNothingFoundHasItsWords) {
  if (installed_system_wide("claude") || installed_system_wide("grok") || installed_system_wide("codex"))
    GTEST_SKIP() << "an agent program is installed system-wide here";
  ASSERT_TRUE(settings_set(*db_, "cli.claude.path", "   "));
  ASSERT_TRUE(settings_set(*db_, "cli.grok.path", ""));
  EXPECT_EQ(claude_cli_path(*db_).error().text, "Claude Code was not found");
  EXPECT_EQ(agent_cli_path(*db_, "claude").error().text, "Claude Code was not found");
  EXPECT_EQ(agent_cli_path(*db_, "codex").error().text, "Codex was not found on this computer");
  EXPECT_EQ(agent_cli_path(*db_, "grok").error().text, "Grok was not found on this computer");
  EXPECT_EQ(cli_find_for(*db_, "claude"), std::nullopt);
  EXPECT_EQ(grok_cli_path(*db_), std::nullopt);
}

// Runs the program with --help; its exit code and standard output.
std::pair<int, std::string> help_run(const std::string& program) {
  auto child = child_start_in_job(ChildProgram{.program = program,
                                               .args = {"--help"},
                                               .folder = fs::temp_directory_path().string(),
                                               .env = {},
                                               .env_remove = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN"}});
  if (!child) return {-1, program_start_error_fmt(child.error())};
  child->input.close();
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (auto m = child->lines.recv_until(deadline)) {
    if (auto* line = std::get_if<ChildMessage::Line>(&m->value)) {
      if (line->stream == kStdout) out += line->text + "\n";
    } else {
      auto end = std::get<ChildMessage::End>(m->value);
      return {end.exit_known ? end.exit_code : -1, out};
    }
  }
  return {-1, "no end within 60 seconds"};
}

TEST_F(FinderSettingsTest, FindsAndRunsTheRealClaudeCode) {
  TV_REQUIRE_REAL_CLAUDE();
  std::string real = test::real_claude_program();
  std::string bin = fs::path(real).parent_path().string();

  test::ScopedEnv path("PATH", ("/nowhere:" + bin).c_str());
  CliSearch s = agent_cli_find(AgentProgram::claude, std::nullopt);
  EXPECT_EQ(s.found, bin + "/claude");
  EXPECT_EQ(s.found_by, "path");

  test::ScopedEnv no_path("PATH", "/nowhere");
  ASSERT_TRUE(settings_set(*db_, "cli.claude.path", real));
  auto found = claude_cli_path(*db_);
  ASSERT_TRUE(found) << found.error().text;
  EXPECT_EQ(*found, real);

  auto [code, out] = help_run(*found);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("Usage: claude"), std::string::npos) << out.substr(0, 500);
}

}  // namespace
}  // namespace tv
