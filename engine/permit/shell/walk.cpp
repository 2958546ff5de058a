// The argument walk; see walk.h.
#include "engine/permit/shell/walk.h"

#include <array>
#include <unordered_set>

#include "engine/base/unicode.h"
#include "engine/permit/shell/arg_words.h"
#include "engine/permit/shell/expand.h"
#include "engine/permit/shell/hidden_code.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/shell/network_forms.h"
#include "engine/permit/shell/option_forms.h"
#include "engine/permit/shell/path_forms.h"
#include "engine/permit/shell/path_words.h"
#include "engine/permit/shell/unsure_words.h"
#include "engine/permit/shell/variables.h"
#include "engine/permit/shell/words.h"
#include "engine/permit/shell/written.h"

namespace tv {
namespace walk_tables {

constexpr std::array<std::string_view, 116> kFileCommands = {
    "cat", "ls", "dir", "ll", "cp", "mv", "type", "more", "less", "head", "tail", "touch", "mkdir", "tree", "find",
    "tar", "zip", "unzip", "7z", "code", "notepad", "explorer", "start", "open", "du", "stat", "file", "wc", "sort",
    "uniq", "diff", "tee", "chmod", "chown", "ln", "rsync", "scp", "xcopy", "robocopy", "copy", "move", "ren",
    "get-childitem", "gci", "get-content", "gc", "set-content", "sc", "add-content", "ac", "out-file", "copy-item",
    "cpi", "move-item", "mi", "new-item", "ni", "rename-item", "test-path", "get-item", "gi", "get-itemproperty",
    "import-csv", "export-csv", "get-filehash", "invoke-item", "ii", "resolve-path", "compress-archive",
    "expand-archive", "clear-content", "get-acl", "set-acl", "tee-object", "start-transcript", "import-module",
    "ipmo", "import-clixml", "export-clixml", "unblock-file", "select-xml", "bat", "vim", "vi", "nano", "xxd", "od",
    "hexdump", "strings", "base64", "md5sum", "sha1sum", "sha256sum", "sha512sum", "cksum", "tac", "nl", "cmp",
    "comm", "split", "truncate", "install", "gzip", "gunzip", "zcat", "bzip2", "xz", "patch", "xdg-open", "dd",
    "rni", "clc", "md", "epcsv", "ipcsv", "gp"};

constexpr std::array<std::string_view, 48> kReadOnlyCommands = {
    "cat", "ls", "dir", "ll", "type", "more", "less", "head", "tail", "tree", "du", "stat", "file", "wc",
    "test-path", "get-item", "gi", "get-childitem", "gci", "get-content", "gc", "get-command", "gcm", "where",
    "which", "get-filehash", "resolve-path", "[", "test", "get-itemproperty", "join-path", "split-path",
    "convert-path", "bat", "xxd", "od", "hexdump", "strings", "md5sum", "sha1sum", "sha256sum", "sha512sum",
    "cksum", "tac", "nl", "cmp", "comm", "zcat"};

constexpr std::array<std::string_view, 8> kSearchReaders = {"grep", "egrep",   "fgrep", "rg",
                                                            "ag",   "sls",     "findstr", "select-string"};

constexpr std::array<std::string_view, 13> kSearchCommands = {"grep", "egrep", "fgrep", "rg",      "ag",
                                                              "jq",   "sed",   "awk",   "gawk",    "perl",
                                                              "sls",  "findstr", "select-string"};

constexpr std::array<std::string_view, 24> kHarmlessCommands = {
    "tr",     "seq",      "echo",     "kill",     "expr",       "true",        "exit",        "wait",
    "read",   "sleep",    "false",    "break",    "shift",      "throw",       "printf",      "return",
    "dirname", "continue", "basename", "write-host", "start-sleep", "write-error", "write-output", "write-warning"};

constexpr std::array<std::string_view, 4> kTestCommands = {"[", "[[", "test", "test-path"};

constexpr std::array<std::string_view, 15> kCodeRunners = {".",    "py",     "bun",     "php",    "tsx",
                                                           "lua",  "node",   "deno",    "ruby",   "perl",
                                                           "python", "python3", "source", "ts-node", "rscript"};

constexpr std::array<std::string_view, 9> kWebClients = {"xh",    "iwr",   "irm",  "curl", "wget", "http",
                                                         "https", "invoke-webrequest", "invoke-restmethod"};

constexpr std::array<std::string_view, 3> kContainers = {"docker", "podman", "nerdctl"};

constexpr std::array<std::string_view, 25> kPathOptions = {
    "-c", "-o", "-d", "-path", "--cwd", "--out", "--file", "-target", "-outfile", "--output", "--prefix",
    "--outdir", "--config", "-filepath", "--git-dir", "--outfile", "--out-dir", "-childpath", "--directory",
    "--work-tree", "-literalpath", "-destination", "-inputobject", "-destinationpath", "-workingdirectory"};

constexpr std::array<std::string_view, 22> kPatternOptions = {
    "-e", "-g", "-like", "-name", "-match", "-clike", "-split", "--glob", "-cmatch", "-imatch", "-filter",
    "--regexp", "-pattern", "-notlike", "-replace", "-include", "-exclude", "-notmatch", "-creplace", "--exclude",
    "--include", "--expression"};

constexpr std::array<std::string_view, 17> kNoValueOptions = {
    "-r", "-f", "-l", "-a", "--", "-rf", "-la", "-raw", "-file", "-force", "-append", "-recurse", "-verbose",
    "-passthru", "-directory", "-noclobber", "-nonewline"};

constexpr std::array<std::string_view, 6> kGitSkipOptions = {"-m", "-S", "-G", "--grep", "--author", "--message"};

constexpr std::array<std::string_view, 4> kGitWholeOptions = {"--grep=", "--message=", "--format=", "--pretty="};

// Compared as written.
constexpr std::array<std::string_view, 19> kWebFileOptions = {
    "-o", "-O", "-T", "-K", "-c", "-D", "-P", "--key", "--cert", "--output", "--config", "--cacert", "--post-file",
    "--body-file", "--cookie-jar", "--output-dir", "--upload-file", "--dump-header", "--output-document"};
constexpr std::string_view kWebDirectoryPrefix = "--directory-prefix";

constexpr std::array<std::string_view, 5> kMountOptions = {"-v", "--volume", "--mount", "--cidfile", "--env-file"};

constexpr std::array<std::string_view, 12> kValueNameWords = {"out",    "file",   "dir",  "path", "prefix", "cwd",
                                                              "tree",   "config", "target", "dest", "log", "root"};

constexpr std::array<std::string_view, 4> kDeletingScripts = {"sed", "awk", "gawk", "perl"};

constexpr std::array<std::string_view, 6> kPipelineBlocks = {"%", "?", "where", "foreach", "where-object",
                                                             "foreach-object"};

const ShellNameKinds& kinds_table() {
  static const ShellNameKinds table = ShellNameKinds()
                                          .add(kFileCommands, kFileCommand)
                                          .add(kReadOnlyCommands, kReadOnlyCommand)
                                          .add(kSearchReaders, kReadOnlyCommand)
                                          .add(kSearchCommands, kSearchCommand)
                                          .add(kHarmlessCommands, kHarmlessCommand)
                                          .add(kTestCommands, kTestCommand)
                                          .add(kCodeRunners, kCodeRunner)
                                          .add(kWebClients, kWebClient)
                                          .add(kContainers, kContainer)
                                          .add(deleting_commands, kDeleteCommand);
  return table;
}

// What the option before a word announced of it.
enum class Announced { none, path, pattern, web_file, mount, skip, value };

// One walk over the arguments of one command.
struct Walk {
  const ClassifiedCommand& c;
  ShellCheck& check;
  unsigned kinds = 0;
  bool file = false;       // a file or deleting command
  bool read_only = false;
  bool harmless = false;
  bool runner = false;
  bool creates_repo = false;  // git init, clone or worktree
  bool outside = false;
  Announced announced = Announced::none;
  bool pattern_seen = false;
  bool runner_operand_seen = false;

