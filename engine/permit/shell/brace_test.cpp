// Brace expansion through the parser, against the real Bash: the words the parser gives for
// a command are the words Bash passes to the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/permit/shell/parser.h"

namespace tv {
namespace {

std::vector<std::string> parsed_arguments(const std::string& script, ShellDialect dialect = ShellDialect::bash) {
  const ShellScript parsed = shell_script_parse(script, dialect);
  std::vector<std::string> out;
  if (parsed.commands.empty()) return out;
  const std::vector<ShellWord>& words = parsed.commands.front().words;
  for (std::size_t k = 2; k < words.size(); ++k) out.push_back(words[k].text);  // behind printf FORMAT
  return out;
}

// The words Bash makes of WORDS, one a line (a `for` list is expanded as a command's words).
std::vector<std::string> bash_arguments(const std::string& words) {
  std::string quoted = "'";
  const std::string script = "for a in " + words + "; do printf '%s\\n' \"$a\"; done";
  for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  std::vector<std::string> out;
  FILE* pipe = ::popen(("env -i HOME=/home/ann /bin/bash --norc -c " + quoted).c_str(), "r");
  if (!pipe) return out;
  std::string all;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) all.append(buffer, got);
  ::pclose(pipe);
  std::size_t start = 0;
  for (std::size_t at = all.find('\n'); at != std::string::npos; at = all.find('\n', start)) {
    out.push_back(all.substr(start, at - start));
    start = at + 1;
  }
  return out;
}

TEST(ShellBrace, WordsAreTheOnesBashMakes) {
  // Words without backslashes, variables or tildes: those are the parser's and the
  // expander's own business, tested beside them.
  const char* const kWords[] = {
      "{a,b}",          "a{b,c}d",        "/h{ome,}",        "/{etc,}",         "{/etc,/root}/x",
      "{a,b}{1,2}",     "a{b,{c,d}e}f",   "{{a,b},c}",       "{x{a,b}y}",       "p{x{a,b}y}s",
      "{{a,b}",         "{a,b}}",         "{a,b",            "x{a}y",           "{}",
      "{,}",            "a{,b}",          "x{,,}y",          "{a..c}",          "{c..a}",
      "{1..10..2}",     "{3..1..2}",      "{1..3..0}",       "{1..3..-1}",      "{-1..2}",
      "{01..3}",        "{-01..2}",       "{9..11}",         "{+1..3}",         "{a..e..2}",
      "{A..E}",         "{1..a}",         "{a..b..c}",       "{1...3}",         "{a..}",
      "{..}",           "{..,x}",         "{1..{3,5}}",      "{x..{a,b}}",      "{{a..c}x}",
      "{x{a..c}}",      "{1..3}}",        "{1..3}{a,b}",     "\"{a,b}\"",       "'{a,b}'",
      "{a,\"b,c\"}",    "{a,'b}'}",       "\"{\"a,b}",       "{a,b}\"}\"",      "pre{1..3}post",
      "{a,b}.{txt,md}", "{1..2}{1..2}{1..2}", "./{x,../y}",   "{rm,-rf,/tmp/x}", "-{r,f}",
  };
  for (const char* word : kWords) {
    EXPECT_EQ(parsed_arguments(std::string("printf '%s\\n' ") + word), bash_arguments(word)) << word;
  }
}

TEST(ShellBrace, KeepsAssignmentsParametersAndPowerShell) {
  // The assignments that lead a command are not expanded; the arguments of a program are.
  const ShellScript s = shell_script_parse("x={a,b} y+={c,d} env z={e,f}", ShellDialect::bash);
  ASSERT_EQ(s.commands.size(), 1u);
  std::vector<std::string> texts;
  for (const ShellWord& w : s.commands[0].words) texts.push_back(w.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"x={a,b}", "y+={c,d}", "env", "z=e", "z=f"}));

  EXPECT_EQ(parsed_arguments("echo - ${x,y} ${a:-{b,c}}"), (std::vector<std::string>{"${x,y}", "${a:-{b,c}}"}));
  EXPECT_EQ(parsed_arguments("echo - {$HOME,~}/x"), (std::vector<std::string>{"$HOME/x", "~/x"}));
  EXPECT_EQ(parsed_arguments("Remove-Item - {a,b}", ShellDialect::powershell), (std::vector<std::string>{"{a,b}"}));
}

TEST(ShellBrace, SubstitutionsFollowTheirWords) {
  // Each "$()" mark keeps its own script, in the order the marks now stand.
  const ShellScript s = shell_script_parse("rm {$(echo a),b}$(echo c) $(echo d)", ShellDialect::bash);
  ASSERT_FALSE(s.commands.empty());
  const ShellCommand& rm = s.commands.front();
  std::vector<std::string> texts;
  for (const ShellWord& w : rm.words) texts.push_back(w.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"rm", "$()$()", "b$()", "$()"}));
  EXPECT_EQ(rm.nested_texts, (std::vector<std::string>{"echo a", "echo c", "echo c", "echo d"}));
  EXPECT_FALSE(rm.too_deep);
}

TEST(ShellBrace, TooManyWordsCannotBeRead) {
  struct Case {
    std::string text;
    bool too_deep;
  };
  std::string thirteen;  // 2^13 words
  for (int k = 0; k < 13; ++k) thirteen += "{a,b}";
  std::string deep = "x";  // groups nested beyond the depth cap
  for (int k = 0; k < 100; ++k) deep = "{" + deep + ",y}";
  std::string many_commands;  // each command below the cap, the script above it
  for (int k = 0; k < 5; ++k) many_commands += "echo {1..1000}; ";
  const Case cases[] = {
      {"echo {1..4000}", false},
      {"echo {1..5000}", true},
      {"echo {1..99999999999999999}", true},
      {"rm -rf " + thirteen, true},
      {"rm -rf " + deep, true},
      {many_commands, true},
      {"echo $(echo {1..5000})", true},
  };
  for (const Case& c : cases) {
    bool too_deep = false;
    for (const ShellCommand& command : shell_script_commands(c.text, ShellDialect::bash)) {
      too_deep = too_deep || command.too_deep;
    }
    EXPECT_EQ(too_deep, c.too_deep) << c.text.substr(0, 60);
  }
}

}  // namespace
}  // namespace tv
