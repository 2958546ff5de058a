#include "engine/permit/shell/parser.h"
#include "tests/support/shell_dialects.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace tv {
namespace {

using Words = std::vector<std::string>;
using Commands = std::vector<Words>;

Commands texts_of(const std::vector<ShellCommand>& commands) {
  Commands out;
  for (const ShellCommand& c : commands) {
    Words w;
    for (const ShellWord& word : c.words) w.push_back(word.text);
    out.push_back(w);
  }
  return out;
}

Commands parsed(std::string_view text, ShellDialect d) { return texts_of(shell_script_parse(text, d).commands); }
Commands flat(std::string_view text, ShellDialect d) { return texts_of(shell_script_commands(text, d)); }

struct Case {
  ShellDialect dialect;
  std::string text;
  Commands expected;
  bool flattened = false;  // through shell_script_commands
};

void PrintTo(const Case& c, std::ostream* os) { *os << (c.dialect == kBash ? "bash: " : "ps: ") << c.text; }

class ParserWords : public testing::TestWithParam<Case> {};

TEST_P(ParserWords, GivesTheseCommands) {
  const Case& c = GetParam();
  EXPECT_EQ(c.flattened ? flat(c.text, c.dialect) : parsed(c.text, c.dialect), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParserWords,
    testing::Values(
        Case{kBash, R"(rm -rf "$HOME"/x; echo ok)", {{"rm", "-rf", "$HOME/x"}, {"echo", "ok"}}},
        Case{kBash, "ls 2>/dev/null >out.txt", {{"ls", "/dev/null", "out.txt"}}},
        Case{kBash, "cmd 2>&1 | tee log", {{"cmd"}, {"tee", "log"}}},
        Case{kBash, "echo $(rm -rf /tmp/x)", {{"echo", "$()"}, {"rm", "-rf", "/tmp/x"}}, true},
        Case{kBash, "echo $((1+2))", {{"echo", "0"}}},
        Case{kBash, "echo $(( $(id -u) + 1 ))", {{"echo", "$()"}, {"id", "-u"}}, true},
        Case{kBash, "cat <<EOF > f.txt\none\ntwo\n  EOF  \necho after", {{"cat", "f.txt"}, {"echo", "after"}}},
        Case{kBash, "\\rm x", {{"\\rm", "x"}}},
        Case{kBash, "a\\ b", {{"a b"}}},
        Case{kBash, "ls x\\", {{"ls", "x"}}},
        Case{kBash, "ls -\\-all", {{"ls", "--all"}}},
        Case{kBash, "ls C:\\Users", {{"ls", "C:\\Users"}}},
        Case{kBash, "echo a\\\nb", {{"echo", "ab"}}},
        Case{kPs, R"(Remove-Item "C:\Users\x\build" -Recurse)", {{"Remove-Item", "C:\\Users\\x\\build", "-Recurse"}}},
        Case{kPs, "echo \"`u{41}b\"", {{"echo", "Ab"}}},
        Case{kPs, "echo \"`u{110000}\"", {{"echo", "?"}}},
        Case{kPs, "echo \"`u{+1F600}`u{zz}`u{D800}\"", {{"echo", "\xF0\x9F\x98\x80??"}}},
        Case{kPs, "echo \"a`\"b`$c\"", {{"echo", "a\"b$c"}}},
        Case{kPs, "echo a`;b", {{"echo", "a;b"}}},
        Case{kPs, "echo 'it''s'", {{"echo", "it's"}}},
        Case{kBash, "echo 'it''s'", {{"echo", "its"}}},
        Case{kPs, "if (Test-Path x) { Remove-Item x }", {{"if"}, {"Test-Path", "x"}, {"Remove-Item", "x"}}},
        Case{kPs, "Write-Output (Get-Date)", {{"Write-Output", "$()"}, {"Get-Date"}}, true},
        Case{kPs, "foreach ($f in $list) { rm $f }", {{"foreach"}, {"$f", "in", "$list"}, {"rm", "$f"}}},
        Case{kPs, "\"if\" (x)", {{"if", "$()"}}},
        Case{kPs, "a && b", {{"a"}, {"b"}}},
        Case{kBash, "diff <(sort a) <(sort b)", {{"diff"}, {"sort", "a"}, {"sort", "b"}}},
        Case{kBash, "f() { rm -rf x; }", {{"f"}, {"rm", "-rf", "x"}}},
        Case{kBash, "echo a#b # note", {{"echo", "a#b"}}},
        Case{kBash, "\"", {{""}}},
        Case{kBash, "", {}},
        Case{kBash, "   \t # only a comment\n\n  # another", {}},
        Case{kPs, "  # note", {}},
        Case{kBash, "a; b & c && d || e | f", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}}},
        Case{kBash, "echo `rm -rf /` done", {{"echo", "$()", "done"}, {"rm", "-rf", "/"}}, true},
        Case{kBash, "echo \"in `whoami` quotes\"", {{"echo", "in $() quotes"}, {"whoami"}}, true},
        Case{kBash, "echo \"a $(b \"c)\" d) e\"", {{"echo", "a $() e"}, {"b", "c)", "d"}}, true},
        Case{kBash, "echo $(a $(b $(c)))", {{"echo", "$()"}, {"a", "$()"}, {"b", "$()"}, {"c"}}, true},
        Case{kBash, "echo $(a) $(b)", {{"echo", "$()", "$()"}, {"a"}, {"b"}}, true},
        Case{kBash, "x $(unclosed", {{"x", "$()"}, {"unclosed"}}, true},
        Case{kBash, "echo 'unclosed rest; rm x", {{"echo", "unclosed rest; rm x"}}},
        Case{kBash, "echo \"unclosed", {{"echo", "unclosed"}}},
        Case{kBash, "a ) b", {{"a"}, {"b"}}},
        Case{kBash, "echo $'a\\tb\\x41\\101\\'q'", {{"echo", "a bAA'q"}}},
        Case{kBash, "echo $'\\x' $'\\u00e9' $'\\U0001F600' $'\\1' $'\\z'", {{"echo", " ", "\xC3\xA9", "\xF0\x9F\x98\x80", " ", "z"}}},
        // A quote after an escaped backslash ends the string, so the rm is not swallowed.
        Case{kBash, "echo $'a\\\\'; rm -rf ~", {{"echo", "a\\"}, {"rm", "-rf", "~"}}},
        Case{kBash, "echo {a,b} { x; }", {{"echo", "a", "b"}, {"x"}}},  // braces are expanded
        Case{kBash, "{ rm x; }", {{"rm", "x"}}},
        Case{kPs, "$a = @'\nrm -rf /\n'@; b", {{"$a", "=", "\nrm -rf /"}, {"b"}}},
        Case{kPs, "$a = @\"\nx $(Remove-Item y) z\n\"@", {{"$a", "=", "\nx $() z"}, {"Remove-Item", "y"}}, true},
        Case{kPs, "Set-Content x,'a','b'", {{"Set-Content", "x,", "a,", "b"}}},
        Case{kPs, "Get-Item C:\\x\\y | % { $_.FullName }", {{"Get-Item", "C:\\x\\y"}, {"%"}, {"$_.FullName"}}},
        Case{kPs, "& \"C:\\Program Files\\x.exe\" -v", {{"C:\\Program Files\\x.exe", "-v"}}},
        Case{kBash, "a\r\nb", {{"a"}, {"b"}}},
        Case{kBash, "cat <<< \"$x\" >out", {{"cat", "$x", "out"}}},
        Case{kPs, "cat <<x y", {{"cat", "y"}}},
        Case{kBash, "echo a\xC2\xA0" "b\xE3\x80\x80" "c", {{"echo", "a", "b", "c"}}},
        Case{kBash, "cmd >&2 x", {{"cmd", "x"}}},
        Case{kBash, "cmd >& log", {{"cmd", "log"}}},
        Case{kBash, "cmd &> log; cmd2 x&>>log2", {{"cmd", "log"}, {"cmd2", "x", "log2"}}},
        Case{kBash, "echo x >| y <> z", {{"echo", "x", "y", "z"}}}));

