#include "engine/permit/shell/hidden_code.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

std::vector<ShellWord> words_of(std::initializer_list<const char*> texts) {
  std::vector<ShellWord> out;
  for (const char* t : texts) out.push_back(ShellWord{.text = t});
  return out;
}

TEST(HiddenCodeNames, DestructiveNamesAreWholeNames) {
  EXPECT_TRUE(destructive_command_name("rm"));
  EXPECT_TRUE(destructive_command_name("remove-item"));
  EXPECT_TRUE(destructive_command_name("drop database"));
  EXPECT_FALSE(destructive_command_name("rm -rf"));
  EXPECT_FALSE(destructive_command_name("RM"));
  EXPECT_FALSE(destructive_command_name("ls"));
}

TEST(HiddenCodeNames, WordsNamingDestructivePrograms) {
  EXPECT_EQ(shell_words_find_destructive_name(words_of({"sudo", "C:\\Tools\\DiskPart.EXE", "rm"})), "diskpart");
  EXPECT_TRUE(shell_words_any_destructive_name(words_of({"xargs", "/bin/rm"})));
  EXPECT_FALSE(shell_words_any_destructive_name(words_of({"echo", "rm -rf"})));
  EXPECT_EQ(shell_words_find_destructive_name({}), std::nullopt);
}

TEST(HiddenCodeNames, ExecDeleteOfFind) {
  EXPECT_TRUE(shell_words_find_exec_delete(words_of({"find", ".", "-name", "x", "-exec", "rm", "{}", ";"})));
  EXPECT_TRUE(shell_words_find_exec_delete(words_of({"find", "-exec", "/usr/bin/unlink"})));
  EXPECT_FALSE(shell_words_find_exec_delete(words_of({"find", "-execdir", "rm", "{}"})));
  EXPECT_FALSE(shell_words_find_exec_delete(words_of({"find", "-exec", "dd"})));
  EXPECT_FALSE(shell_words_find_exec_delete(words_of({"find", "-exec"})));
}

TEST(HiddenCodeEscapes, BackslashSequences) {
  std::vector<std::string> texts = {"plain", "a\\x41"};
  EXPECT_TRUE(shell_words_any_escape(texts));
  for (const char* t : {"\\u00e9", "\\U0001F600", "\\101", "\\7"}) {
    std::vector<std::string> one = {t};
    EXPECT_TRUE(shell_words_any_escape(one)) << t;
  }
  for (const char* t : {"\\n", "\\X41", "\\8", "C:\\Windows", "x\\"}) {
    std::vector<std::string> one = {t};
    EXPECT_FALSE(shell_words_any_escape(one)) << t;
  }
}

TEST(HiddenCodeHome, MarkersAfterLowerCasing) {
  EXPECT_TRUE(text_names_home_folder("import os; os.path.expanduser('~')"));
  EXPECT_TRUE(text_names_home_folder("console.log(process.env.HOME)"));
  EXPECT_TRUE(text_names_home_folder("os.environ.get(\"HOME\")"));
  EXPECT_TRUE(text_names_home_folder("require('os').homedir()"));
  EXPECT_FALSE(text_names_home_folder("open('/home/ana/notes.txt')"));
  EXPECT_FALSE(text_names_home_folder("print(1)"));
}

TEST(HiddenCodeText, EachRule) {
  struct Case {
    const char* text;
    bool hidden;
  } cases[] = {
      {"exec(base64.b64decode('cHJpbnQoMSk='))", true},  // a marker
      {"print(''.join(['r','m']))", true},
      {"x = __import__('os')", true},
      {"x=eval(s)", true},  // a call marker at the start of a name
      {"eval(s)", true},
      {"(getattr(o, n))()", true},
      {"os.exec(x)", false},
      {"myeval(s)", false},
      {"_exec(s)", false},
      {"\xC3\xA9" "eval(s)", false},  // a letter of any script continues a name
      {"print('\\x41')", true},    // an escape spelling a printable character
      {"print('\\u0041')", true},
      {"print('\\x0a')", false},
      {"print('\\x7f')", false},
      {"print('\\x+4')", false},
      {"print('\\X7E')", true},  // read after lower-casing
      {"subprocess.run(['rm', '-rf', 'build'])", true},
      {"subprocess.run(['git', 'status']); subprocess.run([\"shutdown\", \"-h\"])", true},
      {"import os; os.system('ls -la')", false},
      {"os.system('-rf rm')", false},
      {"os.system('  systemctl stop x')", true},
      {"os.system('rm", false},  // no closing quote
      {"print('shutdown')", false},  // quoted, but no shell call
      {"print(1)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text_hides_code(c.text), c.hidden) << c.text;
}

}  // namespace
}  // namespace tv
