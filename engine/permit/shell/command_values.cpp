// Path values of commands; see command_values.h.
#include "engine/permit/shell/command_values.h"

#include <array>
#include <charconv>
#include <optional>
#include <vector>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/arg_words.h"
#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/hidden_code.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/path_forms.h"
#include "engine/permit/shell/path_values.h"
#include "engine/permit/shell/path_words.h"
#include "engine/permit/shell/unsure_words.h"
#include "engine/permit/shell/words.h"

namespace tv {
namespace {

// Programs whose options may be written "/x".
constexpr std::array<std::string_view, 26> kCmdStylePrograms = {
    "rd",      "sc",      "del",     "dir",      "cmd",      "reg",      "net",      "copy",   "move",
    "erase",   "rmdir",   "xcopy",   "where",    "start",    "format",   "attrib",   "icacls", "findstr",
    "msiexec", "netstat", "robocopy", "taskkill", "shutdown", "schtasks", "tasklist", "ipconfig"};

constexpr std::array<std::string_view, 8> kInterpreters = {"py",   "bun",  "node",   "deno",
                                                           "ruby", "perl", "python", "python3"};

constexpr std::array<std::string_view, 12> kTextSearchers = {"rg",   "ag",    "jq",    "sed",     "awk",  "sls",
                                                             "grep", "gawk",  "egrep", "fgrep", "findstr",
                                                             "select-string"};

constexpr std::array<std::string_view, 14> kShortOutputs = {"wc",    "bc",     "id",     "seq",      "date",
                                                            "expr",  "nproc",  "uname",  "whoami",   "uuidgen",
                                                            "hostname", "get-date", "new-guid", "get-random"};

constexpr std::array<std::string_view, 14> kPathGiving = {
    "gi",       "ls",       "gci",        "dir",          "find",         "dirname",     "cygpath",
    "realpath", "readlink", "get-item",   "split-path",   "resolve-path", "convert-path", "get-childitem"};

// A .NET or COM object whose effect on paths cannot be read from the text.
bool dotnet_object_named(std::span<const ShellWord> words) {
  for (const ShellWord& w : words) {
    const std::string lower = unicode_lower(w.text);
    for (std::string_view part : {"io.", "process", "webclient", "comobject"}) {
      if (lower.find(part) != std::string::npos) return true;
    }
  }
  return false;
}

PathValue path_or_unknown(const std::optional<std::string>& text) {
  return text ? PathValue::of_path(*text) : PathValue::unknown();
}

std::string forward(std::string_view folder) { return path_text_forward(folder); }

// Raises the check's substitution depth for the life of the guard.
class SubstitutionDepth {
 public:
  explicit SubstitutionDepth(const ShellCheck& check) : check_(check) { ++check_.substitution_depth; }
  ~SubstitutionDepth() { --check_.substitution_depth; }
  SubstitutionDepth(const SubstitutionDepth&) = delete;
  SubstitutionDepth& operator=(const SubstitutionDepth&) = delete;

 private:
  const ShellCheck& check_;
};

// The "{n}" placeholders of a PowerShell format text filled with the arguments; absent when a
// placeholder has no leading digits, an index too large or beyond the arguments, or no "}".
std::optional<std::string> format_fill(std::string_view format, const std::vector<std::string>& arguments) {
  std::string out;
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '{') {
      out.push_back(format[i++]);
      continue;
    }
    const std::size_t close = format.find('}', i + 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::size_t k = i + 1;
    while (k < close && format[k] >= '0' && format[k] <= '9') ++k;
    if (k == i + 1) return std::nullopt;
    std::size_t index = 0;
    auto [end, error] = std::from_chars(format.data() + i + 1, format.data() + k, index);
    if (error != std::errc() || end != format.data() + k || index >= arguments.size()) return std::nullopt;
    out += arguments[index];
    i = close + 1;
  }
  return out;
}

// printf's output with each conversion replaced by the next argument ("_" when none is left)
// and every other "%" by "_"; "%%" prints one "%", so it becomes one "_".
std::string printf_fill(std::string_view format, std::span<const std::string> arguments) {
  std::string out;
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i] != '%') {
      out.push_back(format[i++]);
      continue;
    }
    if (i + 1 < format.size() && format[i + 1] == '%') {
      out.push_back('_');
      i += 2;
      continue;
    }
    std::size_t k = i + 1;
    while (k < format.size() && ((format[k] >= '0' && format[k] <= '9') || format[k] == ' ' || format[k] == '#' ||
                                 format[k] == '+' || format[k] == '-' || format[k] == '.')) {
      ++k;
    }
    if (k < format.size() && ascii_letter(format[k])) {
      out += next < arguments.size() ? arguments[next++] : std::string("_");
      i = k + 1;
      continue;
    }
    out.push_back('_');
    ++i;
  }
  return out;
}

