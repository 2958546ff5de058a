// Looks of known programs, search and text tools, git and change-folder commands.
#include "engine/permit/looks/programs.h"

#include <algorithm>
#include <array>
#include <map>

#include "engine/base/path_text.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/looks/read_path.h"
#include "engine/permit/looks/web.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/words.h"

namespace tv {
namespace {

const std::vector<std::string_view> kSumLongs = {"check", "binary", "text",   "quiet", "status",
                                                 "warn",  "strict", "tag",    "zero",  "ignore-missing"};
const std::vector<std::string_view> kHeadLongs = {"lines=", "bytes=", "quiet", "silent",
                                                  "verbose", "follow", "retry", "zero-terminated"};

const std::map<std::string_view, OptionSets>& plain_readers() {
  static const std::map<std::string_view, OptionSets> table = {
      {"cat", {"AbeEnstTuv", "", {"number", "show-all", "squeeze-blank", "show-ends", "show-tabs", "show-nonprinting",
                                  "number-nonblank"}}},
      {"tac", {"br", "s", {"before", "regex", "separator="}}},
      {"cmp", {"slb", "ni", {"silent", "quiet", "print-bytes", "verbose"}}},
      {"cut", {"sz", "dfcb", {"delimiter=", "fields=", "characters=", "bytes=", "complement", "only-delimited",
                              "output-delimiter=", "zero-terminated"}}},
      {"rev", {"", "", {}}},
      {"head", {"qvzfF#", "nc", kHeadLongs}},
      {"tail", {"qvzfF#", "nc", kHeadLongs}},
      {"file", {"bLhikNnprsSz0", "eFP", {"brief", "mime", "mime-type", "mime-encoding", "dereference",
                                          "no-dereference"}}},
      {"comm", {"123iz", "", {"nocheck-order", "check-order", "output-delimiter=", "total", "zero-terminated"}}},
      {"fold", {"sb", "w", {"width=", "spaces", "bytes"}}},
      {"sort", {"bdfgiMhnRrVcCmsuz", "ktS", {"key=", "field-separator=", "unique", "reverse", "numeric-sort",
                                              "human-numeric-sort", "version-sort", "ignore-case", "check", "stable",
                                              "general-numeric-sort", "month-sort", "random-sort",
                                              "ignore-leading-blanks", "dictionary-order", "zero-terminated",
                                              "parallel=", "buffer-size="}}},
      {"paste", {"sz", "d", {"delimiters=", "serial"}}},
      {"column", {"txnR", "scoN", {"table", "separator=", "output-separator="}}},
      {"hexdump", {"Ccxdobv", "nse", {}}},
      {"strings", {"a", "nte", {}}},
      {"nl", {"p", "bnwsvihfdl", {}}},
      {"wc", {"lwcmL", "", {"lines", "words", "bytes", "chars", "max-line-length"}}},
      {"od", {"vcxbdo", "AtNjw", {}}},
      {"base64", {"di", "w", {"decode", "wrap=", "ignore-garbage"}}},
      {"cksum", {"bctwz", "", kSumLongs}},
      {"b2sum", {"bctwz", "", kSumLongs}},
      {"md5sum", {"bctwz", "", kSumLongs}},
      {"sha1sum", {"bctwz", "", kSumLongs}},
      {"sha224sum", {"bctwz", "", kSumLongs}},
      {"sha256sum", {"bctwz", "", kSumLongs}},
      {"sha384sum", {"bctwz", "", kSumLongs}},
      {"sha512sum", {"bctwz", "", kSumLongs}},
  };
  return table;
}

const std::map<std::string_view, OptionSets>& text_tools() {
  static const std::map<std::string_view, OptionSets> table = [] {
    const OptionSets grep = {
        "EFGPivwxcLlnHhoqsrRaIzUbTZ#", "efmABCdD",
        {"include=", "exclude=", "exclude-dir=", "color=", "colour=", "color", "colour", "line-number",
         "ignore-case", "recursive", "dereference-recursive", "count", "files-with-matches", "files-without-match",
         "only-matching", "max-count=", "no-messages", "with-filename", "no-filename", "extended-regexp",
         "fixed-strings", "perl-regexp", "word-regexp", "line-regexp", "invert-match", "text", "null",
         "binary-files=", "line-buffered", "after-context=", "before-context=", "context=", "regexp=", "quiet",
         "silent", "byte-offset", "initial-tab"}};
    const OptionSets awk = {"", "Fv", {}};
    return std::map<std::string_view, OptionSets>{
        {"grep", grep},
        {"egrep", grep},
        {"fgrep", grep},
        {"rg",
         {"nilcowvFSsHNUIaLpqx.u", "egtTABCmfjM",
          {"regexp=", "glob=", "iglob=", "type=", "type-not=", "after-context=", "before-context=", "context=",
           "max-count=", "max-depth=", "threads=", "max-columns=", "color=", "colors=", "sort=", "sortr=", "file=",
           "files", "hidden", "no-ignore", "no-ignore-vcs", "no-heading", "heading", "line-number",
           "no-line-number", "ignore-case", "smart-case", "case-sensitive", "files-with-matches",
           "files-without-match", "count", "count-matches", "only-matching", "no-messages", "json", "stats", "trim",
           "no-filename", "with-filename", "follow", "text", "passthru", "pretty", "quiet", "fixed-strings",
           "word-regexp", "line-regexp", "invert-match", "multiline", "multiline-dotall", "pcre2", "vimgrep",
           "column", "no-config", "one-file-system", "unrestricted", "null"}}},
        {"diff",
         {"uNrqwbBiayEZtsdc", "UCxIW",
          {"unified=", "unified", "recursive", "brief", "ignore-all-space", "ignore-space-change",
           "ignore-blank-lines", "ignore-case", "side-by-side", "new-file", "color=", "color", "no-color", "exclude=",
           "strip-trailing-cr", "text", "minimal", "suppress-common-lines", "width=", "label=",
           "report-identical-files", "context=", "context", "normal"}}},
        {"jq",
         {"rcesSMCjanRh", "",
          {"raw-output", "compact-output", "slurp", "null-input", "exit-status", "sort-keys", "raw-input",
           "join-output", "stream", "seq", "tab", "indent=", "ascii-output", "color-output", "monochrome-output"}}},
        {"sed",
         {"nErsuz", "el",
          {"quiet", "silent", "regexp-extended", "expression=", "separate", "unbuffered", "null-data", "posix"}}},
        {"awk", awk},
        {"gawk", awk},
    };
  }();
  return table;
}

constexpr std::array<std::string_view, 19> kAlwaysLooks = {
    ":",    "id",    "tr",    "pwd",   "seq",    "echo",   "true",    "expr",     "exit", "false",
    "sleep", "uname", "nproc", "break", "whoami", "return", "dirname", "basename", "continue"};
constexpr std::array<std::string_view, 10> kNamesOnly = {"ls",      "ll",      "dir",      "stat",     "type",
                                                         "which",   "cygpath", "whereis",  "realpath", "readlink"};
constexpr std::array<std::string_view, 59> kFindPrimaries = {
    "-name",   "-iname",   "-path",     "-ipath",   "-wholename", "-iwholename", "-regex",   "-iregex",
    "-type",   "-xtype",   "-maxdepth", "-mindepth", "-newer",    "-mtime",      "-mmin",    "-ctime",
    "-cmin",   "-atime",   "-amin",     "-size",    "-user",      "-group",      "-perm",    "-links",
    "-inum",   "-samefile", "-lname",   "-ilname",  "-newermt",   "-print",      "-print0",  "-printf",
    "-ls",     "-prune",   "-quit",     "-empty",   "-readable",  "-writable",   "-executable", "-nouser",
    "-nogroup", "-true",   "-false",    "-not",     "-o",         "-or",         "-a",       "-and",
    "-depth",  "-xdev",    "-mount",    "-daystart", "-follow",   "-L",          "-H",       "-P",
    "-E",      "-s",       "-x"};
constexpr std::array<std::string_view, 9> kGitLooks = {"log",      "diff",     "show",     "blame",    "status",
                                                       "ls-files", "shortlog", "describe", "rev-parse"};
constexpr std::array<std::string_view, 7> kGitMore = {"--output",   "--ext-diff", "--no-index",          "--contents",
                                                      "--paginate", "--exec",     "--open-files-in-pager"};

const LookWord& current_folder_word() {
  static const LookWord dot{".", ".", true};
  return dot;
}

LookOutcome read_all(LookContext& looks, std::span<const LookWord> words, ReadMode mode) {
  for (const LookWord& w : words) {
    if (LookOutcome out = look_read_path(looks, w, mode)) return out;
  }
  return std::nullopt;
}

bool word_is_written_number(const LookWord* w) {
  if (!w || !w->known || w->text.empty()) return false;
  const size_t digits = w->text.find_first_not_of('-');
  return digits != std::string::npos && std::all_of(w->text.begin() + static_cast<long>(digits), w->text.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
}

LookOutcome look_test(std::span<const LookWord> words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const LookWord& w = words[i];
    const LookWord* before = i > 0 ? &words[i - 1] : nullptr;
    const LookWord* after = i + 1 < words.size() ? &words[i + 1] : nullptr;
    if (w.known) {
      if (w.text == "-v" || w.text == "-R") return look_objection("a name is asked about");
      if (w.text == "-eq" || w.text == "-ne" || w.text == "-lt" || w.text == "-le" || w.text == "-gt" ||
          w.text == "-ge") {
        if (!word_is_written_number(before) || !word_is_written_number(after))
          return look_objection("numbers are compared that are not written out");
      } else if (path_is_other_machine(w.text)) {
        return look_objection("a path of another machine");
      }
      continue;
    }
    auto file_test = [](const LookWord* o) {
      return o && o->known &&
             ((o->text.size() == 2 && o->text.starts_with('-') && o->text != "-n" && o->text != "-z") ||
              o->text == "-nt" || o->text == "-ot" || o->text == "-ef");
    };
    auto compare = [](const LookWord* o) {
      return o && o->known && (o->text == "-nt" || o->text == "-ot" || o->text == "-ef");
    };
    if (file_test(before) || compare(after)) return look_objection("where " + w.written + " leads is not known");
  }
  return std::nullopt;
}

LookOutcome look_read_names(LookContext& looks, std::span<const LookWord> words, LookEffects& effects) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i].written;
    if (w == "-r" || w == "-s" || w == "-e") continue;
    if (w == "-d" || w == "-n" || w == "-N" || w == "-t" || w == "-p") {
      ++i;
      continue;
    }
    if (w.starts_with('-')) return look_objection("an option of read that is not known: " + w);
    if (LookOutcome bad = look_name_settable(looks, w)) return bad;
    effects.assignments.push_back({ascii_lower(w), w, std::nullopt});
  }
  return std::nullopt;
}

