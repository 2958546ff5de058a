// The Grok driver: one `grok agent --no-leader stdio` program per run, spoken to in the
// agent-client protocol (JSON-RPC 2.0, one compact object per line) on its standard
// streams. The turn thread `grok-turn-<run id>` opens the conversation (starting the
// program and its reader when none runs, then session/new or session/load), sends
// session/prompt and waits for its answer; the reader `grok-<run id>` hands responses to
// their callers, turns Grok's streamed updates into the run's events and its permission
// requests into questions for the permission gate, and refuses any other request.
//
// Threads and locks: turn thread and reader meet only through the live record. A request
// waits on a one-shot slot in the state's `pending` table that the reader fills; when the
// program ends, the reader closes every slot before it takes any other lock. Each field
// group has its own lock, held only to read or replace it, never across a write to the
// program or the database (the one exception is `open_lock`, see run/live.h). Lines to the
// program go through its input queue, which never waits for the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/link/lines.h"

namespace tv {

struct EngineContext;
struct GrokLive;
struct RunningChild;

/// Writes the message as one line: "Grok is not running" without a program, "input is
/// closed" once its input is gone.
Result<void> grok_write(GrokLive& live, const Json& message);

/// Sends a request with the next id and waits up to `wait` for its response: the
/// "result" (null when absent), or "<message>: <data>" of an error response, or
/// "Grok did not answer <method>" when none came or the program ended.
std::expected<Json, std::string> grok_request(GrokLive& live, std::string_view method, const Json& params,
                                              std::chrono::seconds wait);

/// Starts the program when none runs (initialize), writes the permission hook, then opens
/// the session (session/new, or session/load for a known id) and applies the wanted model
/// and effort. Cheap when all is in place. The error's text on failure.
std::expected<void, std::string> grok_session_open(EngineContext& ctx, const std::shared_ptr<GrokLive>& live);

/// Stores the prompt, links its attachments, marks the run working and the prompt written,
/// and starts the turn thread. Refused `busy` while a turn runs; `storage` when the prompt
/// cannot be stored; `could_not_start` when the thread cannot (the prompt failed, the run
/// ready again). The same prompt id again is a success that does nothing.
std::expected<void, Refused> grok_turn_send(EngineContext& ctx, const std::shared_ptr<GrokLive>& live,
                                            const std::string& prompt_id, const std::string& text,
                                            const std::vector<std::string>& attachments);

/// Sends the first queued prompt of an idle run whose queue is not paused.
void grok_after_turn(EngineContext& ctx, int64_t run_id);

/// Asks Grok to end the running turn (session/cancel) and marks the turn stopped.
Result<void> grok_turn_cancel(GrokLive& live);

/// The owner's stop of the running turn: `stop_asked` and session/cancel; nothing when
/// idle. Refused `could_not_write` when the line cannot be written.
std::expected<void, Refused> grok_run_stop(EngineContext& ctx, GrokLive& live);
/// The stop after the running step: every request that waits is denied with an
/// interruption, and so is every further one of the turn.
std::expected<void, Refused> grok_run_stop_after_step(EngineContext& ctx, GrokLive& live);
/// Marks the turn stopped by the owner and gives the program to end at once; null when none
/// runs.
std::shared_ptr<RunningChild> grok_stop_now_mark(GrokLive& live);

/// Answers the permission request under the key with an answer of Claude Code's shape
/// ("behavior", "interrupt"): the offered option that fits, else "cancelled". Refused
/// `bad_request` ("Grok asks nothing under <key> now") when the key does not wait,
/// `could_not_write` when the line cannot be written (the request is gone either way).
std::expected<void, Refused> grok_permission_answer(GrokLive& live, const std::string& key, const Json& answer);

/// The reader of one program: runs until the program's output ends.
void grok_updates_read(std::shared_ptr<EngineContext> ctx, std::shared_ptr<GrokLive> live,
                       std::shared_ptr<RunningChild> child);

/// Writes what Grok streamed since the last flush as `thinking` then `said`.
void grok_text_flush(EngineContext& ctx, GrokLive& live);

/// Keeps the commands Grok announced for the folder (a non-empty array; anything else
/// leaves the cache as it was).
void grok_commands_remember(const std::string& folder, const Json& commands);
/// The commands last announced for the folder; null when none.
Json grok_commands_get(const std::string& folder);

}  // namespace tv
