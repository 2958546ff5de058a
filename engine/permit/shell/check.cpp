// The shell check and its verdict; see check.h.
#include "engine/permit/shell/check.h"

#include <array>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/classify.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/words.h"

namespace tv {
namespace {

// Random-name expressions, lower-cased, in the order they are tried: longer forms of one
// expression come before their prefixes.
constexpr std::array<std::string_view, 10> kRandomNameForms = {
    "[guid]::newguid().tostring('n')",        "[guid]::newguid().tostring(\"n\")",
    "[guid]::newguid().tostring()",           "[guid]::newguid().guid",
    "[guid]::newguid()",                      "[system.guid]::newguid().tostring('n')",
    "[system.guid]::newguid().tostring()",    "[system.guid]::newguid()",
    "[io.path]::getrandomfilename()",         "[system.io.path]::getrandomfilename()",
};

// Properties whose selection yields another place than the item itself.
constexpr std::array<std::string_view, 9> kPlaceProperties = {
    "root", "drive", "parent", "target", "psdrive", "directory", "linktarget", "psparentpath", "directoryname"};

bool tr_filters(std::span<const ShellWord> words) {
  std::vector<std::string_view> operands;
  bool delete_mode = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    if (!w.quoted && w.text == "-d") delete_mode = true;
    if (w.quoted || w.text.empty() || w.text[0] != '-') operands.push_back(w.text);
  }
  if (delete_mode) {
    // Deleting line ends or quotes only changes the text, never the places it names.
    for (std::string_view op : operands) {
      if (!(op == "\n" || op == "\r" || op == "\"" || op == "'" || op == "\\r" || op == "\\n" ||
            op == "\\r\\n")) {
        return false;
      }
    }
    return true;
  }
  if (operands.size() != 2) return false;
  for (std::string_view op : operands) {
    if (!(op == "\\" || op == "/" || op == "\\\\")) return false;
  }
  return true;
}

// One part of a sed substitution up to the unescaped delimiter; a backslash keeps the
// character after it in the part.
std::optional<std::string_view> sed_part(std::string_view text, std::size_t& i, char delimiter) {
  const std::size_t start = i;
  while (i < text.size()) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      i += 2;
      continue;
    }
    if (text[i] == delimiter) {
      std::string_view part = text.substr(start, i - start);
      ++i;
      return part;
    }
    ++i;
  }
  return std::nullopt;
}

bool only_separators(std::string_view s) { return !s.empty() && s.find_first_not_of("\\/") == std::string_view::npos; }

bool sed_script_filters(std::string_view w) {
  if (w.empty()) return false;
  if (w.find_first_not_of("0123456789dpq,$") == std::string_view::npos) return true;
  if (w.size() <= 4 || w[0] != 's') return false;
  const char delimiter = w[1];
  std::size_t i = 2;
  auto pattern = sed_part(w, i, delimiter);
  if (!pattern) return false;
  auto replacement = sed_part(w, i, delimiter);
  if (!replacement) return false;
  return only_separators(*pattern) && only_separators(*replacement);
}

bool sed_filters(std::span<const ShellWord> words) {
  for (std::size_t i = 1; i < words.size(); ++i) {
    const ShellWord& w = words[i];
    if (!w.quoted && !w.text.empty() && w.text[0] == '-') continue;
    if (!sed_script_filters(w.text)) return false;
  }
  return true;
}

bool is_foreach_name(const ShellCommand& c) {
  if (c.words.size() != 1) return false;
  std::string name = shell_command_name(c.words[0].text);
  return name == "%" || name == "foreach" || name == "foreach-object";
}

bool emits_item_path(const ShellCommand& c) {
  if (c.piped || c.words.size() != 1) return false;
  std::string lower = unicode_lower(c.words[0].text);
  return lower == "$_" || lower == "$_.path" || lower == "$_.name" || lower == "$_.fullname" ||
         lower == "$psitem.name" || lower == "$psitem.fullname";
}

// How the output of each command is used: 2 feeds no pipe, 1 only filters, 0 else. Worked
// out from the back in one pass, so a pipeline of many stages costs no more than its length.
std::vector<int> pipe_states_of(const std::vector<ShellCommand>& commands) {
  std::vector<int> states(commands.size(), 2);
  std::size_t end = commands.size();  // the end of the pipeline the command belongs to
  bool filters_after = true;          // every stage after the current one, up to `end`, filters
  for (std::size_t i = commands.size(); i-- > 0;) {
    if (i + 1 < commands.size() && !commands[i + 1].piped) {
      end = i + 1;
      filters_after = true;
    }
    if (i + 1 == end) {
      states[i] = 2;
    } else {
      states[i] = filters_after ? 1 : 0;
    }
    if (!commands[i].piped) continue;
    // This stage's own part for the stages before it. The last stage may be a ForEach-Object
    // whose block only emits the item's path or name; the parser cut the block's first
    // command off behind it.
    const bool last = i + 1 == end;
    const bool filters = shell_stage_is_filter(commands[i].words) ||
                         (last && is_foreach_name(commands[i]) && end < commands.size() &&
                          emits_item_path(commands[end]));
    filters_after = filters_after && filters;
  }
  return states;
}