// PowerShell expressions of one word: a quoted text, a variable, or a location.
std::optional<PathValue> single_expression(const ShellCheck& check, const ShellWord& w) {
  if (!(w.quoted || w.text.starts_with('$') || shell_word_looks_like_location(w.text))) return std::nullopt;
  if (w.joined || (w.before_paren && !powershell_member_is_harmless(w.text))) return PathValue::unknown();
  if (w.quoted || w.text.find('+') == std::string::npos) return path_or_unknown(shell_word_path_value(check, w.text));
  return PathValue::unknown();
}

// PowerShell expressions of three or more words: concatenation, the format operator, and
// comparisons whose result is no place.
std::optional<PathValue> multi_word_expression(const ShellCheck& check, std::span<const ShellWord> words) {
  const std::size_t n = words.size();
  bool concatenation = n % 2 == 1;
  for (std::size_t k = 0; concatenation && k < n; ++k) {
    concatenation = k % 2 == 0 ? shell_word_is_plain_value(words[k]) : (words[k].text == "+" && !words[k].quoted);
  }
  if (concatenation) {
    std::optional<std::vector<std::string>> parts = shell_words_path_values_step(check, words, 2);
    if (!parts) return PathValue::unknown();
    std::string joined;
    for (const std::string& p : *parts) joined += p;
    return PathValue::of_path(std::move(joined));
  }

  bool format = words[0].quoted && !words[0].joined && !words[1].quoted && unicode_lower(words[1].text) == "-f";
  for (std::size_t k = 2; format && k < n; ++k) format = shell_word_is_plain_value(words[k]);
  if (format) {
    std::optional<std::vector<std::string>> arguments = shell_words_path_values(check, words.subspan(2));
    if (!arguments) return PathValue::unknown();
    std::optional<std::string> filled = format_fill(words[0].text, *arguments);
    if (!filled) return PathValue::unknown();
    return path_or_unknown(shell_word_variables_blanked(check, *filled));
  }

  const std::string op = unicode_lower(words[1].text);
  if (!words[1].quoted && op != "-replace" && op != "-creplace" && op != "-ireplace" && !words[0].quoted &&
      words[0].text.starts_with('$')) {
    std::optional<ShellVariableReference> ref = shell_variable_reference_parse(utf8_decode(words[0].text), 0);
    if (ref && shell_variable_is_harmless_owned(check, *ref) && !shell_words_any_path_like(words.subspan(3)) &&
        n <= 4) {
      return PathValue::harmless();
    }
    return PathValue::unknown();
  }
  return std::nullopt;
}

// Interpreter code that asks for a known folder.
PathValue interpreter_value(const ShellCheck& check, std::span<const ShellWord> words) {
  std::string code;
  for (std::size_t k = 1; k < words.size(); ++k) {
    if (k > 1) code.push_back(' ');
    code += unicode_lower(words[k].text);
  }
  auto holds = [&](std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) {
      if (code.find(p) != std::string::npos) return true;
    }
    return false;
  };
  if (holds({"tmpdir()", "gettempdir()", "gettemppath"})) {
    return path_or_unknown(check.project ? check.project->temp_folder : std::nullopt);
  }
  if (holds({"homedir()", "expanduser", "path.home()"})) return path_or_unknown(known_folder_path());
  if (holds({"process.cwd()", "getcwd()"})) return path_or_unknown(current_folder_known(check.current_folder));
  return PathValue::unknown();
}

PathValue which_value(const ShellCheck& check, std::span<const std::string> positional) {
  if (!check.project || check.project->shell_folders.empty()) return PathValue::unknown();
  const std::string folder = forward(check.project->shell_folders.front());
  std::vector<ShellWord> named;
  for (const std::string& t : positional) named.push_back(ShellWord{.text = t});
  if (shell_words_any_destructive_name(named)) {
    return PathValue::of_path(folder + "/" + shell_words_find_destructive_name(named).value_or(""));
  }
  return PathValue::of_path(folder + "/a-program-that-was-looked-up");
}

