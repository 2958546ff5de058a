// Prompts to a live run: the one send that stores a prompt and writes it to the agent
// program at most once per prompt id, the choice between sending and queueing, delivering
// one queued prompt now; and the owner's hold on a live run: stopping its turn, after its
// step or at once, its permission mode, and whether it goes on by itself after a limit.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/link/lines.h"

namespace tv {

namespace platform {
class Job;
}
struct EngineContext;

/// Stores the prompt and hands it to the live run (LiveRun::prompt_send); a prompt id that
/// is stored already succeeds without a second send. Refusals: `empty_prompt`, `storage`, `run_gone`,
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
/// Whether a run held by a usage limit goes on by itself once the limit resets
/// (`continue_set` {on}); nothing while no limit is known of the run (a program whose
/// limits the engine does not follow knows none). Refused `run_gone` or `in_window`.
std::expected<void, Refused> run_continue_later(EngineContext& ctx, int64_t run_id, bool on);

/// Puts a live run in the mode "manual" (the program's "default") or "plan": asked of the
/// program (LiveRun::permission_mode_set; Claude Code's `set_permission_mode` control
/// request) and, once it says it is in that mode, kept in the run's row and the event
/// `mode_set`.
/// Answers {"mode": the program's mode}. Refusals: `bad_request` for another mode,
/// `not_changed` (with {"mode": the mode recorded}) for Codex and Grok runs and when the
/// program does not confirm, `storage` when the row cannot be read or written (the change
/// is recorded in the events all the same), `run_gone`, `in_window`.
std::expected<Json, Refused> run_permission_mode_set(EngineContext& ctx, int64_t run_id, std::string_view mode);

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

/// A prompt's attachments as they go to the program: the notes of the files that are no
/// pictures, and the pictures as blocks.
struct PromptFile;
struct PromptParts {
  std::vector<std::string> notes;
  std::vector<PictureBlock> pictures;
};
/// The prompt's attachments in their order: pictures as blocks (read whole, at most 20 MB
/// each), other files as the items that say where to read them and what is known of them.
/// Refused `could_not_write` when a picture cannot be read.
std::expected<PromptParts, Refused> attachments_read(const std::vector<PromptFile>& files);

/// Milliseconds of the steady clock: the clock of a run's stop times.
int64_t steady_clock_ms();
/// Ends the program and all it started, and records `stopped_by_force`; nothing for an
/// empty job. Refused `could_not_write` when it cannot be ended.
std::expected<void, Refused> job_end_by_force(EngineContext& ctx, int64_t run_id, const platform::Job& job);

/// The entry of a prompt to a run of a program that takes one turn at a time, written
/// once for every such program: claims the run's turn, stores the prompt, links its
/// attachments and reads them. The attachments when the turn is to start (the claim
/// held); none for a prompt id sent already (nothing to do). Refused as
/// turn_claim_and_store refuses; after the claim, refused `storage` once `give_back` (the
/// program's own release of the turn and the prompt) has run.
class TurnRun;
std::expected<std::optional<std::vector<PromptAttachment>>, Refused> turn_prompt_claim(
    EngineContext& ctx, TurnRun& live, const std::string& prompt_id, const std::string& text,
    const std::vector<std::string>& attachments, const std::function<void(const Refused&)>& give_back);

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
