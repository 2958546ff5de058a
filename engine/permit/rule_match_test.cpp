#include "engine/permit/rule_match.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/permit/shell/parser.h"

namespace tv {
namespace {

bool matches(const char* behavior, const char* rule, std::string_view tool, const Json& input,
             const std::string& project = "C:\\proj") {
  ShellProject p;
  p.project_folder = project;
  return permit_rule_matches(permit_rule_parse(behavior, rule), tool, input, p);
}

Json command(const char* text) { return Json{{"command", text}}; }

TEST(RuleMatchCommand, AllowNeedsEveryCommandDenyAnyOne) {
  struct Case {
    const char* behavior;
    const char* rule;
    const char* tool;
    const char* command;
    bool covered;
  } cases[] = {
      {"allow", "Bash(git log:*)", "Bash", "git log -5", true},
      {"allow", "Bash(git log:*)", "Bash", "git log -5 && rm x", false},
      {"deny", "Bash(git log:*)", "Bash", "git log -5", true},
      {"deny", "Bash(git log:*)", "Bash", "git log -5 && rm x", true},
      {"allow", "Bash(git log:*)", "Bash", "git  log", true},
      {"allow", "Bash(git log:*)", "Bash", "git", false},
      {"allow", "Bash(git log:*)", "Bash", "git logs", false},
      {"allow", "Bash(git log:*)", "Bash", "git log $(rm -rf x)", false},
      {"deny", "Bash(rm:*)", "Bash", "echo $(rm -rf x)", true},
      {"allow", "Bash(npm test:*)", "Bash", "npm test && npm run build", false},
      {"deny", "Bash(rm:*)", "Bash", "npm test && npm run build", false},
      {"deny", "Bash(rm:*)", "Bash", "echo a; rm -rf b", true},
      {"ask", "Bash(rm:*)", "Bash", "echo a | rm -rf b", true},
      {"allow", "Bash(git:*)", "Bash", "", false},
      {"deny", "Bash(:*)", "Bash", "ls", true},
      {"deny", "Bash(:*)", "Bash", "", false},
      {"allow", "Bash(:*)", "Bash", "ls", false},
      {"allow", "Bash(ls:*)", "PowerShell", "ls", false},
      {"allow", "Bash(ls *)", "Bash", "ls -la; ls", true},
      {"allow", "PowerShell(Get-ChildItem:*)", "PowerShell", "Get-ChildItem -Path x; Get-ChildItem y", true},
      {"allow", "PowerShell(Get-ChildItem:*)", "PowerShell", "Get-ChildItem (Remove-Item x)", false},
      {"allow", "Bash(ls:*)", "bash", "ls", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.behavior, c.rule, c.tool, command(c.command)), c.covered)
        << c.behavior << " " << c.rule << " / " << c.command;
  }
}

TEST(RuleMatchCommand, CommandThatIsNoTextCountsAsEmpty) {
  EXPECT_FALSE(matches("deny", "Bash(:*)", "Bash", Json{{"command", 5}}));
  EXPECT_FALSE(matches("deny", "Bash(:*)", "Bash", Json::array()));
}

TEST(RuleMatchCommand, NestingTooDeepToReadIsNeverAllowed) {
  std::string deep = "git log ";
  for (int i = 0; i < kShellNestingLimit + 2; ++i) deep += "$(";
  deep += "rm -rf x";
  ShellProject p;
  EXPECT_FALSE(permit_rule_matches(permit_rule_parse("allow", "Bash(git log:*)"), "Bash", Json{{"command", deep}}, p));
  EXPECT_TRUE(permit_rule_matches(permit_rule_parse("deny", "Bash(rm:*)"), "Bash", Json{{"command", deep}}, p));
}

TEST(RuleMatchShellKind, KindFollowsTheVerdictFlags) {
  ShellProject p;
  p.project_folder = "/work/proj";
  struct Case {
    const char* tool;
    const char* command;
    PermitKind kind;
  } cases[] = {
      {"Bash", "ls -la", PermitKind::command_inside},
      {"Bash", "rm build.log", PermitKind::delete_inside},
      {"Bash", "cat /etc/hosts", PermitKind::command_outside},
      {"Bash", "rm /srv/x.log", PermitKind::delete_outside},
      {"Bash", "rm -rf /srv/x", PermitKind::destructive},
      {"Bash", "npm install -g left-pad", PermitKind::install},
      {"Bash", "rm /srv/x.log && npm install -g left-pad", PermitKind::delete_outside},
      {"Bash", "rm build.log && cat /etc/hosts", PermitKind::command_outside},
      {"Bash", "git push --force origin main", PermitKind::destructive},
      {"PowerShell", "Remove-Item -Recurse /srv/x", PermitKind::destructive},
      {"PowerShell", "dotnet build", PermitKind::command_inside},
      // PowerShell's file and reading commands may reach any provider: they count as outside.
      {"PowerShell", "Get-ChildItem", PermitKind::command_outside},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_permit_kind(c.tool, c.command, p), c.kind) << c.command;
}

TEST(RuleMatchFolder, ShellCommandsAndFolderRules) {
  struct Case {
    const char* behavior;
    const char* rule;
    const char* command;
    bool covered;
  } cases[] = {
      {"deny", "Read(//srv/data/**)", "cat /srv/data/a.txt", true},
      {"deny", "Read(//srv/data/**)", "ls && cat /srv/data/a.txt && rm -rf /", true},
      {"deny", "Read(//srv/data/**)", "cat /srv/other/a.txt", false},
      {"ask", "Edit(//srv/data/**)", "cp x /srv/data/y", true},
      {"deny", "Read(/src/**)", "cat /srv/data/a.txt", false},  // shell tools need a "//" folder
      {"allow", "Edit(//srv/data/**)", "cat /srv/data/a.txt", true},
      {"allow", "Edit(//srv/data/**)", "rm /srv/data/a.txt", false},
      {"allow", "Edit(//srv/data/**)", "cat /srv/data/a.txt /etc/hosts", false},
      {"allow", "Edit(//srv/data/**)", "ls", false},  // notes no outside path at all
      {"allow", "Edit(/**)", "cat /srv/data/a.txt", false},
      // A read rule covers a command that only looks, never one that writes.
      {"allow", "Read(//srv/data/**)", "cat /srv/data/a.txt", true},
      {"allow", "Read(//srv/data/**)", "sed -i s/a/b/ /srv/data/a.txt", false},
      {"allow", "Read(//srv/data/**)", "cat /srv/data/a.txt > /srv/data/b.txt", false},
      {"allow", "Read(//srv/data/**)", "cat /srv/data/.env", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.behavior, c.rule, "Bash", command(c.command), "/work/proj"), c.covered)
        << c.behavior << " " << c.rule << " / " << c.command;
  }
}