LookOutcome look_find(std::span<const LookWord> words) {
  if (LookOutcome out = look_words_all_known(words)) return out;
  for (const LookWord& w : words) {
    if (w.has_brace || (w.may_glob && !word_is_path_form(w.text)))
      return look_objection("the shell makes other words of " + w.written);
    if (path_is_other_machine(w.text)) return look_objection("a path of another machine");
    if (w.text.size() >= 2 && w.text[0] == '-' && !one_of(kFindPrimaries, w.text) &&
        ascii_letter(static_cast<unsigned char>(w.text[1])))
      return look_objection("find is told to do more than look: " + w.text);
  }
  return std::nullopt;
}

LookOutcome look_tree(std::span<const LookWord> words) {
  static constexpr std::array<std::string_view, 28> kAlone = {
      "-a", "-d", "-l", "-f", "-i", "-q", "-N", "-p", "-u", "-g", "-s", "-h", "-D", "-F", "-r", "-t", "-x", "-C",
      "-n", "-A", "-S", "-J", "--du", "--si", "--prune", "--noreport", "--dirsfirst", "--gitignore"};
  static constexpr std::array<std::string_view, 7> kWithValue = {"-L",        "-P",        "-I",         "--sort",
                                                                 "--charset", "--timefmt", "--filelimit"};
  if (LookOutcome out = look_words_all_known(words)) return out;
  for (size_t i = 0; i < words.size(); ++i) {
    const LookWord& w = words[i];
    if (w.has_brace || (w.may_glob && !word_is_path_form(w.text)))
      return look_objection("the shell makes other words of " + w.written);
    if (path_is_other_machine(w.text)) return look_objection("a path of another machine");
    if (!w.text.starts_with('-')) continue;
    if (one_of(kWithValue, w.text)) {
      ++i;
      continue;
    }
    if (!one_of(kAlone, w.text)) return look_objection("an option of tree that is not known: " + w.text);
  }
  return std::nullopt;
}

