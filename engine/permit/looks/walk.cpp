// The entries of the looks, the walk over a parsed script and the look of one simple
// command.
#include "engine/permit/looks/walk.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <set>

#include "engine/base/path_text.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/looks/powershell.h"
#include "engine/permit/looks/programs.h"
#include "engine/permit/looks/read_path.h"
#include "engine/permit/looks/secrets.h"
#include "engine/permit/looks/words.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/prepare.h"
#include "engine/permit/shell/variables.h"

extern char** environ;

namespace tv {
namespace {

constexpr int kLookDepthMost = 8;
constexpr size_t kLookCombinationsMost = 64;
constexpr size_t kLookFoldersMost = 8;


}  // namespace

LookContext look_context_new(const ShellProject& project, bool powershell) {
  LookContext looks(shell_check_new(project, powershell ? ShellDialect::powershell : ShellDialect::bash));
  looks.project = project;
  looks.powershell = powershell;
  looks.current_folders.emplace();
  looks.current_folders->emplace_back(project.project_folder, 0);
  return looks;
}

namespace {

void name_known(ShellCheck& check, const std::string& key, const std::string& value) {
  check.unknown_names.erase(key);
  check.known_values[key] = value;
}

void name_unknown(ShellCheck& check, const std::string& key) {
  check.known_values.erase(key);
  check.unknown_names.insert(key);
}

void current_folder_follow(LookContext& looks) {
  if (looks.current_folders && looks.current_folders->size() == 1) {
    looks.check.current_folder = looks.current_folders->front().first;
  } else {
    looks.check.current_folder.reset();
  }
}

size_t matching_close(std::string_view text, size_t open) {
  int depth = 0;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return i;
  }
  return std::string_view::npos;
}

// The PowerShell words that may stand before a parenthesis without calling anything.
bool powershell_paren_word(std::string_view lower) {
  for (std::string_view ok : {"@", "if", "for", "while", "until", "elseif", "foreach"}) {
    if (lower == ok) return true;
  }
  return false;
}

LookOutcome powershell_word_check(const ShellWord& word) {
  const std::string lower = ascii_lower(word.text);
  if (word.before_paren) {
    if (powershell_paren_word(lower)) return std::nullopt;
    return look_objection("something is called: " + word.text + "(");
  }
  if (word.quoted && !word.dollar) return std::nullopt;
  for (const auto& [scope, name] : word_variable_refs(word.text, true)) {
    if (scope.empty()) continue;
    if (!(scope == "env" || scope == "local" || scope == "using" || scope == "script" || scope == "global" ||
          scope == "private"))
      return look_objection("a name read from another place than the names of the session");
  }
  for (size_t at = word.text.find("${"); at != std::string::npos; at = word.text.find("${", at + 2)) {
    const size_t close = matching_close(word.text, at + 1);
    if (close == std::string::npos) return look_objection("a bracket that does not close");
    const std::string inner = word.text.substr(at + 2, close - at - 2);
    if (!is_plain_name(inner)) return look_objection("a name in brackets that may be a file");
  }
  if (word.quoted) return std::nullopt;
  if (lower.find("::") != std::string::npos) return look_objection("a call of the system's own library");
  if (lower.starts_with('@') && lower != "@") return look_objection("a table of options, or a list written in one word");
  if (lower == "--%") return look_objection("the rest is handed over unread");
  if (lower.starts_with('[')) {
    const bool index = lower.size() > 2 && lower.back() == ']' &&
                       std::all_of(lower.begin() + 1, lower.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
    if (!index) return look_objection("a kind of thing is named in brackets");
  }
  for (std::string_view kept : {"-ov", "-pv", "-ev", "-wv", "-iv", "-ob"}) {
    if (lower == kept) return look_objection("what it gives is kept under a name");
  }
  for (std::string_view kept : {"-outv", "-pipelinev", "-errorv", "-warningv", "-informationv", "-outb"}) {
    if (lower.starts_with(kept)) return look_objection("what it gives is kept under a name");
  }
  return std::nullopt;
}

bool bash_brace_form_ok(std::string_view inner) {
  size_t n = 0;
  while (n < inner.size() &&
         (ascii_letter(static_cast<unsigned char>(inner[n])) || (inner[n] >= '0' && inner[n] <= '9') || inner[n] == '_'))
    ++n;
  const std::string_view rest = inner.substr(n);
  if (rest.empty()) return n > 0;
  if (n == 0) return false;
  for (std::string_view op : {":-", ":=", ":+", ":?", "-", "=", "+", "#", "%", "?", "/"}) {
    if (rest.starts_with(op)) return true;
  }
  return false;
}

LookOutcome bash_word_check(const ShellWord& word) {
  if (word.before_paren) return look_objection("something is called: " + word.text + "(");
  if (word.arithmetic || (word.dollar && word.text.find("$[") != std::string::npos))
    return look_objection("a sum, which the shell works out from what names hold");
  if (!word.dollar) return std::nullopt;
  const std::string& t = word.text;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '$') continue;
    if (i + 1 < t.size() && t[i + 1] == '{') {
      const size_t close = matching_close(t, i + 1);
      if (close == std::string::npos) return look_objection("a bracket that does not close");
      std::string inner = t.substr(i + 2, close - i - 2);
      if (inner.size() > 1 && inner.starts_with('#')) inner.erase(0, 1);
      if (!bash_brace_form_ok(inner)) return look_objection("a name read in a way that works something out: ${" + inner + "}");
      i = close;
      continue;
    }
    size_t end = i + 1;
    while (end < t.size() && (ascii_letter(static_cast<unsigned char>(t[end])) || (t[end] >= '0' && t[end] <= '9') ||
                              t[end] == '_'))
      ++end;
    if (end > i + 1 && end < t.size() && t[end] == '[') return look_objection("one of a list, picked by a sum");
  }
  return std::nullopt;
}