TEST(RuleMatchTool, ToolNameComparedExactly) {
  EXPECT_TRUE(matches("allow", "WebSearch", "WebSearch", Json::object()));
  EXPECT_FALSE(matches("allow", "WebSearch", "websearch", Json::object()));
  EXPECT_TRUE(matches("deny", "Bash()", "Bash", command("anything at all")));
  EXPECT_TRUE(matches("allow", "mcp__files__read", "mcp__files__read", Json::object()));
  EXPECT_FALSE(matches("allow", "Folder(C:\\lib)", "Folder", Json::object()));
  EXPECT_FALSE(matches("allow", "Read(*.env)", "Read", Json{{"file_path", "C:\\proj\\.env"}}));
}

TEST(RuleMatchDomain, HostOrSubdomainOnly) {
  struct Case {
    const char* url;
    bool covered;
  } cases[] = {
      {"https://example.com/a?b#c", true},
      {"https://docs.example.com/x", true},
      {"https://EXAMPLE.com:8443/", true},
      {"http://user:pw@example.com/", true},
      {"https://notexample.com/", false},
      {"https://example.com.evil.org/", false},
      {"https://example.org/", false},
      {"https://example.com@evil.org/", false},
      {"https://evil.org\\@example.com/", false},
      {"https://evil.org#@example.com/", false},
      {"https:\\\\example.com\\x", true},
      {"  https://example.com/", true},
      {"https://exa%6Dple.com/", false},
      {"example.com", false},
      {"mailto:a@example.com", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches("allow", "WebFetch(domain:example.com)", "WebFetch", Json{{"url", c.url}}), c.covered) << c.url;
  }
  EXPECT_FALSE(matches("allow", "WebFetch(domain:example.com)", "WebSearch", Json{{"url", "https://example.com"}}));
  EXPECT_FALSE(matches("allow", "WebFetch(domain:example.com)", "WebFetch", Json{{"url", 1}}));
}

