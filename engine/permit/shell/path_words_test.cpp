#include "engine/permit/shell/path_words.h"

#include <gtest/gtest.h>

#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/inside.h"

namespace tv {
namespace {

class PathWordsTest : public testing::Test {
 protected:
  PathWordsTest() : home_(std::string("C:/Users/ann")) { project_.project_folder = "C:/p"; }

  ShellCheck bash() { return shell_check_new(project_, ShellDialect::bash); }
  ShellCheck ps() { return shell_check_new(project_, ShellDialect::powershell); }

  KnownFolderOverride home_;
  ShellProject project_;
};

TEST(PathWordsLooks, FirstAndSecondTests) {
  struct Case {
    const char* text;
    bool path;
    bool location;
  } cases[] = {
      {"C:/x", true, true},
      {"C:\\x", true, true},
      {"C:", true, true},
      {"C:x", true, true},  // drive-relative
      {"c:://x", false, false},
      {"https://example.test/a", false, false},
      {"", false, false},
      {"a/b", true, false},
      {"./x", true, false},
      {".env", true, false},
      {"~", true, true},
      {"~user", true, true},
      {"\\\\server\\share", true, true},
      {"\\\\?\\C:\\x", true, true},
      {"..\\x", true, true},
      {"a..\\x", true, false},
      {"..", true, true},
      {"../x", true, true},
      {"foo\\bar", false, false},
      {"$HOME\\x", true, false},
      {"%USERPROFILE%\\x", true, false},
      {"%AppData%", true, false},
      {"name", false, false},
      {"//server/share", true, true},
      {"//F", true, true},  // the folder /F: Bash on Linux reads a leading "//" as the root
      {"HKCU:\\Software", false, true},
      {"'HKLM:\\x'", false, true},
      {"Registry::HKEY_USERS", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_word_looks_like_path(c.text), c.path) << c.text;
    EXPECT_EQ(shell_word_looks_like_location(c.text), c.location) << c.text;
  }
}

TEST_F(PathWordsTest, StaysInside) {
  struct Case {
    const char* text;
    bool inside;
  } cases[] = {
      {"C:/p/x", true},
      {"C:\\p\\x", true},
      {"c:\\P\\x", false},  // names compare exactly
      {"./x", true},
      {"x", true},
      {"..", false},
      {"../x", false},
      {"C:/p/../q", false},
      {"\\\\?\\C:\\p\\x", true},
      {"\\\\server\\share\\x", false},
      {"C:/Users/ann/x", false},
      {"nul", true},
      {"NUL", true},
      {"$null", true},
      {"/dev/null", true},
      {"-", true},
      {"/dev/sda", false},
      {"HKCU:\\Software", false},
      {"/quiet", true},  // a Windows-style switch
      {"/foo/bar", true},
      {"/etc/x", false},
      {"/c/Windows", false},
      {"/C/p/x", true},  // the /c/... drive form of the project
      {"/Users/ann", false},
      {"/*", false},
      {"/s", false},  // a single letter is a drive
      {"/./etc/x", false},
      {"/tmp/x", false},
      {"$FOO/x", false},  // an unknown variable cannot be placed
  };
  ShellCheck check = bash();
  for (const auto& c : cases) EXPECT_EQ(shell_path_stays_inside(check, c.text), c.inside) << c.text;
  EXPECT_TRUE(check.noted_paths.empty());

  check.strict_roots = true;
  EXPECT_FALSE(shell_path_stays_inside(check, "/foo/bar"));
  EXPECT_FALSE(shell_path_stays_inside(check, "/quiet"));
}

TEST_F(PathWordsTest, TempFolderAndHomeForms) {
  ShellCheck b = bash();
  EXPECT_FALSE(shell_path_stays_inside(b, "/tmp/x"));
  project_.temp_folder = "/tmp";
  EXPECT_TRUE(shell_path_stays_inside(b, "/tmp/x"));
  EXPECT_TRUE(shell_path_stays_inside(b, "/private/tmp/x"));

  // Home forms are outside once expanded, in both dialects.
  ShellCheck p = ps();
  for (const char* word : {"~", "~/x", "$HOME/x", "%USERPROFILE%\\x"}) {
    EXPECT_TRUE(shell_word_is_outside_path(b, shell_word_expand(b, word))) << word;
  }
  for (const char* word : {"~\\x", "$env:USERPROFILE\\x", "$HOME", "%USERPROFILE%"}) {
    EXPECT_TRUE(shell_word_is_outside_path(p, shell_word_expand(p, word))) << word;
  }
  EXPECT_FALSE(shell_word_is_outside_path(b, "build/x"));
  EXPECT_FALSE(shell_word_is_outside_path(b, "name"));
}

TEST_F(PathWordsTest, UnknownCurrentFolder) {
  ShellCheck check = bash();
  check.current_folder.reset();
  EXPECT_FALSE(shell_path_stays_inside(check, "x"));
  shell_path_note_outside(check, "x");
  EXPECT_TRUE(check.noted_paths.empty());
  EXPECT_TRUE(shell_path_stays_inside(check, "C:/p/x"));
  shell_path_note_outside(check, "C:/q");
  EXPECT_EQ(check.noted_paths, std::vector<std::string>{"C:/q"});
}

TEST_F(PathWordsTest, NotesResolvedPathsInOrder) {
  ShellCheck check = bash();
  shell_path_note_outside(check, "..\\x");
  shell_path_note_outside(check, "$FOO/y");  // cannot be placed: not noted
  shell_path_note_outside(check, "/etc/hosts");
  EXPECT_EQ(check.noted_paths, (std::vector<std::string>{"C:/p/../x", "/etc/hosts"}));
}

TEST_F(PathWordsTest, ListedFolders) {
  ShellCheck check = bash();
  EXPECT_FALSE(shell_path_is_listed_folder(check, "C:/p"));
  project_.exact_folders = {"C:\\p", "D:/data"};
  EXPECT_TRUE(shell_path_is_listed_folder(check, "."));
  EXPECT_TRUE(shell_path_is_listed_folder(check, "D:/data/"));
  EXPECT_FALSE(shell_path_is_listed_folder(check, "d:/DATA/"));
  EXPECT_FALSE(shell_path_is_listed_folder(check, "D:/data/x"));
  check.current_folder.reset();
  EXPECT_FALSE(shell_path_is_listed_folder(check, "D:/data"));
}

TEST_F(PathWordsTest, WordMayLeaveProject) {
  auto word = [](std::string text) {
    ShellWord w;
    w.text = std::move(text);
    return w;
  };
  ShellCheck check = ps();
  check.unknown_names.insert("u");
  ShellWord quoted = word("a.txt,");
  quoted.quoted = true;
  EXPECT_FALSE(shell_word_may_leave_project(check, quoted));
  EXPECT_FALSE(shell_word_may_leave_project(check, word("./a.txt,")));
  EXPECT_TRUE(shell_word_may_leave_project(check, word("$u")));
  EXPECT_TRUE(shell_word_may_leave_project(check, word("x$u")));
  EXPECT_TRUE(shell_word_may_leave_project(check, word("$never/x")));
  ShellWord joined = word("a");
  joined.joined = true;
  EXPECT_TRUE(shell_word_may_leave_project(check, joined));
  EXPECT_TRUE(check.noted_paths.empty());
  EXPECT_TRUE(shell_word_may_leave_project(check, word("..\\x,")));
  EXPECT_EQ(check.noted_paths, std::vector<std::string>{"C:/p/../x"});

  check.noted_paths.clear();
  std::vector<ShellWord> words = {word("a"), word("$()x"), word("../y")};
  EXPECT_TRUE(shell_words_any_unknown(check, words));
  EXPECT_TRUE(check.noted_paths.empty());  // stopped at the substitution
  EXPECT_FALSE(shell_words_any_unknown(check, std::vector<ShellWord>{word("a"), word("b/c")}));
}

TEST_F(PathWordsTest, TextWalks) {
  ShellCheck check = bash();
  const std::vector<std::string> texts = {"a", "src/x", "/etc/a", "/etc/b"};
  EXPECT_TRUE(shell_texts_any_outside_path(check, texts));
  EXPECT_EQ(check.noted_paths, std::vector<std::string>{"/etc/a"});

  check.noted_paths.clear();
  EXPECT_FALSE(shell_texts_any_outside_path(check, std::vector<std::string>{"$()", "src"}));
  EXPECT_TRUE(shell_texts_any_outside_or_unknown(check, std::vector<std::string>{"src", "$()"}));
  EXPECT_TRUE(shell_texts_any_outside_or_unknown(check, std::vector<std::string>{"$DIR"}));
  EXPECT_FALSE(shell_texts_any_outside_or_unknown(check, std::vector<std::string>{"src", "a b", "$1"}));
  EXPECT_TRUE(check.noted_paths.empty());
}

}  // namespace
}  // namespace tv
