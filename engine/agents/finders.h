// Finding the agent programs (Claude Code, Codex, Grok) on this computer: one search that
// takes a program and the path the person configured, and gives the program file with every
// place it looked in; the per-program wrappers that read the path settings; and the
// name-based entry points the rest of the engine calls. Nothing is cached: each call reads
// the settings, the environment and the file system afresh.
//
// Where it looks, in order: the configured path; the folders of PATH (absolute ones only, so
// that a file in the current folder never passes for an agent program); then the usual
// install places of a Linux user:
//   ~/.local/bin, ~/.claude/local, ~/.claude/bin, ~/.grok/bin, ~/.bun/bin, ~/.volta/bin,
//   ~/.cargo/bin, npm's global prefix (NPM_CONFIG_PREFIX, else `prefix` of ~/.npmrc) + /bin,
//   ~/.npm-global/bin, each installed node of nvm ($NVM_DIR, else ~/.nvm: versions/node/*/bin,
//   newest first), $XDG_DATA_HOME (else ~/.local/share) + fnm/aliases/default/bin, + pnpm,
//   + mise/shims, /usr/local/bin, /home/linuxbrew/.linuxbrew/bin, and each set tool home of
//   NVM_BIN, VOLTA_HOME, BUN_INSTALL, PNPM_HOME, FNM_MULTISHELL_PATH, N_PREFIX (the home
//   itself, then its bin).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/base/error.h"
#include "engine/link/lines.h"

namespace tv {

class Db;

/// The agent programs, by their index in the search.
enum class AgentProgram { claude = 0, codex = 1, grok = 2 };

/// "claude", "codex", "grok": also the program's file name.
std::string_view agent_program_name(AgentProgram program);
/// "Claude Code", "Codex", "Grok".
std::string_view agent_program_label(AgentProgram program);
/// The program of an exact lower-case name; absent for any other.
std::optional<AgentProgram> agent_program_from_name(std::string_view name);

/// The result of one search.
struct CliSearch {
  /// Every place tried, each once, in order: the configured path, then the folders searched.
  std::vector<std::string> looked_in;
  /// The program file; absent when nothing was found.
  std::optional<std::string> found;
  /// "user" (the configured path), "path" (a folder of PATH) or "known" (an install place).
  std::string found_by;
};

/// What the search reads of the environment, gathered before it runs.
struct CliSearchContext {
  std::vector<std::string> path;          // the folders of PATH, in order
  std::optional<std::string> home;        // the home folder
  std::optional<std::string> data_home;   // $XDG_DATA_HOME, else ~/.local/share
  std::optional<std::string> npm_prefix;  // npm's global prefix
  std::optional<std::string> nvm_dir;     // $NVM_DIR, else ~/.nvm
  std::vector<std::string> tool_homes;    // the set tool-home variables, in order
  std::vector<std::string> system_bins;   // /usr/local/bin, /home/linuxbrew/.linuxbrew/bin
};

/// The context from this process's environment (the user's environment on Linux).
CliSearchContext cli_search_context_current();

/// Searches with the current environment; a configured path is tried first.
CliSearch agent_cli_find(AgentProgram program, const std::optional<std::string>& configured);
/// Searches with the given context. Never fails: unreadable folders only fail to match.
CliSearch agent_cli_search(const CliSearchContext& context, AgentProgram program,
                           const std::optional<std::string>& configured);

/// The `cli_missing` refusal of a search that found nothing: its places, and the program.
Refused cli_missing_refusal(AgentProgram program, const CliSearch& search);

/// Claude Code by `cli.claude.path` and the search; error "Claude Code was not found".
Result<std::string> claude_cli_path(Db& db);
/// Codex by `cli.codex.path` and the search; absent when not found.
std::optional<std::string> codex_cli_path(Db& db);
/// Grok by `cli.grok.path` and the search; absent when not found.
std::optional<std::string> grok_cli_path(Db& db);
/// The program of the name ("claude", "codex", "grok", exactly); absent when not found or
/// for any other name.
std::optional<std::string> cli_find_for(Db& db, std::string_view name);
/// As cli_find_for, with the reason when there is none: "Claude Code was not found",
/// "Codex was not found on this computer", "Grok was not found on this computer", or
/// "no CLI named " and the name.
Result<std::string> agent_cli_path(Db& db, std::string_view name);

// Parts of the search, open for tests.

/// The value of the variable in the list: names compared exactly (Linux names are
/// case-sensitive); an empty value counts as unset.
std::optional<std::string> env_list_get(const std::vector<std::pair<std::string, std::string>>& entries,
                                        std::string_view name);
/// The program file of that base name in the folder: an existing regular file (links
/// followed) that the user may execute; absent otherwise.
std::optional<std::string> folder_program_find(const std::string& folder, std::string_view base);
/// The subfolders (links followed) of a folder, the last modified first, those whose time
/// cannot be read last; equal times in the reverse of their listing order. A folder that
/// cannot be listed has none.
std::vector<std::string> subfolders_newest_first(const std::string& folder);
/// npm's global prefix from the `prefix` line of an .npmrc text ("~/" and "${HOME}" stand
/// for the home folder); absent when it has none or it is not absolute.
std::optional<std::string> npmrc_prefix(std::string_view npmrc, const std::optional<std::string>& home);

/// The finders one engine process shares; the search itself keeps no state.
class ProgramFinders {
 public:
  virtual ~ProgramFinders() = default;
  /// agent_cli_find.
  virtual CliSearch find(AgentProgram program, const std::optional<std::string>& configured) const;
};

/// A new set of finders for this computer.
std::shared_ptr<ProgramFinders> program_finders_new();

}  // namespace tv
