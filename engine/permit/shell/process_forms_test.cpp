#include "engine/permit/shell/process_forms.h"

#include <gtest/gtest.h>

#include "engine/permit/shell/test_words.h"

namespace tv {
namespace {

using test::words;

TEST(ProcessForms, KillTargetsAndIds) {
  EXPECT_FALSE(shell_words_any_non_numeric_target(words({"1234", "5678"})));
  EXPECT_TRUE(shell_words_any_non_numeric_target(words({"node"})));
  EXPECT_FALSE(shell_words_any_non_numeric_target(words({"%1"})));
  EXPECT_FALSE(shell_words_any_non_numeric_target(words({"-9", "$PID"})));
  EXPECT_TRUE(shell_words_any_non_numeric_target(words({""})));
  std::vector<ShellWord> redirected = words({"1234", "nul"});
  redirected[1].redirect_target = true;
  EXPECT_FALSE(shell_words_any_non_numeric_target(redirected));

  const std::vector<std::string> stop = {"-id", "12,34", "-force"};
  EXPECT_EQ(shell_words_after_id_option(stop), std::vector<std::string>{"12,34"});
  const std::vector<std::string> by_name = {"-name", "x"};
  EXPECT_TRUE(shell_words_after_id_option(by_name).empty());

  ShellProject project;
  project.project_folder = "/p";
  const ShellCheck check = shell_check_new(project, ShellDialect::powershell);
  const std::unordered_set<std::string> started = {"p"};
  struct Case {
    const char* id;
    bool known;
  } cases[] = {{"12,34", true}, {"12x", false}, {"12,,34", false}, {"$p.Id", true}, {"$pid", false}, {" 7 ", true}};
  for (const auto& c : cases) {
    const std::vector<std::string> ids = {c.id};
    EXPECT_EQ(shell_ids_all_known(ids, check, started), c.known) << c.id;
  }
}

TEST(ProcessForms, SystemForms) {
  for (const char* w : {"add", "copy", "load", "import", "restore"}) EXPECT_TRUE(reg_subcommand_writes(w)) << w;
  EXPECT_FALSE(reg_subcommand_writes("query"));
  for (const char* w : {"use", "user", "stop", "share", "start", "localgroup"}) EXPECT_TRUE(net_subcommand_changes(w));
  EXPECT_FALSE(net_subcommand_changes("view"));

  const std::vector<std::string> quoted = {"start-process pwsh -verb runas"};
  EXPECT_TRUE(shell_words_change_system_by_text(std::nullopt, quoted));
  const std::vector<std::string> apart = {"-verb", "runas"};
  EXPECT_FALSE(shell_words_change_system_by_text(std::nullopt, apart));
  EXPECT_TRUE(shell_words_change_system_by_text("[microsoft.win32.registry]::setvalue", {}));

  EXPECT_EQ(shell_word_if_activate(std::string(".venv/bin/Activate")), ".venv/bin/Activate");
  EXPECT_EQ(shell_word_if_activate(std::string("env.sh")), std::nullopt);
  const std::vector<ShellWord> printf_words = words({"-v", "name", "%s"});
  EXPECT_EQ(shell_words_find_printf_var(printf_words), 0u);
  EXPECT_EQ(shell_words_find_printf_var(words({"%s", "-v"})), std::nullopt);
}

TEST(ProcessForms, PowerShellForms) {
  struct Case {
    const char* word;
    bool op;
  } ops[] = {{"-EQ", true},  {"-ceq", true},  {"-inotlike", true}, {"-f", true},      {"-isnot", true},
             {"-ias", false}, {"-x", false},   {"-", false},         {"-cand", false}, {"eq", false}};
  for (const auto& c : ops) EXPECT_EQ(powershell_operator_word(c.word), c.op) << c.word;

  EXPECT_TRUE(shell_words_name_remote_session(words({"-ComputerName", "srv"})));
  EXPECT_TRUE(shell_words_name_remote_session(words({"$s"})));
  const std::vector<ShellWord> quoted = {test::word("$s", true)};
  EXPECT_FALSE(shell_words_name_remote_session(quoted));
  EXPECT_FALSE(shell_words_name_remote_session(words({"{", "Get-Date", "}"})));

  const std::vector<std::string> kill = {"(get-process", "node).kill"};
  EXPECT_TRUE(shell_words_kill_by_member(kill));
}

}  // namespace
}  // namespace tv
