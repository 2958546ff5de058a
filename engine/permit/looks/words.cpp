// Look words, program names, option parsing and settable names.
#include "engine/permit/looks/words.h"

#include <algorithm>
#include <array>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/expand.h"

namespace tv {
namespace {

constexpr std::array<std::string_view, 21> kPlaceNames = {
    "home",    "userprofile",  "profile",     "pshome",       "homepath",     "comspec",        "pwd",
    "cd",      "claude_project_dir", "temp",  "tmp",          "tmpdir",       "appdata",        "localappdata",
    "systemroot", "windir",    "programfiles", "programdata", "allusersprofile", "systemdrive", "homedrive"};

constexpr std::array<std::string_view, 61> kShellNames = {
    "ifs",      "cdpath",   "env",       "ps1",       "ps2",        "ps4",        "prompt_command", "globignore",
    "fignore",  "posixly_correct", "shellopts", "bashopts", "histfile", "histsize", "oldpwd",       "optind",
    "opterr",   "optarg",   "reply",     "random",    "seconds",    "lineno",     "path",           "shell",
    "term",     "lang",     "language",  "editor",    "visual",     "pager",      "manpager",       "columns",
    "lines",    "user",     "username",  "logname",   "hostname",   "ostype",     "machtype",       "uid",
    "euid",     "ppid",     "funcname",  "pipestatus", "dirstack",  "groups",     "fpath",          "manpath",
    "mailpath", "module_path", "psvar",  "watch",     "status",     "argv",       "prompt",         "rprompt",
    "histchars", "signals", "nullcmd",   "readnullcmd", "tz"};

constexpr std::array<std::string_view, 27> kReservedPrefixes = {
    "bash", "ld_",  "git_", "dyld_",  "curl_",      "ripgrep_",    "grep_",     "less",     "wget",
    "ssl_", "msys", "cyg",  "lc_",    "npm_",       "node_",       "python",    "http_proxy", "https_proxy",
    "ftp_proxy", "all_proxy", "no_proxy", "rsync_", "awk",   "gawk",      "jq_",      "zsh",       "zle"};

constexpr std::array<std::string_view, 33> kPowerShellNames = {
    "_",        "psitem",  "args",    "input",   "this",       "true",          "false",     "home",
    "pwd",      "profile", "pshome",  "host",    "error",      "matches",       "ofs",       "pid",
    "shellid",  "executioncontext", "myinvocation", "lastexitcode", "outputencoding", "env", "foreach", "switch",
    "event",    "sender",  "stacktrace", "nestedpromptlevel", "consolefilename", "iswindows", "islinux",
    "ismacos",  "iscoreclr"};

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Private-use markers that keep % and $ out of the expansion of a word without them.
constexpr std::string_view kPercentMark = "\xee\x80\x80";
constexpr std::string_view kDollarMark = "\xee\x80\x81";

std::string text_replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::optional<std::string> expand_protected(const LookContext& looks, std::string_view text, bool protect_dollar) {
  std::string in = text_replace_all(std::string(text), "%", kPercentMark);
  if (protect_dollar) in = text_replace_all(std::move(in), "$", kDollarMark);
  std::string out = shell_word_expand(looks.check, in);
  // A reference the check could not work out stays written out.
  if (out.find('$') != std::string::npos) return std::nullopt;
  out = text_replace_all(std::move(out), kPercentMark, "%");
  return text_replace_all(std::move(out), kDollarMark, "$");
}

bool text_all_upper(std::string_view name) {
  return std::none_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

LookOutcome value_word_usable(const LookWord& w) {
  if (!w.known || w.has_brace) return look_objection("where " + w.written + " leads is not known");
  return std::nullopt;
}

}  // namespace

std::span<const std::string_view> look_place_names() { return kPlaceNames; }

bool look_place_name(std::string_view key) { return one_of(kPlaceNames, key); }

bool look_quiet_target(std::string_view lower) {
  static constexpr std::array<std::string_view, 8> kQuietTargets = {
      "-", "nul", "$null", "/dev/tty", "/dev/null", "/dev/stdin", "/dev/stdout", "/dev/stderr"};
  return one_of(kQuietTargets, lower);
}

bool is_plain_name(std::string_view text) {
  return !text.empty() && !(text[0] >= '0' && text[0] <= '9') && std::all_of(text.begin(), text.end(), name_char);
}

std::vector<std::pair<std::string, std::string>> word_variable_refs(std::string_view text, bool powershell) {
  std::vector<std::pair<std::string, std::string>> refs;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '$') continue;
    size_t k = i + 1;
    if (k < text.size() && text[k] == '{') {
      ++k;
      while (k < text.size() && (text[k] == '#' || text[k] == '!')) ++k;
    }
    size_t end = k;
    while (end < text.size() && name_char(text[end])) ++end;
    std::string scope;
    std::string name(text.substr(k, end - k));
    if (powershell && end + 1 < text.size() && text[end] == ':' &&
        (ascii_letter(static_cast<unsigned char>(text[end + 1])) || text[end + 1] == '_')) {
      scope = ascii_lower(name);
      size_t after = end + 1;
      while (after < text.size() && name_char(text[after])) ++after;
      name = std::string(text.substr(end + 1, after - end - 1));
      end = after;
    }
    if (!name.empty()) refs.emplace_back(std::move(scope), std::move(name));
    i = end > i ? end - 1 : i;
  }
  return refs;
}