  // shell_path_ok_or_note with strict_roots set for the one word.
  bool strict_ok(std::string_view text) {
    const bool before = check.strict_roots;
    check.strict_roots = true;
    const bool ok = shell_path_ok_or_note(check, text);
    check.strict_roots = before;
    return ok;
  }

  void here_string(const std::string& expanded) {
    if (c.name != "done") return;
    if (shell_word_uses_unknown_variable(check, expanded)) {
      outside = true;
    } else if (shell_word_looks_like_path(expanded)) {
      outside = outside || !shell_path_ok_or_note(check, expanded);
    } else {
      const std::vector<std::string> pieces = shell_text_paths(expanded, true);
      outside = outside || shell_words_any_expanded_outside(check, pieces);
    }
  }

  void redirect(const std::string& expanded) {
    const bool before = check.strict_roots;
    check.strict_roots = true;
    if (shell_word_uses_unknown_variable(check, expanded) || !shell_path_stays_inside(check, expanded)) {
      shell_path_note_outside(check, expanded);
      outside = true;
    }
    check.strict_roots = before;
  }

  void container_word(const ShellWord& w, const std::string& lower, const std::string& expanded, bool is_option) {
    const bool inline_mount = expanded.starts_with("--volume=") || expanded.starts_with("--mount=");
    if (announced == Announced::mount || inline_mount) {
      announced = Announced::none;
      const std::string host = container_host_folder(expanded);
      if (shell_word_mentions_unknown_variable(check, w.text) || shell_word_uses_unknown_variable(check, host)) {
        outside = true;
      } else if (shell_word_looks_like_path(host) && !strict_ok(host)) {
        outside = true;
      }
      return;
    }
    announced = is_option && shell_name_in(kMountOptions, lower) ? Announced::mount : Announced::none;
  }