LookOutcome look_codesign(std::span<const LookWord> words) {
  bool shows_or_checks = false;
  for (const LookWord& w : words) {
    if (!w.known || w.may_glob || w.has_brace) return look_objection("where " + w.written + " leads is not known");
    if (path_is_other_machine(w.text)) return look_objection("a path of another machine");
    if (!w.text.starts_with('-')) continue;
    const std::string& t = w.text;
    const bool digits_after = t.starts_with("--verbose=") && t.size() > 10 &&
                              std::all_of(t.begin() + 10, t.end(), [](char c) { return c >= '0' && c <= '9'; });
    const std::string_view cluster = std::string_view(t).substr(1);
    const bool cluster_ok = !cluster.empty() && !cluster.starts_with('-') &&
                            cluster.find_first_not_of("vd") == std::string_view::npos;
    const bool known = t == "--deep" || t == "--verify" || t == "--strict" || t == "--display" || t == "--verbose" ||
                       t == "--check-notarization" || digits_after || cluster_ok;
    if (!known) return look_objection("codesign is told to do more than look: " + t);
    if (t.find_first_of("dv") != std::string::npos) shows_or_checks = true;
  }
  if (!shows_or_checks) return look_objection("codesign is told neither to show nor to check");
  return std::nullopt;
}

