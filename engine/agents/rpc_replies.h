// Responses of an agent program spoken to in JSON-RPC (the Codex app server, Grok): each
// request of ours waits for its answer under its numeric id.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "engine/base/json.h"
#include "engine/proc/channel.h"

namespace tv {

/// Hands the response to the caller waiting under its id, taken out of `pending` under
/// `lock` and sent after the lock is let go; nothing when the id is not one of ours or
/// nobody waits for it any more.
void rpc_reply_deliver(std::mutex& lock, std::map<uint64_t, Sender<Json>>& pending, const Json& id,
                       const Json& response);

}  // namespace tv
