// Prompt stages and attachment states; see stages.h.
#include "engine/run/stages.h"

#include "engine/base/text.h"
#include "engine/store/db.h"

namespace tv {

namespace {

// The project memory keeps its deliveries in a table of its own; a database made before
// that table exists has no deliveries to settle.
Result<bool> deliveries_kept(Conn& c) {
  auto found = c.one("SELECT 1 FROM sqlite_master WHERE type='table' AND name='memory_deliveries'", first_int64);
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

}  // namespace

Result<void> prompt_set_stage(Db& db, std::string_view prompt_id, std::string_view stage, std::string_view note) {
  const std::string now = now_utc_text();
  auto conn = db.lock();
  return conn->transaction([&](Conn& c) -> Result<void> {
    // A confirmed prompt keeps its stage, note and time for good.
    auto set = c.run("UPDATE prompts SET stage=?2, note=?3, updated_at=?4 WHERE id=?1 AND stage<>'confirmed'",
                     prompt_id, stage, note, now);
    if (!set) return std::unexpected(set.error());
    if (stage != prompt_stage::confirmed && stage != prompt_stage::failed) return {};
    auto kept = deliveries_kept(c);
    if (!kept) return std::unexpected(kept.error());
    if (!*kept) return {};
    if (stage == prompt_stage::confirmed) {
      auto provided =
          c.run("UPDATE memory_deliveries SET state='provided' WHERE prompt_id=?1 AND state<>'provided'", prompt_id);
      if (!provided) return std::unexpected(provided.error());
      return {};
    }
    auto rejected = c.run("UPDATE memory_deliveries SET state='rejected' WHERE prompt_id=?1 AND state='written'",
                          prompt_id);
    if (!rejected) return std::unexpected(rejected.error());
    return {};
  });
}

Result<int64_t> attachments_set_state(Db& db, std::string_view prompt_id, std::optional<std::string_view> kind,
                                      std::string_view state, std::string_view note) {
  auto conn = db.lock();
  auto changed = conn->run(
      "UPDATE attachments SET state=?2, note=CASE WHEN ?3<>'' THEN ?3 ELSE note END\n"
      "WHERE prompt_id=?1 AND (?4 IS NULL OR kind=?4)",
      prompt_id, state, note, kind);
  if (!changed) return std::unexpected(changed.error());
  return *changed;
}

}  // namespace tv
