// Task lists of an agent session. See tasks.h.
#include "engine/run/tasks.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "engine/store/db.h"

namespace tv {

Result<std::vector<std::pair<std::string, Json>>> session_todos_of(Db& db, std::string_view native_id) {
  std::vector<std::pair<std::string, Json>> lists;
  if (native_id.empty()) return lists;
  Result<std::vector<std::string>> bodies;
  {
    auto c = db.lock();
    bodies = c->rows(
        "SELECT e.body FROM run_events e JOIN runs r ON r.id=e.run_id WHERE r.native_id=?1 AND e.kind='todos' "
        "ORDER BY e.id",
        first_text, native_id);
    if (!bodies) return std::unexpected(bodies.error());
  }
  for (const auto& text : *bodies) {
    auto body = json_parse(text);
    if (!body || !body->is_object()) continue;
    auto prompt = json_text_member(*body, "prompt");
    if (!prompt || prompt->empty()) continue;
    Json todos = json_member(*body, "todos");
    // Each prompt keeps its place and its latest list.
    auto it = std::find_if(lists.begin(), lists.end(), [&](const auto& p) { return p.first == *prompt; });
    if (it != lists.end()) {
      it->second = std::move(todos);
    } else {
      lists.emplace_back(std::move(*prompt), std::move(todos));
    }
  }
  return lists;
}

Json session_todos_to_json(const std::vector<std::pair<std::string, Json>>& lists) {
  Json out = Json::array();
  for (const auto& [prompt, todos] : lists) out.push_back(Json::array({prompt, todos}));
  return out;
}

}  // namespace tv