std::expected<ParsedOptions, LookObjection> parse_of(const LookContext& looks, std::string_view name,
                                                     std::span<const LookWord> words) {
  return look_options_parse(looks, words, text_tools().at(name));
}

LookOutcome look_text_tool(LookContext& looks, std::string_view name, std::span<const LookWord> words) {
  auto parsed = parse_of(looks, name, words);
  if (!parsed) return parsed.error();
  const ParsedOptions& p = *parsed;
  std::span<const LookWord> positional = p.positional;
  if (name == "grep" || name == "egrep" || name == "fgrep" || name == "rg") {
    const bool rg = name == "rg";
    bool recursive = rg || options_have_any(p, {"-r", "-R", "--recursive", "--dereference-recursive"});
    for (const LookWord& v : options_values_of(p, {"-d"})) recursive = recursive || v.text.find("recurse") != std::string::npos;
    const bool by_option = rg ? options_have_any(p, {"-e", "-f", "--regexp", "--file", "--files"})
                              : options_have_any(p, {"-e", "-f", "--regexp"});
    const std::vector<LookWord> pattern_files = rg ? options_values_of(p, {"-f", "--file"}) : options_values_of(p, {"-f"});
    if (LookOutcome out = read_all(looks, pattern_files, ReadMode::read_one_file)) return out;
    if (!by_option && !positional.empty()) positional = positional.subspan(1);
    if (positional.empty() && recursive)
      return look_read_path(looks, current_folder_word(), ReadMode::read_folder_tree);
    return read_all(looks, positional, recursive ? ReadMode::read_folder_tree : ReadMode::read_one_file);
  }
  if (name == "diff") {
    const bool recursive = options_have_any(p, {"-r", "--recursive"});
    return read_all(looks, positional, recursive ? ReadMode::read_folder_tree : ReadMode::read_folder_level);
  }
  if (name == "jq") {
    if (positional.empty()) return std::nullopt;
    const std::string filter = ascii_lower(positional.front().text);
    if (filter.find("import ") != std::string::npos || filter.find("include ") != std::string::npos)
      return look_objection("the filter of jq reads other files");
    return read_all(looks, positional.subspan(1), ReadMode::read_one_file);
  }
  if (name == "sed") {
    std::vector<std::string> scripts;
    for (const LookWord& v : options_values_of(p, {"-e", "--expression"})) scripts.push_back(v.text);
    if (scripts.empty()) {
      if (positional.empty()) return std::nullopt;
      scripts.push_back(positional.front().text);
      positional = positional.subspan(1);
    }
    for (const std::string& script : scripts) {
      if (!sed_script_only_reads(script)) return look_objection("a script of sed that may write or run: " + script);
    }
    return read_all(looks, positional, ReadMode::read_one_file);
  }
  // awk and gawk
  if (positional.empty()) return std::nullopt;
  if (!awk_program_only_reads(positional.front().text))
    return look_objection("a script of awk that may write, read or run something");
  for (const LookWord& w : positional.subspan(1)) {
    if (auto split = assignment_split(w.text); split && !split->append) continue;
    if (LookOutcome out = look_read_path(looks, w, ReadMode::read_one_file)) return out;
  }
  return std::nullopt;
}

