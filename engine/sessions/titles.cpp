// Session titles, archive and carry marks. See titles.h.
#include "engine/sessions/titles.h"

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/sessions/records.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

Result<void> session_title_set(Db& db, std::string_view id, std::string_view title) {
  auto c = db.lock();
  auto n = c->run("UPDATE sessions SET title_user=?2 WHERE id=?1", id, text_trim(title));
  if (!n) return std::unexpected(n.error());
  if (*n != 1) return fail("session not found: ", id);
  return {};
}

Result<Json> transcript_title_receive(Db& db, std::string_view native_id, std::string_view title) {
  std::optional<std::pair<std::string, std::string>> row;
  if (auto found = db.lock()->one("SELECT id, title_user FROM sessions WHERE native_id=?1",
                                  [](const Stmt& r) { return std::pair(r.text(0), r.text(1)); }, native_id))
    row = std::move(*found);
  Json out = Json::object();
  if (!row) {
    out["named"] = false;
    out["why"] = "not indexed";
    return out;
  }
  if (!text_trim(row->second).empty()) {
    out["named"] = false;
    out["why"] = "named here";
    return out;
  }
  if (auto r = session_title_set(db, row->first, title); !r) return std::unexpected(r.error());
  out["named"] = true;
  out["id"] = row->first;
  return out;
}

Result<std::optional<std::string>> session_id_by_native(Conn& c, std::string_view native_id) {
  return c.one("SELECT id FROM sessions WHERE native_id=?1", first_text, native_id);
}

Result<void> session_archive_set(Db& db, std::string_view id, bool archived) {
  auto c = db.lock();
  auto n = c->run("UPDATE sessions SET archived=?2 WHERE id=?1", id, archived);
  if (!n) return std::unexpected(n.error());
  if (*n != 1) return fail("session not found: ", id);
  if (!archived) return {};
  // The person's grants for the rest of a session end when it is archived.
  auto g = c->run(
      "DELETE FROM session_grants WHERE (provider, native_id) IN (SELECT provider, native_id FROM sessions WHERE id=?1)",
      id);
  if (!g) return std::unexpected(g.error());
  return {};
}

Result<Json> carried_agree_mark(Db& db, std::string_view native_id) {
  Json from;
  {
    auto c = db.lock();
    if (auto mark = carried_setting_get(*c, native_id)) {
      auto j = json_parse(*mark);
      if (j && j->is_object() && json_member(*j, "from").is_object()) from = json_member(*j, "from");
    }
  }
  Json out = Json::object();
  if (!from.is_object()) {
    out["agreed"] = false;
    return out;
  }
  from["agreed"] = true;
  if (auto r = carried_setting_set(db, native_id, "from", from); !r) return std::unexpected(r.error());
  out["agreed"] = true;
  return out;
}

Result<void> carry_here_set(Db& db, std::string_view path, bool here) {
  return settings_set(db, "carry.here:" + std::string(path), here ? "1" : "0");
}

}  // namespace tv
