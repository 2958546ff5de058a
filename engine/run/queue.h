// The prompt queue: prompts the person sends while a run is busy wait in the table `queue`
// and go to the agent program when the run is free again. The queue belongs to the run's
// session, so prompts waiting for a run stay in line when the session is continued in a new
// run: every read takes the rows of all runs of the session, ordered by `pos`, then by
// insertion. Also the pause flag of a session's queue and the program's suggested next
// prompt of a run.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/link/lines.h"

namespace tv {

class Db;
struct RunRegistries;

/// A prompt with no attachments and a text that is blank after trimming: never sent or queued.
bool prompt_is_blank(std::string_view text, std::span<const std::string> attachment_ids);

/// One `queue` row.
struct QueuedPrompt {
  std::string id;
  int64_t run_id = 0;
  std::string text;
  std::vector<std::string> attachments;
  int64_t pos = 0;
  std::string created_at;
  bool editing = false;
};

/// Queues a prompt after the last entry of the run's session (position 1 in an empty
/// queue); false (nothing changed) when an entry has the id already.
Result<bool> queue_insert(Db& db, std::string_view prompt_id, int64_t run_id, std::string_view text,
                       std::span<const std::string> attachment_ids);
/// The run's session queue in order.
Result<std::vector<QueuedPrompt>> queue_list(Db& db, int64_t run_id);
/// Takes the entry out and gives it; absent when no entry has the id. Only one of two
/// callers taking the same entry gets it.
Result<std::optional<QueuedPrompt>> queue_remove(Db& db, std::string_view entry_id);
/// Puts a taken entry back with its id and position; before the session's first entry when
/// one came in at or before its place meanwhile, so it stays at the head of the line.
Result<void> queue_put_back(Db& db, const QueuedPrompt& entry);
/// Swaps the entry with its neighbour before (up) or after it, in one transaction; false
/// when the id is unknown or the entry is already first (up) or last (down).
Result<bool> queue_move(Db& db, std::string_view entry_id, bool up);

/// Moves the entry before every other entry of its session, so that it is sent next, and
/// ends its editing; false when no entry has the id.
Result<bool> queue_move_first(Db& db, std::string_view entry_id);

/// The settings key of the pause flag of the run's session: "queue.paused." and the native
/// id, or "queue.paused.run:" and the run id when the run has none.
Result<std::string> queue_paused_key(Db& db, int64_t run_id);
/// True when the flag holds exactly "1".
Result<bool> queue_is_paused(Db& db, int64_t run_id);
Result<void> queue_pause(Db& db, int64_t run_id);

struct EngineContext;
/// Sends the first entry of the run's queue with `send` unless the queue is paused, empty
/// or its first entry is being edited. A refused send puts the entry back, pauses the
/// queue and records `queue_send_failed`, so that the prompt is not lost and not tried again
/// and again.
void queue_first_send(EngineContext& ctx, int64_t run_id,
                      const std::function<std::expected<void, Refused>(const QueuedPrompt&)>& send);

/// Marks the entry as being edited (or not), tells the studio, and after the editing
/// offers the queue to `queue_send_next`. Refused `storage` when the update fails.
std::expected<void, Refused> queue_set_editing(RunRegistries& runs, int64_t run_id, std::string_view entry_id,
                                               bool editing);
/// Replaces the entry's text and attachments and ends its editing, tells the studio and
/// offers the queue. Refused `empty_prompt` for a blank prompt, `storage` when the update
/// fails.
std::expected<void, Refused> queue_entry_edit(RunRegistries& runs, int64_t run_id, std::string_view entry_id,
                                              std::string_view text, std::span<const std::string> attachment_ids);
/// Clears the pause flag, tells the studio and offers the queue. Refused `storage` when the
/// settings cannot be written.
std::expected<void, Refused> queue_resume(RunRegistries& runs, int64_t run_id);

/// A prompt for a run: sent at once when the run's session queue is empty and the live run
/// is idle (for Claude Code also whenever the setting `queue.off` is "1"), else queued
/// after the session's last entry and the studio told. True when it was queued; the
/// sender's refusal when the send failed (a run that is not live is the sender's to refuse).
std::expected<bool, Refused> queue_add_or_send(RunRegistries& runs, int64_t run_id, std::string_view prompt_id,
                                               std::string_view text, std::span<const std::string> attachment_ids);

/// After a Claude Code turn: sends the first queued prompt of the session when the run is
/// live and idle, the queue is not paused and its first entry is not being edited. A send
/// that fails puts the entry back with its id and position and records the run event
/// `queue_send_failed`. Reports nothing.
void queue_send_next(RunRegistries& runs, int64_t run_id);

/// False only when the trimmed setting `prompt.suggest` is exactly "off".
bool prompt_suggest_on(Db& db);
/// Keeps the program's suggested next prompt for the run (trimmed; one line of at most 300
/// characters; not while prompts wait in the session's queue); a blank id gets a new one.
/// True when it was kept.
bool prompt_suggestion_keep(RunRegistries& runs, int64_t run_id, std::string_view suggestion_id,
                            std::string_view text);

/// {id, run_id, text, attachments, pos, created_at, editing}
Json queued_prompt_to_json(const QueuedPrompt& entry);
/// An array of entries.
Json queue_to_json(std::span<const QueuedPrompt> entries);
/// The answer of `queue_take`: the entry, or null.
Json queue_entry_to_json(const std::optional<QueuedPrompt>& entry);

}  // namespace tv
