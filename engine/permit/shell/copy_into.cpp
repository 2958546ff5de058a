// Copies, moves, unpacking and patches into a project's protected files.
#include "engine/permit/shell/copy_into.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "engine/base/path_text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/protected.h"
#include "engine/permit/shell/read_only.h"
#include "engine/permit/shell/words.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

constexpr uintmax_t kPatchFileMost = 33554432;

enum class FindingKind { copy, unpack, patch };

struct Finding {
  FindingKind kind = FindingKind::copy;
  std::vector<std::string> sources;
  std::optional<std::string> destination;  // none: the working folder
};

struct CopyWalk {
  std::optional<std::string> folder;  // none once lost
  std::unordered_map<std::string, std::string> variables;
  std::string project_key;
  std::optional<std::string> project_real_key;
  bool powershell = false;
};

// The key equals the folder's key or lies inside it.
bool path_is_inside_or_equal(std::string_view key, std::string_view folder) {
  return key == folder || (key.starts_with(folder) && key.size() > folder.size() && key[folder.size()] == '/');
}

bool copy_operand_word(const ShellWord& w) { return w.quoted || w.text.empty() || w.text[0] != '-'; }

bool named_any(const std::vector<ShellWord>& args, std::initializer_list<std::string_view> names) {
  return std::any_of(args.begin(), args.end(), [&](const ShellWord& w) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ascii_lower(w.text) == ascii_lower(n); });
  });
}

// The argument after the first of the names among all arguments but the last.
std::optional<std::string> value_after(const std::vector<ShellWord>& args, std::initializer_list<std::string_view> names,
                                       bool exact_case = false) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    for (std::string_view n : names) {
      const bool same = exact_case ? args[i].text == n : ascii_lower(args[i].text) == ascii_lower(n);
      if (same) return args[i + 1].text;
    }
  }
  return std::nullopt;
}

std::optional<std::string> text_after_prefix(const std::vector<ShellWord>& args, std::string_view prefix) {
  for (const auto& w : args) {
    if (w.text.starts_with(prefix)) return w.text.substr(prefix.size());
  }
  return std::nullopt;
}

bool contents_source(std::string_view s, bool rsync) {
  if (s.find_first_of("*?[") != std::string_view::npos) return true;
  if (rsync) return s.ends_with('/') || s.ends_with("/.");
  return s.ends_with('/') || s.ends_with('\\') || s.ends_with("/.") || s.ends_with("\\.");
}

bool recursive_copy(const std::vector<ShellWord>& args, bool powershell) {
  for (const auto& w : args) {
    const std::string lower = ascii_lower(w.text);
    if (lower == "--archive" || lower == "--recursive") return true;
    if (powershell && !w.quoted && w.text.size() >= 2 && w.text.size() <= 8 && w.text[0] == '-' &&
        std::string_view("-recurse").starts_with(lower)) {
      return true;
    }
    if (!powershell && short_option_has(w, "rRa")) return true;
  }
  return false;
}

std::optional<Finding> copy_finding(const std::vector<ShellWord>& args, bool needs_recursion, bool powershell) {
  if (needs_recursion && !recursive_copy(args, powershell)) return std::nullopt;
  std::vector<ShellWord> operands;
  std::copy_if(args.begin(), args.end(), std::back_inserter(operands), copy_operand_word);
  Finding f;
  std::vector<std::string> sources;
  std::optional<std::string> target;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    const std::string lower = ascii_lower(args[i].text);
    if (args[i].text == "-t" || lower == "-destination" || lower == "--target-directory") {
      target = args[i + 1].text;
      break;
    }
  }
  if (target) {
    for (const auto& o : operands) {
      if (o.text != *target) sources.push_back(o.text);
    }
    f.destination = target;
  } else if (operands.size() >= 2) {
    for (size_t i = 0; i + 1 < operands.size(); ++i) sources.push_back(operands[i].text);
    f.destination = operands.back().text;
  } else if (operands.size() == 1) {
    sources.push_back(operands[0].text);
  } else {
    return std::nullopt;
  }
  const bool no_target = std::any_of(args.begin(), args.end(), [](const ShellWord& w) {
    return w.text == "-T" || w.text == "--no-target-directory";
  });
  for (const auto& s : sources) {
    if (!no_target && contents_source(s, false)) f.sources.push_back(s);
  }
  return f;
}