TEST(ParserMarks, RedirectTargetsAndDescriptorNumbers) {
  ShellScript s = shell_script_parse("ls 2>/dev/null >out.txt <in 2>&1 x &>both", kBash);
  ASSERT_EQ(s.commands.size(), 1u);
  const auto& w = s.commands[0].words;
  ASSERT_EQ(w.size(), 6u);
  EXPECT_FALSE(w[0].redirect_target);
  EXPECT_TRUE(w[1].redirect_target && w[1].redirect_output);
  EXPECT_TRUE(w[2].redirect_target && w[2].redirect_output);
  EXPECT_TRUE(w[3].redirect_target);
  EXPECT_FALSE(w[3].redirect_output);
  EXPECT_EQ(w[4].text, "x");
  EXPECT_FALSE(w[4].redirect_target);
  EXPECT_TRUE(w[5].redirect_target && w[5].redirect_output);
  // A redirection's output switch never shows on a word that is no target.
  ShellScript t = shell_script_parse("echo a > ; b", kBash);
  for (const auto& c : t.commands) {
    for (const auto& word : c.words) EXPECT_FALSE(word.redirect_output) << word.text;
  }
}

TEST(ParserMarks, PipesQuotesAndDollars) {
  ShellScript s = shell_script_parse(R"(rm -rf "$HOME"/x | tee 'lo g' | wc)", kBash);
  ASSERT_EQ(s.commands.size(), 3u);
  EXPECT_FALSE(s.commands[0].piped);
  EXPECT_TRUE(s.commands[1].piped);
  EXPECT_TRUE(s.commands[2].piped);
  const ShellWord& home = s.commands[0].words[2];
  EXPECT_TRUE(home.quoted);
  EXPECT_TRUE(home.dollar);
  EXPECT_FALSE(s.commands[1].words[1].dollar);
  EXPECT_TRUE(s.commands[1].words[1].quoted);
  EXPECT_FALSE(s.commands[0].words[1].quoted);
  // Single quotes hide a dollar; || does not pipe.
  ShellScript t = shell_script_parse("echo '$x' || echo y", kBash);
  EXPECT_FALSE(t.commands[0].words[1].dollar);
  EXPECT_FALSE(t.commands[1].piped);
}

