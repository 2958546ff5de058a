#include "engine/chat/sites.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace tv {

namespace {

struct ChatSites {
  std::mutex table_lock;
  std::map<std::string, std::string> names;  // guarded by table_lock
  std::atomic<bool> known{false};
  std::mutex wake_lock;
  std::condition_variable woken;
  uint64_t wakes = 0;  // guarded by wake_lock
};

ChatSites& chat_sites() {
  static ChatSites sites;
  return sites;
}

}  // namespace

void chat_sites_remember(const Json& list) {
  auto& s = chat_sites();
  const bool any = list.is_array() && !list.empty();
  const bool before = s.known.exchange(any);
  {
    std::lock_guard g(s.table_lock);
    s.names.clear();
    if (list.is_array()) {
      for (const auto& site : list) {
        if (!site.is_object()) continue;
        auto id = site.find("id");
        if (id == site.end() || !id->is_string()) continue;
        auto name = site.find("name");
        s.names[id->get<std::string>()] = name != site.end() && name->is_string() ? name->get<std::string>() : "";
      }
    }
  }
  if (any && !before) {
    {
      std::lock_guard g(s.wake_lock);
      ++s.wakes;
    }
    s.woken.notify_all();
  }
}

std::optional<std::string> chat_site_name(const std::string& id) {
  auto& s = chat_sites();
  std::lock_guard g(s.table_lock);
  auto it = s.names.find(id);
  if (it == s.names.end()) return std::nullopt;
  return it->second;
}

bool chat_sites_known() { return chat_sites().known.load(); }

uint64_t chat_sites_wakes() {
  auto& s = chat_sites();
  std::lock_guard g(s.wake_lock);
  return s.wakes;
}

bool chat_sites_pause(uint64_t seen, std::chrono::milliseconds limit) {
  auto& s = chat_sites();
  std::unique_lock g(s.wake_lock);
  return s.woken.wait_for(g, limit, [&] { return s.wakes != seen; });
}

}  // namespace tv
