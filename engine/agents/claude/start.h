// The start of a Claude Code session over its stream-JSON protocol: the checks, the command
// line, the environment and the added instructions, the run row, the program in a job of
// its own, the live handle and the reader thread "run-<id>".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/agents/finders.h"
#include "engine/base/error.h"
#include "engine/link/lines.h"
#include "engine/run/brief.h"
#include "engine/run/env.h"
#include "engine/run/start.h"

namespace tv {

class Db;
struct EngineContext;
struct ClaudeLive;
struct RunningChild;

/// The agent program of a run: `found` (the setup's path) when given, else the search with
/// the setting `cli.<name>.path` (blank counts as none) as its first place; `cli_missing`
/// naming the places looked in.
std::expected<std::string, RunError> agent_program_for_run(EngineContext& ctx, AgentProgram program,
                                                           const std::optional<std::string>& found);

/// What the stream and the console-window starts of Claude Code prepare alike, before the
/// run is recorded.
struct ClaudeStartPrep {
  AgentSetup setup;
  std::string program;
  HelpersBrief helpers;
  ProjectInstructions pointer;
  std::optional<ReplyLanguage> language;
  std::string instructions_file;  // empty when none was written
  std::string permission_mode;    // the option trimmed, else "manual"
  std::vector<std::pair<std::string, std::string>> env;  // the setup's, the options', the account's
  std::optional<std::string> run_folder;                 // the run's Claude Code folder
  int64_t account = 0;
  bool todo = false;  // the to-do tools are wanted (CLAUDE_CODE_ENABLE_TODO_TOOLS is set)
};

/// The shared steps, in order: the folder (`folder_missing`), the setup and the program
/// (`cli_missing`), for a stream run (`way` "stream") the paying pocket
/// (`pocket_changed`), the added instructions and their file (`could_not_start`), the
/// permission mode, the account with its sign-in check and folder, and the to-do tools
/// variable. Nothing is recorded.
std::expected<ClaudeStartPrep, RunError> claude_start_prepare(EngineContext& ctx, const std::string& folder,
                                                              const std::optional<std::string>& resume,
                                                              const Options& options, std::string_view way);

/// The events both starts write once the program runs: the reply language's
/// `studio_added` (when the instructions file was written), the helpers' `studio_added`
/// and the `instructions_file` event. Failed writes are dropped.
void claude_start_events_added(EngineContext& ctx, int64_t run_id, const ClaudeStartPrep& prep);

/// The run's `account` event when the account is not 0 (a failed write is dropped).
void claude_start_event_account(Db& db, int64_t run_id, int64_t account);

/// Starts Claude Code in the folder for a new session (`resume` absent: the name is the
/// session's) or to continue `resume`; the new run's id or the refusal.
std::expected<int64_t, RunError> claude_run_start(EngineContext& ctx, const std::string& folder,
                                                  const std::string& name, const std::optional<std::string>& resume,
                                                  const Options& options);

/// The arguments after the program path, in their fixed order.
struct ClaudeArgs {
  std::optional<std::string> resume;
  std::string name;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::string permission_mode;
  std::optional<std::string> instructions_file;
  bool prompt_suggestions = false;
  std::optional<std::string> add_dir;
};
std::vector<std::string> claude_stream_args(const ClaudeArgs& a);

/// The project's attachments folder: `attachments` in the data folder, then a folder named
/// after the 64-bit FNV-1a hash of the project's path key (16 hex digits).
std::string attachments_dir(const std::string& data, const std::string& project_folder);

/// The folder that holds the project's newest Claude Code session file; none when the
/// project has no such session.
Result<std::optional<std::string>> claude_latest_session_file(Db& db, const std::string& project_folder);

/// Puts claude_run_start into the starter slot of Claude Code's stream runs.
void claude_run_start_install();

}  // namespace tv
