// PowerShell command looks.
#include "engine/permit/looks/powershell.h"

#include <algorithm>
#include <array>
#include <string>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/looks/programs.h"
#include "engine/permit/looks/read_path.h"
#include "engine/permit/looks/secrets.h"
#include "engine/permit/looks/web.h"
#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/variables.h"

namespace tv {
namespace {

constexpr std::array<std::string_view, 44> kPsOperators = {
    "-eq",      "-ne",       "-gt",       "-ge",        "-lt",        "-le",       "-like",    "-notlike",
    "-match",   "-notmatch", "-contains", "-notcontains", "-in",      "-notin",    "-replace", "-split",
    "-join",    "-and",      "-or",       "-xor",       "-not",       "-is",       "-isnot",   "-f",
    "-band",    "-bor",      "-ceq",      "-cne",       "-clike",     "-cnotlike", "-cmatch",  "-cnotmatch",
    "-creplace", "-csplit",  "-ieq",      "-ine",       "-ilike",     "-inotlike", "-imatch",  "-inotmatch",
    "-ireplace", "-isplit",  "-ccontains", "-icontains"};

constexpr std::array<std::string_view, 14> kPsKeywords = {"if",    "do",     "for",    "try",     "else",
                                                          "while", "until",  "catch",  "break",   "elseif",
                                                          "return", "foreach", "finally", "continue"};
// The last operator is written with an escape so that it does not read as a trigraph.
constexpr std::array<std::string_view, 7> kPsAssignOps = {"=", "+=", "-=", "*=", "/=", "%=", "?\?="};
constexpr std::array<std::string_view, 4> kPsPreferences = {"warningpreference", "verbosepreference",
                                                            "progresspreference", "erroractionpreference"};

// Cmdlets that only shape, sort or print what they are given.
constexpr std::array<std::string_view, 35> kPsShapers = {
    "measure-object", "measure",    "convertto-json", "convertto-csv", "convertfrom-json", "convertfrom-csv",
    "out-default",    "out-null",   "out-host",       "out-string",    "format-list",      "fl",
    "format-wide",    "fw",         "format-table",   "ft",            "sort-object",      "sort",
    "select-object",  "select",     "group-object",   "group",         "get-unique",       "gu",
    "get-member",     "gm",         "start-sleep",    "sleep",         "join-string",      "write-output",
    "echo",           "write-host", "write-warning",  "write-verbose", "get-date"};
constexpr std::array<std::string_view, 5> kPsShaperBad = {"-view", "-membername", "-parallel", "-inputobject",
                                                          "-filterscript"};
constexpr std::array<std::string_view, 11> kPsReaders = {
    "get-content", "gc", "cat", "type", "get-itemproperty", "gp", "get-itempropertyvalue", "gpv",
    "get-filehash", "import-csv", "ipcsv"};
constexpr std::array<std::string_view, 4> kPsReaderSwitches = {"-raw", "-wait", "-force", "-asbytestream"};
constexpr std::array<std::string_view, 15> kPsReaderValues = {
    "-path", "-literalpath", "-lp",       "-totalcount", "-head",   "-first",  "-tail",  "-last",
    "-encoding", "-readcount", "-delimiter", "-algorithm", "-header", "-name", "-stream"};
constexpr std::array<std::string_view, 6> kPsListers = {"get-childitem", "gci", "dir", "ls", "get-item", "gi"};
constexpr std::array<std::string_view, 9> kPsPathTellers = {"get-location", "gl",        "resolve-path",
                                                           "rvpa",         "convert-path", "test-path",
                                                           "split-path",   "join-path",  "pwd"};
constexpr std::array<std::string_view, 25> kPsPathSwitches = {
    "-recurse", "-r",      "-force",  "-fo",      "-directory",    "-dir",     "-file",
    "-hidden",  "-readonly", "-system", "-leaf",   "-parent",       "-resolve", "-qualifier",
    "-noqualifier", "-isabsolute", "-isvalid", "-followsymlink", "-all", "-relative", "-syntax",
    "-showcommandinfo", "-extension", "-leafbase", "-container"};
constexpr std::array<std::string_view, 17> kPsPathValues = {
    "-path",      "-literalpath", "-lp",        "-filter",     "-include",        "-exclude",
    "-depth",     "-attributes",  "-pathtype",  "-childpath",  "-additionalchildpath", "-commandtype",
    "-module",    "-totalcount",  "-relativebasepath", "-noun", "-verb"};
constexpr std::array<std::string_view, 6> kPsFolderChangers = {"set-location", "sl",   "cd",
                                                               "chdir",        "push-location", "pushd"};
constexpr std::array<std::string_view, 8> kPsSearchSwitches = {"-simplematch", "-casesensitive", "-quiet",
                                                               "-list",        "-notmatch",      "-allmatches",
                                                               "-raw",         "-noemphasis"};
constexpr std::array<std::string_view, 9> kPsSearchValues = {"-pattern", "-path",    "-literalpath",
                                                             "-lp",      "-context", "-encoding",
                                                             "-include", "-exclude", "-culture"};
constexpr std::array<std::string_view, 4> kPsWebCmdlets = {"invoke-webrequest", "iwr", "invoke-restmethod", "irm"};
constexpr std::array<std::string_view, 3> kPsWebSwitches = {"-usebasicparsing", "-skipcertificatecheck",
                                                            "-disablekeepalive"};
constexpr std::array<std::string_view, 5> kPsWebValues = {"-uri", "-method", "-timeoutsec", "-maximumredirection",
                                                          "-useragent"};
// Unix-style program names that PowerShell users type; judged by the looks of those programs.
constexpr std::array<std::string_view, 33> kPsUnixNames = {
    "egrep", "fgrep",  "grep",    "rg",      "wc",        "jq",        "tr",        "du",       "od",
    "nl",    "md5sum", "sha1sum", "sha256sum", "sha512sum", "base64",  "whoami",    "hostname", "head",
    "tail",  "gawk",   "awk",     "sed",     "cut",       "uniq",      "stat",      "comm",     "cmp",
    "xxd",   "tac",    "dirname", "basename", "strings",  "curl"};

bool ps_operator(std::string_view lower) { return one_of(kPsOperators, lower); }

bool ps_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "." followed by plain names joined by dots.
bool ps_member_access(std::string_view text) {
  if (!text.starts_with('.')) return false;
  std::string_view rest = text.substr(1);
  while (true) {
    const size_t dot = rest.find('.');
    if (!is_plain_name(rest.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    rest = rest.substr(dot + 1);
  }
}

bool ps_expression_value(std::string_view word) {
  if (word.starts_with('$')) return true;
  std::string_view number = word;
  if (number.starts_with('-')) number.remove_prefix(1);
  if (!number.empty() &&
      std::all_of(number.begin(), number.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; }))
    return true;
  if (word.size() >= 2 && word.starts_with('[') && word.ends_with(']')) return true;
  if (word.size() == 1 && std::string_view("!%*+-/@").find(word[0]) != std::string_view::npos) return true;
  const std::string lower = ascii_lower(word);
  return lower == "in" || ps_member_access(word) || ps_operator(lower);
}

bool ps_starts_expression(const ShellWord& first) {
  const std::string lower = ascii_lower(first.text);
  if (first.quoted || lower == "@" || ps_operator(lower)) return true;
  if (lower.empty()) return false;
  const char c = lower[0];
  return c == '!' || c == '$' || c == '.' || c == '[' || (c >= '0' && c <= '9');
}

LookOutcome ps_expression(std::span<const ShellWord> words) {
  for (const ShellWord& w : words) {
    if (w.quoted) continue;
    std::string_view text = w.text;
    while (text.ends_with(',')) text.remove_suffix(1);
    if (!ps_expression_value(text)) return look_objection("a word among values that is no value: " + w.text);
  }
  return std::nullopt;
}

// The whole word is one reference to a plain name ("$x", "${x}").
std::optional<std::string> ps_plain_reference(const ShellWord& word) {
  if (word.quoted) return std::nullopt;
  const std::u32string chars = utf8_decode(word.text);
  const std::optional<ShellVariableReference> ref = shell_variable_reference_parse(chars, 0);
  if (!ref || ref->end != chars.size() || !is_plain_name(ref->name)) return std::nullopt;
  return ref->name;
}

LookOutcome ps_unknown_word(const LookWord& w) { return look_objection("where " + w.written + " leads is not known"); }

LookOutcome ps_read_files(LookContext& looks, std::span<const LookWord> files) {
  for (const LookWord& f : files) {
    if (LookOutcome out = look_read_path(looks, f, ReadMode::read_one_file)) return out;
  }
  return std::nullopt;
}

std::vector<LookWord> ps_chain(std::vector<LookWord> first, const std::vector<LookWord>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// "$_" or "$psitem", alone or with member accesses behind it: the item of the pipe.
bool ps_pipe_item(std::string_view written) {
  const std::string lower = ascii_lower(written);
  for (std::string_view item : {"$psitem", "$_"}) {
    if (!lower.starts_with(item)) continue;
    const std::string_view rest = std::string_view(lower).substr(item.size());
    return rest.empty() || ps_member_access(rest);
  }
  return false;
}

LookOutcome ps_path_family(LookContext& looks, std::string_view name, std::span<const LookWord> args, bool piped,
                           bool starts_pipeline, LookEffects& effects) {
  const bool names_commands = name == "get-command" || name == "gcm";
  std::vector<std::string_view> switches(kPsPathSwitches.begin(), kPsPathSwitches.end());
  std::vector<std::string_view> values(kPsPathValues.begin(), kPsPathValues.end());
  (names_commands ? values : switches).push_back("-name");
  auto parsed = powershell_params_parse(args, switches, values);
  if (!parsed) return parsed.error();
  const std::vector<LookWord> paths =
      ps_chain(options_values_of(*parsed, {"-path", "-literalpath", "-lp", "-name"}), parsed->positional);
  const bool computes_only =
      (name == "split-path" || name == "join-path") && !options_have_any(*parsed, {"-resolve"});
  if (!computes_only) {
    for (const LookWord& w : paths) {
      if (!w.known) {
        if (ps_pipe_item(w.written) && looks.pipe_state == 1) continue;
        return ps_unknown_word(w);
      }
      std::string forward = w.text;
      std::replace(forward.begin(), forward.end(), '\\', '/');
      if (path_is_other_machine(forward)) return look_objection("a path of another machine");
      const size_t colon = forward.find(':');
      if (colon == std::string::npos) continue;
      const std::string provider = ascii_lower(forward.substr(0, colon));
      const bool plain = std::all_of(provider.begin(), provider.end(), [](char c) {
        return ascii_letter(static_cast<unsigned char>(c)) || (c >= '0' && c <= '9') || c == '.';
      });
      if (provider.size() != 1 && plain && provider != "env")
        return look_objection("a place that is no folder of a disk: " + provider + ":");
    }
    if (piped && looks.pipe_state == 0) return look_objection("it looks at whatever comes through the pipe");
  }
  if (one_of(kPsListers, name)) {
    looks.pipe_has_files = true;
    if (starts_pipeline) {
      const bool env_only = !paths.empty() && std::all_of(paths.begin(), paths.end(), [](const LookWord& w) {
        return ascii_lower(w.text).starts_with("env:");
      });
      effects.pipe_state = env_only ? 0 : 1;
    }
  } else if (starts_pipeline) {
    effects.pipe_state = 0;
  }
  return std::nullopt;
}

LookOutcome ps_select_string(LookContext& looks, std::span<const LookWord> args, bool piped) {
  auto parsed = powershell_params_parse(args, kPsSearchSwitches, kPsSearchValues);
  if (!parsed) return parsed.error();
  std::vector<LookWord> positional = parsed->positional;
  if (!options_have_any(*parsed, {"-pattern"}) && !positional.empty()) positional.erase(positional.begin());
  if (piped && looks.pipe_has_files) return look_objection("it may search the files that come through the pipe");
  return ps_read_files(looks, ps_chain(options_values_of(*parsed, {"-path", "-literalpath", "-lp"}), positional));
}

LookOutcome ps_web_request(const LookContext& looks, std::span<const LookWord> args) {
  if (LookOutcome out = look_server_names(looks, args)) return out;
  auto parsed = powershell_params_parse(args, kPsWebSwitches, kPsWebValues);
  if (!parsed) return parsed.error();
  for (const auto& [option, values] : parsed->options) {
    if (values.empty()) continue;
    for (const LookWord& v : values) {
      if (!v.known) return ps_unknown_word(v);
    }
    if (values.size() != 1) return ps_unknown_word(values[1]);
    const std::string lower = ascii_lower(values[0].text);
    if (option == "-method" && lower != "get" && lower != "head" && lower != "options")
      return look_objection("it does more than fetch");
    if (option == "-uri") {
      if (LookOutcome out = look_web_address(values[0].text)) return out;
    }
  }
  if (parsed->positional.size() > 1) return look_objection("more than an address is handed over");
  if (parsed->positional.size() == 1) {
    const LookWord& address = parsed->positional.front();
    if (!address.known) return ps_unknown_word(address);
    return look_web_address(address.text);
  }
  return std::nullopt;
}

}  // namespace

std::expected<ParsedOptions, LookObjection> powershell_params_parse(std::span<const LookWord> words,
                                                                    std::span<const std::string_view> switches,
                                                                    std::span<const std::string_view> value_options) {
  auto listed = [](std::span<const std::string_view> list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  ParsedOptions parsed;
  for (size_t i = 0; i < words.size(); ++i) {
    const LookWord& w = words[i];
    const bool option = !w.quoted && w.written.size() >= 2 && w.written[0] == '-' &&
                        ascii_letter(static_cast<unsigned char>(w.written[1]));
    if (!option) {
      parsed.positional.push_back(w);
      continue;
    }
    const std::string name = ascii_lower(w.written);
    if (name.find(':') != std::string::npos)
      return std::unexpected(LookObjection{"an option with its value behind a colon: " + name, false});
    if (listed(value_options, name) || name == "-ea" || name == "-wa" || name == "-erroraction" ||
        name == "-warningaction") {
      if (i + 1 >= words.size()) return std::unexpected(LookObjection{name + " with nothing behind it", false});
      std::vector<LookWord> values{words[++i]};
      while (values.back().written.ends_with(',') && i + 1 < words.size()) values.push_back(words[++i]);
      parsed.options.emplace_back(name, std::move(values));
      continue;
    }
    if (listed(switches, name) || name == "-debug" || name == "-verbose") {
      parsed.options.emplace_back(name, std::vector<LookWord>{});
      continue;
    }
    return std::unexpected(LookObjection{"an option that is not known: " + name, false});
  }
  return parsed;
}

LookOutcome look_powershell_cmdlet(LookContext& looks, std::string_view name, std::span<const LookWord> args,
                                   bool piped, bool starts_pipeline, LookEffects& effects) {
  if (name == "%" || name == "foreach-object") {
    if (!args.empty()) return look_objection(std::string(name) + " is handed more than its block");
    return std::nullopt;
  }
  if (name == "?" || name == "where" || name == "where-object") {
    for (const LookWord& a : args) {
      if (a.quoted || is_plain_name(a.written)) continue;
      if (!ps_operator(ascii_lower(a.written)) && !ps_digits(a.written))
        return look_objection(std::string(name) + " is handed more than its block");
    }
    return std::nullopt;
  }
  if (one_of(kPsShapers, name)) {
    for (const LookWord& a : args) {
      const std::string lower = ascii_lower(a.written);
      if (!a.quoted && one_of(kPsShaperBad, lower)) return look_objection("an option that is not known: " + lower);
    }
    return std::nullopt;
  }
  if (one_of(kPsReaders, name)) {
    if (piped) return look_objection("it reads whatever comes through the pipe");
    auto parsed = powershell_params_parse(args, kPsReaderSwitches, kPsReaderValues);
    if (!parsed) return parsed.error();
    return ps_read_files(looks,
                         ps_chain(options_values_of(*parsed, {"-path", "-literalpath", "-lp"}), parsed->positional));
  }
  if (one_of(kPsListers, name) || one_of(kPsPathTellers, name) || name == "get-command" || name == "gcm")
    return ps_path_family(looks, name, args, piped, starts_pipeline, effects);
  if (one_of(kPsFolderChangers, name)) {
    static constexpr std::array<std::string_view, 1> kSwitches = {"-passthru"};
    static constexpr std::array<std::string_view, 2> kValues = {"-path", "-literalpath"};
    auto parsed = powershell_params_parse(args, kSwitches, kValues);
    if (!parsed) return parsed.error();
    const std::vector<LookWord> targets =
        ps_chain(options_values_of(*parsed, {"-path", "-literalpath"}), parsed->positional);
    return look_change_folder(looks, targets, effects);
  }
  if (name == "pop-location" || name == "popd") {
    effects.folder_changes.push_back({std::nullopt, 0});
    return std::nullopt;
  }
  if (name == "select-string" || name == "sls") return ps_select_string(looks, args, piped);
  if (one_of(kPsWebCmdlets, name)) return ps_web_request(looks, args);
  if (one_of(kPsUnixNames, name)) {
    for (const LookWord& a : args) {
      if (!a.known) return ps_unknown_word(a);
    }
    return look_known_program(looks, name, args, effects);
  }
  return look_objection("a program that is not known to only look: " + std::string(name));
}

LookOutcome look_powershell_command(LookContext& looks, std::span<const ShellWord> words, bool piped,
                                    bool call_operator, bool starts_pipeline, LookEffects& effects) {
  if (words.empty()) return std::nullopt;
  if (ps_starts_expression(words.front()) && !call_operator) return ps_expression(words);
  std::expected<std::string, LookObjection> name = look_program_name(looks, words.front().text);
  if (!name) return name.error();
  const std::vector<LookWord> args = look_words_make(looks, words.subspan(1));
  return look_powershell_cmdlet(looks, *name, args, piped, starts_pipeline, effects);
}

LookOutcome look_powershell_simple(LookContext& looks, std::vector<ShellWord> words, const ShellCommand& command,
                                   bool starts_pipeline, LookEffects& effects) {
  while (!words.empty() && !words.front().quoted && one_of(kPsKeywords, ascii_lower(words.front().text)))
    words.erase(words.begin());
  if (words.empty()) return std::nullopt;
  const std::span<const ShellWord> all(words);
  if (words.size() >= 2 && words[0].text.starts_with('$') && !words[1].quoted) {
    const std::string second = ascii_lower(words[1].text);
    const std::span<const ShellWord> rest = all.subspan(2);
    if (second == "in") {
      const std::optional<std::string> name = ps_plain_reference(words[0]);
      if (!name) return look_objection("a loop over something that is no plain name");
      if (LookOutcome bad = look_name_settable(looks, *name)) return bad;
      effects.assignments.push_back({shell_variable_key(*name), *name, std::nullopt});
      return look_powershell_command(looks, rest, false, false, false, effects);
    }
    if (one_of(kPsAssignOps, second)) {
      const std::optional<std::string> name = ps_plain_reference(words[0]);
      if (!name) return look_objection("a value is given to something that is no plain name");
      const std::string lower = ascii_lower(*name);
      const bool one_quoted = second == "=" && rest.size() == 1 && rest[0].quoted;
      if (lower == "null") return look_powershell_command(looks, rest, false, false, false, effects);
      if (one_of(kPsPreferences, lower)) {
        if (one_quoted) return std::nullopt;
        return look_objection("a setting of PowerShell is given a value that is not written out");
      }
      if (LookOutcome bad = look_name_settable(looks, *name)) return bad;
      std::optional<std::string> value;
      if (one_quoted && !rest[0].joined && !rest[0].before_paren) value = look_word_value(looks, rest[0]);
      effects.assignments.push_back({shell_variable_key(*name), *name, value});
      return look_powershell_command(looks, rest, false, false, false, effects);
    }
  }
  return look_powershell_command(looks, all, command.piped, command.call_operator, starts_pipeline, effects);
}

}  // namespace tv
