// The feed of a run as the session view shows it: one page of the run's recorded events
// (following a live run, or scrolling back from the newest), the prompts and attachments
// the page needs, the queue, the session's grants and what the run works with; and one
// stored event whole. Reads only; a page asked for an old run of a session shows the
// session's newest run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api/dispatch.h"

namespace tv {

/// What a feed page asks for. Tail mode (the newest events before `before`) holds when
/// `last` or `before` is given; else follow mode (the events after `after`).
struct FeedAsk {
  int64_t run = 0;
  int64_t after = 0;
  std::optional<int64_t> last;
  std::optional<int64_t> before;
  /// The `prompts_at` of the previous answer: only prompts that can still change, changed
  /// since then, or named by the page's events are sent.
  std::optional<std::string> prompts_since;
};

/// The feed page (null for an unknown run), or the run-error refusal of a failed read.
ApiOutcome session_feed_answer(const EngineContext& ctx, const FeedAsk& ask, std::optional<int64_t> cut);

/// The event body with each tool result longer than `limit` characters cut to it (picture
/// items dropped, the block marked `cut` with its former length); absent when the body stays.
std::optional<std::string> tool_result_cut(int64_t limit, std::string_view body);

/// The records of `session_feed` and `run_event`.
std::span<const Operation> api_run_feed_operations();

}  // namespace tv
