// The Claude Code driver of stream-json runs: the reader thread that takes every line the
// program writes, the event loop that turns each standard-output line into run events,
// prompt stages and live state, the end of a turn (cost, limits, the next queued prompt)
// and the end of the program (how it ended, the prompts it never took).
//
// Locks: the run's turn-state lock (`ClaudeLive::lock`) is held only to read or change the
// live state; run state, identity and prompt stages are written under it (turn-state lock,
// then database), everything else after it is released. Nothing writes to the program or
// a socket while the turn-state lock or a registry lock is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tv {

struct EngineContext;
struct ClaudeLive;
struct RunningChild;
struct AgentSetup;

/// The waits of a reader thread.
struct ClaudeTimings {
  std::chrono::milliseconds idle_wait{1000};   // between items while nothing is pending
  std::chrono::milliseconds busy_wait{200};    // while prompts wait or a stop was asked
  std::chrono::milliseconds stop_grace{5000};  // a stop not obeyed by then is forced
  std::chrono::milliseconds prompt_check{10000};  // a prompt not echoed by then is looked for
  std::chrono::milliseconds drain_wait{50};    // the drain after the program's end
};

/// The reader thread's body: passes each standard-output line of the program to
/// `claude_events_loop`, forces a stop that is not obeyed, and at the program's end records
/// how it ended, fails the prompts it never took and takes the run out of the registry.
void claude_stdout_read(std::shared_ptr<EngineContext> ctx, std::shared_ptr<ClaudeLive> live,
                        std::shared_ptr<RunningChild> child, AgentSetup setup);
/// The same with other waits (tests).
void claude_stdout_read_with(EngineContext& ctx, const std::shared_ptr<ClaudeLive>& live, RunningChild& child,
                             const ClaudeTimings& timings);

/// Handles one standard-output line (`whole` false: a last piece without a line feed, which
/// is `broken` whatever it holds). Never fails: database and input errors are dropped.
void claude_events_loop(EngineContext& ctx, ClaudeLive& live, std::string_view line, bool whole);



}  // namespace tv