bool sed_space(char32_t c) { return is_white_space(c); }

}  // namespace

bool sed_script_only_reads(std::string_view script) {
  const std::u32string s = utf8_decode(script);
  size_t i = 0;
  auto regex_to_slash = [&](size_t& k) {  // k at the opening "/"; moves behind the closing one
    for (++k; k < s.size(); ++k) {
      if (s[k] == U'\\') {
        ++k;
        continue;
      }
      if (s[k] == U'/') {
        ++k;
        return true;
      }
    }
    return false;
  };
  auto address = [&](size_t& k, bool second) {
    if (k < s.size() && s[k] == U'/') return regex_to_slash(k);
    if (k < s.size() && s[k] >= U'0' && s[k] <= U'9') {
      while (k < s.size() && s[k] >= U'0' && s[k] <= U'9') ++k;
      return k < s.size();
    }
    if (k < s.size() && s[k] == U'$') {
      ++k;
      return true;
    }
    return !second;
  };
  while (true) {
    while (i < s.size() && (sed_space(s[i]) || s[i] == U';' || s[i] == U'{' || s[i] == U'}')) ++i;
    if (i >= s.size()) return true;
    if (!address(i, false)) return false;
    if (i < s.size() && s[i] == U',') {
      ++i;
      if (i >= s.size() || !(s[i] == U'/' || s[i] == U'$' || (s[i] >= U'0' && s[i] <= U'9'))) return false;
      if (!address(i, true)) return false;
    }
    while (i < s.size() && (s[i] == U' ' || s[i] == U'!')) ++i;
    if (i >= s.size()) return false;
    const char32_t letter = s[i++];
    if (std::u32string_view(U"=DGHNPdghnpqx").find(letter) != std::u32string_view::npos) {
      // a plain command
    } else if (letter == U's' || letter == U'y') {
      if (i >= s.size()) return false;
      const char32_t delim = s[i];
      if (is_alphanumeric(delim) || sed_space(delim) || delim == U'\\') return false;
      ++i;
      for (int part = 0; part < 2; ++part) {
        bool closed = false;
        for (; i < s.size(); ++i) {
          if (s[i] == U'\n') return false;
          if (s[i] == U'\\') {
            ++i;
            if (i < s.size() && s[i] == U'\n') return false;
            continue;
          }
          if (s[i] == delim) {
            ++i;
            closed = true;
            break;
          }
        }
        if (!closed) return false;
      }
      if (letter == U's') {
        while (i < s.size() && std::u32string_view(U"0123456789IMgimp").find(s[i]) != std::u32string_view::npos) ++i;
      }
    } else {
      return false;
    }
    if (i >= s.size()) return true;
    if (!(sed_space(s[i]) || s[i] == U';' || s[i] == U'}')) return false;
  }
}

