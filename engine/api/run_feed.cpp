// Feed pages of runs. See run_feed.h.
#include "engine/api/run_feed.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "engine/base/args.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/run/live.h"
#include "engine/run/queue.h"
#include "engine/run/store.h"
#include "engine/sessions/prompt_clean.h"
#include "engine/store/db.h"

namespace tv {

namespace {

constexpr int64_t kFeedTailDefault = 200;
constexpr int64_t kFeedPageMost = 500;

ApiOutcome feed_storage_refusal(const Error& e) { return api_refused(run_error_reply_text(e)); }

Result<bool> feed_has_earlier(Db& db, int64_t run_id, int64_t first_id) {
  auto c = db.lock();
  auto row = c->one(
      "SELECT EXISTS(SELECT 1 FROM run_events WHERE run_id=?1 AND id<?2 AND kind NOT IN ('codex','grok'))",
      first_int64, run_id, first_id);
  if (!row) return std::unexpected(row.error());
  return row->value_or(0) != 0;
}

// The first hand-over mark of the session's earlier runs; the run's own events are on its
// pages already.
Result<std::optional<RunEvent>> feed_handoff_mark(Db& db, const AgentRun& run) {
  auto c = db.lock();
  return c->one(
      "SELECT e.id, e.ts, e.kind, e.uuid, e.body FROM run_events e JOIN runs r ON r.id=e.run_id "
      "WHERE r.provider=?1 AND r.native_id=?2 AND r.id<?3 AND e.kind='handoff_from' "
      "ORDER BY e.id LIMIT 1",
      run_event_from_row, run.provider, run.native_id, run.id);
}

Result<std::string> feed_prompts_at(Db& db, int64_t run_id) {
  auto c = db.lock();
  auto row = c->one("SELECT max(updated_at) FROM prompts WHERE run_id=?1", first_text, run_id);
  if (!row) return std::unexpected(row.error());
  return row->value_or(std::string());
}

// The status of a run that is not live: its row and nothing going on.
Json feed_resting_view(const AgentRun& run) {
  Json v = Json::object();
  v["run"] = run_to_json(run);
  v["alive"] = false;
  v["partial"] = "";
  v["quiet_secs"] = 0;
  v["programs"] = 0;
  v["background"] = Json::array();
  return v;
}

bool feed_is_text_item(const Json& item) {
  return item.is_object() && item.contains("type") && item["type"].is_string() && item["type"].get_ref<const std::string&>() == "text";
}

// Cuts one tool result block in place; true when it was cut.
bool feed_cut_block(Json& block, int64_t limit) {
  if (!block.is_object() || !block.contains("content")) return false;
  Json& content = block["content"];
  int64_t count = 0;
  bool foreign = false;
  if (content.is_string()) {
    count = utf8_char_count(content.get_ref<const std::string&>());
  } else if (content.is_array()) {
    for (const auto& item : content) {
      if (item.is_object() && item.contains("text") && item["text"].is_string())
        count += utf8_char_count(item["text"].get_ref<const std::string&>());
      if (!feed_is_text_item(item)) foreign = true;
    }
  } else {
    return false;
  }
  if (count <= limit && !foreign) return false;
  if (content.is_string()) {
    content = utf8_first_chars(content.get_ref<const std::string&>(), limit);
  } else {
    Json kept = Json::array();
    int64_t budget = limit;
    for (auto& item : content) {
      if (!feed_is_text_item(item)) continue;
      std::string text = item.contains("text") && item["text"].is_string() ? item["text"].get<std::string>() : "";
      text = utf8_first_chars(text, budget);
      budget -= utf8_char_count(text);
      item["text"] = std::move(text);
      kept.push_back(std::move(item));
    }
    content = std::move(kept);
  }
  block["cut"] = count;
  return true;
}

void feed_apply_cut(Json& answer, int64_t cut) {
  if (!answer.is_object() || !answer.contains("events")) return;
  for (auto& event : answer["events"]) {
    if (!event.is_object() || json_str_field(event, "kind") != "tool_result") continue;
    if (!event.contains("body") || !event["body"].is_string()) continue;
    if (auto body = tool_result_cut(cut, event["body"].get_ref<const std::string&>())) event["body"] = std::move(*body);
  }
}

ApiOutcome cmd_session_feed(const EngineContext& ctx, const Json& args) {
  auto run = int64_field(args, "run");
  if (!run) return api_from_arg(arg_missing("run").error());
  FeedAsk ask;
  ask.run = *run;
  ask.after = int64_field(args, "after").value_or(0);
  ask.last = int64_field(args, "last");
  ask.before = int64_field(args, "before");
  if (const Json& since = json_member(args, "prompts_since"); since.is_string()) ask.prompts_since = since.get<std::string>();
  return session_feed_answer(ctx, ask, int64_field(args, "cut"));
}

ApiOutcome cmd_run_event(const EngineContext& ctx, const Json& args) {
  auto id = int64_field(args, "id");
  if (!id) return api_from_arg(arg_missing("id").error());
  auto c = ctx.db->lock();
  auto row = c->one("SELECT id, ts, kind, uuid, body FROM run_events WHERE id=?1", run_event_from_row, *id);
  if (!row) return feed_storage_refusal(row.error());
  if (!*row) return api_answer_null();
  const RunEvent& event = **row;
  Json all = run_events_to_json(std::span<const RunEvent>(&event, 1));
  return api_answer_json(all.at(0));
}

}  // namespace

std::optional<std::string> tool_result_cut(int64_t limit, std::string_view body) {
  const int64_t cap = std::max<int64_t>(limit, 1);
  if (body.size() <= static_cast<uint64_t>(cap)) return std::nullopt;
  auto doc = json_parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto msg = doc->find("message");
  if (msg == doc->end() || !msg->is_object()) return std::nullopt;
  auto content = msg->find("content");
  if (content == msg->end() || !content->is_array()) return std::nullopt;
  bool any = false;
  for (auto& block : *content) {
    if (json_str_field(block, "type") != "tool_result") continue;
    if (feed_cut_block(block, cap)) any = true;
  }
  if (!any) return std::nullopt;
  return json_dump(*doc);
}

ApiOutcome session_feed_answer(const EngineContext& ctx, const FeedAsk& ask, std::optional<int64_t> cut) {
  Db& db = *ctx.db;
  auto got = run_get(db, ask.run);
  if (!got) return feed_storage_refusal(got.error());
  if (!*got) return api_answer_null();
  AgentRun run = std::move(**got);
  if (!run.native_id.empty()) {
    auto newest = run_by_provider_native(db, run.provider, run.native_id);
    if (!newest) return feed_storage_refusal(newest.error());
    if (*newest) run = std::move(**newest);
  }

  const bool tail = ask.last || ask.before;
  std::vector<RunEvent> events;
  if (tail) {
    const int64_t limit = ask.last ? std::clamp<int64_t>(*ask.last, 1, kFeedPageMost) : kFeedTailDefault;
    auto page = run_events_select(db,
                                  "SELECT id, ts, kind, uuid, body FROM run_events WHERE run_id=?1 AND id<?2 AND "
                                  "kind NOT IN ('codex','grok') ORDER BY id DESC LIMIT ?3",
                                  run.id, ask.before.value_or(std::numeric_limits<int64_t>::max()), limit);
    if (!page) return feed_storage_refusal(page.error());
    events = std::move(*page);
    std::reverse(events.begin(), events.end());
  } else {
    auto page = run_events_page_visible(db, run.id, ask.after);
    if (!page) return feed_storage_refusal(page.error());
    events = std::move(*page);
  }

  bool earlier = false;
  if (!events.empty()) {
    auto e = feed_has_earlier(db, run.id, events.front().id);
    if (!e) return feed_storage_refusal(e.error());
    earlier = *e;
  }

  const bool from_start = tail ? (!earlier && !(ask.before && events.empty())) : ask.after == 0;
  if (from_start && !run.native_id.empty()) {
    auto mark = feed_handoff_mark(db, run);
    if (!mark) return feed_storage_refusal(mark.error());
    if (*mark) events.insert(events.begin(), std::move(**mark));
  }

  std::vector<RunPrompt> prompts;
  std::optional<std::string> prompts_at;
  if (ask.prompts_since) {
    auto picked = prompts_of_run_since(db, run.id, *ask.prompts_since, prompt_ids_of_events(events));
    if (!picked) return feed_storage_refusal(picked.error());
    prompts = std::move(*picked);
    auto at = feed_prompts_at(db, run.id);
    if (!at) return feed_storage_refusal(at.error());
    prompts_at = std::move(*at);
  } else {
    auto all = prompts_of_run(db, run.id);
    if (!all) return feed_storage_refusal(all.error());
    prompts = std::move(*all);
  }

  Json attachments = Json::array();
  for (const auto& p : prompts) {
    auto files = prompt_attachments_rows(db, p.id);
    if (!files) return feed_storage_refusal(files.error());
    for (const auto& f : *files) attachments.push_back(f.get());
  }
  auto queue = queue_list(db, run.id);
  if (!queue) return feed_storage_refusal(queue.error());
  for (const auto& entry : *queue) {
    for (const auto& id : entry.attachments) {
      auto file = attachment_row_get(db, id);
      if (!file) return feed_storage_refusal(file.error());
      if (*file) attachments.push_back((*file)->get());
    }
  }

  Json prompts_json = Json::array();
  for (const auto& p : prompts) {
    Json o = prompt_to_json(p);
    std::string kept = prompt_text_clean(p.text);
    if (!kept.empty() && kept != p.text) o["kept"] = std::move(kept);
    prompts_json.push_back(std::move(o));
  }

  Json view;
  if (!run.ended_at && ctx.run_status && *ctx.run_status) {
    auto live = (*ctx.run_status)(run.id);
    if (!live) return feed_storage_refusal(live.error());
    if (*live) view = (*live)->get();
  }
  if (view.is_null()) view = feed_resting_view(run);

  auto paused = queue_is_paused(db, run.id);
  if (!paused) return feed_storage_refusal(paused.error());
  auto grants = session_grants_of_run(db, run.id);
  if (!grants) return feed_storage_refusal(grants.error());
  auto works = session_model_effort(db, run);
  if (!works) return feed_storage_refusal(works.error());

  Json out = Json::object();
  out["view"] = std::move(view);
  out["events"] = run_events_to_json(events);
  out["earlier"] = earlier;
  out["prompts"] = std::move(prompts_json);
  out["attachments"] = std::move(attachments);
  out["queue"] = queue_to_json(*queue);
  out["queue_paused"] = *paused;
  out["grants"] = session_grants_to_json(*grants);
  out["works_with"] = std::move(*works);
  if (prompts_at) out["prompts_at"] = std::move(*prompts_at);
  if (cut) feed_apply_cut(out, *cut);
  return api_answer_json(out);
}

namespace {

constexpr Operation kRunFeedOperations[] = {
    {.name = "session_feed", .handler = cmd_session_feed, .callers = kStudioPhone},
    {.name = "run_event", .handler = cmd_run_event, .callers = kStudioPhone},
};

}  // namespace

std::span<const Operation> api_run_feed_operations() { return kRunFeedOperations; }

}  // namespace tv
