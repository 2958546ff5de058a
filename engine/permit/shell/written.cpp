// The files a shell command writes; see written.h.
#include "engine/permit/shell/written.h"

#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "engine/base/path_text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/arg_words.h"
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
    if (name_in(unicode_lower(args[k].text), options)) return args[k + 1].text;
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

void new_item_targets(Words args, const std::vector<ShellWord>& positional, std::vector<std::string>& targets) {
  if (auto type = option_value(args, {"-type", "-itemtype"}); type && unicode_lower(*type).starts_with('d')) return;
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

// The options of the deleting commands whose value is the next word.
constexpr std::string_view kDeleteValueOptions[] = {
    "ea", "ev", "wa", "wv", "iv", "ov", "ob", "pv", "infa", "proga", "filter", "stream", "include", "exclude",
    "outbuffer", "credential", "erroraction", "outvariable", "errorvariable", "warningaction", "progressaction",
    "warningvariable", "pipelinevariable", "informationaction", "informationvariable"};

bool delete_value_option(const ShellWord& w) {
  if (w.quoted || !w.text.starts_with('-') || w.text.find(':') != std::string::npos) return false;
  const std::string name = unicode_lower(std::string_view(w.text).substr(1));
  for (std::string_view o : kDeleteValueOptions) {
    if (o == name) return true;
  }
  return false;
}

// The name and arguments of one command: the name is the first word that no redirection
// took (">log echo hi" runs echo).
struct NamedCommand {
  std::string name;
  Words args;
};
NamedCommand named(const ShellCommand& c) {
  const Words words(c.words);
  std::size_t at = 0;
  while (at < words.size() && words[at].redirect_target) ++at;
  if (at >= words.size()) return {};
  return {shell_command_name(words[at].text), words.subspan(at + 1)};
}

bool changes_folder(const NamedCommand& n, std::string& current) {
  if (!name_in(n.name, {"cd", "sl", "pushd", "chdir", "set-location"})) return false;
  change_folder(n.args, current);
  return true;
}

// Calls `each` with every command of the text that has words and changes no folder, its
// name and arguments, and the current folder as the changes of folder before it left it.
template <typename Each>
void for_each_command(std::string_view command, bool powershell, std::string_view current_folder, Each each) {
  std::string current(current_folder);
  const ShellDialect dialect = powershell ? ShellDialect::powershell : ShellDialect::bash;
  for (const ShellCommand& c : shell_script_commands(command, dialect)) {
    if (c.words.empty()) continue;
    const NamedCommand n = named(c);
    if (!changes_folder(n, current)) each(c, n, std::as_const(current));
  }
}

// One option word of an in-place editor, read as a bundle of short options: whether it
// turns on in-place editing, and whether it ends in an option whose value is the next word.
struct EditorOption {
  bool in_place = false;
  bool script = false;       // gave the program text (-e, -f, --expression …)
  bool value_next = false;   // its value is the next word
};

EditorOption editor_option(std::string_view name, std::string_view word) {
  EditorOption o;
  const bool sed = name == "sed";
  if (word.starts_with("--")) {
    const std::string_view long_name = word.substr(0, word.find('='));
    const bool inline_value = word.find('=') != std::string_view::npos;
    if (long_name == "--in-place") o.in_place = true;
    if (long_name == "--expression" || long_name == "--file") {
      o.script = true;
      o.value_next = !inline_value;
    }
    return o;
  }
  // sed: -i[SUFFIX], -e SCRIPT, -f FILE, -l N; perl and ruby: -i[EXT], -e CODE, -E CODE, and
  // -I, -M, -m, -r with their values; the letters before them are switches (-ni, -pi, -i.bak).
  const std::string_view value_letters = sed ? "efl" : "eEIMmr";
  for (std::size_t k = 1; k < word.size(); ++k) {
    const char letter = word[k];
    if (letter == 'i') {
      o.in_place = true;
      return o;  // the rest is the suffix of the kept copy
    }
    if (value_letters.find(letter) != std::string_view::npos) {
      o.script = letter == 'e' || letter == 'E' || (sed && letter == 'f');
      o.value_next = k + 1 == word.size();
      return o;
    }
  }
  return o;
}

}  // namespace

