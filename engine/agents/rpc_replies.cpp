#include "engine/agents/rpc_replies.h"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/base/args.h"

namespace tv {

void rpc_reply_deliver(std::mutex& lock, std::map<uint64_t, Sender<Json>>& pending, const Json& id,
                       const Json& response) {
  if (!id.is_number_integer()) return;
  auto n = json_int64(id);
  if (!n || *n < 0) return;
  std::optional<Sender<Json>> slot;
  {
    std::lock_guard g(lock);
    auto it = pending.find(static_cast<uint64_t>(*n));
    if (it == pending.end()) return;
    slot = std::move(it->second);
    pending.erase(it);
  }
  slot->send(response);
}

}  // namespace tv