LookOutcome word_check(const LookContext& looks, const ShellWord& word) {
  if (word.dollar) {
    std::string without = word.text;
    for (size_t at = without.find("$()"); at != std::string::npos; at = without.find("$()")) without.erase(at, 3);
    if (without.find("$(") != std::string::npos) return look_objection("a command in a word that was not taken out of it");
  }
  return looks.powershell ? powershell_word_check(word) : bash_word_check(word);
}

std::vector<std::string> names_read_with_values(const LookContext& looks, const ShellCommand& command) {
  std::set<std::string> read;
  for (const ShellWord& word : command.words) {
    if (!word.dollar) continue;
    for (const auto& [scope, name] : word_variable_refs(word.text, looks.powershell)) {
      const std::string key = ascii_lower(name);
      if (scope != "env" && looks.script_values.contains(key)) read.insert(key);
    }
  }
  return {read.begin(), read.end()};
}

bool value_plain(const std::string& text) {
  const std::u32string chars = utf8_decode(text);
  return std::none_of(chars.begin(), chars.end(), is_white_space);
}

// The look of one simple command; what it sets and where it moves go into `effects`.
LookOutcome look_simple_command(LookContext& looks, const ShellCommand& command, bool starts_pipeline,
                                LookEffects& effects) {
  std::vector<ShellWord> all = looks.powershell ? shell_words_prepare(command.words) : command.words;
  std::vector<ShellWord> words;
  for (const ShellWord& w : all) {
    if (w.here_string) continue;
    if (!w.redirect_target) {
      words.push_back(w);
      continue;
    }
    if (look_quiet_target(unicode_lower(w.text))) continue;
    if (w.redirect_output) return look_objection("it writes into " + w.text);
    if (LookOutcome out = look_read_path(looks, look_word_make(looks, w), ReadMode::read_one_file)) return out;
  }
  if (starts_pipeline && effects.pipe_state == 2) effects.pipe_state = 0;
  if (looks.powershell) return look_powershell_simple(looks, std::move(words), command, starts_pipeline, effects);
  while (!words.empty() && !words.front().quoted &&
         one_of(std::array<std::string_view, 8>{"!", "do", "if", "then", "else", "elif", "while", "until"},
                words.front().text))
    words.erase(words.begin());
  if (words.empty()) return std::nullopt;
  if (words.front().text == "for" && !words.front().quoted) {
    if (words.size() < 3 || words[2].text != "in" || words[1].quoted)
      return look_objection("a loop that is not `for name in`");
    if (LookOutcome bad = look_name_settable(looks, words[1].text)) return bad;
    const std::vector<LookWord> values = look_words_make(looks, std::span(words).subspan(3));
    const std::string key = ascii_lower(words[1].text);
    if (!values.empty() && !look_words_need_split(values)) {
      for (const LookWord& v : values) effects.assignments.push_back({key, words[1].text, v.text});
    } else {
      effects.assignments.push_back({key, words[1].text, std::nullopt});
    }
    return std::nullopt;
  }
  if (words.size() == 1 && (words[0].text == "fi" || words[0].text == "done")) return std::nullopt;
  if (assignment_split(words.front().text)) {
    for (const ShellWord& w : words) {
      const std::optional<AssignmentSplit> split = assignment_split(w.text);
      if (!split) return look_objection("a name is set for one program");
      if (LookOutcome bad = look_name_settable(looks, split->name)) return bad;
      std::optional<std::string> value;
      if (!split->append) {
        ShellWord part = w;
        part.text = split->value;
        if (!part.brace) {
          value = look_word_value(looks, part);
          if (value && !value_plain(*value)) value.reset();
        }
      }
      effects.assignments.push_back({shell_variable_key(split->name), split->name, value});
    }
    return std::nullopt;
  }
  std::expected<std::string, LookObjection> name = look_program_name(looks, words.front().text);
  if (!name) return name.error();
  const std::vector<LookWord> rest = look_words_make(looks, std::span(words).subspan(1));
  return look_known_program(looks, *name, rest, effects);
}

