// Prompts to a live run: the one send that stores a prompt and writes it to the agent
// program at most once per prompt id, the choice between sending and queueing, delivering
// one queued prompt now; and the owner's hold on a live run: stopping its turn, after its
// step or at once, its permission mode, and whether it goes on by itself after a limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "engine/link/lines.h"

namespace tv {

struct EngineContext;

/// Stores the prompt and writes it to the live Claude Code run; a prompt id that is stored
/// already succeeds without a second send. Refusals: `empty_prompt`, `storage`, `run_gone`,
/// `in_window`, `could_not_write` (the prompt then stays `failed` with the sentence).
std::expected<void, Refused> run_send_prompt(EngineContext& ctx, int64_t run_id, const std::string& prompt_id,
                                             const std::string& text, const std::vector<std::string>& attachments);

/// Takes the queued prompt out and sends it now, busy or not; an unknown id does nothing.
std::expected<void, Refused> queue_steer(EngineContext& ctx, int64_t run_id, const std::string& queue_id);

/// Asks the program to stop its running turn (one interrupt however often it is asked
/// until the turn ends) and records `stop_asked`.
std::expected<void, Refused> run_stop_live(EngineContext& ctx, int64_t run_id);
/// Asks a running Claude Code turn to stop once the running step is over: tool requests
/// are refused from now on and the turn is interrupted when the last busy tool call
/// returns. Nothing on an idle run or one already asked to stop.
std::expected<void, Refused> run_stop_after_step(EngineContext& ctx, int64_t run_id);

/// Ends the run's program and every process it started now (`stopped_by_force`); a Codex
/// run of one program per turn stops its turn. Refused `could_not_write` with the system's
/// text when the programs cannot be ended; nothing for a run without a program.
std::expected<void, Refused> run_stop_now(EngineContext& ctx, int64_t run_id);
/// Whether a Claude Code run held by a usage limit goes on by itself once the limit resets
/// (`continue_set` {on}); nothing while no limit is known of the run. Refused `run_gone` or
/// `in_window` for a run that is not a live stream run of Claude Code.
std::expected<void, Refused> run_continue_later(EngineContext& ctx, int64_t run_id, bool on);

/// Puts a live Claude Code run in the mode "manual" (the program's "default") or "plan":
/// asked of the program with a `set_permission_mode` control request and, once it says it
/// is in that mode, kept in the live handle, the run's row and the event `mode_set`.
/// Answers {"mode": the program's mode}. Refusals: `bad_request` for another mode,
/// `not_changed` (with {"mode": the mode recorded}) for Codex and Grok runs and when the
/// program does not confirm, `storage` when the row cannot be read or written (the change
/// is recorded in the events all the same), `run_gone`, `in_window`.
std::expected<Json, Refused> run_mode_change(EngineContext& ctx, int64_t run_id, std::string_view mode);

/// The stream-JSON user message of a prompt (with its line feed): the pictures as
/// {media_type, base64 data} in their order, then the text with the file notes under the
/// "Attached files" heading (no text block when that is blank).
struct PictureBlock {
  std::string media_type;
  std::string data_base64;
};
std::string claude_prompt_line(std::string_view prompt_id, std::string_view text,
                               const std::vector<std::string>& file_notes, const std::vector<PictureBlock>& pictures);

/// One attachment of a prompt as it goes to a program: a picture (its stored file and media
/// type) or another file, told by a note of its name and path.
struct PromptAttachment {
  bool picture = false;
  std::string path;
  std::string media_type;
  std::string note;
};
/// The prompt's attachments in their order; unknown ids are skipped. The database's error.
class Db;
Result<std::vector<PromptAttachment>> prompt_attachment_files(Db& db, const std::vector<std::string>& ids);

/// Queues bytes for the program's standard input (never waits for the program); "input is
/// closed" when the program has none, or the feed's refusal when the program stopped reading.
struct ClaudeLive;
Result<void> program_input_write(ClaudeLive& live, std::string_view bytes);

/// Lends run_send_prompt to the queue of the context's run registries.
void run_prompt_sender_install(EngineContext& ctx);

/// The entry of a prompt to a run of a program that takes one turn at a time: claims the
/// run's turn flag and stores the prompt. True when the turn is to start (the claim held);
/// false for a prompt id sent already (nothing to do, the claim given back); refused
/// `busy`, `storage`, or `bad_request` for an id that belongs to another prompt (the claim
/// given back).
std::expected<bool, Refused> turn_claim_and_store(Db& db, std::atomic<bool>& turn, const std::string& prompt_id,
                                                  int64_t run_id, const std::string& text);

}  // namespace tv
