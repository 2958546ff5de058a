#include "engine/permit/shell/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv {
namespace {

std::vector<ShellWord> args_of(std::string_view text) {
  ShellScript s = shell_script_parse(text, ShellDialect::powershell);
  EXPECT_EQ(s.commands.size(), 1u);
  const auto& w = s.commands.at(0).words;
  return std::vector<ShellWord>(w.begin() + 1, w.end());
}

std::vector<std::string> texts(const std::vector<ShellWord>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

TEST(WordsCommandName, Table) {
  struct Row {
    std::string word;
    std::string name;
  };
  const Row rows[] = {
      {"RM.EXE", "rm"},
      {"\\\\server\\share\\tool.exe", "tool"},
      {".\\rm", "rm"},
      {"foo\\bar", "bar"},
      {"\\foo", "foo"},
      {"", ""},
      {"c\\url.exe", "curl"},
      {"C\\Windows\\System32\\cmd.exe", "cmd"},
      {"C:\\Windows\\System32\\cmd.exe", "cmd"},
      {"\\rm", "rm"},
      {"r\\m", "rm"},
      {"s\\udo", "sudo"},
      {"se\\tx", "setx"},
      {"~\\tools\\x.bat", "x"},
      {"./scripts/build.ps1", "build"},
      {"Remove-Item", "remove-item"},
      {"dir/", ""},
      {"/usr/bin/Python3", "python3"},
      {"tool.exe.bat", "tool.exe"},
      {"RUN.CMD", "run"},
      {"\xC3\x84RGER.EXE", "\xC3\xA4rger"},
  };
  for (const Row& r : rows) EXPECT_EQ(shell_command_name(r.word), r.name) << r.word;
}

TEST(WordsSystemChange, TableHoldsTheNames) {
  EXPECT_EQ(system_change_commands.size(), 43u);
  EXPECT_EQ(system_change_commands.front(), "setx");
  EXPECT_EQ(system_change_commands.back(), "screencapture");
}

TEST(WordsPositional, OptionsValuesAndRedirectsAreLeftOut) {
  EXPECT_EQ(texts(shell_positional_words(args_of("Remove-Item -ErrorAction SilentlyContinue -Recurse ./build"))),
            (std::vector<std::string>{"./build"}));
  EXPECT_EQ(texts(shell_positional_words(args_of("Remove-Item -ErrorAction:Stop ./x"))),
            (std::vector<std::string>{"./x"}));
  EXPECT_EQ(texts(shell_positional_words(args_of("Get-ChildItem -Filter '*.txt' -Include x a \"-q\" >out"))),
            (std::vector<std::string>{"a", "-q"}));
  // A quoted option is no option, so the word after it stays.
  EXPECT_EQ(texts(shell_positional_words(args_of("x '-Filter' a"))), (std::vector<std::string>{"-Filter", "a"}));
  // Only a single leading dash names a value option.
  EXPECT_EQ(texts(shell_positional_words(args_of("x --encoding a"))), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(shell_positional_words({}).empty());
}

TEST(WordsRecurse, OnlyTheRecursiveOptions) {
  EXPECT_FALSE(shell_words_have_recurse(args_of("git clone --Recurse-Submodules x")));
  EXPECT_TRUE(shell_words_have_recurse(args_of("cp -R a b")));
  EXPECT_TRUE(shell_words_have_recurse(args_of("Remove-Item -Recurse x")));
  EXPECT_TRUE(shell_words_have_recurse(args_of("cp --RECURSIVE a b")));
  EXPECT_FALSE(shell_words_have_recurse(args_of("rm -rf x")));
}

TEST(WordsArgToPath, Table) {
  struct Row {
    std::string word;
    std::string folder;
    std::optional<std::string> path;
  };
  const std::vector<Row> rows = {
      {"\"C:\\Temp\\a b.txt\"", "/p", "C:/Temp/a b.txt"},
      {"$env:TEMP\\x", "/p", std::nullopt},
      {"%TEMP%\\x", "/p", std::nullopt},
      {"~/x", "/p", std::nullopt},
      {"a`b", "/p", std::nullopt},
      {"'\"\"'", "/p", std::nullopt},
      {"  ", "/p", std::nullopt},
      {"//?/C:/x", "/p", "C:/x"},
      {"\\\\?\\C:\\x", "/p", "C:/x"},
      {"//?/UNC/srv/share/x", "/p", "/srv/share/x"},
      {"\\\\server\\share\\f", "/p", "/server/share/f"},
      {"../x", "C:\\p\\q", "C:/p/q/../x"},
      {"src/x", "C:\\p", "C:/p/src/x"},
      {"/c/Users/x", "/p", "c:/Users/x"},
      {"/D", "/p", "D:/"},
      {"//server/x", "/p", "/server/x"},
      {"/home/u/x", "/p", "/home/u/x"},
      {"/", "/p", "/"},
      {" a ", "/home/p", "/home/p/a"},
      {"etc/x", "/", "/etc/x"},
      {"c:relative", "/p", "c:relative"},
  };
  for (const Row& r : rows) EXPECT_EQ(shell_arg_to_path(r.word, r.folder), r.path) << r.word;
}

TEST(WordsPathList, EqualPathsAreKeptOnce) {
  std::vector<std::string> list;
  shell_path_list_add(list, "C:\\p", "x.txt");
  shell_path_list_add(list, "C:\\p", "./x.txt");
  shell_path_list_add(list, "C:/p", "sub/../x.txt");
  EXPECT_EQ(list, (std::vector<std::string>{"C:\\p\\x.txt"}));

  shell_path_list_add(list, "/p", "c:\\a\\b");
  shell_path_list_add(list, "/p", "C:/a/./b/");
  EXPECT_EQ(list.back(), "C:\\a\\b");
  EXPECT_EQ(list.size(), 2u);
  // Case counts.
  shell_path_list_add(list, "/p", "C:\\A\\b");
  EXPECT_EQ(list.size(), 3u);

  shell_path_list_add(list, "/home/p", "/tmp//a");
  shell_path_list_add(list, "/home/p", "/tmp/a");
  shell_path_list_add(list, "/home/p", "x");
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(list[3], "/tmp/a");
  EXPECT_EQ(list[4], "/home/p/x");
}

TEST(WordsPathList, DevicesAndUnreadableWordsAreSkipped) {
  std::vector<std::string> list;
  for (const char* w : {"NUL", "/dev/null", "-", "$x", "", "~/x", "%TEMP%\\a", "\"\""}) {
    shell_path_list_add(list, "/p", w);
  }
  EXPECT_TRUE(list.empty());
}

}  // namespace
}  // namespace tv
