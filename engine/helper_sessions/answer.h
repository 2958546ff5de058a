// The return of a helper's answer: the row is finished, the answer prompt is composed and
// handed to the parent session while it runs, or put in its queue when it does not, and
// the return is recorded. The parent never waits or polls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

struct EngineContext;
struct Helper;
struct Seen;
struct AgentRun;

/// The phrase of a state word ("its turn ended" for any word but the four returned ones).
std::string_view helper_state_phrase(std::string_view state);
/// What the studio saw the helper do, in words.
std::string helper_sight_phrase(const Seen& seen);

/// The answer prompt the parent receives (and `result` shows again).
std::string helper_answer_text(int64_t id, std::string_view name, std::string_view state, const Seen& seen,
                               std::string_view answer);

/// Hands the answer of a returned turn to the parent; every outcome is in the database.
void helper_answer_deliver(EngineContext& ctx, const Helper& row, const AgentRun& helper_run, std::string_view state,
                           const Seen& seen, std::string_view answer);

}  // namespace tv
