// The person's answers to the tool requests a run put to her: the answer written to the
// live program (LiveRun::answer_write), the once-allowance it leaves, an answer widened into a grant
// that holds until the session ends or into a rule for requests like this one, and the
// end of a grant. A request of the Codex app server or of Grok takes the plain answer (the
// grant and the rule are Claude Code's alone for now).
//
// Every answer goes through the run's order (LiveRun::in_order); the run's state lock is
// held only to look at and change the open requests, never across the write to the
// program or the database.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/base/json.h"
#include "engine/link/lines.h"

namespace tv {

class Db;
struct EngineContext;
struct PermitScope;
class TurnRun;

/// Whether the answer allows ({"behavior": "allow"}).
bool answer_allows(const Json& answer);
/// The allowed-once record of an allowing answer: its key and body, or none for a request
/// the person must always answer herself (with `claude_request`, also for a control
/// request that asks no tool).
std::optional<std::pair<std::string, Json>> allowed_once_record(Db& db, int64_t run_id, std::string_view request_id,
                                                               bool claude_request = true);
/// The records of a delivered answer: the run works again, `host_answer`, and the
/// allowance of requests of the same shape.
void answer_record(EngineContext& ctx, int64_t run_id, std::string_view request_id, const Json& answer,
                   const std::optional<std::pair<std::string, Json>>& once);
/// The turn may have ended while the answer was on its way, and the answer's record marks
/// the run working: a run still live whose turn is over is ready again. The turn's end
/// clears its flag before it marks the run ready, so one of the two writes "ready" last.
void answer_settle(EngineContext& ctx, TurnRun& live);

/// Writes the answer object to the program for the open request `request_id`, sets the
/// run working and records `host_answer` (and `allowed_once` for an allowing answer to a
/// request that qualifies). Refused: `bad_request` for an answer that is not an object or a
/// request that does not wait; `could_not_write` when the program's input is closed.
std::expected<void, Refused> permission_answer_cmd(EngineContext& ctx, int64_t run_id, std::string_view request_id,
                                                   const Json& answer);

/// The same, after storing a grant of reads outside the project for the rest of the
/// agent session; refused when the request offered none or the answer does not allow.
std::expected<void, Refused> permission_grant_cmd(EngineContext& ctx, int64_t run_id, std::string_view request_id,
                                                  const Json& answer);

/// The same, after turning the answer into the rule the request offered for requests like
/// it: written to the project's rules, or for an allowing answer handed to Claude Code.
std::expected<void, Refused> permission_rule_cmd(EngineContext& ctx, int64_t run_id, std::string_view request_id,
                                                 const Json& answer);

/// The records after a driver of another program wrote the answer itself: the run works
/// again, `host_answer`, and `allowed_once` for an allowing answer; failures are dropped.
void permission_answer_apply(EngineContext& ctx, int64_t run_id, std::string_view request_id, const Json& answer);

/// For a program that takes no rule with its answer: writes the rule the request offered
/// into the project's rules (a refused folder as its read and edit rules). Refused as
/// permission_rule_cmd refuses; `could_not_write` when the rules file cannot be written.
std::expected<void, Refused> permission_rule_add(EngineContext& ctx, int64_t run_id, const PermitScope& scope,
                                                 std::string_view request_id, const Json& answer);

/// Ends a grant of the run's agent session; true when one was removed.
std::expected<bool, Refused> session_grant_remove(EngineContext& ctx, int64_t run_id, std::string_view kind,
                                                  std::string_view value);

/// The body of the newest event of `kind` in the run whose body is an object with the text
/// `request_id` equal to the given one; none when there is none or the events cannot be read.
std::optional<Json> run_event_of_request(Db& db, int64_t run_id, std::string_view kind, std::string_view request_id);

}  // namespace tv
