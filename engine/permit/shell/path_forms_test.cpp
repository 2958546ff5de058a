#include "engine/permit/shell/path_forms.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv {
namespace {

using Pieces = std::vector<std::string>;

TEST(PathFormsTextPaths, Table) {
  struct Row {
    std::string text;
    bool with_variables;
    Pieces pieces;
  };
  const std::vector<Row> rows = {
      {"python -c \"open('C:/Users/x/a.txt').read()\"", false, {"C:/Users/x/a.txt"}},
      {"echo x>/tmp/a", false, {"/tmp/a"}},
      {"a/etc/passwd", false, {}},
      {"x=$HOME/.ssh", true, {"$HOME/.ssh"}},
      {"x=$HOME/.ssh", false, {}},
      {"%APPDATA%\\npm", false, {"%APPDATA%\\npm"}},
      {"$HOME", true, {}},
      {"$env:USERPROFILE\\x;y", true, {"$env:USERPROFILE\\x"}},
      // A braced variable and the substitution marker hold piece-ending characters.
      {"cat ${HOME}\\x y", true, {"${HOME}\\x"}},
      {"cat $()/a b", true, {"$()/a"}},
      {"cd ../x; ls ~/y", false, {"../x", "~/y"}},
      {"reg add HKLM:\\Software\\x /f", false, {"HKLM:\\Software\\x"}},
      {"Get-Item Registry::HKEY_CURRENT_USER\\x", false, {"Registry::HKEY_CURRENT_USER\\x"}},
      {"ls /c/Users/x", false, {"/c/Users/x"}},
      {"ls /ETC/hosts", false, {"/ETC/hosts"}},
      {"ls a-/tmp/x b./tmp/y", false, {}},
      {"(/tmp/x)", false, {"/tmp/x"}},
      {"ls /var", false, {}},
      {"s = 'D:\\data\\x'", false, {"D:\\data\\x"}},
      {"echo %UserProfile%", false, {"%UserProfile%"}},
      {"\xC3\xA9/etc/x", false, {}},
  };
  for (const Row& r : rows) EXPECT_EQ(shell_text_paths(r.text, r.with_variables), r.pieces) << r.text;
}

TEST(PathFormsWordIsText, Table) {
  struct Row {
    std::string word;
    bool text;
  };
  const Row rows[] = {
      {"hello world", true},  {"a;b", true},          {"./my file", false},   {"C:/Program Files/x", false},
      {"$HOME/x y", false},   {"", false},            {"${a b}/x", false},    {"$() x", false},      {"$(ls -la)", true},
      {"x", false},           {" ", true},            {"\\\\srv\\a b", false}, {"my file", true},
      {"a{b", true},          {"~/a b", false},       {"..\\a b", false},     {"print(1)", true},
      {"x\ny", true},         {"a^b", true},
  };
  for (const Row& r : rows) EXPECT_EQ(shell_word_is_text(r.word), r.text) << "[" << r.word << "]";
}

TEST(PathFormsPowerShell, ProviderPaths) {
  EXPECT_EQ(powershell_provider_path("Microsoft.PowerShell.Core\\FileSystem::C:\\x"), "C:\\x");
  EXPECT_EQ(powershell_provider_path("FileSystem::/tmp"), "/tmp");
  EXPECT_FALSE(powershell_provider_path("[System.IO.File]::Delete"));
  EXPECT_FALSE(powershell_provider_path("::x"));
  EXPECT_FALSE(powershell_provider_path("a b::c"));
  EXPECT_FALSE(powershell_provider_path("C:\\x"));
}

TEST(PathFormsPowerShell, SpecialDrives) {
  for (const char* w : {"HKLM:\\Software", "Cert:\\", "HKCU:", "WSMan:/x", "hkcu2:\\"}) {
    EXPECT_TRUE(powershell_drive_is_special(w)) << w;
  }
  for (const char* w : {"C:\\x", "Env:\\PATH", "Temp:\\a", "https://x.org", "HKCU:x", "1a:\\x", "ab", "a-b:\\x",
                        "Variable:/x", "ALIAS:"}) {
    EXPECT_FALSE(powershell_drive_is_special(w)) << w;
  }
}

TEST(PathFormsRegistry, Texts) {
  for (const char* t : {"'hklm:\\x", "hku:", "registry::hkey", "\"hkey_local_machine", "hkcr:"}) {
    EXPECT_TRUE(registry_path_text(t)) << t;
  }
  for (const char* t : {"hkx", "x hklm:", "hk"}) EXPECT_FALSE(registry_path_text(t)) << t;
}

TEST(PathFormsSmallTests, DriveRelativeBareRootAndFiles) {
  EXPECT_TRUE(shell_word_is_drive_relative("C:name"));
  for (const char* w : {"C:/x", "C:\\x", "C::", "C:x://y", "1:x", "C:"}) {
    EXPECT_FALSE(shell_word_is_drive_relative(w)) << w;
  }
  for (const char* w : {"/", "\\", "\\\\"}) EXPECT_TRUE(shell_word_is_bare_root(w)) << w;
  for (const char* w : {"//", "", "/x"}) EXPECT_FALSE(shell_word_is_bare_root(w)) << w;
  for (const char* w : {"NUL", "/dev/null", "$out", "", "-", "/DEV/STDERR", "/dev/tty"}) {
    EXPECT_FALSE(shell_word_names_file(w)) << w;
  }
  for (const char* w : {"out.txt", "/dev/sda", "nul.txt"}) EXPECT_TRUE(shell_word_names_file(w)) << w;
}

TEST(PathFormsSmallTests, SeparatorsAndBlanks) {
  for (const char* t : {"a/../b", "..\\x", "..", "x/.."}) EXPECT_TRUE(path_has_parent_step(t)) << t;
  for (const char* t : {"a..b", "...", "", "a/.../b"}) EXPECT_FALSE(path_has_parent_step(t)) << t;
  EXPECT_TRUE(path_starts_with_separator("/x"));
  EXPECT_TRUE(path_starts_with_separator("\\x"));
  EXPECT_FALSE(path_starts_with_separator(""));
  EXPECT_FALSE(path_starts_with_separator("x/"));
  EXPECT_TRUE(text_has_whitespace("a\xE3\x80\x80" "b"));
  EXPECT_FALSE(text_has_whitespace("ab"));
  EXPECT_EQ(path_trim_trailing_separators("a/b//\\"), "a/b");
  EXPECT_EQ(path_trim_trailing_separators("///"), "");
}

}  // namespace
}  // namespace tv