  void web_word(const ShellWord& w, const std::string& lower, const std::string& expanded) {
    if (!w.quoted && shell_word_is_option(w.text, false)) {
      const bool file_option = shell_name_in(kWebFileOptions, w.text) || w.text == kWebDirectoryPrefix ||
                               lower == "-infile" || lower == "-outfile";
      announced = file_option ? Announced::web_file : Announced::none;
      return;
    }
    std::optional<std::string> judged;
    if (expanded.starts_with('@')) {
      judged = expanded.substr(1);
    } else if (auto at = text_find_eq_at(expanded)) {
      judged = expanded.substr(*at + 2);
    } else if (announced == Announced::web_file) {
      judged = expanded;
    }
    announced = Announced::none;
    if (!judged) return;
    if (shell_word_mentions_unknown_variable(check, w.text) || !shell_path_ok_or_note(check, *judged)) outside = true;
  }

  void option(const ShellWord& w, const std::string& lower, const std::string& expanded) {
    if (c.name == "git") {
      if (shell_name_in(kGitSkipOptions, w.text)) {
        announced = Announced::skip;
        return;
      }
      for (std::string_view whole : kGitWholeOptions) {
        if (lower.starts_with(whole)) {
          announced = Announced::none;
          return;
        }
      }
    }
    if (shell_name_in(kPathOptions, lower)) {
      announced = Announced::path;
    } else if (shell_name_in(kPatternOptions, lower)) {
      announced = Announced::pattern;
    } else if (shell_name_in(kNoValueOptions, lower)) {
      announced = Announced::none;
    } else {
      announced = Announced::value;
    }
    const std::size_t eq = expanded.find('=');
    if (eq == std::string::npos) return;
    const std::string value = expanded.substr(eq + 1);
    if (shell_word_looks_like_path(value) && !shell_path_ok_or_note(check, value)) {
      outside = true;
      return;
    }
    const std::string option_name = unicode_lower(std::string_view(expanded).substr(0, eq));
    bool names_place = false;
    for (std::string_view word : kValueNameWords) names_place = names_place || option_name.find(word) != std::string::npos;
    if (names_place && shell_word_uses_unknown_variable(check, value)) outside = true;
  }

  void pattern(const std::string& expanded) {
    if (kinds & kSearchCommand) {
      pattern_seen = true;
      const std::vector<std::string> pieces = shell_text_paths(expanded, true);
      const bool piece_outside = shell_words_any_expanded_outside(check, pieces);
      if (piece_outside && shell_name_in(kDeletingScripts, c.name) && shell_word_is_text(expanded)) outside = true;
      return;
    }
    ShellWord as_word;
    as_word.text = expanded;
    if (shell_words_any_location_outside(check, std::span<const ShellWord>(&as_word, 1))) outside = true;
    if (runner) {
      if (text_names_home_folder(expanded) || text_hides_code(expanded)) outside = true;
      if (!shell_word_is_text(expanded) && shell_word_uses_unknown_variable(check, expanded)) outside = true;
    }
  }

