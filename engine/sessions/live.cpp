// Live sessions of the agent programs; see live_sessions.h.
#include "engine/sessions/live.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/base/json.h"
#include "platform/process_alive.h"

namespace tv {

namespace {

struct Card {
  uint32_t pid = 0;
  std::string session_id;
  LiveSession item;
};

bool as_pid(const Json& v, uint32_t& out) {
  if (!v.is_number_integer()) return false;
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > UINT32_MAX) return false;
    out = static_cast<uint32_t>(u);
    return true;
  }
  auto i = v.get<int64_t>();
  if (i < 0 || i > static_cast<int64_t>(UINT32_MAX)) return false;
  out = static_cast<uint32_t>(i);
  return true;
}

bool opt_text(const Json* v, std::optional<std::string>& out) {
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

// A record in either of its shapes; the strict reader refuses repeated members and trailing text.
std::optional<Card> card_parse(std::string_view text) {
  auto j = json_parse_strict(text);
  if (!j) return std::nullopt;
  const Json *pid = nullptr, *sid = nullptr, *entry = nullptr, *name = nullptr, *status = nullptr;
  if (j->is_object()) {
    auto get = [&](const char* k) -> const Json* {
      auto it = j->find(k);
      return it == j->end() ? nullptr : &*it;
    };
    pid = get("pid");
    sid = get("sessionId");
    entry = get("entrypoint");
    name = get("name");
    status = get("status");
  } else if (j->is_array()) {
    if (j->size() < 2 || j->size() > 5) return std::nullopt;
    const Json* slots[5] = {};
    for (size_t i = 0; i < j->size(); ++i) slots[i] = &(*j)[i];
    pid = slots[0];
    sid = slots[1];
    entry = slots[2];
    name = slots[3];
    status = slots[4];
  } else {
    return std::nullopt;
  }
  Card c;
  if (!pid || !as_pid(*pid, c.pid) || !sid || !sid->is_string()) return std::nullopt;
  c.session_id = sid->get<std::string>();
  if (!opt_text(entry, c.item.entrypoint) || !opt_text(name, c.item.name) || !opt_text(status, c.item.status))
    return std::nullopt;
  c.item.pid = c.pid;
  return c;
}

}  // namespace

std::vector<LiveSession> cli_live_sessions_read(const std::string& home, std::string_view native_id,
                                                const std::vector<uint32_t>& excluded) {
  namespace fs = std::filesystem;
  std::vector<LiveSession> out;
  std::error_code ec;
  fs::directory_iterator it(fs::path(home) / "sessions", ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string file = it->path().filename().string();
    auto dot = file.rfind('.');
    if (dot == std::string::npos || dot == 0 || file.substr(dot + 1) != "json") continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) continue;
    auto card = card_parse(text.str());
    if (!card || card->session_id != native_id) continue;
    if (std::find(excluded.begin(), excluded.end(), card->pid) != excluded.end()) continue;
    if (!platform::process_alive(card->pid)) continue;
    out.push_back(std::move(card->item));
  }
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  return out;
}

}  // namespace tv
