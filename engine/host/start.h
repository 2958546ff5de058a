// The life of an engine process for one data folder: it makes sure no other engine serves
// the folder, takes the folder's engine lock, opens the database, binds the local
// listener, closes what a previous engine left open, builds the shared records, publishes
// its address in engine.json, starts its threads and runs the periodic loop until it is
// told to stop.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/base/error.h"
#include "engine/host/state.h"
#include "engine/link/engine_file.h"

namespace tv {

class Db;

/// How host_start ended without an error.
enum class HostStartEnd {
  stopped,     // the loop ran and the engine stopped
  not_needed,  // another live engine serves the folder, or its lock stayed taken; nothing changed
};

/// Runs the engine for `start.data` on the calling thread until it stops. The error is
/// what ended the start-up; everything taken so far has been released.
Result<HostStartEnd> host_start(EngineStart start);

/// What a look at the engine that engine.json names found.
struct EngineLiveLook {
  bool live = false;
  /// Why an answer on the file's port was not trusted; empty when nothing answered there
  /// or the engine is live.
  std::string stale;
};

/// Whether the engine that engine.json names answers at its address: it must accept a
/// hello with the token and answer with a JSON object that has `hello` and the file's
/// `pid`. Before anything is sent, that process must be alive and run `program` (this
/// program's file; absent: it cannot be known, and the file is stale). A port now held by
/// some other server, even one that answers like an engine, is stale, and so is a file
/// whose process has gone or runs another program; neither is sent the token.
EngineLiveLook engine_live_check(const EngineInfo& info, const std::optional<std::string>& program);

/// Closes the runs a previous engine left open: 'ready' ones become 'ended', every other
/// open one 'lost' (with a sentence as its error unless it has one), all ended at `now_ms`;
/// their prompts that were not confirmed, not delivered or failed become failed with the
/// same sentence. One transaction.
/// Failures are ignored: the start-up goes on.
void runs_left_close(Db& db, int64_t now_ms);

/// Raises the critical alert "vault_unreachable" when the chosen vault cannot be used now,
/// so a start whose recorded keyring is gone says so before any secret reads as missing.
/// Failures are ignored: the start-up goes on.
void vault_problem_alert(Db& db, int64_t now_ms);

/// A new engine token: two fresh random UUIDs, 72 characters.
std::string engine_token_new();

}  // namespace tv
