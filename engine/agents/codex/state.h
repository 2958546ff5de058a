// The part of a live Codex run's record that holds JSON values: kept out of run/live.h so
// that the JSON library stays out of that widely included header. Each group of fields
// has its own lock, taken alone and only to read or replace the fields.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/proc/channel.h"

namespace tv {

/// A request of the Codex app server that waits for an answer: its method, its JSON-RPC id
/// exactly as received (a number or a text) and its params.
struct CodexPendingRequest {
  std::string method;
  Json id;
  Json params;
};

struct CodexState {
  /// A model change waiting to be confirmed from the session file: (asked, from).
  std::mutex change_lock;
  std::optional<std::pair<Json, Json>> change_to_confirm;

  /// Callers waiting for the response to a request, by request id; dropping a sender
  /// closes its caller's wait.
  std::mutex pending_lock;
  std::map<uint64_t, Sender<Json>> pending;

  /// The running turn and the slot its end note is sent through.
  std::mutex turn_lock;
  std::optional<std::string> turn_id;
  std::optional<Sender<Json>> turn_waiter;

  /// What the reader gathered during the turn.
  std::mutex said_lock;
  std::string said_buffer;
  std::string last_said;
  std::string last_error;
  std::optional<Json> turn_usage;

  /// Approval requests waiting for an answer, by request key; the items asked about.
  std::mutex approvals_lock;
  std::map<std::string, CodexPendingRequest> approvals;
  std::vector<std::string> asked_items;

  /// The changes of each file-change item seen starting, by item id.
  std::mutex changes_lock;
  std::map<std::string, Json> file_changes;
};

}  // namespace tv