  // "judged" of the PowerShell operand rules: harmless commands are judged without effect.
  void ps_judge(std::string_view text) {
    if (!shell_path_check(read_only, check, text) && !harmless) outside = true;
  }

  void operand(const std::string& expanded, bool option_value, bool path_announced) {
    if (harmless && !check.powershell) return;  // neither rule below judges these
    const bool text = shell_word_is_text(expanded);
    const bool runner_first = runner && !runner_operand_seen && !option_value;
    if (runner && !option_value) runner_operand_seen = true;
    if (!harmless && !text &&
        (path_announced || file || runner_first || c.user_function || ((kinds & kSearchCommand) && pattern_seen) ||
         creates_repo)) {
      if (shell_word_uses_unknown_variable(check, expanded)) {
        outside = true;
        return;
      }
    }
    if (!check.powershell) {
      if (harmless) return;
      if (text) {
        const std::vector<std::string> pieces = shell_text_paths(expanded, true);
        if (shell_words_any_expanded_outside(check, pieces)) outside = true;
        if (runner && (text_names_home_folder(expanded) || text_hides_code(expanded))) outside = true;
      } else if (shell_word_looks_like_path(expanded)) {
        const bool ok = read_only ? shell_path_word_inside(check, expanded) : shell_path_ok_or_note(check, expanded);
        if (!ok) outside = true;
      } else if (kinds & kDeleteCommand || c.deleting) {
        if (!shell_path_ok_or_note(check, expanded)) outside = true;
      }
      return;
    }
    const bool reads_or_files = file || read_only;
    if (reads_or_files && powershell_drive_is_special(expanded)) {
      if (!harmless) outside = true;
    } else if (auto provider = powershell_provider_path(expanded)) {
      ps_judge(*provider);
    } else if (shell_word_looks_like_location(expanded)) {
      ps_judge(expanded);
    } else if (reads_or_files && path_starts_with_separator(expanded) && !text_has_whitespace(expanded)) {
      ps_judge(expanded);
    } else if (path_has_parent_step(expanded) && !text) {
      ps_judge(expanded);
    } else {
      const std::vector<std::string> pieces = shell_text_paths(expanded, true);
      if (shell_words_any_outside(pieces, read_only, check) && !harmless) outside = true;
    }
    if (runner && text && text_names_home_folder(expanded)) outside = true;
  }