void effects_apply(LookContext& looks, const LookEffects& effects) {
  if (effects.pipe_state != 2) looks.pipe_state = effects.pipe_state;
  std::map<std::string, std::pair<std::string, std::vector<std::optional<std::string>>>> grouped;
  for (const LookAssignment& a : effects.assignments) {
    auto& slot = grouped[a.key];
    if (slot.first.empty()) slot.first = a.name;
    slot.second.push_back(a.value);
  }
  for (auto& [key, group] : grouped) {
    name_unknown(looks.check, key);
    const bool all_known = std::all_of(group.second.begin(), group.second.end(), [](const auto& v) { return v.has_value(); });
    if (!looks.script_values.contains(key) && !looks.script_unknown.contains(key) && all_known) {
      std::vector<std::string> values{std::string()};
      for (const auto& v : group.second) values.push_back(*v);
      std::sort(values.begin(), values.end());
      values.erase(std::unique(values.begin(), values.end()), values.end());
      looks.script_values[key] = std::move(values);
      looks.script_spellings[key] = group.first;
    } else {
      looks.script_values.erase(key);
      looks.script_unknown.insert(key);
    }
  }
  if (!effects.folder_changes.empty() && looks.current_folders) {
    for (const LookFolderChange& change : effects.folder_changes) {
      if (!change.path) {
        looks.current_folders.reset();
        break;
      }
      const std::string key = path_key(*change.path);
      if (std::none_of(looks.current_folders->begin(), looks.current_folders->end(),
                       [&](const auto& f) { return path_key(f.first) == key; }))
        looks.current_folders->emplace_back(*change.path, change.flag);
    }
    if (looks.current_folders && looks.current_folders->size() > kLookFoldersMost) looks.current_folders.reset();
  }
  current_folder_follow(looks);
}

}  // namespace

std::optional<std::string> env_var_any_case(std::string_view name) {
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii_iequal(entry.substr(0, eq), name)) return utf8_lossy(entry.substr(eq + 1));
  }
  return std::nullopt;
}