bool awk_program_only_reads(std::string_view program) {
  const std::string lower = ascii_lower(program);
  for (std::string_view bad : {"system", "getline", "|", ">", "@", "`", "close", "fflush", "argv", "argc"}) {
    if (lower.find(bad) != std::string::npos) return false;
  }
  return true;
}

LookOutcome look_change_folder(LookContext& looks, std::span<const LookWord> words, LookEffects& effects) {
  const LookWord* target = nullptr;
  for (const LookWord& w : words) {
    if (w.written.size() > 1 && w.written.starts_with('-')) continue;
    target = &w;
    break;
  }
  if (!target) {
    effects.folder_changes.push_back({known_folder_path(), 0});
    return std::nullopt;
  }
  if (!target->known) return look_objection("where " + target->written + " leads is not known");
  if (path_is_other_machine(target->text)) return look_objection("a path of another machine");
  std::string t = target->text;
  std::replace(t.begin(), t.end(), '\\', '/');
  const bool absolute = t.starts_with('/') || (t.size() > 1 && t[1] == ':');
  const size_t colon = t.find(':');
  const bool unknown = (!looks.powershell && !absolute && !t.starts_with('.') && looks.env_reader &&
                        looks.env_reader("CDPATH")) ||
                       (colon != std::string::npos && colon != 1) || text_has_pattern(t, looks.powershell) || t == "-";
  if (unknown) {
    effects.folder_changes.push_back({std::nullopt, 0});
  } else if (absolute) {
    effects.folder_changes.push_back({shell_arg_to_path(t, "/"), 0});
  } else if (looks.current_folders) {
    for (const auto& [folder, flag] : *looks.current_folders)
      effects.folder_changes.push_back({shell_arg_to_path(t, folder), flag});
  } else {
    effects.folder_changes.push_back({std::nullopt, 0});
  }
  return std::nullopt;
}

LookOutcome look_git(LookContext& looks, std::span<const LookWord> words) {
  const std::string project = path_key(looks.project.project_folder);
  if (!looks.current_folders || looks.current_folders->empty() ||
      std::any_of(looks.current_folders->begin(), looks.current_folders->end(),
                  [&](const auto& f) { return !path_is_inside(path_key(f.first), project); }))
    return look_objection("git outside the folder of the project");
  for (const auto& [key, values] : looks.script_values) {
    if (ascii_lower(key).find("git") != std::string::npos) return look_objection("a name of git is set before it");
  }
  if (words.empty()) return look_objection("git with nothing to do");
  if (!words[0].known || !one_of(kGitLooks, words[0].text))
    return look_objection("git " + words[0].written + " is not known to only look");
  for (const LookWord& w : words.subspan(1)) {
    if (!w.known || w.has_brace) return look_objection("where " + w.written + " leads is not known");
    const std::string lower = ascii_lower(w.text);
    if (std::any_of(kGitMore.begin(), kGitMore.end(), [&](std::string_view p) { return lower.starts_with(p); }))
      return look_objection("git is told to do more than look: " + w.text);
  }
  return std::nullopt;
}

