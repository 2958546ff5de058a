#include <gtest/gtest.h>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/unsure_words.h"
#include "engine/permit/shell/variables.h"

namespace tv {
namespace {

class ShellVariableAssign : public ::testing::Test {
 protected:
  ShellVariableAssign() {
    project_.project_folder = "C:/p";
    project_.allowed_folders = {"D:/data"};
    check_ = shell_check_new(project_, ShellDialect::bash);
  }
  std::optional<std::string> value(std::string_view name) { return shell_variable_value(check_, name); }
  bool unknown(const std::string& key) { return check_.unknown_names.contains(key); }

  ShellProject project_;
  ShellCheck check_;
};

const AssignedValue kHarmless{AssignedValue::Kind::harmless, {}};

TEST_F(ShellVariableAssign, UnknownStaysUnknown) {
  shell_variable_set(check_, "x", "./build");
  EXPECT_EQ(value("$x"), "./build");
  shell_variable_set(check_, "x", std::nullopt);  // x=$(cat list.txt)
  EXPECT_TRUE(unknown("x"));
  shell_variable_set(check_, "x", "./out");
  EXPECT_EQ(value("x"), std::nullopt);
  EXPECT_FALSE(check_.known_values.contains("x"));
}

TEST_F(ShellVariableAssign, OutsidePathIsReplacedOnlyByAnAllowedOutsidePath) {
  shell_variable_set(check_, "d", "C:/Windows");
  shell_variable_set(check_, "d", "./build");
  EXPECT_TRUE(unknown("d"));

  shell_variable_set(check_, "e", "./build");
  shell_variable_set(check_, "e", "C:/Windows");
  EXPECT_EQ(value("e"), "C:/Windows");

  shell_variable_set(check_, "f", "D:/data/a");
  shell_variable_set(check_, "f", "D:/data/b");
  EXPECT_EQ(value("f"), "D:/data/b");
  shell_variable_set(check_, "f", "D:/data/b");
  EXPECT_EQ(value("f"), "D:/data/b");
  shell_variable_set(check_, "f", "E:/x");
  EXPECT_TRUE(unknown("f"));
}

TEST_F(ShellVariableAssign, HarmlessValues) {
  shell_variable_set(check_, "d", "C:/Windows");
  shell_variable_assign(check_, "d", kHarmless);
  EXPECT_TRUE(unknown("d"));

  shell_variable_set(check_, "b", "./build");
  shell_variable_assign(check_, "b", kHarmless);
  EXPECT_FALSE(check_.known_values.contains("b"));
  EXPECT_TRUE(shell_variable_is_harmless(check_, "b"));
  shell_variable_assign(check_, "b", AssignedValue{AssignedValue::Kind::known, "x"});
  EXPECT_FALSE(shell_variable_is_harmless(check_, "b"));
  EXPECT_EQ(value("b"), "x");
}

TEST_F(ShellVariableAssign, ValuesAreSettled) {
  shell_variable_set(check_, "$env:", "x");
  EXPECT_TRUE(check_.known_values.empty());
  shell_variable_set(check_, "a", "  a${1}b  ");  // trimmed, the harmless reference blanked
  EXPECT_EQ(value("a"), "a_b");
  shell_variable_set(check_, "c", "$NOPE/x");  // an unknown variable starts the path
  EXPECT_TRUE(unknown("c"));
  shell_variable_assign_maybe(check_, "m", true, AssignedValue{AssignedValue::Kind::known, "./x"});
  EXPECT_TRUE(unknown("m"));
  shell_variable_assign_maybe(check_, "n", false, AssignedValue{AssignedValue::Kind::known, "./x"});
  EXPECT_EQ(value("n"), "./x");
}

}  // namespace
}  // namespace tv
