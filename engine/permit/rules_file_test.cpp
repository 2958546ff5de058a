#include "engine/permit/rules_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace tv {
namespace {

using RK = PermitRuleKind;

std::string golden(const std::string& name) {
  return test::read_file(test::source_dir() + "/engine/permit/testdata/" + name);
}

// Files in the .claude folder other than the settings file: the kept copies.
size_t copies_in(const std::string& project) {
  size_t n = 0;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(project + "/.claude", ec)) {
    if (e.path().filename() != "settings.local.json") ++n;
  }
  return n;
}

class RulesFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = dir_.file("work/app");
    fs::create_directories(project_);
  }
  std::string file() const { return project_ + "/.claude/settings.local.json"; }
  void write(const std::string& text) {
    fs::create_directories(project_ + "/.claude");
    test::write_file(file(), text);
  }

  test::TempDir dir_;
  std::string project_;
};

TEST(RulesFileParse, RuleTextToKindAndValue) {
  struct Case {
    const char* text;
    RK kind;
    const char* value;
  } cases[] = {
      {"Bash(git log:*)", RK::command_prefix, "git log"},
      {"Bash(ls *)", RK::command_prefix, "ls"},
      {"Bash(:*)", RK::command_prefix, ""},
      {"Bash(*)", RK::other, "Bash(*)"},
      {"Bash(ls)", RK::other, "Bash(ls)"},
      {"Bash()", RK::tool, "Bash"},
      {"Bash(npm", RK::tool, "Bash(npm"},
      {"PowerShell(Get-ChildItem)", RK::other, "PowerShell(Get-ChildItem)"},
      {"PowerShell(Get-ChildItem:*)", RK::command_prefix, "Get-ChildItem"},
      {"Read(/**)", RK::folder_read, "/"},
      {"Edit(src/**)", RK::folder_edit, "src"},
      {"Write(//c/tmp/**)", RK::folder_edit, "//c/tmp"},
      {"Read(*.env)", RK::other, "Read(*.env)"},
      {"read(/src/**)", RK::other, "read(/src/**)"},
      {"WebFetch(domain:)", RK::domain, ""},
      {"WebFetch(domain:example.com)", RK::domain, "example.com"},
      {"WebFetch", RK::tool, "WebFetch"},
      {"mcp__files__read", RK::tool, "mcp__files__read"},
      {"Folder()", RK::folder, ""},
      {"Folder(C:\\Work\\lib)", RK::folder, "C:\\Work\\lib"},
      {"", RK::tool, ""},
  };
  for (const auto& c : cases) {
    PermitRule r = permit_rule_parse("deny", c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.value, c.value) << c.text;
    EXPECT_EQ(r.rule, c.text);
    EXPECT_EQ(r.behavior, "deny");
  }
}

TEST(RulesFileParse, ToJsonKeepsKeyOrder) {
  EXPECT_EQ(json_dump(permit_rules_to_json({permit_rule_parse("allow", "Bash(git log:*)")})),
            R"j([{"behavior":"allow","rule":"Bash(git log:*)","kind":"command_prefix","value":"git log"}])j");
}