std::optional<std::string> look_word_value(const LookContext& looks, const ShellWord& word) {
  if (looks.powershell && (word.joined || word.before_paren)) return std::nullopt;
  if (!word.dollar) return expand_protected(looks, word.text, true);
  if (!looks.powershell) {
    for (const auto& [scope, name] : word_variable_refs(word.text, false)) {
      const std::string key = ascii_lower(name);
      if (look_place_name(key) && !text_all_upper(name)) return std::nullopt;
      if (auto spelled = looks.script_spellings.find(key);
          spelled != looks.script_spellings.end() && spelled->second != name)
        return std::nullopt;
    }
    return expand_protected(looks, word.text, false);
  }
  std::string text = word.text;
  const std::string lower = ascii_lower(text);
  if (lower.find("$env:") != std::string::npos || lower.find("${env:") != std::string::npos) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
      const std::string_view rest = std::string_view(lower).substr(i);
      const bool braced = rest.starts_with("${env:");
      if (rest.starts_with("$env:") || braced) {
        const size_t start = i + (braced ? 6 : 5);
        size_t end = start;
        while (end < text.size() && name_char(text[end])) ++end;
        if (!braced || (end < text.size() && text[end] == '}')) {
          if (!looks.env_reader) return std::nullopt;
          const std::optional<std::string> value = looks.env_reader(text.substr(start, end - start));
          if (!value || value->find('$') != std::string::npos) return std::nullopt;
          out += *value;
          i = braced ? end + 1 : end;
          continue;
        }
      }
      out.push_back(text[i++]);
    }
    text = std::move(out);
  }
  return expand_protected(looks, text, false);
}

LookWord look_word_make(const LookContext& looks, const ShellWord& word) {
  LookWord w;
  w.written = word.text;
  w.quoted = word.quoted;
  w.has_brace = word.brace;
  w.has_dollar = word.dollar;
  if (std::optional<std::string> value = look_word_value(looks, word)) {
    w.text = std::move(*value);
    w.known = true;
    if (word.glob) {
      w.may_glob = true;
    } else if (word.text.find_first_of("*?[") != std::string::npos) {
      w.may_glob = false;
    } else {
      w.may_glob = w.text.find_first_of("*?[") != std::string::npos;
    }
  } else {
    w.text = word.text;
    w.may_glob = word.glob;
  }
  return w;
}

std::vector<LookWord> look_words_make(const LookContext& looks, std::span<const ShellWord> words) {
  std::vector<LookWord> out;
  for (const ShellWord& word : words) {
    LookWord w = look_word_make(looks, word);
    if (!looks.powershell && w.known && w.text.empty() && !w.quoted) continue;
    out.push_back(std::move(w));
  }
  return out;
}

bool look_words_need_split(std::span<const LookWord> words) {
  return std::any_of(words.begin(), words.end(), [](const LookWord& w) {
    if (!w.known || w.has_brace) return true;
    const std::u32string chars = utf8_decode(w.text);
    return std::any_of(chars.begin(), chars.end(), is_white_space);
  });
}

std::optional<AssignmentSplit> assignment_split(std::string_view text) {
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  AssignmentSplit split;
  std::string_view name = text.substr(0, eq);
  if (name.ends_with('+')) {
    name.remove_suffix(1);
    split.append = true;
  }
  if (!is_plain_name(name)) return std::nullopt;
  split.name = std::string(name);
  split.value = std::string(text.substr(eq + 1));
  return split;
}

std::expected<std::string, LookObjection> look_program_name(const LookContext& looks, std::string_view text) {
  const bool bare = !text.empty() && !text.starts_with('-') && !text.starts_with('.') &&
                    std::all_of(text.begin(), text.end(), [](char c) {
                      return name_char(c) || c == '-' || c == '.';
                    });
  const bool sign = text == "%" || text == ":" || text == "?" || text == "[" || text == "[[";
  if (!bare && !sign)
    return std::unexpected(LookObjection{"the program is not written as a bare name: " + std::string(text), false});
  std::string name = unicode_lower(text);
  if (name.size() >= 4 && name.ends_with(".exe")) {
    if (!looks.powershell) return name.substr(0, name.size() - 4);
    for (std::string_view known : {"rg", "jq", "curl", "grep"}) {
      if (name == std::string(known) + ".exe") return std::string(known);
    }
    return std::unexpected(LookObjection{"a program of the system by its file: " + std::string(text), false});
  }
  return name;
}

LookOutcome look_words_all_known(std::span<const LookWord> words) {
  for (const LookWord& w : words) {
    if (!w.known) return look_objection("where " + w.written + " leads is not known");
  }
  return std::nullopt;
}

