#include "engine/permit/shell/variables.h"

#include <gtest/gtest.h>

#include "engine/permit/shell/inside.h"

namespace tv {
namespace {

class VariablesTest : public testing::Test {
 protected:
  void SetUp() override {
    set_home("C:/Users/ann");
    project_.project_folder = "C:/p";
    project_.temp_folder = "C:/Users/ann/AppData/Local/Temp";
  }
  void set_home(std::optional<std::string> folder) {
    home_.reset();
    home_.emplace(std::move(folder));
  }

  std::optional<KnownFolderOverride> home_;

  ShellCheck bash() { return shell_check_new(project_, ShellDialect::bash); }
  ShellCheck ps() { return shell_check_new(project_, ShellDialect::powershell); }

  ShellProject project_;
};

TEST(VariablesKey, FormsOfOneNameShareAKey) {
  for (const char* name : {"$env:TEMP", "${TEMP}", "TEMP", "$Temp", "  $TEMP ", "$$TEMP", "${{TEMP}}",
                           "$global:temp", "$Variable:TEMP"}) {
    EXPECT_EQ(shell_variable_key(name), "temp") << name;
  }
  EXPECT_EQ(shell_variable_key("$env:"), "");
  EXPECT_EQ(shell_variable_key("$a:b"), "a:b");
  EXPECT_EQ(shell_variable_key("$ENV:x:y"), "x:y");
  EXPECT_EQ(shell_variable_key("$\xC3\x84pfel"), "\xC3\xA4pfel");
}

TEST_F(VariablesTest, BuiltInValues) {
  ShellCheck c = bash();
  EXPECT_EQ(shell_variable_value(c, "pwd"), "C:/p");
  EXPECT_FALSE(shell_variable_value(c, "cd"));
  c.cmd_mode = true;
  EXPECT_EQ(shell_variable_value(c, "%CD%"), std::nullopt);  // the caller passes the name, not the form
  EXPECT_EQ(shell_variable_value(c, "CD"), "C:/p");
  c.current_folder.reset();
  EXPECT_FALSE(shell_variable_value(c, "cd"));
  EXPECT_FALSE(shell_variable_value(c, "pwd"));

  ShellCheck d = bash();
  EXPECT_EQ(shell_variable_value(d, "$TMPDIR"), "C:/Users/ann/AppData/Local/Temp");
  EXPECT_EQ(shell_variable_value(d, "$HOME"), "C:/Users/ann");
  EXPECT_EQ(shell_variable_value(d, "$env:USERPROFILE"), "C:/Users/ann");
  EXPECT_EQ(shell_variable_value(d, "HOMEPATH"), "/Users/ann");
  EXPECT_EQ(shell_variable_value(d, "APPDATA"), "C:/Users/ann/AppData/Roaming");
  EXPECT_EQ(shell_variable_value(d, "LOCALAPPDATA"), "C:/Users/ann/AppData/Local");
  EXPECT_EQ(shell_variable_value(d, "$PROFILE"), "C:/Users/ann/Documents/PowerShell/Microsoft.PowerShell_profile.ps1");
  EXPECT_EQ(shell_variable_value(d, "SystemDrive"), "C:");
  EXPECT_EQ(shell_variable_value(d, "windir"), "C:/Windows");
  EXPECT_EQ(shell_variable_value(d, "ComSpec"), "C:/Windows/System32/cmd.exe");
  EXPECT_EQ(shell_variable_value(d, "ProgramData"), "C:/ProgramData");
  EXPECT_EQ(shell_variable_value(d, "CLAUDE_PROJECT_DIR"), "C:/p");
  EXPECT_FALSE(shell_variable_value(d, "PATH"));

  ShellProject no_temp;
  no_temp.project_folder = "/p";
  ShellCheck e = shell_check_new(no_temp, ShellDialect::bash);
  EXPECT_FALSE(shell_variable_value(e, "TEMP"));
}

TEST_F(VariablesTest, HomeFormsNeedAProfileFolder) {
  set_home(std::nullopt);
  ShellCheck c = bash();
  for (const char* name : {"HOME", "USERPROFILE", "HOMEPATH", "APPDATA", "LOCALAPPDATA", "PROFILE"}) {
    EXPECT_FALSE(shell_variable_value(c, name)) << name;
  }
  set_home("/home/ann");
  EXPECT_EQ(shell_variable_value(c, "HOMEPATH"), "/home/ann");
}

TEST_F(VariablesTest, TablesComeBeforeBuiltIns) {
  ShellCheck c = bash();
  c.known_values["home"] = "./h";
  EXPECT_EQ(shell_variable_value(c, "$HOME"), "./h");
  c.known_values.erase("home");
  c.unknown_names.insert("home");
  EXPECT_FALSE(shell_variable_value(c, "${HOME}"));
}

TEST_F(VariablesTest, HarmlessNames) {
  ShellCheck b = bash();
  ShellCheck p = ps();
  for (const char* name : {"1", "12", "?", "@", "$#", "!", "*"}) {
    EXPECT_TRUE(shell_variable_is_harmless(b, name)) << name;
  }
  for (const char* name : {"_", "psitem", "$PSItem", "args", "null", "true", "input", "this"}) {
    EXPECT_TRUE(shell_variable_is_harmless(p, name)) << name;
    EXPECT_FALSE(shell_variable_is_harmless(b, name)) << name;
  }
  EXPECT_FALSE(shell_variable_is_harmless(b, ""));
  EXPECT_FALSE(shell_variable_is_harmless(b, "$env:"));
  EXPECT_FALSE(shell_variable_is_harmless(b, "dir"));
  EXPECT_FALSE(shell_variable_is_harmless(b, "home"));  // built in, but it names a place

  b.harmless_names.insert("f");
  EXPECT_TRUE(shell_variable_is_harmless(b, "$F"));
  // A later exact value makes the known value count, not the harmless mark.
  b.known_values["f"] = "x";
  EXPECT_FALSE(shell_variable_is_harmless(b, "f"));
  b.unknown_names.insert("1");
  EXPECT_FALSE(shell_variable_is_harmless(b, "1"));
}

TEST(VariablesAssignment, OperatorsAndOldValues) {
  auto word = [](std::string text, bool quoted = false) {
    ShellWord w;
    w.text = std::move(text);
    w.quoted = quoted;
    return w;
  };
  const std::string null_assign = "?\?=";
  for (const std::string& op : {std::string("="), std::string("+="), std::string("-="), std::string("*="),
                                std::string("/="), std::string("%="), null_assign}) {
    EXPECT_TRUE(shell_word_is_assignment(word(op))) << op;
    EXPECT_FALSE(shell_word_is_assignment(word(op, true))) << op;
  }
  EXPECT_FALSE(shell_word_is_assignment(word("==")));
  EXPECT_FALSE(shell_word_is_assignment(word("-eq")));

  EXPECT_EQ(shell_assignment_operator(null_assign + "5"), null_assign);
  EXPECT_EQ(shell_assignment_operator("+=5"), "+=");
  EXPECT_EQ(shell_assignment_operator("%=2"), "%=");
  EXPECT_EQ(shell_assignment_operator("=x"), "=");
  EXPECT_EQ(shell_assignment_operator("==x"), "=");
  EXPECT_FALSE(shell_assignment_operator("??"));
  EXPECT_FALSE(shell_assignment_operator("x="));
  EXPECT_FALSE(shell_assignment_operator(""));

  std::vector<ShellWord> coalesce = {word("$x"), word(null_assign), word("5")};
  std::vector<ShellWord> plain = {word("$x"), word("="), word("5")};
  EXPECT_EQ(shell_assignment_old_value(std::string(), coalesce), std::nullopt);
  EXPECT_EQ(shell_assignment_old_value(std::string(), plain), "");
  EXPECT_EQ(shell_assignment_old_value(std::string("a"), coalesce), "a");
  EXPECT_EQ(shell_assignment_old_value(std::nullopt, coalesce), std::nullopt);
}

}  // namespace
}  // namespace tv