TEST_F(RulesFileTest, MissingFileHasNoRulesAndAddingCreatesIt) {
  auto none = permit_rules_read(project_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  auto added = permit_rule_add(project_, "allow", "Bash(npm test:*)", true);
  ASSERT_TRUE(added) << added.error().display();
  EXPECT_TRUE(*added);
  const std::string text = test::read_file(file());
  EXPECT_EQ(text, "{\n  \"permissions\": {\n    \"allow\": [\n      \"Bash(npm test:*)\"\n    ]\n  }\n}\n");
  EXPECT_EQ(copies_in(project_), 0u);

  auto again = permit_rule_add(project_, "allow", "Bash(npm test:*)", true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(test::read_file(file()), text);
  EXPECT_EQ(copies_in(project_), 0u);
}

TEST_F(RulesFileTest, GoldenFilesKeepKeysIndentationAndLineEnds) {
  for (std::string name : {"spaces_crlf", "tabs_no_final_line_end"}) {
    write(golden(name + ".json"));
    auto added = permit_rule_add(project_, "allow", "Bash(npm test:*)", true);
    ASSERT_TRUE(added) << name << ": " << added.error().display();
    EXPECT_TRUE(*added);
    EXPECT_EQ(test::read_file(file()), golden(name + ".golden.json")) << name;
  }
  // The changes kept dated copies beside the file; the oldest holds the first file replaced
  // (a second change within the same second keeps that copy rather than replace it).
  auto copies = settings_copies_list(file());
  ASSERT_GE(copies.size(), 1u);
  EXPECT_LE(copies.size(), 2u);
  EXPECT_EQ(copies_in(project_), copies.size());
  EXPECT_EQ(test::read_file(copies.front()), golden("spaces_crlf.json"));
}

TEST_F(RulesFileTest, ReadsListsInOrderAndSkipsWhatIsNoText) {
  write(R"j({"permissions":{"ask":["WebSearch"],"additionalDirectories":["/srv/lib",3],)j"
        R"j("deny":"Bash(rm:*)","allow":["Read(/src/**)",null,"WebFetch(domain:a.org)"]}})j");
  auto rules = permit_rules_read(project_);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->size(), 4u);
  EXPECT_EQ((*rules)[0], (PermitRule{"allow", "Read(/src/**)", RK::folder_read, "/src"}));
  EXPECT_EQ((*rules)[1], (PermitRule{"allow", "WebFetch(domain:a.org)", RK::domain, "a.org"}));
  EXPECT_EQ((*rules)[2], (PermitRule{"ask", "WebSearch", RK::tool, "WebSearch"}));
  EXPECT_EQ((*rules)[3], (PermitRule{"allow", "Folder(/srv/lib)", RK::folder, "/srv/lib"}));
}

TEST_F(RulesFileTest, RemovingTakesOutEveryEqualEntry) {
  write(R"j({"permissions":{"allow":["Read(/src/**)","Bash(ls:*)","Read(/src/**)"]}})j");
  auto removed = permit_rule_add(project_, "allow", "Read(/src/**)", false);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  auto j = Json::parse(test::read_file(file()));
  EXPECT_EQ(j["permissions"]["allow"], Json::parse(R"j(["Bash(ls:*)"])j"));
}

TEST_F(RulesFileTest, RemovingWhatIsNotListedChangesNothing) {
  write("{\"a\": 1}");
  auto removed = permit_rule_add(project_, "deny", "Bash(rm:*)", false);
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
  EXPECT_EQ(test::read_file(file()), "{\"a\": 1}");
  auto missing = permit_rule_add(dir_.file("elsewhere"), "deny", "Bash(rm:*)", false);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(fs::exists(dir_.file("elsewhere/.claude")));
}

TEST_F(RulesFileTest, FolderRulesGoToTheirLists) {
  const std::string lib = dir_.file("shared/lib");
  fs::create_directories(lib);
  auto allow = permit_rule_add(project_, "allow", "Folder(" + lib + ")", true);
  ASSERT_TRUE(allow) << allow.error().display();
  auto deny = permit_rule_add(project_, "deny", "Folder(C:\\Work\\lib)", true);
  ASSERT_TRUE(deny) << deny.error().display();
  auto j = Json::parse(test::read_file(file()));
  EXPECT_EQ(j["permissions"]["additionalDirectories"], Json::array({lib}));
  EXPECT_EQ(j["permissions"]["deny"], Json::array({"Folder(C:\\Work\\lib)"}));

  // Removing a folder needs no checks: it may be gone by now.
  fs::remove_all(lib);
  auto removed = permit_rule_add(project_, "allow", "Folder(" + lib + ")", false);
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
}

TEST_F(RulesFileTest, AllowFolderRulePassesTheGrantChecks) {
  struct Case {
    std::string folder;
    const char* code;
  } cases[] = {
      {"C:\\Work\\lib", "missing"},
      {"lib", "missing"},
      {"", "missing"},
      {project_, "the_project"},
      {project_ + "/src", "the_project"},
      {dir_.path(), "the_project"},
  };
  fs::create_directories(project_ + "/src");
  for (const auto& c : cases) {
    auto r = permit_rule_add(project_, "allow", "Folder(" + c.folder + ")", true);
    ASSERT_FALSE(r) << c.folder;
    EXPECT_EQ(r.error().code, c.code) << c.folder;
  }
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RulesFileTest, OnlyTheThreeListsTakeRules) {
  for (const char* behavior : {"additionalDirectories", "Allow", "", "defaultMode"}) {
    auto r = permit_rule_add(project_, behavior, "Bash(ls:*)", true);
    ASSERT_FALSE(r) << behavior;
    EXPECT_EQ(r.error().code, "unknown_list");
  }
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(RulesFileTest, NoFoldersAreMadeForAProjectThatIsNotHere) {
  for (std::string project : {std::string("C:\\proj"), dir_.file("gone")}) {
    auto r = permit_rule_add(project, "deny", "Bash(rm:*)", true);
    ASSERT_FALSE(r) << project;
    EXPECT_EQ(r.error().code, "could_not_write");
    EXPECT_FALSE(fs::exists(project)) << project;
  }
}

TEST_F(RulesFileTest, ShapesThatCannotBeChanged) {
  write(R"j({"permissions":["Bash(ls:*)"]})j");
  EXPECT_TRUE(permit_rules_read(project_).value().empty());
  auto r = permit_rule_add(project_, "allow", "Bash(ls:*)", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "unreadable");
  EXPECT_EQ(r.error().reason, "its permissions are not in the shape the CLI documents");

  write(R"({"permissions":{"deny":{"x":1}}})");
  r = permit_rule_add(project_, "deny", "Bash(rm:*)", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, "its list 'deny' is no list");
  EXPECT_EQ(r.error().file, file());
  EXPECT_EQ(test::read_file(file()), R"({"permissions":{"deny":{"x":1}}})");
}

TEST_F(RulesFileTest, UnreadableFileIsAnErrorNotAnEmptyList) {
  write("{\n  \"permissions\": {\n    \"allow\": [\"a\",]\n  }\n}\n");
  auto rules = permit_rules_read(project_);
  ASSERT_FALSE(rules);
  EXPECT_EQ(rules.error().code, "unreadable");
  EXPECT_NE(rules.error().reason.find(" at line 3 column "), std::string::npos) << rules.error().reason;
  auto add = permit_rule_add(project_, "allow", "Bash(ls:*)", true);
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().code, "unreadable");

  for (const char* text : {"[1]", "{\"hooks\": []}", "\xff{}"}) {
    write(text);
    auto r = permit_rules_read(project_);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().code, "unreadable");
  }
}

class RulesFileGrantTest : public RulesFileTest {};

TEST_F(RulesFileGrantTest, GrantsAndCleansAFolder) {
  fs::create_directories(dir_.file("shared/lib"));
  fs::create_directories(dir_.file("shared/lib2"));
  const std::string given = dir_.file("shared/lib/../lib2/");
  auto g = permit_folder_add(project_, given, std::nullopt);
  ASSERT_TRUE(g) << g.error().display();
  EXPECT_FALSE(g->refusal);
  EXPECT_EQ(g->folder, dir_.file("shared/lib2"));
  auto again = permit_folder_add(project_, dir_.file("shared/lib2"), std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->folder, dir_.file("shared/lib2"));
  auto j = Json::parse(test::read_file(file()));
  EXPECT_EQ(j["permissions"]["additionalDirectories"], Json::array({dir_.file("shared/lib2")}));
}

TEST_F(RulesFileGrantTest, RefusalsByCode) {
  const std::string home = dir_.file("outer/home");
  test::TempDir other;
  for (auto f : {"shared/lib", "outer/home/code/x", "outer/home/code", "outer/home/.config/x",
                 "outer/home/appdata/x", "work/app/src"}) {
    fs::create_directories(dir_.file(f));
  }
  test::write_file(dir_.file("shared/file.txt"), "x");
  fs::create_symlink(project_, dir_.file("shared/link-to-app"));

  struct Case {
    std::string folder;
    std::optional<FolderRefusal> refusal;
  } cases[] = {
      {dir_.file("shared/lib"), std::nullopt},
      {dir_.file("outer/home/code/x"), std::nullopt},
      {dir_.file("shared/file.txt"), FolderRefusal::missing},
      {dir_.file("shared/none"), FolderRefusal::missing},
      {"shared/lib", FolderRefusal::missing},
      {"D:\\", FolderRefusal::missing},
      {project_, FolderRefusal::the_project},
      {project_ + "/src", FolderRefusal::the_project},
      {dir_.file("work"), FolderRefusal::the_project},
      {dir_.file("shared/link-to-app"), FolderRefusal::the_project},
      {other.path(), FolderRefusal::too_wide},  // two parts only
      {home, FolderRefusal::too_wide},
      {dir_.file("outer"), FolderRefusal::too_wide},
      {dir_.file("outer/home/code"), FolderRefusal::too_wide},
      {dir_.file("outer/home/.config/x"), FolderRefusal::too_wide},
      {dir_.file("outer/home/appdata/x"), FolderRefusal::too_wide},
  };
  for (const auto& c : cases) {
    auto g = permit_folder_add(project_, c.folder, home);
    ASSERT_TRUE(g) << c.folder << ": " << g.error().display();
    EXPECT_EQ(g->refusal, c.refusal) << c.folder;
  }
}

TEST(RulesFileGrantable, WindowsPathsAreText) {
  const std::optional<std::string> ana = "c:/users/ana";
  struct Case {
    const char* folder;
    std::optional<std::string> profile;
    bool grantable;
  } cases[] = {
      {"D:\\", ana, false},
      {"c:\\projects", ana, false},
      {"c:\\work\\lib", ana, true},
      {"C:\\Users\\Ana\\code", ana, false},
      {"c:\\users\\ana\\code\\x", ana, true},
      {"c:\\users\\ana\\AppData\\x", ana, false},
      {"c:\\users\\ana\\.ssh\\x", ana, false},
      {"c:\\users", std::nullopt, false},
      {"c:\\users\\bob\\x", ana, true},
      {"C:\\Windows\\System32\\x", ana, false},
      {"c:\\Program Files (x86)\\tool", ana, false},
      {"c:\\programdata\\x\\y", ana, false},
      {"\\\\?\\C:\\Windows\\x", ana, false},
      {"\\\\srv\\share\\x", ana, true},
      {"\\\\?\\UNC\\srv\\share\\x", ana, true},
      {"c:\\work\\a\\..\\..\\b", ana, false},
      {"c:\\users\\ana\\code", std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_is_grantable(c.folder, c.profile), c.grantable) << c.folder;
}

}  // namespace
}  // namespace tv