TEST(ParserMarks, GlobBraceArithmeticAndHereString) {
  ShellScript s = shell_script_parse("ls *.txt \"*.md\" a[1] ${x} {a} $((2*3)) <<< word", kBash);
  const auto& w = s.commands.at(0).words;
  ASSERT_EQ(w.size(), 8u);
  EXPECT_TRUE(w[1].glob);
  EXPECT_FALSE(w[2].glob);
  EXPECT_TRUE(w[3].glob);
  EXPECT_FALSE(w[4].brace);  // the brace follows a $
  EXPECT_TRUE(w[4].dollar);
  EXPECT_TRUE(w[5].brace);
  EXPECT_TRUE(w[6].arithmetic);
  EXPECT_EQ(w[6].text, "0");
  EXPECT_TRUE(w[7].here_string);
  EXPECT_FALSE(w[6].here_string);
}

TEST(ParserMarks, PowerShellJoinedAndBeforeParen) {
  ShellScript s = shell_script_parse("Write-Host 'a'+'b' \"x\"y plain 'q' $s.Trim()", kPs);
  const auto& w = s.commands.at(0).words;
  ASSERT_GE(w.size(), 5u);
  EXPECT_EQ(w[1].text, "a+b");
  EXPECT_TRUE(w[1].joined);
  EXPECT_EQ(w[2].text, "xy");
  EXPECT_TRUE(w[2].joined);
  EXPECT_FALSE(w[3].joined);
  EXPECT_FALSE(w[4].joined);
  EXPECT_EQ(w[5].text, "$s.Trim");
  EXPECT_TRUE(w[5].before_paren);
  ShellScript e = shell_script_parse("x 'a'`b 'c'", kPs);
  EXPECT_EQ(e.commands.at(0).words.at(1).text, "ab");
  EXPECT_TRUE(e.commands[0].words[1].joined);
  // Bash never joins.
  ShellScript b = shell_script_parse("echo 'a'+'b' \"x\"y", kBash);
  for (const auto& word : b.commands.at(0).words) EXPECT_FALSE(word.joined) << word.text;
}

