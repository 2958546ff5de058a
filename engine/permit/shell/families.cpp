// The command families recognised by name; see families.h.
#include "engine/permit/shell/families.h"

#include <array>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/arg_words.h"
#include "engine/permit/shell/command_values.h"
#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/network_forms.h"
#include "engine/permit/shell/option_forms.h"
#include "engine/permit/shell/path_words.h"
#include "engine/permit/shell/process_forms.h"
#include "engine/permit/shell/unsure_words.h"
#include "engine/permit/shell/words.h"

namespace tv {
namespace family_lists {

constexpr std::array<std::string_view, 17> kDiskNames = {
    "dd",       "halt",     "fdisk",      "format",        "parted",        "reboot",
    "bcdedit",  "sdelete",  "diskpart",   "shutdown",      "diskutil",      "clear-disk",
    "format-volume", "stop-computer", "initialize-disk", "remove-partition", "restart-computer"};

constexpr std::array<std::string_view, 7> kClipboardNames = {"gcb", "scb", "clip", "pbcopy", "pbpaste",
                                                             "get-clipboard", "set-clipboard"};

constexpr std::array<std::string_view, 7> kAlwaysKills = {"logoff",        "pkill",           "killall",
                                                          "stop-service",  "restart-service", "stop-computer",
                                                          "restart-computer"};

// Searched as parts of the argument text, in this order.
constexpr std::array<std::string_view, 14> kWipingWords = {
    "drop database", "drop schema", "drop table", "truncate table", "migrate reset", "db reset", "db:reset",
    "db:drop",       "db drop",     "--force-reset", "dropdb",     "flushall",      "flushdb",  "dropdatabase("};

constexpr std::array<std::string_view, 19> kTextCommands = {
    "rg", "ag", "jq", "git", "sls", "cat", "sed", "awk", "tee", "echo", "grep", "gawk", "egrep", "fgrep",
    "printf", "findstr", "write-host", "write-output", "select-string"};

constexpr std::array<std::string_view, 10> kDatabaseClients = {"psql",   "mysql",   "mongo",   "sqlcmd",    "duckdb",
                                                               "mariadb", "sqlite3", "mongosh", "redis-cli", "cockroach"};

constexpr std::array<std::string_view, 9> kWebClients = {"xh",    "iwr",   "irm",  "curl", "wget", "http",
                                                         "https", "invoke-webrequest", "invoke-restmethod"};

constexpr std::array<std::string_view, 11> kAlwaysInstall = {"msiexec", "apt-get", "apt",    "dnf",
                                                              "brew",    "choco",   "scoop",  "winget",
                                                              "pacman",  "install-module", "install-package"};

// What the families know of a program name, looked up once per command.
enum NameKind : unsigned {
  kDiskName = 1u << 0,
  kSystemChange = 1u << 1,
  kClipboard = 1u << 2,
  kAlwaysKill = 1u << 3,
  kWiping = 1u << 4,
  kTextCommand = 1u << 5,
  kDatabaseClient = 1u << 6,
  kWebClient = 1u << 7,
  kInstallName = 1u << 8,
};

unsigned name_kinds(std::string_view name) {
  static const ShellNameKinds table = ShellNameKinds()
                                          .add(kDiskNames, kDiskName)
                                          .add(system_change_commands, kSystemChange)
                                          .add(kClipboardNames, kClipboard)
                                          .add(kAlwaysKills, kAlwaysKill)
                                          .add(kWipingWords, kWiping)
                                          .add(kTextCommands, kTextCommand)
                                          .add(kDatabaseClients, kDatabaseClient)
                                          .add(kWebClients, kWebClient)
                                          .add(kAlwaysInstall, kInstallName);
  return table.of(name);
}

// Every wiping word holds one of these within one word, so a command whose words hold none
// of them is not searched further.
bool may_hold_wiping_word(std::string_view lower) {
  return lower.find("drop") != std::string_view::npos || lower.find("truncate") != std::string_view::npos ||
         lower.find("reset") != std::string_view::npos || lower.find("flush") != std::string_view::npos;
}

bool any_is(const std::vector<std::string>& texts, std::string_view text) {
  for (const std::string& t : texts) {
    if (t == text) return true;
  }
  return false;
}

const std::string& first_arg(const ClassifiedCommand& c) {
  static const std::string kNone;
  return c.lower_args.empty() ? kNone : c.lower_args.front();
}

bool changes_system(const ClassifiedCommand& c, unsigned kinds, const std::string& lower_word) {
  if (kinds & (kSystemChange | kClipboard)) return true;
  if (c.name == "reg" && reg_subcommand_writes(first_arg(c))) return true;
  if (c.name == "git" && any_is(c.lower_args, "config") &&
      (any_is(c.lower_args, "--global") || any_is(c.lower_args, "--system")) &&
      (git_config_operand_count(c.lower_args, 1) > 1 || git_config_write_option(c.lower_args))) {
    return true;
  }
  if ((c.name == "npm" || c.name == "pnpm" || c.name == "yarn") && any_is(c.lower_args, "config") &&
      any_is(c.lower_args, "set")) {
    return true;
  }
  if (c.name == "net" && net_subcommand_changes(first_arg(c))) return true;
  return shell_words_change_system_by_text(lower_word, c.lower_args);
}

// The kill of a process the script did not start, by name, by listing or by pipe.
bool kills_elsewhere(const ClassifiedCommand& c, unsigned kinds, const ShellCheck& check) {
  if (kinds & kAlwaysKill) return true;
  if (c.name == "taskkill") {
    if (any_is(c.lower_args, "/im") || any_is(c.lower_args, "//im") || any_is(c.lower_args, "/fi") ||
        any_is(c.lower_args, "//fi")) {
      return true;
    }
    return !any_is(c.lower_args, "/pid") && !any_is(c.lower_args, "//pid");
  }
  if (c.name == "wmic") {
    bool terminate = false;
    for (const std::string& a : c.lower_args) terminate = terminate || a == "delete" || a.find("terminate") != std::string::npos;
    return any_is(c.lower_args, "process") && terminate;
  }
  if (c.name == "spps" || c.name == "stop-process") {
    const std::vector<std::string> ids = shell_words_after_id_option(c.lower_args);
    return ids.empty() || !shell_ids_all_known(ids, check, check.started_process_names);
  }
  if (c.name == "kill") {
    const std::span<const ShellWord> args(c.words.data() + 1, c.words.size() - 1);
    if (shell_words_mention_variable_of(args, check.process_list_names)) return true;
    for (const std::string& t : c.command->nested_texts) {
      if (shell_text_lists_processes(t)) return true;
    }
    return shell_words_any_non_numeric_target(args);
  }
  return false;
}

bool uploads(const ClassifiedCommand& c, std::span<const ShellWord> args) {
  if (c.name == "iwr" || c.name == "irm" || c.name == "invoke-webrequest" || c.name == "invoke-restmethod") {
    return any_is(c.lower_args, "-infile");
  }
  if (c.name == "curl" || c.name == "wget") return shell_words_upload_option(args);
  if (c.name == "scp" || c.name == "ftp" || c.name == "sftp" || c.name == "rsync") {
    return shell_words_any_remote_host(args);
  }
  return false;
}

bool is_pip(const ClassifiedCommand& c, std::size_t& subcommand_from) {
  if (c.name.starts_with("pip") && !text_not_version_number(std::string_view(c.name).substr(3))) {
    subcommand_from = 0;
    return true;
  }
  if (c.name.starts_with("python") || c.name == "py") {
    if (auto at = shell_words_find_python_pip(c.lower_args)) {
      subcommand_from = *at + 2;
      return true;
    }
  }
  return false;
}

void pip_install(const ClassifiedCommand& c, std::size_t from, ShellCheck& check) {
  const std::span<const ShellWord> args(c.words.data() + 1, c.words.size() - 1);
  const std::optional<ShellWord> sub = shell_words_first_operand_from(args, from);
  if (!sub) return;
  const std::string subcommand = unicode_lower(sub->text);
  if (subcommand != "install" && subcommand != "uninstall") return;
  if (any_is(c.lower_args, "--dry-run") || any_is(c.lower_args, "--help") || any_is(c.lower_args, "-h")) return;
  const bool local_program = c.expanded_first.find_first_of("/\\") != std::string::npos &&
                             shell_path_stays_inside(check, c.expanded_first);
  std::vector<std::string> texts;  // as written: a target folder keeps its case
  for (const ShellWord& w : args) texts.push_back(w.text);
  std::optional<std::string> target =
      shell_words_install_target_inline(shell_words_find_install_target_option(texts), texts);
  const bool local_target = target && shell_path_ok_owned(check, shell_word_expand(check, *target));
  if (!local_program && !local_target && !check.local_environment) check.verdict_flags.installs = true;
}

}  // namespace family_lists

void shell_family_system(const ClassifiedCommand& c, ShellCheck& check) {
  const unsigned kinds = family_lists::name_kinds(c.name);
  // 1. Disk and system.
  if ((kinds & family_lists::kDiskName) || (c.name.size() >= 4 && c.name.starts_with("mkfs"))) {
    check.verdict_flags.destroys_disk = true;
  }
  if (c.name == "reg" && family_lists::first_arg(c) == "delete") check.verdict_flags.destroys_disk = true;
  // 2. and 3. System changes and kills; the member call is searched in the command word too.
  const std::string lower_word = unicode_lower(c.words.front().text);
  const bool system = family_lists::changes_system(c, kinds, lower_word);
  const std::span<const std::string> word_only(&lower_word, 1);
  if (shell_words_kill_by_member(word_only) || shell_words_kill_by_member(c.lower_args) ||
      family_lists::kills_elsewhere(c, kinds, check) || system) {
    check.verdict_flags.works_outside = true;
  }
}

void shell_family_database(const ClassifiedCommand& c, ShellCheck& check) {
  const unsigned kinds = family_lists::name_kinds(c.name);
  // 1. A forced push rewrites the remote repository.
  if (c.name == "git" && family_lists::any_is(c.lower_args, "push") && shell_words_any_force_option(c.lower_args)) {
    check.verdict_flags.destroys_database = true;
  }
  if (kinds & family_lists::kTextCommand) return;
  // 2. The name itself is a wiping word (dropdb), or the arguments and input hold one.
  if (kinds & family_lists::kWiping) {
    check.verdict_flags.destroys_database = true;
    return;
  }
  const bool here_doc = (kinds & family_lists::kDatabaseClient) && c.command->here_doc;
  bool candidate = here_doc;
  for (const std::string& a : c.lower_args) candidate = candidate || family_lists::may_hold_wiping_word(a);
  if (!candidate) return;
  std::string text;
  for (const std::string& a : c.lower_args) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  if (here_doc) text += ' ' + unicode_lower(*c.command->here_doc);
  for (std::string_view w : family_lists::kWipingWords) {
    if (text.find(w) != std::string::npos) {
      check.verdict_flags.destroys_database = true;
      return;
    }
  }
}

void shell_family_uploads(const ClassifiedCommand& c, ShellCheck& check) {
  const std::span<const ShellWord> args(c.words.data() + 1, c.words.size() - 1);
  if (!family_lists::uploads(c, args)) return;
  const std::vector<std::string> urls = shell_words_urls(args, check, (family_lists::name_kinds(c.name) & family_lists::kWebClient) != 0);
  if (!urls_all_local(urls)) check.verdict_flags.works_outside = true;
}

void shell_family_installs(const ClassifiedCommand& c, ShellCheck& check) {
  const std::string& first = family_lists::first_arg(c);
  bool installs = (family_lists::name_kinds(c.name) & family_lists::kInstallName) != 0;
  if (c.name == "go" || c.name == "pipx" || c.name == "cargo") installs = first == "install";
  if (c.name == "npm" || c.name == "bun" || c.name == "pnpm") {
    installs = shell_words_any_global_option(c.lower_args) && shell_words_any_install_word(c.lower_args);
  }
  if (c.name == "yarn") installs = shell_words_any_global_option(c.lower_args);
  if (c.name == "dotnet") installs = shell_words_install_after(c.lower_args, 2);
  if (c.name == "uv") installs = first == "pip" && family_lists::any_is(c.lower_args, "--system");
  if (c.name == "conda" || c.name == "mamba" || c.name == "micromamba") {
    std::vector<std::string> texts;  // as written: the folder keeps its case
    for (std::size_t i = 1; i < c.words.size(); ++i) texts.push_back(c.words[i].text);
    const std::optional<std::string> prefix = shell_words_find_prefix_option(texts);
    installs = package_subcommand_changes(first) &&
               (!prefix || !shell_path_ok_owned(check, shell_word_expand(check, *prefix)));
  }
  if (installs) check.verdict_flags.installs = true;

  // Environment activation.
  if (c.name == "activate" && shell_path_stays_inside(check, c.expanded_first)) check.local_environment = true;
  if (c.name == "source" || c.name == ".") {
    for (std::size_t i = 1; i < c.words.size(); ++i) {
      if (shell_word_is_option(c.words[i].text, false)) continue;
      const std::optional<std::string> script = shell_word_if_activate(shell_word_expand(check, c.words[i].text));
      if (script && shell_path_stays_inside(check, *script)) check.local_environment = true;
      break;
    }
  }
  std::size_t from = 0;
  if (family_lists::is_pip(c, from)) family_lists::pip_install(c, from, check);
}

}  // namespace tv