bool word_is_path_form(std::string_view text) {
  if (text.empty() || (text.size() == 1 && text != "/")) return false;
  return text.starts_with('/') || text.starts_with("./") || (text.size() > 2 && text.starts_with("../")) ||
         text.starts_with("~/") || (ascii_letter(static_cast<unsigned char>(text[0])) && text[1] == ':');
}

std::expected<ParsedOptions, LookObjection> look_options_parse(const LookContext& looks,
                                                               std::span<const LookWord> words,
                                                               const OptionSets& sets) {
  ParsedOptions parsed;
  bool ended = false;
  auto fail = [](std::string why) { return std::unexpected(LookObjection{std::move(why), false}); };
  for (size_t i = 0; i < words.size(); ++i) {
    const LookWord& w = words[i];
    if (!w.known) return fail("where " + w.written + " leads is not known");
    if (!looks.powershell && (w.has_brace || (w.may_glob && !word_is_path_form(w.text))))
      return fail("the shell makes other words of " + w.written);
    if (w.text.empty() || ended || !w.text.starts_with('-') || w.text == "-") {
      parsed.positional.push_back(w);
      continue;
    }
    if (w.text == "--") {
      ended = true;
      continue;
    }
    if (w.text.starts_with("--")) {
      const std::string rest = w.text.substr(2);
      const size_t eq = rest.find('=');
      const std::string name = rest.substr(0, eq);
      const auto& longs = sets.long_names;
      std::vector<LookWord> values;
      if (std::find(longs.begin(), longs.end(), name + "=") != longs.end()) {
        if (eq != std::string::npos) {
          LookWord v = w;
          v.text = v.written = rest.substr(eq + 1);
          values.push_back(std::move(v));
        } else {
          if (i + 1 >= words.size()) return fail("--" + name + " with nothing behind it");
          if (LookOutcome bad = value_word_usable(words[i + 1])) return std::unexpected(*bad);
          values.push_back(words[++i]);
        }
      } else if (eq != std::string::npos || longs.empty() ||
                 std::find(longs.begin(), longs.end(), name) == longs.end()) {
        return fail("an option that is not known: --" + name);
      }
      parsed.options.emplace_back("--" + name, std::move(values));
      continue;
    }
    const std::string cluster = w.text.substr(1);
    if (std::all_of(cluster.begin(), cluster.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      if (sets.alone.find('#') == std::string_view::npos) return fail("an option that is not known: " + w.text);
      parsed.options.emplace_back("-#", std::vector<LookWord>{});
      continue;
    }
    for (size_t k = 0; k < cluster.size(); ++k) {
      const char c = cluster[k];
      if (sets.with_value.find(c) != std::string_view::npos) {
        std::vector<LookWord> values;
        if (k + 1 < cluster.size()) {
          LookWord v = w;
          v.text = v.written = cluster.substr(k + 1);
          values.push_back(std::move(v));
        } else {
          if (i + 1 >= words.size()) return fail(std::string("-") + c + " with nothing behind it");
          if (LookOutcome bad = value_word_usable(words[i + 1])) return std::unexpected(*bad);
          values.push_back(words[++i]);
        }
        parsed.options.emplace_back(std::string("-") + c, std::move(values));
        break;
      }
      if (c == '#' || sets.alone.find(c) == std::string_view::npos)
        return fail(std::string("an option that is not known: -") + c);
      parsed.options.emplace_back(std::string("-") + c, std::vector<LookWord>{});
    }
  }
  return parsed;
}

bool options_have_any(const ParsedOptions& parsed, std::initializer_list<std::string_view> names) {
  return std::any_of(parsed.options.begin(), parsed.options.end(), [&](const auto& o) {
    return std::find(names.begin(), names.end(), o.first) != names.end();
  });
}

std::vector<LookWord> options_values_of(const ParsedOptions& parsed, std::initializer_list<std::string_view> names) {
  std::vector<LookWord> out;
  for (const auto& [name, values] : parsed.options) {
    if (std::find(names.begin(), names.end(), name) != names.end()) out.insert(out.end(), values.begin(), values.end());
  }
  return out;
}

LookOutcome look_name_settable(const LookContext& looks, std::string_view name) {
  if (!is_plain_name(name) || name.size() > 24) return look_objection("a name that is no plain name");
  const std::string key = ascii_lower(name);
  bool reserved = look_place_name(key) || one_of(kShellNames, key) ||
                  std::any_of(kReservedPrefixes.begin(), kReservedPrefixes.end(),
                              [&](std::string_view p) { return key.starts_with(p); });
  if (!reserved && looks.powershell) {
    reserved = one_of(kPowerShellNames, key) || key.starts_with("ps") ||
               (key.size() >= 10 && key.ends_with("preference"));
  }
  if (!reserved && looks.env_reader) reserved = looks.env_reader(name).has_value();
  if (reserved) return look_objection("the name " + std::string(name) + " is read by the shell or by a program");
  return std::nullopt;
}

}  // namespace tv