TEST(ParserMarks, GroupLabelsAndHeaders) {
  ShellScript s = shell_script_parse("diff <(sort a) >(tee b)", kBash);
  ASSERT_EQ(s.commands.size(), 3u);
  EXPECT_FALSE(s.commands[0].group_label);
  EXPECT_EQ(s.commands[1].group_label, "<(");
  EXPECT_EQ(s.commands[2].group_label, "<(");

  ShellScript f = shell_script_parse("f() { rm -rf x; }", kBash);
  ASSERT_EQ(f.commands.size(), 2u);
  EXPECT_TRUE(f.commands[0].function_header);
  EXPECT_TRUE(f.commands[0].words[0].before_paren);
  EXPECT_FALSE(f.commands[1].function_header);

  ShellScript g = shell_script_parse("run(echo in) ; (cd x && ls)", kBash);
  ASSERT_EQ(g.commands.size(), 4u);
  EXPECT_EQ(g.commands[1].group_label, "run");
  EXPECT_FALSE(g.commands[0].function_header);
  EXPECT_FALSE(g.commands[2].group_label);

  ShellScript p = shell_script_parse("function Clean-Up($path) { Remove-Item $path }", kPs);
  ASSERT_GE(p.commands.size(), 2u);
  EXPECT_EQ(p.commands[1].group_label, "Clean-Up");
  ShellScript q = shell_script_parse("param ($x, $y)", kPs);
  ASSERT_EQ(q.commands.size(), 2u);
  EXPECT_EQ(q.commands[1].group_label, "param");
}

TEST(ParserMarks, CallOperatorOnlyForLoneAmpersandInPowerShell) {
  ShellScript s = shell_script_parse("& \"C:\\tools\\x.exe\" -v; & $cmd", kPs);
  ASSERT_EQ(s.commands.size(), 2u);
  EXPECT_TRUE(s.commands[0].call_operator);
  EXPECT_TRUE(s.commands[1].call_operator);
  ShellScript a = shell_script_parse("a && b", kPs);
  for (const auto& c : a.commands) EXPECT_FALSE(c.call_operator);
  ShellScript b = shell_script_parse("sleep 1 & rm x", kBash);
  ASSERT_EQ(b.commands.size(), 2u);
  EXPECT_FALSE(b.commands[1].call_operator);
}

TEST(ParserHereDocs, BodiesGoToTheLastRecordedCommand) {
  ShellScript s = shell_script_parse("cat <<EOF > f.txt\none\ntwo\n  EOF  \necho after", kBash);
  ASSERT_EQ(s.commands.size(), 2u);
  EXPECT_EQ(s.commands[0].here_doc, "one\ntwo\n");
  EXPECT_TRUE(s.commands[0].words[1].redirect_target);
  EXPECT_FALSE(s.commands[1].here_doc);

  // Two documents on one line: served in order, the last body wins on the command.
  ShellScript two = shell_script_parse("cat <<-'A' <<\"B\"\na1\nA\nb1\nB\nls", kBash);
  ASSERT_EQ(two.commands.size(), 2u);
  EXPECT_EQ(two.commands[0].here_doc, "b1\n");
  EXPECT_EQ(two.commands[1].words[0].text, "ls");

  // A body without its delimiter runs to the end; what it holds is not read as commands.
  ShellScript open = shell_script_parse("python3 - <<PY\nimport os\nos.remove('x')", kBash);
  ASSERT_EQ(open.commands.size(), 1u);
  EXPECT_EQ(open.commands[0].here_doc, "import os\nos.remove('x')\n");

  // A descriptor number before << is dropped.
  ShellScript d = shell_script_parse("cmd 0<<E\nx\nE", kBash);
  ASSERT_EQ(d.commands.size(), 1u);
  EXPECT_EQ(d.commands[0].words.size(), 1u);
}

TEST(ParserNested, TextsAreKeptRawAndInOrder) {
  ShellScript s = shell_script_parse("a \"$(b 'x y')\" `c \\d` $(e \"(\" ')')", kBash);
  ASSERT_EQ(s.nested_texts.size(), 3u);
  EXPECT_EQ(s.nested_texts[0], "b 'x y'");
  EXPECT_EQ(s.nested_texts[1], "c \\d");
  EXPECT_EQ(s.nested_texts[2], "e \"(\" ')'");
  ASSERT_EQ(s.commands.size(), 1u);
  EXPECT_EQ(s.commands[0].nested_texts, s.nested_texts);

  // Each command keeps only the texts met while it was read.
  ShellScript p = shell_script_parse("a $(x); b", kPs);
  EXPECT_EQ(p.commands.at(0).nested_texts, std::vector<std::string>{"x"});
  EXPECT_TRUE(p.commands.at(1).nested_texts.empty());

  // Arithmetic with substitutions inside becomes one joined text.
  ShellScript ar = shell_script_parse("echo $(( $(a) + `b` ))", kBash);
  ASSERT_EQ(ar.nested_texts.size(), 1u);
  EXPECT_EQ(ar.nested_texts[0], "a\nb");
  EXPECT_TRUE(ar.commands[0].words[1].arithmetic);
  EXPECT_EQ(flat("echo $(( $(a) + `b` ))", kBash), (Commands{{"echo", "$()"}, {"a"}, {"b"}}));
}

