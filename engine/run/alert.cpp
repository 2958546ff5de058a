// Raising a run's alert; see alert.h.
#include "engine/run/alert.h"

#include <nlohmann/json.hpp>

#include "engine/store/db.h"

namespace tv {

Result<bool> alert_raise(Db& db, const AlertRaise& a) {
  const std::string body = json_dump(a.body);
  auto conn = db.lock();
  return conn->transaction([&](Conn& c) -> Result<bool> {
    std::optional<std::string> state;
    {
      auto row = c.one("SELECT state FROM alerts WHERE key=?1", first_text, a.key);
      if (!row) return std::unexpected(row.error());
      state = std::move(*row);
    }
    if (!state) {
      auto added = c.run(
          "INSERT INTO alerts(key, kind, severity, project_id, session_id, body, at_ms, last_ms, times, state) "
          "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, 1, 'new')",
          a.key, a.kind, a.severity, a.project.value_or(0), a.session.value_or(""), body, a.at_ms);
      if (!added) return std::unexpected(added.error());
      return true;
    }
    const bool was_closed = *state == "closed";
    auto updated = c.run(
        "UPDATE alerts SET times=times+1, body=?2, severity=?3, state='new', last_ms=?4, "
        "at_ms=CASE WHEN state='closed' THEN ?4 ELSE at_ms END WHERE key=?1",
        a.key, body, a.severity, a.at_ms);
    if (!updated) return std::unexpected(updated.error());
    return was_closed;
  });
}

}  // namespace tv