LookOutcome look_known_program(LookContext& looks, std::string_view name, std::span<const LookWord> words,
                               LookEffects& effects) {
  const LookOutcome unknown = look_objection("a program that is not known to only look: " + std::string(name));
  if (name.empty() || name.size() > 9) return unknown;
  if (one_of(kAlwaysLooks, name)) return std::nullopt;
  if (one_of(kNamesOnly, name)) {
    for (const LookWord& w : words) {
      if (!w.known || w.has_brace) return look_objection("where " + w.written + " leads is not known");
      if (path_is_other_machine(w.text)) return look_objection("a path of another machine");
    }
    return std::nullopt;
  }
  if (auto reader = plain_readers().find(name); reader != plain_readers().end()) {
    auto parsed = look_options_parse(looks, words, reader->second);
    if (!parsed) return parsed.error();
    return read_all(looks, parsed->positional, ReadMode::read_one_file);
  }
  if (name == "test" || name == "[" || name == "[[") return look_test(words);
  if (name == "read") return look_read_names(looks, words, effects);
  if (name == "find") return look_find(words);
  if (name == "tree") return look_tree(words);
  if (name == "codesign") return look_codesign(words);
  if (name == "popd") {
    effects.folder_changes.push_back({std::nullopt, 0});
    return std::nullopt;
  }
  if (name == "printf") {
    const bool keeps = std::any_of(words.begin(), words.end(), [](const LookWord& w) { return w.text == "-v"; });
    return keeps ? look_objection("what it makes is kept under a name") : std::nullopt;
  }
  if (name == "date") {
    if (LookOutcome out = look_words_all_known(words)) return out;
    for (const LookWord& w : words) {
      const std::string& t = w.text;
      const bool shows = t.starts_with('+') || t == "--utc" || t == "-u" || t == "-I" || t == "-R" ||
                         (t.size() > 9 && t.starts_with("--iso-8601")) || (t.size() >= 6 && t.starts_with("--rfc-"));
      if (!shows) return look_objection("date is handed " + w.written);
    }
    return std::nullopt;
  }
  if (name == "hostname") {
    for (const LookWord& w : words) {
      const std::string& t = w.text;
      if (!(t == "-s" || t == "-f" || t == "-i" || t == "-I" || t == "-d" || t == "-A"))
        return look_objection("hostname is handed " + w.written);
    }
    return std::nullopt;
  }
  if (name == "xxd" || name == "uniq" || name == "du") {
    static const std::map<std::string_view, OptionSets> sets = {
        {"xxd", {"puibea", "lscg", {}}},
        {"uniq", {"cdDiuz", "fsw", {"count", "repeated", "unique", "ignore-case", "skip-fields=", "skip-chars=",
                                    "check-chars=", "zero-terminated"}}},
        {"du", {"abchHklLmsSxDP0", "dBt", {"max-depth=", "summarize", "human-readable", "all", "total",
                                           "apparent-size", "si", "block-size=", "exclude=", "time", "threshold=",
                                           "one-file-system", "bytes"}}}};
    auto parsed = look_options_parse(looks, words, sets.at(name));
    if (!parsed) return parsed.error();
    const std::vector<LookWord>& positional = parsed->positional;
    if (name == "uniq") return positional.empty() ? std::nullopt : look_objection("uniq is handed a file");
    if (name == "xxd") {
      if (positional.size() > 1) return look_objection("xxd writes into the second file it is handed");
      return read_all(looks, positional, ReadMode::read_one_file);
    }
    for (const LookWord& w : positional) {
      if (path_is_other_machine(w.text)) return look_objection("a path of another machine");
    }
    return std::nullopt;
  }
  if (text_tools().contains(name)) return look_text_tool(looks, name, words);
  if (name == "git") return look_git(looks, words);
  if (name == "curl") return look_curl(looks, words);
  if (name == "cd" || name == "pushd" || name == "chdir") return look_change_folder(looks, words, effects);
  return unknown;
}

}  // namespace tv