TEST(ParserNested, PowerShellBackquoteEscapesInsideNestedText) {
  ShellScript s = shell_script_parse("Write-Output (Get-Item \"a`\")b\")", kPs);
  ASSERT_EQ(s.nested_texts.size(), 1u);
  EXPECT_EQ(s.nested_texts[0], "Get-Item \"a`\")b\"");
}

std::string repeated(std::string_view part, int times) {
  std::string out;
  for (int k = 0; k < times; ++k) out += part;
  return out;
}

TEST(ParserNesting, TenThousandSubstitutionsDoNotExhaustTheStack) {
  const std::string text = "echo " + repeated("$(", 10000) + "rm -rf /" + repeated(")", 10000);
  std::vector<ShellCommand> cmds = shell_script_commands(text, kBash);
  ASSERT_FALSE(cmds.empty());
  EXPECT_LE(cmds.size(), static_cast<std::size_t>(kShellNestingLimit) + 2);
  bool marked = false;
  for (const auto& c : cmds) marked = marked || c.too_deep;
  EXPECT_TRUE(marked);
  // The parse of the outer text alone holds one nested text and is not itself marked.
  EXPECT_FALSE(shell_script_parse(text, kBash).too_deep);

  // Unclosed, inside quotes, behind arithmetic, and as PowerShell expressions.
  const std::vector<std::pair<std::string, ShellDialect>> texts = {
      {repeated("$(", 10000), kBash},         {repeated("$(", 10000), kPs},
      {repeated("\"$(", 10000), kBash},       {repeated("$(\"", 10000), kPs},
      {repeated("$(( $(", 10000), kBash},     {repeated("$(( $(", 10000), kPs},
      {"Write-Output " + repeated("(a ", 10000), kPs}};
  for (const auto& [t, d] : texts) {
    std::vector<ShellCommand> c = shell_script_commands(t, d);
    bool deep = false;
    for (const auto& cmd : c) deep = deep || cmd.too_deep;
    EXPECT_TRUE(deep) << t.substr(0, 12);
  }
}

TEST(ParserNesting, ShallowNestingIsFollowedAndNotMarked) {
  const std::string text = "echo " + repeated("$(", 10) + "rm -rf /" + repeated(")", 10);
  std::vector<ShellCommand> cmds = shell_script_commands(text, kBash);
  ASSERT_EQ(cmds.size(), 11u);
  EXPECT_EQ(texts_of(cmds).back(), (Words{"rm", "-rf", "/"}));
  for (const auto& c : cmds) EXPECT_FALSE(c.too_deep);
}

TEST(ParserNesting, LimitIsExact) {
  // kShellNestingLimit levels are read; one more is not.
  auto nest = [](int levels) { return repeated("$(", levels) + "rm -rf /" + repeated(")", levels); };
  auto cmds = shell_script_commands(nest(kShellNestingLimit), kBash);
  EXPECT_EQ(texts_of(cmds).back(), (Words{"rm", "-rf", "/"}));
  for (const auto& c : cmds) EXPECT_FALSE(c.too_deep);
  auto deeper = shell_script_commands(nest(kShellNestingLimit + 1), kBash);
  for (const auto& c : deeper) EXPECT_NE(texts_of({c}).front(), (Words{"rm", "-rf", "/"}));
  EXPECT_TRUE(deeper.back().too_deep);
}

TEST(ParserNesting, DeepArithmeticIsCappedAndMarked) {
  // Each arithmetic expansion parses its inside at once; the cap stops the descent.
  const std::string text = "echo " + repeated("$(( ", 10000) + "$(x)";
  ShellScript s = shell_script_parse(text, kBash);
  EXPECT_TRUE(s.too_deep);
  ASSERT_EQ(s.commands.size(), 1u);
  EXPECT_TRUE(s.commands[0].too_deep);
  // The markers and the nested texts stay paired.
  EXPECT_EQ(s.commands[0].words[1].text, "$()");
  EXPECT_EQ(s.commands[0].nested_texts.size(), 1u);
  bool deep = false;
  for (const auto& c : shell_script_commands(text, kBash)) deep = deep || c.too_deep;
  EXPECT_TRUE(deep);
}

