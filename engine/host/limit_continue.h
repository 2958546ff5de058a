// Continuing Claude Code sessions that stopped on a usage limit. Every two minutes the
// periodic loop looks for sessions whose newest run ended on a limit within the last week
// and whose time to go on has come, and continues each whose project allows it, telling
// the agent the limit has reset. Nothing is kept between scans: the run events decide.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tv {

class Db;
struct EngineContext;

/// A session that may go on: its key ("claude:<id>"), its folder, and from when.
struct LimitContinuation {
  std::string key;
  std::string cwd;
  int64_t at_s = 0;
};

/// The sessions that stopped on a limit and may go on, in the order their runs were read;
/// empty when a read fails.
std::vector<LimitContinuation> limit_continuations_read(Db& db, int64_t now_ms);

/// Continues every due session whose project allows it. A start that fails is recorded on
/// the session ({"on":false,"why":…}) so that it is not tried again until switched on.
void limit_continue_scan(EngineContext& ctx, int64_t now_ms);

}  // namespace tv