void merge(ShellFlags& into, const ShellFlags& from) {
  into.deletes = into.deletes || from.deletes;
  into.deletes_outside = into.deletes_outside || from.deletes_outside;
  into.destroys_outside = into.destroys_outside || from.destroys_outside;
  into.works_outside = into.works_outside || from.works_outside;
  into.destroys_disk = into.destroys_disk || from.destroys_disk;
  into.destroys_database = into.destroys_database || from.destroys_database;
  into.installs = into.installs || from.installs;
}

}  // namespace

ShellCheck shell_check_new(const ShellProject& project, ShellDialect dialect) {
  ShellCheck check;
  check.project = &project;
  check.current_folder = project.project_folder;
  check.powershell = dialect == ShellDialect::powershell;
  return check;
}

ShellVerdict shell_command_findings(std::string_view text, const ShellProject& project, ShellDialect dialect) {
  ShellCheck check = shell_check_new(project, dialect);
  if (check.powershell) check.expression_call = shell_text_calls_expression(text);
  shell_destroy_check(text, check);
  return ShellVerdict{std::move(check.noted_paths), check.verdict_flags, check.unreadable};
}

bool shell_text_calls_expression(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i++];
    if (c != '.' && c != '&') continue;
    std::size_t j = i;
    while (j < text.size()) {
      std::size_t next = j;
      if (!is_white_space(utf8_step(text, next))) break;
      j = next;
    }
    if (j < text.size() && text[j] == '(') return true;
  }
  return false;
}

bool shell_current_folder_inside(const ShellCheck& check) {
  if (!check.current_folder || check.project == nullptr) return false;
  // The usual case: the check still runs in the project folder itself.
  if (check.project->project_folder.size() > 3 && *check.current_folder == check.project->project_folder) return true;
  if (!check.inside_memo_set || check.inside_memo_folder != *check.current_folder) {
    check.inside_memo_folder = *check.current_folder;
    check.inside_memo = path_inside_project(*check.project, *check.current_folder);
    check.inside_memo_set = true;
  }
  return check.inside_memo;
}

void shell_check_mark_unknown(ShellCheck& check) {
  check.verdict_flags.works_outside = true;
  check.verdict_flags.deletes = true;
  check.verdict_flags.deletes_outside = true;
  check.unreadable = true;
}

void shell_destroy_check(std::string_view text, ShellCheck& check) {
  if (check.walk_depth >= kShellWalkLimit || check.project == nullptr) {
    // Text nested this deep through evaluation and nested shells is not read: it could do
    // anything, and reading it could exhaust the stack. A check without a project has
    // nothing to judge against.
    shell_check_mark_unknown(check);
    return;
  }
  ++check.walk_depth;
  const int saved_pipe_state = check.pipe_state;
  const ShellDialect dialect = check.powershell ? ShellDialect::powershell
                               : check.cmd_mode   ? ShellDialect::cmd
                                                  : ShellDialect::bash;
  const std::string replaced = check.powershell ? shell_random_names_replace(text) : std::string();
  const std::vector<ShellCommand> commands =
      shell_script_commands(check.powershell ? std::string_view(replaced) : text, dialect);

  const std::vector<int> pipe_states = pipe_states_of(commands);
  for (std::size_t i = 0; i < commands.size(); ++i) {
    const ShellCommand& command = commands[i];
    check.pipe_state = pipe_states[i];
    const bool records = check.walk_depth == 1 && check.command_records.has_value();
    ShellFlags before;
    if (records) {
      before = check.verdict_flags;
      check.verdict_flags = ShellFlags{};
      check.outside_before = before.works_outside;
    }
    if (command.too_deep) shell_check_mark_unknown(check);
    shell_command_classify(command, check);
    check.strict_roots = false;
    if (command.group_label == "<(" && check.passes_outside_paths) check.verdict_flags.works_outside = true;
    if (records) {
      const ShellFlags own = check.verdict_flags;
      check.verdict_flags = before;
      merge(check.verdict_flags, own);
      check.command_records->push_back(ShellCommandRecord{command, shell_flags_kind(own)});
    }
  }

  check.pipe_state = saved_pipe_state;
  --check.walk_depth;
}

std::string shell_random_names_replace(std::string_view text) {
  const std::string lower = ascii_lower(text);
  if (lower.find("newguid()") == std::string::npos && lower.find("getrandomfilename()") == std::string::npos) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool replaced = false;
    for (std::string_view form : kRandomNameForms) {
      if (std::string_view(lower).substr(i).starts_with(form)) {
        out += "'a-word'";
        i += form.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

bool shell_stage_is_filter(std::span<const ShellWord> words) {
  if (words.empty()) return false;
  const std::string name = shell_command_name(words[0].text);
  static constexpr std::array<std::string_view, 11> kFilters = {
      "head", "tail", "sort", "uniq", "where", "cygpath", "out-string", "get-unique", "sort-object", "where-object",
      "tee"};
  if (shell_name_in(kFilters, name)) return true;
  if (name == "select" || name == "select-object") {
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (shell_name_in(kPlaceProperties, unicode_lower(words[i].text))) return false;
    }
    return true;
  }
  if (name == "tr") return tr_filters(words);
  if (name == "sed") return sed_filters(words);
  return false;
}

}  // namespace tv
