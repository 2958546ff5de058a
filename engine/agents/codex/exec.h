// Turns of a Codex run. The start of a turn is shared by both ways Codex runs: the busy
// claim, the prompt's record and its attachments. Then either one `codex exec` program
// runs the turn (this file: its command line, the prompt on its standard input, and the
// reader `codex-<run id>` of its JSON events), or the turn goes to the app server
// (server.h). Both end with the same step: the model Codex used, read from its session
// file, the run ready again, and the next queued prompt.
//
// Threads and locks: the turn flag of the live record is claimed at the start of a turn
// (one turn at a time) and released by the end step, or by the start itself when it fails.
// The fields of the live record each have their own lock, taken one at a time and never
// across a database write or a write to the program.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json.h"
#include "engine/link/lines.h"
#include "engine/permit/kinds.h"

namespace tv {

class Db;
struct CodexLive;
struct EngineContext;
struct RunningChild;

/// Sends a prompt to the live Codex run: refused `busy` while a turn runs; a prompt id
/// already sent succeeds without a second turn; `storage` when the prompt or its
/// attachments cannot be recorded; the start error's text when the program cannot start;
/// `could_not_write` when the prompt cannot be written. A failure after the prompt was
/// recorded leaves it `failed` with the reason, and the run `ready`.
std::expected<void, Refused> codex_exec_turn_start(EngineContext& ctx, const std::shared_ptr<CodexLive>& live,
                                              const std::string& prompt_id, const std::string& text,
                                              const std::vector<std::string>& attachments);

/// The sandbox of exec turns for the permission mode in force.
std::string_view codex_sandbox_mode(PermitMode mode);

/// What the command line of an exec turn is made of.
struct CodexExecArgs {
  std::optional<std::string> session_id;
  std::string sandbox;
  std::vector<std::string> config;  // `-c` overrides of the project's instructions
  std::optional<std::string> model;
  std::optional<std::string> effort;
  std::optional<std::string> speed;  // Codex's service tier
  std::vector<std::string> pictures;
};
/// The arguments after the program path, ending with "-" (the prompt comes on standard input).
std::vector<std::string> codex_exec_args(const CodexExecArgs& args);

/// Writes all bytes to the standard input of an exec turn's program; "input is closed"
/// once it was closed, or the write's error.
class ChildInput;
Result<void> codex_input_write(ChildInput& input, std::string_view bytes);
/// Closes that input, so that the program reads the end of the prompt; twice does nothing.
void codex_input_close(ChildInput& input);

/// The prompt text with a line per attached file under the "Attached files" heading (the
/// heading once).
std::string codex_text_with_files(std::string text, const std::vector<std::string>& notes);

/// The reader of one exec turn: every line as a `codex` event and as events in Claude
/// Code's shapes, the thread id, the prompt confirmed, the turn's end (made up when the
/// program ended without one), the retry decision and the end step.
void codex_exec_events_read(std::shared_ptr<EngineContext> ctx, std::shared_ptr<CodexLive> live,
                            std::shared_ptr<RunningChild> child, std::string prompt_id, std::string prompt_text);

/// The end step of every Codex turn: the model Codex used (the newest `turn_context` of the
/// run's session file), a waiting model change confirmed or not, the run ready, a change
/// asked during the turn applied, and the next queued prompt.
void codex_turn_context_read(EngineContext& ctx, CodexLive& live, const std::string& prompt_id, bool succeeded,
                             const std::string& text);

/// Starts the first queued prompt of the run when it is live, idle, its queue not paused and
/// the entry not being edited. A prompt that cannot start goes back first in the queue,
/// the queue is paused and `queue_send_failed` says why.
void codex_after_turn(EngineContext& ctx, int64_t run_id);

/// The processes exec turns left running, per run key, for the running-programs check:
/// replaces the run's entry (an empty list removes it).
void codex_exec_processes_set(uint64_t key, std::vector<std::shared_ptr<RunningChild>> children);

/// The tool call as a `said` event in Claude Code's shape.
void codex_tool_use_event(Db& db, int64_t run_id, std::string id, std::string name, Json input);
/// The outcome of a tool call as a `tool_result` event in Claude Code's shape.
void codex_tool_result_event(Db& db, int64_t run_id, std::string_view tool_use_id, bool is_error,
                             std::string_view content);
/// Whether the record is still the run's live record (not ended meanwhile).
bool codex_run_is_live(EngineContext& ctx, const CodexLive& live);
/// The permission mode in force for the folder: the project's own, else the global one.
PermitState codex_permit_state(Db& db, const std::string& folder);

/// The fixed sentences of a turn that did not end well.
inline constexpr std::string_view kCodexOpenElsewhere =
    "This conversation is open in the Codex app (or in Codex in VS Code). Codex lets only one program write to it: "
    "close it there, then send again.";
inline constexpr std::string_view kCodexNotTaken = "Codex did not take the prompt";
inline constexpr std::string_view kCodexStoppedWithError = "Codex stopped with an error";

}  // namespace tv