PathValue echo_value(const ShellCheck& check, std::span<const ShellWord> words, const std::string& name,
                     std::vector<std::string> positional, bool unsure) {
  std::vector<std::string> raw;
  for (std::size_t k = 1; k < words.size(); ++k) raw.push_back(words[k].text);
  if (unsure || shell_words_any_escape(raw)) return PathValue::unknown();
  std::optional<std::string> format;
  if (name == "printf" && !positional.empty()) {
    format = positional.front();
    positional.erase(positional.begin());
  }
  if (std::optional<std::string> outside = shell_words_find_outside_path(check, positional)) {
    return PathValue::of_path(*outside);
  }
  if (name != "printf") {
    std::string first = positional.empty() ? std::string() : positional.front();
    for (char& c : first) {
      if (c == '%') c = '_';
    }
    return PathValue::of_path(std::move(first));
  }
  return PathValue::of_path(printf_fill(format.value_or(""), positional));
}

PathValue join_path_value(const ShellCheck& check, std::span<const ShellWord> words,
                          std::span<const std::string> positional, bool unsure) {
  std::optional<std::string> path = shell_words_option_value(check, words, {"-path", "-literalpath"});
  std::optional<std::string> child = shell_words_option_value(check, words, {"-childpath"});
  std::vector<std::string> found;
  if (child) found.push_back(*child);
  path = shell_words_first_not_in(path, positional, found);
  if (path) found.push_back(*path);
  child = shell_words_first_not_in(child, positional, found);
  if (unsure || !path || !child) return PathValue::unknown();
  return path_or_unknown(shell_word_variables_blanked(check, path_trim_trailing_separators(*path) + "/" + *child));
}

PathValue path_giving_value(const ShellCheck& check, const std::string& name, std::span<const std::string> positional,
                            bool unsure) {
  if (unsure) return PathValue::unknown();
  const bool parent = name == "dirname" || name == "split-path";
  std::optional<std::string> value = shell_words_first_variables_blanked(check, positional);
  if (!value) return (!positional.empty() || parent) ? PathValue::unknown() : PathValue::harmless();
  if (parent) return PathValue::of_path(path_trim_trailing_separators(*value) + "/..");
  return PathValue::of_path(std::move(*value));
}

}  // namespace

PathValue shell_command_path_value(const ShellCheck& check, std::span<const ShellWord> words, bool call_operator) {
  if (words.empty()) return PathValue::unknown();
  const std::size_t n = words.size();

  if (check.powershell && !call_operator) {
    if (n == 1) {
      if (std::optional<PathValue> v = single_expression(check, words[0])) return *v;
    } else if (n >= 3) {
      if (std::optional<PathValue> v = multi_word_expression(check, words)) return *v;
    }
  }
  if (check.powershell && n == 1 && !words[0].quoted && words[0].before_paren) {
    const std::string lower = unicode_lower(words[0].text);
    if (lower.ends_with("::gettemppath")) {
      return path_or_unknown(check.project ? check.project->temp_folder : std::nullopt);
    }
    if (lower.ends_with("::getcurrentdirectory")) return path_or_unknown(current_folder_known(check.current_folder));
  }

  const std::string name = shell_command_name(words[0].text);
  const bool cmd_style = one_of(kCmdStylePrograms, name);
  std::vector<const ShellWord*> positional_words;
  std::vector<std::string> positional;
  for (std::size_t k = 1; k < n; ++k) {
    const ShellWord& w = words[k];
    if (w.text.starts_with('-')) continue;
    if (cmd_style && !w.quoted && shell_word_is_option(w.text, true)) continue;
    positional_words.push_back(&w);
    positional.push_back(shell_word_expand(check, w.text));
  }

  if (one_of(shell_programs, name)) {
    for (std::size_t k = 1; k < n; ++k) {
      if (words[k].quoted || !shell_word_is_option(words[k].text, name == "cmd")) {
        return shell_substitution_path_value(check, words[k].text);
      }
    }
    return PathValue::unknown();
  }
  if (one_of(kInterpreters, name)) return interpreter_value(check, words);
  if (one_of(kTextSearchers, name)) {
    for (std::size_t k = 1; k < n; ++k) {
      if (words[k].text.find("://") != std::string::npos) return PathValue::of_path(std::string(kLookedUpAddress));
    }
  }

  bool unsure = false;
  for (std::size_t k = 0; k < positional.size() && !unsure; ++k) {
    unsure = shell_word_mentions_unknown_variable(check, positional_words[k]->text) ||
             shell_word_uses_unknown_variable(check, positional[k]);
  }

  if (name == "pwd" || name == "gl" || name == "get-location") {
    return path_or_unknown(current_folder_known(check.current_folder));
  }
  if (name == "git") {
    if (text_in_list_nocase(words, "--show-toplevel")) return path_or_unknown(current_folder_known(check.current_folder));
    if (texts_any_in_list_nocase({"--git-dir", "--absolute-git-dir", "--git-common-dir", "--show-cdup",
                                  "--show-superproject-working-tree", "--git-path"},
                                 words)) {
      return PathValue::unknown();
    }
    if (texts_any_in_list_nocase({"rev-parse", "describe", "symbolic-ref", "ls-files", "--show-current",
                                  "--name-only", "--short"},
                                 words)) {
      return PathValue::of_path("a-word");
    }
  }
  if (one_of(kShortOutputs, name)) return PathValue::of_path("a-word");
  if ((name == "rg" || name == "grep" || name == "egrep" || name == "fgrep") && shell_words_any_count_option(words)) {
    return PathValue::of_path("a-word");
  }
  if (name == "which" || name == "where" || name == "type" || name == "gcm" || name == "get-command") {
    return which_value(check, positional);
  }
  if (name == "echo" || name == "printf" || name == "write-output") {
    return echo_value(check, words, name, positional, unsure);
  }
  if (name == "mktemp" || name == "new-temporaryfile") {
    if (!check.project || !check.project->temp_folder) return PathValue::unknown();
    return PathValue::of_path(mktemp_placeholder_path(*check.project->temp_folder));
  }
  if (name == "basename" || (name == "split-path" && text_in_list_nocase(words, "-leaf"))) {
    return PathValue::of_path("a-name");
  }
  if (name == "new-object" && !dotnet_object_named(words)) return PathValue::of_path("an-object");
  if (name == "join-path") return join_path_value(check, words, positional, unsure);

  if (n == 2) {
    const std::string& second = words[1].text;
    if (second == "-v" || second == "-V" || second == "version" || second == "--version") {
      return PathValue::of_path("a-word");
    }
  }
  if (one_of(kPathGiving, name)) return path_giving_value(check, name, positional, unsure);
  return PathValue::unknown();
}

