// The prompt queue (see queue.h).
#include "engine/run/queue.h"

#include <nlohmann/json.hpp>

#include "engine/base/random.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/live.h"
#include "engine/base/refusal_text.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

constexpr std::string_view kQueueColumns = "id, run_id, text, attachments, pos, created_at, editing";
constexpr size_t kSuggestionLongest = 300;

// An attachments text that is not a JSON array of texts reads as no attachments.
std::vector<std::string> attachment_ids_read(const std::string& text) {
  auto value = json_parse(text);
  if (!value || !value->is_array()) return {};
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string attachment_ids_text(std::span<const std::string> ids) {
  Json a = Json::array();
  for (const auto& id : ids) a.push_back(id);
  return json_dump(a);
}

QueuedPrompt queued_prompt_from_row(const Stmt& row) {
  return QueuedPrompt{row.text(0), row.int64(1), row.text(2), attachment_ids_read(row.text(3)),
                      row.int64(4), row.text(5), row.int64(6) != 0};
}

void notify(RunRegistries& runs, int64_t run_id) {
  if (runs.run_changed) runs.run_changed(run_id);
}

Result<std::optional<QueuedPrompt>> queue_take(Db& db, std::string_view entry_id) {
  auto conn = db.lock();
  // One statement claims the entry: of two takers (also in another process) only one gets it.
  auto st = conn->query("DELETE FROM queue WHERE id=?1 RETURNING " + std::string(kQueueColumns), entry_id);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<QueuedPrompt>();
  QueuedPrompt taken = queued_prompt_from_row(*st);
  if (auto rest = st->run(); !rest) return std::unexpected(rest.error());
  return std::optional<QueuedPrompt>(std::move(taken));
}

// Whether the queued entry with this id is this run's entry with this text.
Result<bool> queue_entry_same(Db& db, std::string_view entry_id, int64_t run_id, std::string_view text) {
  auto conn = db.lock();
  auto same = conn->one("SELECT run_id, text FROM queue WHERE id=?1",
                        [&](const Stmt& row) { return row.int64(0) == run_id && row.text(1) == text; }, entry_id);
  if (!same) return std::unexpected(same.error());
  return same->value_or(false);
}

}  // namespace

// An empty queue numbers from 1 again, so a returning entry can meet a newer one at its
// own place: it then goes just before the session's first entry.
Result<void> queue_put_back(Db& db, const QueuedPrompt& e) {
  auto conn = db.lock();
  return conn->transaction([&](Conn& c) -> Result<void> {
    auto first = c.one("SELECT min(pos) FROM queue WHERE " + session_runs_condition(1), first_int64_or_none, e.run_id);
    if (!first) return std::unexpected(first.error());
    const std::optional<int64_t> least = first->value_or(std::nullopt);
    int64_t pos = e.pos;
    if (least && *least <= pos) pos = *least - 1;
    auto put = c.run(
        "INSERT OR IGNORE INTO queue(id, run_id, text, attachments, pos, created_at, editing) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7)",
        e.id, e.run_id, e.text, attachment_ids_text(e.attachments), pos, e.created_at, e.editing);
    if (!put) return std::unexpected(put.error());
    return {};
  });
}

Result<bool> queue_insert(Db& db, std::string_view prompt_id, int64_t run_id, std::string_view text,
                       std::span<const std::string> attachment_ids) {
  const std::string files = attachment_ids_text(attachment_ids);
  const std::string at = now_utc_text();
  auto conn = db.lock();
  // One transaction: two writers (also of another process) never take the same position.
  return conn->transaction([&](Conn& c) -> Result<bool> {
    auto next = c.one("SELECT COALESCE(max(pos), 0) + 1 FROM queue WHERE " + session_runs_condition(1), first_int64,
                      run_id);
    if (!next) return std::unexpected(next.error());
    const int64_t pos = next->value_or(1);
    auto added = c.run(
        "INSERT OR IGNORE INTO queue(id, run_id, text, attachments, pos, created_at) VALUES(?1,?2,?3,?4,?5,?6)",
        prompt_id, run_id, text, files, pos, at);
    if (!added) return std::unexpected(added.error());
    return *added == 1;
  });
}

Result<std::vector<QueuedPrompt>> queue_list(Db& db, int64_t run_id) {
  auto conn = db.lock();
  return conn->rows("SELECT " + std::string(kQueueColumns) + " FROM queue WHERE " + session_runs_condition(1) +
                        " ORDER BY pos, rowid",
                    queued_prompt_from_row, run_id);
}