std::optional<Finding> finding_of(const std::string& name, const std::vector<ShellWord>& program, bool powershell) {
  std::vector<ShellWord> args;
  for (size_t i = 1; i < program.size(); ++i) {
    if (!program[i].redirect_target) args.push_back(program[i]);
  }
  std::vector<ShellWord> operands;
  std::copy_if(args.begin(), args.end(), std::back_inserter(operands), copy_operand_word);

  if (name == "cp" || name == "cpi" || name == "copy-item") return copy_finding(args, true, powershell);
  if (name == "mv" || name == "mi" || name == "move-item" || name == "ditto") return copy_finding(args, false, powershell);
  if (name == "robocopy" || name == "xcopy") {
    if (operands.empty()) return std::nullopt;
    Finding f;
    f.sources.push_back(operands[0].text + "/");
    if (operands.size() >= 2) f.destination = operands[1].text;
    return f;
  }
  if (name == "rsync") {
    if (operands.size() < 2) return std::nullopt;
    const std::string& dest = operands.back().text;
    if (dest.find(':') != std::string::npos && !(dest.size() >= 2 && dest[1] == ':')) return std::nullopt;
    Finding f;
    for (size_t i = 0; i + 1 < operands.size(); ++i) {
      if (contents_source(operands[i].text, true)) f.sources.push_back(operands[i].text);
    }
    f.destination = dest;
    return f;
  }
  if (name == "tar" || name == "gtar" || name == "bsdtar") {
    bool extracts = named_any(args, {"--get", "--extract"}) ||
                    std::any_of(args.begin(), args.end(), [](const ShellWord& w) { return short_option_has(w, "x"); });
    if (!extracts && !args.empty() && !args[0].quoted && !args[0].text.starts_with('-') &&
        args[0].text.find('x') != std::string::npos &&
        std::all_of(args[0].text.begin(), args[0].text.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); })) {
      extracts = true;
    }
    if (!extracts) return std::nullopt;
    Finding f{FindingKind::unpack, {}, value_after(args, {"--directory", "-C"}, true)};
    if (!f.destination) f.destination = text_after_prefix(args, "--directory=");
    return f;
  }
  if (name == "7z" || name == "7za" || name == "7zr" || name == "7zz") {
    if (operands.empty() || (operands[0].text != "x" && operands[0].text != "e")) return std::nullopt;
    Finding f{FindingKind::unpack, {}, std::nullopt};
    for (const auto& w : args) {
      if (w.text.starts_with("-o") && w.text.size() > 2) {
        f.destination = w.text.substr(2);
        break;
      }
    }
    return f;
  }
  if (name == "unzip") {
    if (std::any_of(args.begin(), args.end(), [](const ShellWord& w) { return short_option_has(w, "ltvZpz"); })) {
      return std::nullopt;
    }
    return Finding{FindingKind::unpack, {}, value_after(args, {"-d"}, true)};
  }
  if (name == "expand-archive") {
    Finding f{FindingKind::unpack, {}, value_after(args, {"-DestinationPath"})};
    if (!f.destination && operands.size() >= 2) f.destination = operands[1].text;
    return f;
  }
  if (name == "git") {
    auto sub = git_subcommand(std::span<const ShellWord>(program).subspan(1));
    if (!sub || (*sub != "am" && *sub != "apply")) return std::nullopt;
    if (*sub == "apply" && !named_any(args, {"--apply"}) && named_any(args, {"--check", "--stat", "--numstat", "--summary"})) {
      return std::nullopt;
    }
    Finding f{FindingKind::patch, {}, std::nullopt};
    bool after = false;
    for (const auto& o : operands) {
      if (after) f.sources.push_back(o.text);
      if (!after && ascii_lower(o.text) == *sub) after = true;
    }
    return f;
  }
  if (name == "patch") {
    if (named_any(args, {"--dry-run"})) return std::nullopt;
    Finding f{FindingKind::patch, {}, value_after(args, {"--directory", "-d"}, true)};
    if (!f.destination) f.destination = text_after_prefix(args, "--directory=");
    if (auto in = value_after(args, {"--input", "-i"}, true)) f.sources.push_back(*in);
    if (auto in = text_after_prefix(args, "--input=")) f.sources.push_back(*in);
    for (size_t i = 1; i < program.size(); ++i) {
      if (program[i].redirect_target) f.sources.push_back(program[i].text);
    }
    if (operands.size() >= 2) f.sources.push_back(operands[1].text);
    return f;
  }
  return std::nullopt;
}

void folder_change(CopyWalk& walk, const std::string& name, const std::vector<ShellWord>& program) {
  if (name == "popd" || !walk.folder) {
    walk.folder.reset();
    return;
  }
  const ShellWord* target = nullptr;
  for (size_t i = 1; i < program.size(); ++i) {
    if (copy_operand_word(program[i])) {
      target = &program[i];
      break;
    }
  }
  if (!target || target->text.find_first_of("$%*?`") != std::string::npos) {
    walk.folder.reset();
    return;
  }
  auto next = shell_arg_to_path(target->text, *walk.folder);
  if (!next) {
    walk.folder.reset();
    return;
  }
  walk.folder = path_clean(*next);
}

void assignment_record(CopyWalk& walk, const ShellCommand& c) {
  if (c.words.empty()) return;
  if (walk.powershell) {
    if (c.words.size() == 3 && c.words[0].text.size() > 1 && c.words[0].text[0] == '$' && c.words[1].text == "=" &&
        !c.words[1].quoted) {
      walk.variables[ascii_lower(c.words[0].text.substr(1))] = c.words[2].text;
    }
    return;
  }
  const std::string& t = c.words[0].text;
  const size_t eq = t.find('=');
  if (eq == std::string::npos || eq == 0) return;
  const std::string name = t.substr(0, eq);
  for (size_t i = 0; i < name.size();) {
    char32_t ch = utf8_step(name, i);
    if (ch != U'_' && !is_alphanumeric(ch)) return;
  }
  walk.variables[name] = t.substr(eq + 1);
}

