// The watch of waiting helpers.
#include "engine/helper_sessions/report.h"

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/helper_sessions/answer.h"
#include "engine/run/helpers.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/live.h"
#include "engine/run/store.h"
#include "engine/sessions/state.h"
#include "engine/store/db.h"

namespace tv {

namespace {

constexpr int64_t kUnstartedDropMs = 120000;
// A helper whose program stays alive after a turn may still get more turns for a while.
constexpr int64_t kAliveAfterTurnMs = 600000;
constexpr int64_t kEventsReadMost = 1000000;

std::optional<int64_t> prompt_event_id(Db& db, int64_t run_id, std::string_view awaits) {
  auto conn = db.lock();
  auto row = conn->one("SELECT id FROM run_events WHERE run_id=?1 AND uuid=?2 AND kind=?3", first_int64, run_id, awaits,
                       "prompt");
  if (!row) return std::nullopt;
  return *row;
}

Json body_or_empty(const RunEvent& e) {
  auto parsed = json_parse(e.body);
  return parsed && parsed->is_object() ? std::move(*parsed) : Json::object();
}

const Json& said_content(const Json& body) { return json_member(json_member(body, "message"), "content"); }

bool is_stop_kind(std::string_view kind) {
  return kind == "stop_asked" || kind == "stopped_by_force" || kind == "stop_after_reached";
}

// The first non-blank text of the newest `said` event that has one.
std::optional<std::string> last_said_text(const std::vector<RunEvent>& events) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->kind != "said") continue;
    const Json body = body_or_empty(*it);
    const Json& content = said_content(body);
    if (!content.is_array()) continue;
    for (const Json& item : content) {
      const Json& text = json_member(item, "text");
      if (text.is_string() && !text_trim(text.get_ref<const std::string&>()).empty()) return text.get<std::string>();
    }
  }
  return std::nullopt;
}

// One waiting helper: reported when its awaited turn is over, else left for a later pass.
void helper_look(EngineContext& ctx, const Helper& h, int64_t now) {
  Db& db = *ctx.db;
  if (!h.child_run) {
    if (now - h.created_ms > kUnstartedDropMs) helper_row_delete(db, h.id);
    return;
  }
  auto got = run_get(db, *h.child_run);
  if (!got || !*got) return;
  const AgentRun& run = **got;
  const bool open = !run.ended_at;
  if (open && (run.state == "starting" || run.state == "working" || run.state == "waiting_input")) return;
  const std::optional<int64_t> prompt = h.awaits.empty() ? std::nullopt : prompt_event_id(db, run.id, h.awaits);
  if (open && !prompt) return;
  auto events = run_events_select(
      db, "SELECT id, ts, kind, uuid, body FROM run_events WHERE run_id=?1 AND id>?2 ORDER BY id LIMIT ?3", run.id,
      prompt.value_or(0), kEventsReadMost);
  const std::vector<RunEvent> after = events ? std::move(*events) : std::vector<RunEvent>();

  std::string state;
  std::optional<std::string> result;
  const RunEvent* turn_end = nullptr;
  if (prompt) {
    for (const RunEvent& e : after) {
      if (e.kind == "turn_end") turn_end = &e;
    }
  }
  if (turn_end) {
    if (open && ctx.runs) {
      auto status = run_alive_check(*ctx.runs, run.id, now);
      auto at = rfc3339_to_ms(turn_end->ts);
      if (status && *status && (*status)->alive && at && now - *at < kAliveAfterTurnMs) return;
    }
    const Json body = body_or_empty(*turn_end);
    bool stopped = false;
    for (const RunEvent& e : after) stopped = stopped || is_stop_kind(e.kind);
    state = stopped ? "stopped" : json_member(body, "is_error") == true ? "failed" : "finished";
    if (const Json& r = json_member(body, "result"); r.is_string()) result = r.get<std::string>();
  } else {
    if (open) return;
    state = run.state == "stopped" ? "stopped" : "gone";
    result = run.error;
  }

  Seen seen;
  for (const RunEvent& e : after) {
    if (e.kind != "said") continue;
    auto parsed = json_parse(e.body);
    if (!parsed || !parsed->is_object()) continue;
    const Json& content = said_content(*parsed);
    if (!content.is_array()) continue;
    for (const Json& item : content) {
      if (json_member(item, "type") != "tool_use") continue;
      const Json& name = json_member(item, "name");
      seen_note_tool(seen, name.is_string() ? name.get_ref<const std::string&>() : std::string_view(),
                     json_member(item, "input"));
    }
  }
  if (state == "finished" && (!result || text_trim(*result).empty())) result = last_said_text(after);
  helper_answer_deliver(ctx, h, run, state, seen, result.value_or(""));
}

}  // namespace

void helpers_report(EngineContext& ctx, int64_t now) {
  if (!ctx.db) return;
  auto rows = helpers_waiting(*ctx.db);
  if (!rows) return;
  for (const Helper& h : *rows) helper_look(ctx, h, now);
}

}  // namespace tv
