// The shell script parser: cuts a Bash or PowerShell command text into simple commands and
// their words, with the marks that the checks need. It never runs anything and never fails;
// nested scripts ($( … ), back-quotes, PowerShell ( … ) expressions) are cut out as texts
// and parsed on their own by shell_script_commands. Shared with the hook program, so it
// depends on nothing outside this folder and the standard library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

/// `cmd` is a cmd.exe text, read with Bash's rules but without brace expansion and with every
/// backslash kept as the path separator it is there.
enum class ShellDialect { bash, powershell, cmd };

/// Nested scripts are followed this many levels deep. A deeper one is not read: the command
/// that holds it is marked `too_deep`, so the verdict can judge it as the worst unknown.
inline constexpr int kShellNestingLimit = 64;

/// Bash brace expansion makes at most this many words in one script, its nested scripts
/// included. A command whose words would go beyond it is marked `too_deep`, as a command that
/// cannot be read in full.
inline constexpr std::size_t kShellBraceWordLimit = 4096;

/// One word of a simple command, after brace expansion (Bash), quote removal and escapes.
struct ShellWord {
  std::string text;
  bool quoted = false;           // some part was quoted (or a Bash backslash-space)
  bool redirect_target = false;  // the target of <, >, >>, >|, <>, &>, >&word
  bool redirect_output = false;  // the redirection writes (only with redirect_target)
  bool joined = false;           // PowerShell: a quoted part joined with other text
  bool before_paren = false;     // stood directly before a (
  bool here_string = false;      // follows <<< (or << in PowerShell)
  bool brace = false;            // holds a { not right after a $ (also each word a brace expansion made)
  bool glob = false;             // holds *, ? or [ outside quotes
  bool dollar = false;           // holds $ outside single quotes, or a "$()" placeholder
  bool arithmetic = false;       // holds a Bash $(( … ))
};

/// One simple command; the first word is the command name.
struct ShellCommand {
  std::vector<ShellWord> words;
  std::vector<std::string> nested_texts;   // nested scripts met in this command, in order
  std::optional<std::string> here_doc;     // Bash here-document body
  std::optional<std::string> group_label;  // word before "(", function name, "param" or "<("
  bool piped = false;                      // a single | stood before it
  bool call_operator = false;              // PowerShell: a lone & stood before it
  bool function_header = false;            // Bash: name() header
  // Cannot be read in full: holds a nested script beyond kShellNestingLimit, or its braces
  // expand beyond kShellBraceWordLimit words or kShellBraceDepthLimit groups.
  bool too_deep = false;
};

/// The result of one parse.
struct ShellScript {
  std::vector<ShellCommand> commands;     // in the order in which they end
  std::vector<std::string> nested_texts;  // every nested script met, in order, raw
  bool too_deep = false;                  // some nested script lies beyond kShellNestingLimit
};

/// Parses one command text; never fails (unclosed forms run to the end of the text).
ShellScript shell_script_parse(std::string_view text, ShellDialect dialect);

/// The commands of the text, then, for each nested text in order, its own commands
/// (recursively, depth first). Nesting beyond kShellNestingLimit is not followed: the
/// command that holds it is marked `too_deep` (or, when no command holds it, a command of
/// the one word "$()" so marked is added).
std::vector<ShellCommand> shell_script_commands(std::string_view text, ShellDialect dialect);

}  // namespace tv
