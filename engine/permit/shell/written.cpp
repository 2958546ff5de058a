// The files a shell command writes; see written.h.
#include "engine/permit/shell/written.h"

#include <filesystem>
#include <optional>
#include <span>
#include <system_error>

#include "engine/base/path_text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/parser.h"
#include "engine/permit/shell/path_forms.h"
#include "engine/permit/shell/words.h"

namespace tv {
namespace {

using Words = std::span<const ShellWord>;

bool name_in(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

// The word after the first option (lower-cased) of `options` among all words but the last.
std::optional<std::string> option_value(Words args, std::initializer_list<std::string_view> options) {
  for (std::size_t k = 0; k + 1 < args.size(); ++k) {
    if (name_in(shell_lower(args[k].text), options)) return args[k + 1].text;
  }
  return std::nullopt;
}

// cd and its PowerShell forms: the first operand, when it names a readable path, becomes the
// current folder.
void change_folder(Words args, std::string& current) {
  for (const ShellWord& w : args) {
    if (w.text.empty()) return;
    if (w.text.front() == '-') continue;
    if (!shell_word_names_file(w.text)) return;
    if (auto path = shell_arg_to_path(w.text, current)) current = path_clean(*path);
    return;
  }
}

std::string last_part(std::string_view path) {
  std::size_t sep = path.find_last_of("/\\");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

bool names_folder(std::string_view destination, std::string_view current) {
  if (destination.ends_with('/') || destination.ends_with('\\')) return true;
  auto path = shell_arg_to_path(destination, current);
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::is_directory(*path, ec);
}

// cp, mv, Copy-Item, Move-Item and their aliases: the destination, or the file of that name
// inside it when it is a folder. A recursive copy names no single file.
void copy_targets(Words args, const std::vector<ShellWord>& positional, std::string_view current,
                  std::vector<std::string>& targets) {
  if (shell_words_have_recurse(args)) return;
  std::optional<std::string> destination = option_value(args, {"-destination"});
  if (!destination && positional.size() >= 2) destination = positional.back().text;
  if (!destination) return;
  if (!positional.empty() && names_folder(*destination, current)) {
    targets.push_back(path_trim_trailing_separators(*destination) + "/" + last_part(positional.front().text));
    return;
  }
  targets.push_back(*destination);
}

// sed writes its operands only with -i (or -i.suffix); the script is the first operand unless
// it came with -e.
void sed_targets(Words args, const std::vector<ShellWord>& positional, std::vector<std::string>& targets) {
  bool in_place = false;
  for (const ShellWord& w : args) {
    if (w.text == "-i" || (!w.quoted && w.text.size() > 2 && w.text.starts_with("-i"))) in_place = true;
  }
  if (!in_place) return;
  std::vector<std::string> scripts;
  bool with_option = false;
  for (std::size_t k = 0; k + 1 < args.size(); ++k) {
    if (args[k].text == "-e" || args[k].text == "--expression") {
      with_option = true;
      scripts.push_back(args[k + 1].text);
    }
  }
  for (std::size_t k = 0; k < positional.size(); ++k) {
    const std::string& text = positional[k].text;
    if (with_option) {
      bool script = false;
      for (const std::string& s : scripts) script = script || s == text;
      if (!script) targets.push_back(text);
    } else if (k > 0) {
      targets.push_back(text);
    }
  }
}

void new_item_targets(Words args, const std::vector<ShellWord>& positional, std::vector<std::string>& targets) {
  if (auto type = option_value(args, {"-type", "-itemtype"}); type && shell_lower(*type).starts_with('d')) return;
  if (auto path = option_value(args, {"-path", "-name"})) {
    targets.push_back(*path);
  } else if (!positional.empty()) {
    targets.push_back(positional.front().text);
  }
}

void content_targets(Words args, const std::vector<ShellWord>& positional, std::vector<std::string>& targets) {
  if (auto path = option_value(args, {"-path", "-literalpath", "-filepath"})) {
    targets.push_back(*path);
  } else if (!positional.empty()) {
    targets.push_back(positional.front().text);
  }
}

}  // namespace

std::vector<std::string> shell_written_paths(std::string_view command, bool powershell,
                                             std::string_view current_folder) {
  std::vector<std::string> list;
  std::string current(current_folder);
  const ShellDialect dialect = powershell ? ShellDialect::powershell : ShellDialect::bash;
  for (const ShellCommand& c : shell_script_commands(command, dialect)) {
    const Words words(c.words);
    // The name is the first word that no redirection took: ">log echo hi" runs echo.
    std::size_t at = 0;
    while (at < words.size() && words[at].redirect_target) ++at;
    if (words.empty()) continue;
    const std::string name = at < words.size() ? shell_command_name(words[at].text) : std::string();
    const Words args = at < words.size() ? words.subspan(at + 1) : Words();

    if (name_in(name, {"cd", "sl", "pushd", "chdir", "set-location"})) {
      change_folder(args, current);
      continue;
    }
    for (const ShellWord& w : words) {
      if (w.redirect_target && w.redirect_output) shell_path_list_add(list, current, w.text);
    }
    const std::vector<ShellWord> positional = shell_positional_words(args);
    std::vector<std::string> targets;
    if (name_in(name, {"sc", "ac", "set-content", "add-content", "out-file"})) {
      content_targets(args, positional, targets);
    } else if (name_in(name, {"ni", "new-item"})) {
      new_item_targets(args, positional, targets);
    } else if (name_in(name, {"tee", "touch"})) {
      for (const ShellWord& w : positional) targets.push_back(w.text);
    } else if (name == "sed") {
      sed_targets(args, positional, targets);
    } else if (name_in(name, {"cp", "cpi", "copy", "copy-item", "mv", "mi", "move", "move-item"})) {
      copy_targets(args, positional, current, targets);
    }
    for (const std::string& t : targets) shell_path_list_add(list, current, t);
  }
  return list;
}

}  // namespace tv