std::optional<std::string> absolute_of(const CopyWalk& walk, std::string_view word) {
  auto value = shell_word_value(word, walk.variables, walk.powershell);
  if (!value) return std::nullopt;
  return shell_arg_to_path(*value, *walk.folder);
}

bool patch_mentions_protected(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || fs::file_size(path, ec) > kPatchFileMost || ec) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  std::string t = unicode_lower(utf8_encode(utf8_decode(text.str())));
  std::replace(t.begin(), t.end(), '\\', '/');
  return t.find(".claude/settings") != std::string::npos || t.find(".claude/hooks") != std::string::npos ||
         t.find(".mcp.json") != std::string::npos;
}

bool finding_judged(const CopyWalk& walk, const Finding& f) {
  if (!walk.folder) return false;
  std::string dest = *walk.folder;
  if (f.destination) {
    auto d = absolute_of(walk, *f.destination);
    if (!d) return false;
    dest = *d;
  }
  const std::string kd = path_key(dest);
  auto real = path_real_resolve(dest);
  const std::optional<std::string> rd = real ? std::optional(path_key(*real)) : std::nullopt;
  const std::string& p = walk.project_key;
  const auto& pr = walk.project_real_key;
  switch (f.kind) {
    case FindingKind::copy: {
      const bool counts = kd == p || claude_folder_match(kd, p) || (rd && pr && (*rd == *pr || claude_folder_match(*rd, *pr)));
      if (!counts) return false;
      for (std::string s : f.sources) {
        while (!s.empty() && (s.back() == '*' || s.back() == '?')) s.pop_back();
        while (!s.empty() && s.back() == '.') s.pop_back();
        while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.pop_back();
        if (s.empty()) s = ".";
        auto folder = absolute_of(walk, s);
        if (!folder) continue;
        std::error_code ec;
        if (fs::exists(fs::symlink_status(fs::path(*folder) / ".claude", ec)) ||
            fs::exists(fs::symlink_status(fs::path(*folder) / ".mcp.json", ec))) {
          return true;
        }
      }
      return false;
    }
    case FindingKind::patch: {
      const bool counts = path_is_inside_or_equal(kd, p) || (rd && pr && path_is_inside_or_equal(*rd, *pr));
      if (!counts) return false;
      for (const auto& s : f.sources) {
        auto file = absolute_of(walk, s);
        if (file && patch_mentions_protected(*file)) return true;
      }
      return false;
    }
    case FindingKind::unpack:
      return claude_folder_match(kd, p) || (rd && pr && claude_folder_match(*rd, *pr));
  }
  return false;
}

}  // namespace

bool short_option_has(const ShellWord& word, std::string_view letters) {
  const std::string& t = word.text;
  if (word.quoted || t.size() < 2 || t[0] != '-' || t.starts_with("--")) return false;
  return t.find_first_of(letters, 1) != std::string::npos;
}

std::optional<std::string> shell_word_value(std::string_view text,
                                            const std::unordered_map<std::string, std::string>& variables,
                                            bool powershell) {
  while (!text.empty() && (text.front() == '"' || text.front() == '\'')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::string candidate(text);
  if (text.front() == '$') {
    std::string_view name = text.substr(1);
    if (name.starts_with('{')) name.remove_prefix(1);
    if (name.ends_with('}')) name.remove_suffix(1);
    const std::string key = powershell ? ascii_lower(name) : std::string(name);
    auto it = variables.find(key);
    if (it == variables.end() || it->second.empty()) return std::nullopt;
    candidate = it->second;
  }
  if (candidate.find_first_of("$%*?`") != std::string::npos) return std::nullopt;
  return candidate;
}

bool shell_copy_into_protected(std::string_view command, bool powershell, const ShellProject& context) {
  CopyWalk walk;
  walk.folder = context.project_folder;
  walk.project_key = path_key(context.project_folder);
  std::error_code ec;
  fs::path real = fs::canonical(context.project_folder, ec);
  if (!ec) walk.project_real_key = path_key(real.string());
  walk.powershell = powershell;
  for (const ShellCommand& c : shell_script_commands(command, powershell ? ShellDialect::powershell : ShellDialect::bash)) {
    assignment_record(walk, c);
    const std::vector<ShellWord> program = shell_program_words(c.words);
    if (program.empty()) continue;
    const std::string name = shell_command_name(program[0].text);
    static constexpr std::string_view kFolderChanges[] = {"cd", "sl", "chdir", "pushd", "set-location", "popd"};
    if (std::find(std::begin(kFolderChanges), std::end(kFolderChanges), name) != std::end(kFolderChanges)) {
      folder_change(walk, name, program);
      continue;
    }
    auto finding = finding_of(name, program, powershell);
    if (finding && finding_judged(walk, *finding)) return true;
  }
  return false;
}

}  // namespace tv
