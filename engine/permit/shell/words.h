// Command words and paths: the program name of a command word, the positional arguments of
// a command, the recursive option, the absolute path that an argument names, and a path list
// without duplicates. Stateless readers that every shell check uses the same way.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/permit/shell/parser.h"

namespace tv {

/// The shell programs: a command that starts one runs the script it is given.
inline constexpr std::array<std::string_view, 7> shell_programs = {"sh",   "zsh",  "cmd",       "bash",
                                                                   "dash", "pwsh", "powershell"};

/// Commands that delete files or folders.
inline constexpr std::array<std::string_view, 10> deleting_commands = {
    "rm", "rd", "ri", "del", "rmdir", "erase", "shred", "unlink", "rimraf", "remove-item"};

/// The text without the commas at its end (a PowerShell list's separators).
inline std::string_view shell_cut_trailing_commas(std::string_view text) {
  while (text.ends_with(',')) text.remove_suffix(1);
  return text;
}

/// Commands that change the settings of the system.
inline constexpr std::array<std::string_view, 43> system_change_commands = {
    "setx", "schtasks", "netsh", "powercfg", "takeown", "crontab", "systemctl", "launchctl", "chsh",
    "set-executionpolicy", "new-service", "set-service", "remove-service", "register-scheduledtask",
    "unregister-scheduledtask", "set-itemproperty", "new-itemproperty", "remove-itemproperty",
    "add-mppreference", "set-mppreference", "new-netfirewallrule", "certutil", "dism", "wevtutil",
    "enable-windowsoptionalfeature", "disable-windowsoptionalfeature", "set-netfirewallprofile", "osascript",
    "automator", "shortcuts", "defaults", "pmset", "networksetup", "scutil", "systemsetup", "dscl", "tccutil",
    "spctl", "csrutil", "nvram", "softwareupdate", "security", "screencapture"};

/// The lower-case program name of a command word: "RM.EXE" gives "rm", "C:\x\tool.exe" gives
/// "tool", and a backslash cannot hide a listed dangerous name ("\rm", "r\m" give "rm").
std::string shell_command_name(std::string_view word);

/// The positional words among `words` (options, their PowerShell values and redirect
/// targets left out), in order.
std::vector<ShellWord> shell_positional_words(std::span<const ShellWord> words);

/// True when `text` equals one of the names (compared exactly; callers pass lower case).
bool shell_name_in(std::span<const std::string_view> names, std::string_view text);

/// A table from program names to the bit mask of the lists they stand in, so a command's
/// name is looked up once instead of in every list.
class ShellNameKinds {
 public:
  /// Adds `kind` to every name of the list.
  ShellNameKinds&& add(std::span<const std::string_view> names, unsigned kind) &&;
  /// The kinds of the name; 0 for a name of no list.
  unsigned of(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, unsigned> table_;
};

/// True when some word is "--recursive", "-recurse" or "-r" in any case.
bool shell_words_have_recurse(std::span<const ShellWord> words);

/// The absolute path (with `/`) that a word names relative to `current_folder`, or none when
/// the word needs evaluating first (variables, `%`, back-quotes, `~`) or is empty.
std::optional<std::string> shell_arg_to_path(std::string_view word, std::string_view current_folder);

/// Adds the cleaned path that `word` names to `list` unless an equal path is there; words
/// that name no file or no readable path leave the list as it is.
void shell_path_list_add(std::vector<std::string>& list, std::string_view current_folder, std::string_view word);

}  // namespace tv