Result<std::optional<QueuedPrompt>> queue_remove(Db& db, std::string_view entry_id) {
  return queue_take(db, entry_id);
}

Result<bool> queue_move(Db& db, std::string_view entry_id, bool up) {
  int64_t run_id = 0;
  {
    auto conn = db.lock();
    auto row = conn->one("SELECT run_id FROM queue WHERE id=?1", first_int64, entry_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    run_id = **row;
  }
  auto list = queue_list(db, run_id);
  if (!list) return std::unexpected(list.error());
  size_t at = 0;
  while (at < list->size() && (*list)[at].id != entry_id) ++at;
  if (at == list->size()) return false;
  if (up ? at == 0 : at + 1 == list->size()) return false;
  const QueuedPrompt& entry = (*list)[at];
  const QueuedPrompt& other = (*list)[up ? at - 1 : at + 1];

  // Both updates or neither: a half-done swap would leave two entries on one position.
  auto conn = db.lock();
  return conn->transaction([&](Conn& c) -> Result<bool> {
    auto first = c.run("UPDATE queue SET pos=?2 WHERE id=?1", entry.id, other.pos);
    if (!first) return std::unexpected(first.error());
    auto second = c.run("UPDATE queue SET pos=?2 WHERE id=?1", other.id, entry.pos);
    if (!second) return std::unexpected(second.error());
    return true;
  });
}

Result<bool> queue_move_first(Db& db, std::string_view entry_id) {
  auto conn = db.lock();
  // One transaction: the head of the line is read and taken in one step.
  return conn->transaction([&](Conn& c) -> Result<bool> {
    auto row = c.one("SELECT run_id FROM queue WHERE id=?1", first_int64, entry_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    const int64_t run_id = **row;
    auto moved = c.run("UPDATE queue SET pos=(SELECT coalesce(min(pos) - 1, 0) FROM queue WHERE " +
                           session_runs_condition(2) + "), editing=0 WHERE id=?1",
                       entry_id, run_id);
    if (!moved) return std::unexpected(moved.error());
    return true;
  });
}

Result<std::string> queue_paused_key(Db& db, int64_t run_id) {
  std::string native;
  {
    auto conn = db.lock();
    auto row = conn->one("SELECT native_id FROM runs WHERE id=?1", first_text, run_id);
    if (!row) return std::unexpected(row.error());
    if (*row) native = std::move(**row);
  }
  if (native.empty()) return "queue.paused.run:" + std::to_string(run_id);
  return "queue.paused." + native;
}

Result<bool> queue_is_paused(Db& db, int64_t run_id) {
  auto key = queue_paused_key(db, run_id);
  if (!key) return std::unexpected(key.error());
  auto value = settings_get(db, *key);
  if (!value) return std::unexpected(value.error());
  return *value && **value == "1";
}

Result<void> queue_pause(Db& db, int64_t run_id) {
  auto key = queue_paused_key(db, run_id);
  if (!key) return std::unexpected(key.error());
  return settings_set(db, *key, "1");
}

std::expected<void, Refused> queue_set_editing(RunRegistries& runs, int64_t run_id, std::string_view entry_id,
                                               bool editing) {
  {
    auto conn = runs.db->lock();
    auto done = conn->run("UPDATE queue SET editing=?2 WHERE id=?1", entry_id, editing ? 1 : 0);
    if (!done) return std::unexpected(Refused::storage(done.error().display()));
  }
  notify(runs, run_id);
  if (!editing) queue_send_next(runs, run_id);
  return {};
}

bool prompt_is_blank(std::string_view text, std::span<const std::string> attachment_ids) {
  return attachment_ids.empty() && text_trim(text).empty();
}

std::expected<void, Refused> queue_entry_edit(RunRegistries& runs, int64_t run_id, std::string_view entry_id,
                                              std::string_view text, std::span<const std::string> attachment_ids) {
  if (prompt_is_blank(text, attachment_ids)) return std::unexpected(Refused(refused::EmptyPrompt{}));
  {
    auto conn = runs.db->lock();
    auto done = conn->run("UPDATE queue SET text=?2, attachments=?3, editing=0 WHERE id=?1", entry_id, text,
                          attachment_ids_text(attachment_ids));
    if (!done) return std::unexpected(Refused::storage(done.error().display()));
  }
  notify(runs, run_id);
  queue_send_next(runs, run_id);
  return {};
}

std::expected<void, Refused> queue_resume(RunRegistries& runs, int64_t run_id) {
  auto key = queue_paused_key(*runs.db, run_id);
  if (!key) return std::unexpected(Refused::storage(key.error().display()));
  if (auto done = settings_set(*runs.db, *key, ""); !done) return std::unexpected(Refused::storage(done.error().display()));
  notify(runs, run_id);
  queue_send_next(runs, run_id);
  return {};
}

namespace {

// Whether the run is between turns: no turn, no prompt waiting to be taken up.
bool live_idle(LiveRun& live) {
  const TurnState t = live.turn_state();
  return !t.turn && !t.prompts_waiting;
}

}  // namespace

std::expected<bool, Refused> queue_add_or_send(RunRegistries& runs, int64_t run_id, std::string_view given_id,
                                               std::string_view text, std::span<const std::string> attachment_ids) {
  if (prompt_is_blank(text, attachment_ids)) return std::unexpected(Refused(refused::EmptyPrompt{}));
  if (!runs.db) return std::unexpected(Refused::storage("no database"));
  // A prompt without an id of the caller's gets one, so that two such prompts stay two.
  const std::string own_id = text_trim(given_id).empty() ? uuid_v4_text() : std::string(given_id);
  const std::string_view prompt_id = own_id;
  prompt_suggestion_forget(runs, run_id);
  PromptSender send;
  {
    std::lock_guard g(runs.drivers_lock);
    send = runs.drivers.send_prompt;
  }
  if (!send) return std::unexpected(Refused::not_yet_built("sending a prompt to a running session"));
  auto send_now = [&]() -> std::expected<bool, Refused> {
    auto sent = send(run_id, std::string(prompt_id), std::string(text),
                     std::vector<std::string>(attachment_ids.begin(), attachment_ids.end()));
    if (!sent) return std::unexpected(sent.error());
    return false;
  };

  // Not live here: refused as the lookup refuses it (in its own window, or gone), and
  // nothing is stored.
  auto live = live_run_get(runs, run_id);
  if (!live) return std::unexpected(live.error());
  // A run whose prompts are written in its order takes them while a turn runs; the
  // person may turn its queue off.
  const bool in_order = !(*live)->one_turn_at_a_time();
  // Send now or queue: decided and done as one change of the run.
  auto decide = [&](bool is_idle) -> std::expected<bool, Refused> {
    if (in_order) {
      auto off = settings_get(*runs.db, "queue.off");
      if (!off) return std::unexpected(Refused::storage(off.error().display()));
      if (*off && **off == "1") return send_now();
    }
    auto queued = queue_list(*runs.db, run_id);
    if (!queued) return std::unexpected(Refused::storage(queued.error().display()));
    if (is_idle && queued->empty()) return send_now();
    auto added = queue_insert(*runs.db, prompt_id, run_id, text, attachment_ids);
    if (!added) return std::unexpected(Refused::storage(added.error().display()));
    if (!*added) {
      // The id is queued already: a repeat of the same prompt is the same request, another
      // prompt under it is refused rather than dropped.
      auto same = queue_entry_same(*runs.db, prompt_id, run_id, text);
      if (!same) return std::unexpected(Refused::storage(same.error().display()));
      if (!*same) return std::unexpected(Refused::bad_request("the prompt id " + own_id + " belongs to another prompt"));
    }
    notify(runs, run_id);
    // An idle run with older entries waiting takes the first of them now.
    if (in_order || is_idle) queue_send_next(runs, run_id);
    return true;
  };
  if (!in_order) return decide(live_idle(**live));
  std::expected<bool, Refused> decided = false;
  auto in_step = (*live)->in_order([&]() -> std::expected<void, Refused> {
    // A run that left the registries meanwhile counts as busy.
    auto again = live_run_find(runs, run_id);
    decided = decide(again && live_idle(*again));
    return {};
  });
  if (!in_step) return std::unexpected(in_step.error());
  return decided;
}

namespace {
void queue_offer_in_order(RunRegistries& runs, LiveRun& l, int64_t run_id);
}  // namespace

void queue_send_next(RunRegistries& runs, int64_t run_id) {
  if (!runs.db) return;
  auto live = live_run_get(runs, run_id);
  if (!live) return;
  if ((*live)->one_turn_at_a_time()) {
    // The program's own offer, which starts a turn and needs the engine's context.
    std::function<void(int64_t)> offer;
    {
      std::lock_guard g(runs.drivers_lock);
      offer = runs.drivers.queue_offer;
    }
    if (offer) offer(run_id);
    return;
  }
  // One offer at a time per run: the look at the run, the claim of the entry and the send
  // are one change, so two offers never send two prompts.
  (void)(*live)->in_order([&]() -> std::expected<void, Refused> {
    queue_offer_in_order(runs, **live, run_id);
    return {};
  });
}

namespace {

void queue_offer_in_order(RunRegistries& runs, LiveRun& l, int64_t run_id) {
  Db& db = *runs.db;
  // Only a look: the end of the running turn offers the queue again.
  if (!live_idle(l)) return;
  PromptSender send;
  {
    std::lock_guard g(runs.drivers_lock);
    send = runs.drivers.send_prompt;
  }
  if (!send) return;
  auto paused = queue_is_paused(db, run_id);
  if (paused && *paused) return;
  auto list = queue_list(db, run_id);
  if (!list || list->empty()) return;
  // Nothing is sent past an entry the person is editing.
  if (list->front().editing) return;
  auto taken = queue_take(db, list->front().id);
  if (!taken || !*taken) return;

  const QueuedPrompt& e = **taken;
  auto sent = send(run_id, e.id, e.text, e.attachments);
  if (sent) return;
  // The prompt is no longer anywhere else: put it back where it was, so the next end of a
  // turn, end of editing or resume tries it again, and say why it waits.
  (void)queue_put_back(db, **taken);
  Json body = Json::object();
  body["prompt"] = e.id;
  body["error"] = refused_text(sent.error());
  run_event_note(db, run_id, run_kind::queue_send_failed, std::nullopt, body);
  notify(runs, run_id);
}

}  // namespace

bool prompt_suggest_on(Db& db) {
  auto value = settings_get(db, "prompt.suggest");
  if (!value || !*value) return true;
  return text_trim(**value) != "off";
}

bool prompt_suggestion_keep(RunRegistries& runs, int64_t run_id, std::string_view suggestion_id,
                            std::string_view text) {
  auto trimmed = text_trim(text);
  if (trimmed.empty() || trimmed.find('\n') != std::string_view::npos) return false;
  size_t chars = 0;
  for (unsigned char c : trimmed)
    if ((c & 0xC0) != 0x80) ++chars;
  if (chars > kSuggestionLongest) return false;
  if (runs.db) {
    if (!prompt_suggest_on(*runs.db)) return false;
    // A queued prompt comes next anyway. A failing read counts as an empty queue.
    auto queued = queue_list(*runs.db, run_id);
    if (queued && !queued->empty()) return false;
  }
  std::string id = text_trim(suggestion_id).empty() ? uuid_v4_text() : std::string(suggestion_id);
  std::lock_guard g(runs.suggestions_lock);
  runs.suggestions[run_id] = Suggestion{std::move(id), std::string(trimmed)};
  return true;
}

Json queued_prompt_to_json(const QueuedPrompt& e) {
  Json o = Json::object();
  o["id"] = e.id;
  o["run_id"] = e.run_id;
  o["text"] = e.text;
  o["attachments"] = e.attachments;
  o["pos"] = e.pos;
  o["created_at"] = e.created_at;
  o["editing"] = e.editing;
  return o;
}

Json queue_to_json(std::span<const QueuedPrompt> entries) {
  Json a = Json::array();
  for (const auto& e : entries) a.push_back(queued_prompt_to_json(e));
  return a;
}

Json queue_entry_to_json(const std::optional<QueuedPrompt>& entry) {
  return entry ? queued_prompt_to_json(*entry) : Json(nullptr);
}

void queue_first_send(EngineContext& ctx, int64_t run_id,
                      const std::function<std::expected<void, Refused>(const QueuedPrompt&)>& send) {
  Db& db = *ctx.db;
  if (auto paused = queue_is_paused(db, run_id); paused && *paused) return;
  auto list = queue_list(db, run_id);
  if (!list || list->empty() || list->front().editing) return;
  auto taken = queue_remove(db, list->front().id);
  if (!taken || !*taken) return;
  const QueuedPrompt& e = **taken;
  auto started = send(e);
  if (started) return;
  (void)queue_put_back(db, e);
  (void)queue_pause(db, run_id);
  Json body = Json::object();
  body["prompt"] = e.id;
  body["error"] = run_error_text(started.error());
  run_event_note(db, run_id, run_kind::queue_send_failed, std::nullopt, body);
  run_changed_notify(ctx, run_id);
}

}  // namespace tv
