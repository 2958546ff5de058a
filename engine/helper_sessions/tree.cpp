// The helpers tree. See tree.h.
#include "engine/helper_sessions/tree.h"

#include <nlohmann/json.hpp>

#include <vector>

#include "engine/base/text.h"
#include "engine/helper_sessions/choice.h"
#include "engine/run/helpers.h"
#include "engine/sessions/subagent_views.h"
#include "engine/store/db.h"

namespace tv {

namespace {

// How much of a brief the tree shows, in characters.
constexpr int64_t kTreeBriefChars = 600;

// The newest run of a helper's session: its child run, or a later run that resumed it.
struct TreeRun {
  int64_t id = 0;
  std::string provider;
  std::string native_id;
  std::string state;
  bool ended = false;
};

std::optional<TreeRun> tree_newest_run(Conn& conn, int64_t child_run) {
  auto row = conn.one(
      "SELECT n.id, n.provider, n.native_id, n.state, n.ended_at FROM runs b JOIN runs n ON n.id = b.id OR "
      "(b.native_id <> '' AND n.provider = b.provider AND n.native_id = b.native_id)\n"
      "WHERE b.id = ?1 ORDER BY n.id DESC LIMIT 1",
      [](const Stmt& r) { return TreeRun{r.int64(0), r.text(1), r.text(2), r.text(3), !r.is_null(4)}; }, child_run);
  if (!row) return std::nullopt;
  return *row;
}

// The word the interface shows for a helper: a live run speaks for itself, a row still
// waiting for its first run is working, otherwise the state its return recorded.
std::string_view tree_helper_state(const Helper& h, const std::optional<TreeRun>& run) {
  if (run && !run->ended) {
    if (run->state == "starting" || run->state == "working") return "working";
    if (run->state == "waiting_input") return "asking";
  }
  if (h.waiting && !h.child_run) return "working";
  if (h.state == "gone" || h.state == "failed") return "failed";
  if (h.state == "stopped") return "stopped";
  return "finished";
}

Json tree_helper_entry(Conn& conn, const Helper& h, UsageSum& with_helpers) {
  std::optional<TreeRun> run;
  if (h.child_run) run = tree_newest_run(conn, *h.child_run);
  std::optional<std::string> key;
  if (run && !run->native_id.empty()) key = run->provider + ":" + run->native_id;
  const UsageSum usage = key ? session_usage_sum(conn, *key) : UsageSum{};
  with_helpers.calls += usage.calls;
  with_helpers.tokens += usage.tokens;
  with_helpers.cost_micro += usage.cost_micro;
  std::optional<std::string> title;
  if (key) title = session_title_get(conn, *key);

  Json e = Json::object();
  e["id"] = h.id;
  e["name"] = title ? *title : h.name;
  e["provider"] = h.provider;
  e["model"] = h.model;
  e["effort"] = h.effort;
  e["session"] = key ? Json(*key) : Json(nullptr);
  e["run"] = run ? Json(run->id) : Json(nullptr);
  e["alive"] = run && !run->ended;
  e["state"] = std::string(tree_helper_state(h, run));
  e["waiting"] = h.waiting;
  e["kept"] = h.kept;
  e["depth"] = h.depth;
  e["brief"] = utf8_first_chars(h.brief, kTreeBriefChars);
  auto seen = json_parse(h.seen);
  e["seen"] = seen ? std::move(*seen) : Json(nullptr);
  e["created_ms"] = h.created_ms;
  e["returned_ms"] = h.returned_ms ? Json(*h.returned_ms) : Json(nullptr);
  e["usage"] = usage_sum_json(usage);
  return e;
}

}  // namespace

Json usage_sum_json(const UsageSum& sum) {
  Json out = Json::object();
  out["calls"] = sum.calls;
  out["tokens"] = sum.tokens;
  out["cost_micro"] = sum.cost_micro;
  return out;
}

UsageSum session_usage_sum(Conn& conn, std::string_view session_key) {
  auto row = conn.one(
      "SELECT count(*), coalesce(sum(input_uncached + cache_read + cache_write_5m + cache_write_1h + output), 0), "
      "coalesce(sum(cost_micro), 0)\n"
      "FROM usage_rows WHERE session_id=?1",
      [](const Stmt& r) { return UsageSum{r.int64(0), r.int64(1), r.int64(2)}; }, session_key);
  if (!row || !*row) return {};
  return **row;
}

std::optional<std::string> session_title_get(Conn& conn, std::string_view session_key) {
  auto row = conn.one("SELECT coalesce(nullif(title_user, ''), nullif(title_native, ''), '') FROM sessions WHERE id=?1",
                      first_text, session_key);
  if (!row || !*row || (**row).empty()) return std::nullopt;
  return std::move(*row);
}

Result<Json> helpers_tree(Db& db, std::string_view session_id, int64_t now_ms) {
  // Only the helper look-ups split the key; usage and subagents are keyed by the whole text.
  std::string_view provider = "claude";
  std::string_view native = session_id;
  if (const size_t colon = session_id.find(':'); colon != std::string_view::npos) {
    provider = session_id.substr(0, colon);
    native = session_id.substr(colon + 1);
  }
  auto helpers = helpers_of_parent(db, provider, native);
  if (!helpers) return std::unexpected(helpers.error());
  auto opener = helper_of_child(db, provider, native);
  if (!opener) return std::unexpected(opener.error());
  auto subagents = session_subagents_list(db, session_id, now_ms);
  if (!subagents) return std::unexpected(subagents.error());

  Json out = Json::object();
  {
    // One lock for every sum, run and title so the entries agree with each other.
    auto conn = db.lock();
    const UsageSum own = session_usage_sum(*conn, session_id);
    UsageSum with_helpers = own;
    Json entries = Json::array();
    for (const Helper& h : *helpers) entries.push_back(tree_helper_entry(*conn, h, with_helpers));

    Json opened_by = nullptr;
    if (*opener) {
      const Helper& h = **opener;
      const std::string asking = h.parent_provider + ":" + h.parent_native;
      opened_by = Json::object();
      opened_by["helper"] = h.id;
      opened_by["session"] = asking;
      opened_by["name"] = session_title_get(*conn, asking).value_or(h.parent_name);
      opened_by["waiting"] = h.waiting;
    }
    out["opened_by"] = std::move(opened_by);
    out["helpers"] = std::move(entries);
    out["subagents"] = std::move(*subagents);
    Json usage = Json::object();
    usage["own"] = usage_sum_json(own);
    usage["with_helpers"] = usage_sum_json(with_helpers);
    out["usage"] = std::move(usage);
  }
  // The settings are read through their own lock, after the tree's one is released.
  const Json choice = helpers_choice_get(db);
  out["way"] = choice["way"];
  out["most"] = choice["most"];
  out["nested"] = choice["nested"];
  return out;
}

}  // namespace tv
