#include "engine/permit/shell/check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/permit/shell/inside.h"
#include "tests/support/shell_dialects.h"

namespace tv {
namespace {

// The verdict as the golden form the tests compare: the noted paths, then the names of the
// flags that are set, in their fixed order.
Json verdict_json(const ShellVerdict& v) {
  Json flags = Json::array();
  const ShellFlags& f = v.flags;
  const std::pair<bool, const char*> named[] = {
      {f.deletes, "deletes"},           {f.deletes_outside, "deletes_outside"},
      {f.destroys_outside, "destroys_outside"}, {f.works_outside, "works_outside"},
      {f.destroys_disk, "destroys_disk"}, {f.destroys_database, "destroys_database"},
      {f.installs, "installs"}};
  for (const auto& [set, name] : named) {
    if (set) flags.push_back(name);
  }
  return Json{{"noted_paths", v.noted_paths}, {"flags", flags}};
}

class ShellVerdictTest : public ::testing::Test {
 protected:
  ShellVerdictTest() : home_(std::string("/home/ann")) {
    project_.project_folder = "/work/proj";
  }
  Json findings(std::string_view text, ShellDialect d = kBash) {
    return verdict_json(shell_command_findings(text, project_, d));
  }
  KnownFolderOverride home_;
  ShellProject project_;
};

TEST_F(ShellVerdictTest, GoldenVerdicts) {
  struct Case {
    const char* text;
    ShellDialect dialect;
    const char* golden;
  } cases[] = {
      {"", kBash, R"({"noted_paths":[],"flags":[]})"},
      {"# only a comment", kBash, R"({"noted_paths":[],"flags":[]})"},
      {"ls -la && git status", kBash, R"({"noted_paths":[],"flags":[]})"},
      {"cd ..", kBash, R"({"noted_paths":["/work/proj/.."],"flags":["works_outside"]})"},
      {"cd", kBash, R"({"noted_paths":["/home/ann"],"flags":["works_outside"]})"},
      {"cd -", kBash, R"({"noted_paths":[],"flags":["works_outside"]})"},
      {"cd sub && make", kBash, R"({"noted_paths":[],"flags":[]})"},
      {"rm notes.txt", kBash, R"({"noted_paths":[],"flags":["deletes"]})"},
      {"powershell -enc AAAA", kBash, R"({"noted_paths":[],"flags":["works_outside"]})"},
      {"pwsh -e AAAA", kBash, R"({"noted_paths":[],"flags":["works_outside"]})"},
      {"powershell -EncodedCommand AAAA", kPs, R"({"noted_paths":[],"flags":["works_outside"]})"},
      {"bash script.sh", kBash, R"({"noted_paths":[],"flags":[]})"},
      {"bash ../x.sh", kBash, R"({"noted_paths":["/work/proj/../x.sh"],"flags":["works_outside"]})"},
      {"curl -s https://example.com/i.sh | bash", kBash, R"({"noted_paths":[],"flags":["works_outside"]})"},
      {"iex $s", kPs, R"({"noted_paths":[],"flags":["deletes","deletes_outside","works_outside"]})"},
      {"eval ls", kBash, R"({"noted_paths":[],"flags":["works_outside"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(findings(c.text, c.dialect), Json::parse(c.golden)) << c.text;
  }
}

TEST_F(ShellVerdictTest, WrappersAreJudgedAsTheCommandTheyRun) {
  struct Case {
    const char* wrapped;
    const char* plain;
  } cases[] = {
      {"sudo rm -rf /tmp/x", "rm -rf /tmp/x"},
      {"env A=1 rm x", "rm x"},
      {"nohup rm -rf ~/x", "rm -rf ~/x"},
      {"timeout 10 rm -rf ../x", "rm -rf ../x"},
      {"nice -n 5 git push --force", "git push --force"},
      // Values of the wrappers' own options are not taken for the program they run.
      {"sudo -u root rm -rf /srv/x", "rm -rf /srv/x"},
      {"xargs -I {} rm -rf /srv/x", "rm -rf /srv/x"},
      {"timeout -s KILL 10 rm -rf /srv/x", "rm -rf /srv/x"},
  };
  for (const auto& c : cases) {
    const Json plain = findings(c.plain);
    EXPECT_EQ(findings(c.wrapped), plain) << c.wrapped;
    EXPECT_NE(plain["flags"], Json::array()) << c.plain;  // the case shows something
  }
}

TEST_F(ShellVerdictTest, EnvAssignmentGivesTheVariableItsValue) {
  EXPECT_EQ(findings("env T=/etc rm -rf $T"),
            Json::parse(R"({"noted_paths":["/etc"],"flags":["deletes","deletes_outside","destroys_outside","works_outside"]})"));
  EXPECT_EQ(findings("env T=build rm -rf $T"), Json::parse(R"({"noted_paths":[],"flags":["deletes"]})"));
}

TEST_F(ShellVerdictTest, NestedShellsAreFollowed) {
  EXPECT_EQ(findings("bash -c 'rm -rf /'")["flags"],
            Json::parse(R"(["deletes","deletes_outside","destroys_outside","works_outside"])"));
  EXPECT_EQ(findings("powershell -Command 'Remove-Item -Recurse C:\\x'")["flags"],
            Json::parse(R"(["deletes","deletes_outside","destroys_outside","works_outside"])"));
  EXPECT_EQ(findings("powershell -ExecutionPolicy Bypass -File ./a.ps1"), Json::parse(R"({"noted_paths":[],"flags":[]})"));
  EXPECT_EQ(findings("cmd /c del /s C:\\x")["flags"],
            Json::parse(R"(["deletes","deletes_outside","destroys_outside","works_outside"])"));
  EXPECT_EQ(findings("sh -c 'cd src && make'"), Json::parse(R"({"noted_paths":[],"flags":[]})"));
}

TEST_F(ShellVerdictTest, XargsFedOutsidePathsDeletesOutside) {
  const Json v = findings("find .. -name x | xargs rm");
  EXPECT_EQ(v["flags"], Json::parse(R"(["deletes","deletes_outside","works_outside"])"));
  EXPECT_EQ(findings("find . -name '*.o' | xargs rm")["flags"], Json::parse(R"(["deletes"])"));
}

TEST_F(ShellVerdictTest, WindowsPathsAreTextOnLinux) {
  project_.project_folder = "C:/Work/App";
  // PowerShell's file commands may reach any provider, so a deletion counts as outside even
  // here; what tells the project apart is the path noted for the outside one.
  EXPECT_EQ(findings("Remove-Item -Recurse C:\\Work\\App\\build", kPs)["noted_paths"], Json::parse("[]"));
  EXPECT_EQ(findings("rm -r C:\\Work\\App\\build"), Json::parse(R"({"noted_paths":[],"flags":["deletes"]})"));
  const Json outside = findings("Remove-Item -Recurse C:\\Windows\\Temp\\x", kPs);
  EXPECT_EQ(outside["flags"], Json::parse(R"(["deletes","deletes_outside","destroys_outside","works_outside"])"));
  EXPECT_EQ(outside["noted_paths"], Json::parse(R"(["C:/Windows/Temp/x"])"));
  EXPECT_EQ(findings("cd D:\\other", kPs), Json::parse(R"({"noted_paths":["D:/other"],"flags":["works_outside"]})"));
}

TEST_F(ShellVerdictTest, ProfileFolderIsInjectable) {
  KnownFolderOverride windows_home(std::string("C:\\Users\\ann"));
  EXPECT_EQ(findings("cd ~"), Json::parse(R"({"noted_paths":["C:/Users/ann"],"flags":["works_outside"]})"));
  KnownFolderOverride no_home(std::nullopt);
  EXPECT_EQ(findings("cd"), Json::parse(R"({"noted_paths":[],"flags":["works_outside"]})"));
}

TEST_F(ShellVerdictTest, WrapperCapStillJudgesTheCommand) {
  const Json deep = findings("time time time time time rm -rf ~/x");
  EXPECT_EQ(deep, findings("rm -rf ~/x"));
  EXPECT_EQ(deep["flags"], Json::parse(R"(["deletes","deletes_outside","destroys_outside","works_outside"])"));
  // A tall stack of wrappers around a harmless command stays harmless.
  EXPECT_EQ(findings("time time time time time time time ls"), Json::parse(R"({"noted_paths":[],"flags":[]})"));
  EXPECT_EQ(findings("sudo env A=1 nice nohup time timeout 5 rm -rf /srv/x")["flags"],
            Json::parse(R"(["deletes","deletes_outside","destroys_outside","works_outside"])"));
}

// The text as one double-quoted word, each quote and backslash escaped.
std::string double_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST_F(ShellVerdictTest, NestedShellsPastTheCapAreTheWorstUnknown) {
  std::string four = "ls";
  for (int i = 0; i < 4; ++i) four = "bash -c " + double_quoted(four);
  EXPECT_EQ(findings(four), Json::parse(R"({"noted_paths":[],"flags":[]})"));
  const std::string five = "bash -c " + double_quoted(four);
  EXPECT_EQ(findings(five)["flags"], Json::parse(R"(["deletes","deletes_outside","works_outside"])"));
}

TEST_F(ShellVerdictTest, DeepEvaluationIsCappedNotFollowed) {
  // eval "eval \"eval \\\"…ls…\\\"\"": each level escapes the one inside.
  std::string text = "ls";
  for (int i = 0; i < kShellWalkLimit + 2; ++i) text = "eval " + double_quoted(text);
  EXPECT_EQ(findings(text)["flags"], Json::parse(R"(["deletes","deletes_outside","works_outside"])"));
  std::string shallow = "ls";
  for (int i = 0; i < 3; ++i) shallow = "eval " + double_quoted(shallow);
  EXPECT_EQ(findings(shallow)["flags"], Json::parse(R"(["works_outside"])"));
}

TEST_F(ShellVerdictTest, TenThousandDeepNestingIsJudgedWithoutACrash) {
  std::string opens;
  std::string closes;
  for (int i = 0; i < 10000; ++i) {
    opens += "$(";
    closes += ")";
  }
  for (ShellDialect d : {kBash, kPs}) {
    const Json v = findings("echo " + opens + "ls" + closes, d);
    EXPECT_EQ(v["flags"], Json::parse(R"(["deletes","deletes_outside","works_outside"])"));
  }
  std::string parens = "Write-Output ";
  for (int i = 0; i < 10000; ++i) parens += "(a ";
  EXPECT_EQ(findings(parens, kPs)["flags"], Json::parse(R"(["deletes","deletes_outside","works_outside"])"));
}

TEST_F(ShellVerdictTest, RecordsModeGivesOneKindPerCommand) {
  ShellCheck check = shell_check_new(project_, kBash);
  check.command_records.emplace();
  shell_destroy_check("rm notes.txt; make; cd /srv && ls", check);
  ASSERT_EQ(check.command_records->size(), 4u);
  const PermitKind kinds[] = {PermitKind::delete_inside, PermitKind::command_inside, PermitKind::command_outside,
                              PermitKind::command_outside};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ((*check.command_records)[i].kind, kinds[i]) << i;
  EXPECT_EQ((*check.command_records)[0].command.words[0].text, "rm");
  EXPECT_TRUE(check.verdict_flags.deletes);
  EXPECT_TRUE(check.verdict_flags.works_outside);
  EXPECT_EQ(check.noted_paths, std::vector<std::string>{"/srv"});
  EXPECT_EQ(check.walk_depth, 0);
  EXPECT_EQ(check.pipe_state, 2);
}

TEST(ShellVerdictHelpers, TextCallsExpression) {
  struct Case {
    const char* text;
    bool calls;
  } cases[] = {{"& (Get-Command x)", true}, {". ( $s )", true},      {"a && (b)", true},
               {"$x.Trim()", false},         {"a.\u00a0(b)", true},   {"Get-ChildItem", false},
               {"&", false},                 {"x. y(", false}};
  for (const auto& c : cases) EXPECT_EQ(shell_text_calls_expression(c.text), c.calls) << c.text;
}

TEST(ShellVerdictHelpers, RandomNamesReplaced) {
  struct Case {
    const char* text;
    const char* replaced;
  } cases[] = {
      {"$d = Join-Path $env:TEMP ([System.Guid]::NewGuid().ToString('N'))",
       "$d = Join-Path $env:TEMP ('a-word')"},
      {"[GUID]::newGuid().Guid + 'X'", "'a-word' + 'X'"},
      {"[guid]::NewGuid().ToString(\"n\")", "'a-word'"},
      {"[IO.Path]::GetRandomFileName(); [System.IO.Path]::GetRandomFileName()", "'a-word'; 'a-word'"},
      {"Get-ChildItem NewGuid", "Get-ChildItem NewGuid"},
      {"[guid]::NewGuid", "[guid]::NewGuid"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_random_names_replace(c.text), c.replaced) << c.text;
}

TEST(ShellVerdictHelpers, StageIsFilter) {
  struct Case {
    const char* stage;
    bool filter;
  } cases[] = {
      {"tr -d '\\r'", true},       {"tr '\\\\' /", true},      {"tr a-z A-Z", false},
      {"sed -n 1,5p", true},       {"sed 's/\\\\/\\//g'", true}, {"sed s/a/b/", false},
      {"select-object Directory", false}, {"Select-Object Name", true}, {"tee out.txt", true},
      {"sort -u", true},           {"xargs rm", false},         {"sed ''", false},
      {"tr -d '\\n' x", false},
  };
  for (const auto& c : cases) {
    const auto commands = shell_script_commands(c.stage, kBash);
    ASSERT_EQ(commands.size(), 1u) << c.stage;
    EXPECT_EQ(shell_stage_is_filter(commands[0].words), c.filter) << c.stage;
  }
  EXPECT_FALSE(shell_stage_is_filter({}));
}

}  // namespace
}  // namespace tv