TEST(RuleMatchDomain, TargetOfAWebFetch) {
  auto t = web_fetch_target("WebFetch", Json{{"url", "https://Docs.Example.com:443/p"}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, TargetKind::domain);
  EXPECT_EQ(t->subject, "docs.example.com");
  EXPECT_EQ(t->tool_word, "WebFetch");
  EXPECT_EQ(t->rule_text, "WebFetch(domain:docs.example.com)");
}

TEST(RuleMatchFolder, FileToolsInWindowsProject) {
  struct Case {
    const char* rule;
    const char* tool;
    Json input;
    bool covered;
  } cases[] = {
      {"Read(/src/**)", "Read", {{"file_path", "src\\a.txt"}}, true},
      {"Read(src/**)", "Read", {{"file_path", "C:\\proj\\src\\a.txt"}}, true},
      {"Read(/src/**)", "Grep", {{"path", "C:\\proj\\src"}}, true},
      {"Read(/src/**)", "Grep", {{"pattern", "x"}}, false},
      {"Read(/src/**)", "Glob", {{"path", 3}}, false},
      {"Read(/src/**)", "Edit", {{"file_path", "src\\a.txt"}}, false},
      {"Read(/src/**)", "Read", {{"file_path", "C:\\proj\\srcx\\a.txt"}}, false},
      {"Read(/src/**)", "Read", {{"file_path", "src\\..\\..\\secret.txt"}}, false},
      {"Read(/src/**)", "Read", {{"file_path", "$HOME\\x"}}, false},
      {"Read(//c/tmp/**)", "Read", {{"file_path", "C:\\tmp\\x.log"}}, true},
      {"Read(//c/tmp/**)", "Read", {{"file_path", "C:\\TMP\\x.log"}}, false},  // names compare exactly
      {"Read(//c/tmp/**)", "LS", {{"path", "c:/tmp"}}, true},
      {"Read(/**)", "Read", {{"file_path", "C:\\proj\\deep\\x"}}, true},
      {"Read(/**)", "Read", {{"file_path", "C:\\other\\x"}}, false},
      {"Edit(/src/**)", "NotebookEdit", {{"notebook_path", "C:\\proj\\src\\n.ipynb"}}, true},
      {"Write(/src/**)", "MultiEdit", {{"file_path", "src/a.txt"}}, true},
      {"Edit(/src/**)", "Read", {{"file_path", "src/a.txt"}}, false},
      {"Edit(/**)", "Bash", {{"command", "echo > a.txt"}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches("allow", c.rule, c.tool, c.input), c.covered) << c.rule << " " << c.tool << " " << c.input;
  }
}

TEST(RuleMatchFolder, FileToolsInLinuxProject) {
  const std::string project = "/home/ana/proj";
  EXPECT_TRUE(matches("allow", "Read(/src/**)", "Read", {{"file_path", "/home/ana/proj/src/a"}}, project));
  EXPECT_TRUE(matches("deny", "Read(//home/ana/.ssh/**)", "Read", {{"file_path", "/home/ana/.ssh/id"}}, project));
  EXPECT_FALSE(matches("allow", "Read(/src/**)", "Read", {{"file_path", "/home/ana/other/src/a"}}, project));
}

TEST(RuleMatchPathForRule, FormsOfAPath) {
  ShellProject win;
  win.project_folder = "C:\\Work\\app";
  ShellProject lin;
  lin.project_folder = "/home/ana/app/";
  struct Case {
    const ShellProject* project;
    const char* path;
    const char* expected;
  } cases[] = {
      {&win, "C:\\Work\\app", ""},
      {&win, "c:/Work/app/", ""},
      {&win, "C:\\Work\\app\\src\\main.rs", "/src/main.rs"},
      {&win, "D:\\Data\\x", "//d/Data/x"},
      {&win, "C:\\Work\\other", "//c/Work/other"},
      {&win, "c:\\Work\\app\\src", "/src"},
      {&lin, "/home/ana/APP/src", "//home/ana/APP/src"},
      {&lin, "/home/ana/app", ""},
      {&lin, "/home/ana/app/src", "/src"},
      {&lin, "/srv/data", "//srv/data"},
      {&win, "\\\\srv\\share\\x", "//srv/share/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_for_rule(c.path, *c.project), c.expected) << c.path;
}

TEST(RuleMatchPathForRule, ProposedRuleCoversItsOwnFolder) {
  ShellProject win;
  win.project_folder = "C:\\Work\\app";
  ShellProject lin;
  lin.project_folder = "/home/ana/app";
  struct Case {
    const ShellProject* project;
    const char* folder;
    const char* file;
  } cases[] = {
      {&win, "C:\\Work\\app\\src", "C:\\Work\\app\\src\\a.rs"},
      {&win, "C:\\Work\\app", "C:\\Work\\app\\a.rs"},
      {&win, "D:\\Data", "D:\\Data\\x\\y"},
      {&lin, "/home/ana/app/src", "/home/ana/app/src/a.rs"},
      {&lin, "/srv/data", "/srv/data/x"},
  };
  for (const auto& c : cases) {
    std::string rule = "Read(" + path_for_rule(c.folder, *c.project) + "/**)";
    EXPECT_TRUE(permit_rule_matches(permit_rule_parse("allow", rule), "Read", Json{{"file_path", c.file}}, *c.project))
        << rule;
  }
}

TEST(RuleMatchPathWithinKey, KeyOrBelow) {
  EXPECT_TRUE(path_within_key("c:/tools", "C:\\tools"));
  EXPECT_FALSE(path_within_key("c:/tools", "C:\\Tools"));
  EXPECT_TRUE(path_within_key("c:/tools", "c:/tools/a.txt"));
  EXPECT_FALSE(path_within_key("c:/tools", "c:/toolsx/a.txt"));
  EXPECT_FALSE(path_within_key("c:/tools", "c:/"));
}

TEST(RuleMatchTarget, ConstructorKeepsItsParts) {
  auto t = request_target_new(TargetKind::read, "C:\\x", "Read", "Read(//c/x/**)");
  EXPECT_EQ(t.kind, TargetKind::read);
  EXPECT_EQ(t.subject, "C:\\x");
  EXPECT_EQ(t.tool_word, "Read");
  EXPECT_EQ(t.rule_text, "Read(//c/x/**)");
}

}  // namespace
}  // namespace tv
