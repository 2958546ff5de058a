// Sessions that wait for the owner. See attention.h.
#include "engine/sessions/attention.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "engine/store/db.h"

namespace tv {

namespace {

constexpr int64_t kAttentionSpanMs = 14LL * 24 * 3600 * 1000;

bool attention_waits(SessionState s) {
  return s == SessionState::waiting_answer || s == SessionState::maybe_waiting_permission ||
         s == SessionState::waiting_permission;
}

}  // namespace

Result<std::vector<Session>> attention_sessions_list(Db& db, int64_t now_ms) {
  const std::optional<std::string> claude_dir = db.claude_dir();
  auto c = db.lock();
  static const std::string sql = fmt::format(
      "SELECT {}, substr(first_prompt, 1, 400) FROM sessions WHERE archived=0 AND automated=0 AND file_mtime > ?1 "
      "AND project_id IN (SELECT id FROM projects WHERE hidden=0) ORDER BY file_mtime",
      kSessionColumns);
  auto rows = c->rows(
      sql,
      [](const Stmt& row) {
        SessionRow r = session_row_from(row);
        r.first_prompt = row.text(26);
        r.last_prompt.clear();
        r.last_text.clear();
        return r;
      },
      now_ms - kAttentionSpanMs);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Session> kept;
  Json ids = Json::array();
  for (const auto& r : *rows) {
    auto state = session_state_from_row(*c, claude_dir, r, now_ms);
    if (!attention_waits(state.status)) continue;
    kept.push_back(session_from_row(*c, r, state));
    ids.push_back(r.id);
  }
  std::map<std::string, int64_t> wrote;
  auto counted = c->each(
      "SELECT session_id, count(DISTINCT path_key) FROM file_writes WHERE session_id IN (SELECT value FROM "
      "json_each(?1)) GROUP BY session_id",
      [&](const Stmt& row) { wrote[row.text(0)] = row.int64(1); }, json_dump(ids));
  if (!counted) return std::unexpected(counted.error());
  for (auto& s : kept) {
    auto it = wrote.find(s.row.id);
    s.wrote = it == wrote.end() ? 0 : it->second;
  }
  // Newest file first, then permission waits ahead of questions, keeping that order inside.
  std::reverse(kept.begin(), kept.end());
  std::stable_sort(kept.begin(), kept.end(), [](const Session& a, const Session& b) {
    const bool pa = a.status != SessionState::waiting_answer;
    const bool pb = b.status != SessionState::waiting_answer;
    return pa && !pb;
  });
  return kept;
}

}  // namespace tv