PathValue shell_substitution_path_value(const ShellCheck& check, std::string_view text) {
  // Each level parses its text again; a cap keeps deeply nested input from exhausting the
  // stack or the time of the check.
  if (check.substitution_depth >= kShellSubstitutionLimit) return PathValue::unknown();
  SubstitutionDepth depth(check);

  const std::string replaced = check.powershell ? shell_random_names_replace(text) : std::string(text);
  const ShellScript script =
      shell_script_parse(replaced, check.powershell ? ShellDialect::powershell : ShellDialect::bash);
  const std::vector<ShellCommand>& commands = script.commands;
  if (commands.empty()) return PathValue::unknown();

  bool filters_only = true;
  for (std::size_t k = 1; k < commands.size() && filters_only; ++k) {
    filters_only = commands[k].piped && shell_stage_is_filter(commands[k].words);
  }
  const ShellCommand& first = commands.front();
  if (filters_only) {
    return shell_command_path_value_of_words(check, first.words, first.nested_texts, first.call_operator);
  }

  // Get-Item x | ForEach-Object { $_.FullName }: the block's one word is cut off behind the
  // ForEach-Object stage by the parser.
  if (commands.size() == 3) {
    const ShellCommand& stage = commands[1];
    const ShellCommand& block = commands[2];
    const bool foreach_stage =
        stage.piped && stage.words.size() == 1 && [&] {
          const std::string n = shell_command_name(stage.words[0].text);
          return n == "%" || n == "foreach" || n == "foreach-object";
        }();
    const bool one_value = !block.piped && block.words.size() == 1 &&
                           (block.words[0].quoted || block.words[0].text.starts_with('$'));
    if (foreach_stage && one_value) {
      const PathValue value =
          shell_command_path_value_of_words(check, first.words, first.nested_texts, first.call_operator);
      if (value.kind == PathValue::Kind::path && shell_word_is_outside_path(check, value.text)) return value;
      if (value.kind == PathValue::Kind::unknown) return PathValue::unknown();
      if (shell_word_is_unsure(block.words[0])) return PathValue::unknown();
      return path_or_unknown(shell_word_path_value(check, block.words[0].text));
    }
  }
  return PathValue::unknown();
}

bool shell_text_lists_processes(std::string_view text) {
  const std::string lower = unicode_lower(text);
  for (std::string_view form : {"pgrep", "pidof", "tasklist", "get-process", "gps ", "win32_process",
                                "get-ciminstance", "get-wmiobject", "ps -", "ps aux", "wmic process"}) {
    if (lower.find(form) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tv
