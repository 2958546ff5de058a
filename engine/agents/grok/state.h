// The part of a live Grok run's record that holds JSON values: kept out of run/live.h so
// that the JSON library stays out of that widely included header. Each group of fields
// has its own lock, taken alone and only to read or replace the fields; the one lock held
// across a database write is `prompt_lock`, for the confirmation of the prompt.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/proc/channel.h"

namespace tv {

/// A permission request of Grok that waits for an answer: its JSON-RPC id as received
/// (null when missing) and the options it offered.
struct GrokPermissionWait {
  Json rpc_id;
  Json options = Json::array();
};

struct GrokState {
  /// Callers waiting for the response to a request, by request id; dropping a sender
  /// closes its caller's wait.
  std::mutex pending_lock;
  std::map<uint64_t, Sender<Json>> pending;

  /// Permission requests waiting for an answer, by request key.
  std::mutex waits_lock;
  std::map<std::string, GrokPermissionWait> waits;

  /// What Grok streamed since the last flush, and the last text it said in the turn.
  std::mutex text_lock;
  std::string said_buffer;
  std::string thinking_buffer;
  std::string last_said;
  bool stop_asked = false;

  /// The prompt whose turn runs now.
  std::mutex prompt_lock;
  std::optional<std::string> turn_prompt_id;
};

}  // namespace tv