// Quotes a text for use inside double quotes in Bash.
std::string bash_double_quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

TEST(ParserNesting, NestedShellTextsParseLevelByLevel) {
  // Ten thousand naive levels of bash -c "bash -c "..."" parse in one flat pass.
  std::string naive = "rm -rf /";
  for (int k = 0; k < 10000; ++k) naive = "bash -c \"" + naive + "\"";
  ShellScript s = shell_script_parse(naive, kBash);
  ASSERT_FALSE(s.commands.empty());
  EXPECT_EQ(s.commands[0].words[0].text, "bash");
  EXPECT_FALSE(shell_script_commands(naive, kBash).empty());

  // Properly quoted levels: each argument word is the next level's text, exactly.
  std::string text = "rm -rf /";
  const int levels = 12;
  for (int k = 0; k < levels; ++k) text = "bash -c " + bash_double_quoted(text);
  for (int k = 0; k < levels; ++k) {
    ShellScript level = shell_script_parse(text, kBash);
    ASSERT_EQ(level.commands.size(), 1u) << k;
    ASSERT_EQ(level.commands[0].words.size(), 3u) << k;
    text = level.commands[0].words[2].text;
  }
  EXPECT_EQ(text, "rm -rf /");
}

// --- Oracle: Bash itself splits the words and removes the quotes. ---

std::vector<std::string> bash_words(const std::string& words) {
  int fds[2];
  if (pipe(fds) != 0) return {"<pipe failed>"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  // The words are a fixed test corpus; globbing is off so a star stays a star.
  std::string script = "set -f; printf '%s\\0' " + words;
  std::vector<std::string> args = {"/bin/bash", "--norc", "--noprofile", "-c", script};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  if (rc != 0) return {"<spawn failed>"};
  int status = 0;
  waitpid(pid, &status, 0);
  std::vector<std::string> result;
  std::size_t start = 0;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (out[k] == '\0') {
      result.push_back(out.substr(start, k - start));
      start = k + 1;
    }
  }
  return result;
}

TEST(ParserOracle, WordSplittingAndQuoteRemovalMatchBash) {
  const std::vector<std::string> corpus = {
      "hello world",
      "'single quoted' \"double quoted\"",
      "a'b'c\"d\"e",
      "'' \"\"",
      "\"a b\"'c d'",
      "'it''s'",
      "\"say \\\"hi\\\"\"",
      "\"back\\\\slash\"",
      "\"dollar \\$x\"",
      "\"keep \\n as is\"",
      "a\\ b c",
      "-\\-x -\\n",
      "a\\\nb",
      "a\tb\t\tc",
      "\"multi\nline\"",
      "'unicode \xC3\xBCn\xC3\xAF' \xE6\x97\xA5\xE6\x9C\xAC",
      "\"a'b\" 'a\"b'",
      "x\"\" \"\"y",
      "--opt=value \"--quoted=va lue\"",
      "a{b} '}' '{'",
      "\"$'not ansi'\"",
      "'#notcomment' a#b \"a\"#b",
      "@at %pct ^caret +plus =eq",
      "\"*\" '?' \"[x]\" a*b c?d",
      "'a\\b' \"c\\d\"",
      "\"tick\\`\"",
      "\"ends with backslash\\\\\"",
      "''''",
      "\"  spaced  \"",
      "a' 'b",
      "a     b",
      "\"a\"'b'c\\ d",
      "$'don\\'t'",
      "$'a\\\\' b",
      "$'\\x41\\102C'",
      "\"x\\\\y\\\\\"",
      "'ü' \"\xE2\x82\xACuro\"",
      "\"a\"\"b\"'c''d'",
      "one\\ two\\ three",
      "'$HOME' '`x`' '\\'",
  };
  for (const std::string& line : corpus) {
    ShellScript s = shell_script_parse(line, kBash);
    std::vector<std::string> ours;
    for (const auto& c : s.commands) {
      for (const auto& w : c.words) ours.push_back(w.text);
    }
    EXPECT_EQ(s.commands.size(), 1u) << line;
    EXPECT_EQ(ours, bash_words(line)) << line;
  }
}

}  // namespace
}  // namespace tv
