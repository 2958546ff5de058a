// Process, system and PowerShell forms: the word tests by which the classifier tells a kill
// of a process the script did not start, a subcommand of net, reg or git config that writes,
// a PowerShell text that touches the registry, elevates itself or sends keys to other
// windows, and a remote PowerShell session. Text only; the variable tables are read where
// an id or a name must be known.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/parser.h"

namespace tv {

/// Some (lower-cased) text closes or kills a process through a member call: it holds
/// "closemainwindow", ".kill", ".terminate" or "process.kill".
bool shell_words_kill_by_member(std::span<const std::string> texts);

/// The texts behind the first text that is exactly "-id", up to the next one that begins
/// with "-"; empty without "-id" or when the text right behind it is an option.
std::vector<std::string> shell_words_after_id_option(std::span<const std::string> texts);

/// Every comma-separated piece of every id text is known: its expansion is ASCII digits, or
/// it is "$name…" with the name in `names` (the processes the script started).
bool shell_ids_all_known(std::span<const std::string> ids, const ShellCheck& check,
                         const std::unordered_set<std::string>& names);

/// Some word that is no redirection target is empty, or does not begin with "$", "%" or "-"
/// and holds a character other than an ASCII digit (a kill by name, not by id).
bool shell_words_any_non_numeric_target(std::span<const ShellWord> words);

/// The index of the first unquoted "-v" that has a word behind it (printf -v NAME).
std::optional<std::size_t> shell_words_find_printf_var(std::span<const ShellWord> words);

/// "add", "copy", "load", "import" or "restore": a reg subcommand that writes.
bool reg_subcommand_writes(std::string_view text);

/// "use", "user", "stop", "share", "start" or "localgroup": a net subcommand that changes.
bool net_subcommand_changes(std::string_view text);

/// The command word (when given), then each text, lower-cased, holds
/// "setenvironmentvariable", "microsoft.win32.registry", "-verb runas" or "sendkeys".
bool shell_words_change_system_by_text(std::optional<std::string_view> command_word,
                                       std::span<const std::string> texts);

/// The text, kept only when its lower-cased form holds "activate".
std::optional<std::string> shell_word_if_activate(std::optional<std::string> text);

/// The lower-cased texts of the optional word followed by the words.
std::vector<std::string> shell_words_lowercase_all(const ShellWord* first, std::span<const ShellWord> words);

/// The lower-cased text holds one of `needles`.
bool text_contains_any(std::span<const std::string_view> needles, std::string_view text);

/// Some word is unquoted and begins with "$", holds "$()", or, lower-cased, is "-cn",
/// "-session", "-filepath", "-hostname" or "-computername": the command runs elsewhere or
/// runs a script file.
bool shell_words_name_remote_session(std::span<const ShellWord> words);

/// "-" followed by a PowerShell operator name (-eq, -ceq, -inotlike, -f …), any case.
bool powershell_operator_word(std::string_view text);

}  // namespace tv
