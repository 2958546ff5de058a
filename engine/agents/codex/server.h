// The Codex app server: one long-lived `codex app-server` program per run, spoken to in
// JSON-RPC on its standard streams (one compact JSON object per line, no "jsonrpc"
// member). The turn thread `codex-turn-<run id>` opens the conversation (starting the
// program and its reader when none runs), sends `turn/start` and waits for the turn's end;
// the reader `codex-<run id>` hands responses to their callers, turns notifications into
// the run's events and approval requests into permission requests, and refuses any other
// request of the program.
//
// Threads and locks: turn thread and reader meet only through the live record: a request
// waits on a one-shot slot in `pending` that the reader fills, the end of a turn reaches
// the turn thread through `turn_waiter`. Each field has its own lock, held only to read or
// replace it; lines to the program go through its input queue, which never waits for it.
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

class Db;
struct CodexLive;
struct EngineContext;
struct RunningChild;

/// Writes the message as one line to the program: "Codex is not running" without one,
/// "input is closed" once its input is gone.
Result<void> codex_server_write(CodexLive& live, const Json& message);
/// Sends the request {"id", "method", "params"} with the next request id; its response is
/// read but waited for by no one.
Result<void> codex_server_request_send(CodexLive& live, std::string_view method, const Json& params);
/// Sends a request and waits up to `wait` for its response: the `result` (null when
/// absent), or the error's `message` (or its JSON text), or "Codex did not answer "
/// and the method when none came.
std::expected<Json, std::string> codex_server_request(CodexLive& live, std::string_view method, const Json& params,
                                                      std::chrono::milliseconds wait = std::chrono::seconds(120));

/// Why the conversation could not be opened.
struct ThreadOpenError {
  enum class Kind { server, elsewhere, other };
  Kind kind = Kind::other;
  std::string text;
};
/// Starts the program when none runs (with the `initialize` handshake), then opens the
/// conversation with `thread/start`, or `thread/resume` when the run has a thread id.
std::expected<void, ThreadOpenError> codex_server_thread_open(EngineContext& ctx,
                                                              const std::shared_ptr<CodexLive>& live);

/// The app-server part of a turn start: clears the stop flags and the turn's gatherings,
/// marks the run working and the prompt written, and starts the turn thread. The turn flag
/// is claimed by the caller and given back here when the thread cannot start.
std::expected<void, Refused> codex_server_turn_begin(EngineContext& ctx, const std::shared_ptr<CodexLive>& live,
                                                     const std::string& prompt_id, const std::string& text,
                                                     std::string to_send, std::vector<std::string> pictures);

/// Sends `turn/interrupt` for the running turn: "no thread" or "no turn" when there is none.
Result<void> codex_server_interrupt(CodexLive& live);

/// Answers the pending approval request under the key with an answer of Claude Code's
/// shape ({"behavior", "message", "interrupt"}); after a refusal in the owner's own words
/// the turn is told why with `turn/steer`. Refused `bad_request` ("Codex asks nothing
/// under <key> now") when the key does not wait, `could_not_write` when the line cannot
/// be written (the request is gone either way).
std::expected<void, Refused> codex_server_answer(CodexLive& live, const std::string& key, const Json& answer);

/// The reader of one program: runs until the program's output ends.
void codex_server_messages_read(std::shared_ptr<EngineContext> ctx, std::shared_ptr<CodexLive> live,
                                std::shared_ptr<RunningChild> child);

/// Whether an elicitation request is an MCP tool approval in form shape.
bool codex_elicitation_is_tool_approval(const Json& params);

/// The control request in Claude Code's shape for an approval request of the app server.
Json codex_approval_control_request(Db& db, CodexLive& live, const Json& message, const std::string& key);

}  // namespace tv