  // `lower` is the word's text lower-cased.
  void word(const ShellWord& w, const std::string& lower, bool restricted) {
    const bool is_option = !w.quoted && shell_word_is_option(w.text, c.slash_options);
    if (restricted) {
      if (w.redirect_target) redirect(shell_word_expand(check, w.text));
      return;
    }
    // A plain option needs no expansion: only a value after "=" is judged.
    if (is_option && !w.redirect_target && !w.here_string &&
        w.text.find_first_of("=$") == std::string::npos) {
      if (kinds & kContainer) return container_word(w, lower, w.text, true);
      if (kinds & kWebClient) return web_word(w, lower, w.text);
      return option(w, lower, w.text);
    }
    const std::string expanded = shell_word_expand(check, w.text);
    if (w.here_string) {
      here_string(expanded);
      return;
    }
    if (expanded.size() > 7 && expanded[4] == ':' && ascii_lower(std::string_view(expanded).substr(0, 7)) == "file://") {
      std::string path = expanded.substr(7);
      if (path.size() >= 3 && path[0] == '/' && ((path[1] >= 'a' && path[1] <= 'z') || (path[1] >= 'A' && path[1] <= 'Z')) &&
          path[2] == ':') {
        path.erase(0, 1);
      }
      if (!strict_ok(path)) outside = true;
      return;
    }
    if ((kinds & kContainer) && !w.redirect_target) {
      container_word(w, lower, expanded, is_option);
      return;
    }
    if ((kinds & kWebClient) && !w.redirect_target) {
      web_word(w, lower, expanded);
      return;
    }
    if (w.redirect_target) {
      redirect(expanded);
      return;
    }
    if (is_option) {
      option(w, lower, expanded);
      return;
    }
    const Announced before = announced;
    announced = Announced::none;
    if (before == Announced::skip) return;
    if (before == Announced::pattern ||
        ((kinds & kSearchCommand) && !pattern_seen && before != Announced::path && before != Announced::value)) {
      pattern(expanded);
      return;
    }
    operand(expanded, before != Announced::none, before == Announced::path);
  }
};

}  // namespace walk_tables

unsigned shell_command_kinds(std::string_view name) {
  return walk_tables::kinds_table().of(name);
}

bool shell_command_is_harmless(std::string_view name) { return (shell_command_kinds(name) & kHarmlessCommand) != 0; }

bool shell_family_argument_walk(const ClassifiedCommand& c, ShellCheck& check) {
  using walk_tables::Walk;
  Walk walk{c, check};
  walk.kinds = shell_command_kinds(c.name);
  if ((walk.kinds & kContainer) && !container_subcommand_runs(c.lower_args)) walk.kinds &= ~kContainer;
  if ((walk.kinds & kSearchCommand) && shell_words_any_pre_option(c.lower_args)) walk.kinds &= ~kReadOnlyCommand;
  walk.file = (walk.kinds & (kFileCommand | kDeleteCommand)) || c.deleting;
  walk.read_only = walk.kinds & kReadOnlyCommand;
  walk.harmless = walk.kinds & kHarmlessCommand;
  walk.runner = walk.kinds & kCodeRunner;
  walk.creates_repo = c.name == "git" && git_subcommand_creates_repo(c.lower_args);

  // 1. The mark starts set where the command runs outside, for a user function, and in
  // PowerShell for the file, deleting and reading commands, whose operands may be anywhere.
  walk.outside = !shell_current_folder_inside(check) || c.user_function;
  if (check.powershell && (walk.file || walk.read_only) && !(walk.kinds & kTestCommand)) walk.outside = true;

  // 2. Rooted words of these commands are paths, not option-like words.
  const bool strict = walk.file || walk.read_only || (walk.kinds & kSearchCommand);
  const bool strict_before = check.strict_roots;
  if (strict) check.strict_roots = true;

  // 3. The pipeline variable of a script block fed outside places.
  if (check.powershell && c.fed_outside && shell_name_in(walk_tables::kPipelineBlocks, c.name)) {
    shell_variable_set(check, "_", std::nullopt);
    shell_variable_set(check, "psitem", std::nullopt);
  }

  // 4. The words.
  const bool restricted =
      (walk.kinds & kTestCommand) || (c.words.front().text.starts_with('$') && !c.command->call_operator);
  const std::size_t noted_before = check.noted_paths.size();
  for (std::size_t i = 1; i < c.words.size(); ++i) walk.word(c.words[i], c.lower_args[i - 1], restricted);
  // The files an in-place editor (sed -i, perl -pi -e …) writes are written paths, whatever
  // the option rules above made of the words before them; a path the words noted already is
  // not noted twice.
  const std::vector<ShellWord> edited =
      shell_in_place_targets(c.name, std::span<const ShellWord>(c.words).subspan(1));
  if (!edited.empty()) {
    const std::unordered_set<std::string> noted(check.noted_paths.begin() + static_cast<std::ptrdiff_t>(noted_before),
                                                check.noted_paths.end());
    for (const ShellWord& w : edited) {
      const std::string expanded = shell_word_expand(check, w.text);
      if (shell_word_uses_unknown_variable(check, expanded)) {
        walk.outside = true;
        continue;
      }
      const std::size_t notes = check.noted_paths.size();
      if (walk.strict_ok(expanded)) continue;
      walk.outside = true;
      if (check.noted_paths.size() > notes && noted.contains(check.noted_paths.back())) check.noted_paths.pop_back();
    }
  }

  // 5. The here-document.
  if (c.command->here_doc) {
    const std::vector<std::string> pieces = shell_text_paths(*c.command->here_doc, false);
    if (shell_paths_any_outside(check, pieces)) walk.outside = true;
    if (walk.runner && (text_names_home_folder(*c.command->here_doc) || text_hides_code(*c.command->here_doc))) {
      walk.outside = true;
    }
  }
  check.strict_roots = strict ? false : strict_before;
  return walk.outside;
}

}  // namespace tv