std::vector<ShellWord> shell_in_place_targets(std::string_view name, std::span<const ShellWord> args) {
  if (!name_in(name, {"sed", "perl", "ruby"})) return {};
  bool in_place = false;
  bool script_given = false;
  std::vector<ShellWord> operands;
  for (std::size_t k = 0; k < args.size(); ++k) {
    const ShellWord& w = args[k];
    if (w.redirect_target) continue;
    if (w.quoted || w.text.size() < 2 || w.text[0] != '-' || w.text == "--") {
      operands.push_back(w);
      continue;
    }
    const EditorOption o = editor_option(name, w.text);
    in_place = in_place || o.in_place;
    script_given = script_given || o.script;
    if (o.value_next) ++k;
  }
  if (!in_place) return {};
  // Without -e the first operand is the program (sed's script, perl's or ruby's file).
  if (!script_given && !operands.empty()) operands.erase(operands.begin());
  return operands;
}

std::vector<std::string> shell_deleted_paths(std::string_view command, bool powershell,
                                             std::string_view current_folder) {
  std::vector<std::string> list;
  for_each_command(command, powershell, current_folder, [&](const ShellCommand&, const NamedCommand& n,
                                                             const std::string& current) {
    if (!name_in(n.name, {"rm", "rd", "ri", "del", "rmdir", "erase", "shred", "unlink", "rimraf", "remove-item"})) {
      return;
    }
    const bool slash_options = name_in(n.name, {"rd", "del", "rmdir", "erase"});
    for (std::size_t k = 0; k < n.args.size(); ++k) {
      const ShellWord& w = n.args[k];
      if (delete_value_option(w)) {
        ++k;  // its value
        continue;
      }
      if (w.redirect_target || (!w.quoted && !w.text.empty() && w.text.front() == '-')) continue;
      // del /q, rd /s: cmd.exe options, which would otherwise read as drives (/q is Q:).
      if (slash_options && !w.quoted && w.text.starts_with('/') && shell_word_is_option(w.text, true)) continue;
      shell_path_list_add(list, current, w.text);
    }
  });
  return list;
}

std::string path_display_name(std::string_view path) {
  std::string text(path);
  for (char& ch : text) {
    if (ch == '\\') ch = '/';
  }
  while (text.ends_with('/')) text.pop_back();
  const std::size_t slash = text.rfind('/');
  std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (last.empty()) return std::string(text_trim(path));
  return last;
}

std::string list_join_more(std::string_view language, const std::vector<std::string>& texts) {
  const bool ja = language == "ja";
  std::vector<std::string> items(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, texts.size())));
  if (texts.size() >= 4) {
    items.push_back(text_fill_placeholders(ja ? "ほか{n}件" : "{n} more", {{"n", std::to_string(texts.size() - 3)}}));
  }
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ja ? "、" : ", ";
    out += items[i];
  }
  return out;
}

std::string text_fill_placeholders(std::string_view text,
                                   const std::vector<std::pair<std::string, std::string>>& values) {
  std::string out(text);
  for (const auto& [name, value] : values) {
    const std::string key = "{" + name + "}";
    std::string next;
    std::size_t from = 0;
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, from)) {
      next.append(out, from, at - from);
      next += value;
      from = at + key.size();
    }
    next.append(out, from, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::vector<std::string> shell_written_paths(std::string_view command, bool powershell,
                                             std::string_view current_folder) {
  std::vector<std::string> list;
  for_each_command(command, powershell, current_folder, [&](const ShellCommand& c, const NamedCommand& n,
                                                             const std::string& current) {
    const std::string& name = n.name;
    const Words args = n.args;
    for (const ShellWord& w : c.words) {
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
    } else if (name_in(name, {"sed", "perl", "ruby"})) {
      for (const ShellWord& w : shell_in_place_targets(name, args)) targets.push_back(w.text);
    } else if (name_in(name, {"cp", "cpi", "copy", "copy-item", "mv", "mi", "move", "move-item"})) {
      copy_targets(args, positional, current, targets);
    }
    for (const std::string& t : targets) shell_path_list_add(list, current, t);
  });
  return list;
}

}  // namespace tv