LookOutcome look_script(LookContext& looks, std::string_view text) {
  const ShellScript script = shell_script_parse(text, looks.powershell ? ShellDialect::powershell : ShellDialect::bash);
  const std::vector<ShellCommand>& commands = script.commands;
  for (size_t ci = 0; ci < commands.size(); ++ci) {
    const ShellCommand& command = commands[ci];
    const bool starts_pipeline = ci + 1 < commands.size() && !command.piped && commands[ci + 1].piped;
    if (looks.depth > kLookDepthMost || command.too_deep) return look_objection("commands inside commands, too deep to follow");
    for (const std::string& nested : command.nested_texts) {
      LookOutcome out;
      ++looks.depth;
      if (looks.powershell) {
        out = look_script(looks, nested);
      } else {
        // A Bash substitution runs in a subshell: what it sets and where it moves stay there.
        auto folders = looks.current_folders;
        auto values = looks.script_values;
        auto spellings = looks.script_spellings;
        auto unknown = looks.script_unknown;
        auto unknown_names = looks.check.unknown_names;
        auto known_values = looks.check.known_values;
        const uint8_t pipe = looks.pipe_state;
        out = look_script(looks, nested);
        looks.current_folders = std::move(folders);
        looks.script_values = std::move(values);
        looks.script_spellings = std::move(spellings);
        looks.script_unknown = std::move(unknown);
        looks.check.unknown_names = std::move(unknown_names);
        looks.check.known_values = std::move(known_values);
        looks.pipe_state = pipe;
        current_folder_follow(looks);
      }
      --looks.depth;
      if (out) return out;
    }
    if (command.function_header) return look_objection("it writes a function");
    if (command.here_doc && command.here_doc->find_first_of("$`") != std::string::npos)
      return look_objection("text is fed in which the shell works something out");
    if (command.group_label) {
      if (!looks.powershell || !powershell_paren_word(ascii_lower(*command.group_label))) return look_objection("something is called: " + *command.group_label + "(");
    }
    for (const ShellWord& word : command.words) {
      if (LookOutcome out = word_check(looks, word)) return out;
    }
    std::vector<std::vector<std::pair<std::string, std::string>>> combinations(1);
    for (const std::string& key : names_read_with_values(looks, command)) {
      std::vector<std::vector<std::pair<std::string, std::string>>> next;
      for (const auto& combination : combinations) {
        for (const std::string& value : looks.script_values.at(key)) {
          next.push_back(combination);
          next.back().emplace_back(key, value);
          if (next.size() > kLookCombinationsMost) return look_objection("too many values to try");
        }
      }
      combinations = std::move(next);
    }
    LookEffects effects;
    for (const auto& combination : combinations) {
      for (const auto& [key, value] : combination) name_known(looks.check, key, value);
      LookOutcome out = look_simple_command(looks, command, starts_pipeline, effects);
      for (const auto& [key, value] : combination) name_unknown(looks.check, key);
      if (out) return out;
    }
    effects_apply(looks, effects);
  }
  return std::nullopt;
}

LookOutcome look_read_tool_path(std::string_view path, bool folder_search, const ShellProject& project) {
  std::string text = utf8_lossy(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.starts_with("//")) return look_objection("a path of another machine, or one in its long form");
  LookContext looks = look_context_new(project, false);
  if (folder_search) return read_reaches_secret(looks, text, ReadMode::read_folder_tree);
  if (path_is_secret(text, project)) return look_keys_objection(text);
  return std::nullopt;
}

LookOutcome look_shell_command(std::string_view tool, std::string_view command, const ShellProject& project) {
  const bool powershell = tool == "PowerShell";
  LookContext looks = look_context_new(project, powershell);
  looks.env_reader = [](std::string_view name) { return env_var_any_case(name); };
  for (std::string_view place : look_place_names()) looks.check.unknown_names.insert(std::string(place));
  looks.check.unknown_names.erase("pwd");
  if (powershell) {
    if (std::optional<std::string> home = known_folder_path()) name_known(looks.check, "home", *home);
  } else {
    for (std::string_view place : look_place_names()) {
      if (place == "cd" || place == "pwd" || place == "pshome" || place == "profile") continue;
      std::optional<std::string> value;
      if (place == "home") {
        value = looks.env_reader("HOME");
        if (!value) value = looks.env_reader("USERPROFILE");
      } else {
        std::string upper(place);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        value = looks.env_reader(upper);
      }
      if (value && utf8_valid(*value) && value->find('$') == std::string::npos)
        name_known(looks.check, std::string(place), *value);
    }
  }
  return look_script(looks, command);
}

}  // namespace tv
