// Prompts to a live run; see prompt.h.
#include "engine/run/prompt.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/files.h"
#include "engine/base/random.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/proc/child.h"
#include "engine/run/answer.h"
#include "engine/run/attachments.h"
#include "engine/run/checks.h"
#include "engine/run/context.h"
#include "engine/run/limits.h"
#include "engine/run/live.h"
#include "engine/run/queue.h"
#include "engine/base/refusal_text.h"
#include "engine/run/stages.h"
#include "engine/run/store.h"
#include "engine/store/db.h"
#include "engine/store/settings.h"

namespace tv {

int64_t steady_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::expected<void, Refused> job_end_by_force(EngineContext& ctx, int64_t run_id, const platform::Job& job) {
  if (!job.valid()) return {};
  if (auto ended = job_object_terminate(job); !ended) {
    return std::unexpected(refused::CouldNotWrite{ended.error().display()});
  }
  run_event_note_text(*ctx.db, run_id, "stopped_by_force", std::nullopt, "{}");
  run_changed_notify(ctx, run_id);
  return {};
}

namespace {

constexpr size_t kPictureLimit = 20 * 1024 * 1024;

void prompt_failed(EngineContext& ctx, int64_t run_id, const std::string& prompt_id, const std::string& note) {
  (void)prompt_set_stage(*ctx.db, prompt_id, "failed", note);
  run_changed_notify(ctx, run_id);
}

std::string base64(std::string_view bytes) {
  const size_t len = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(len, '\0');
  sodium_bin2base64(out.data(), len, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(len - 1);  // the terminating NUL
  return out;
}

// The bytes of a picture, at most kPictureLimit of them.
Result<std::string> picture_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot read " + path + ": " + std::strerror(errno));
  std::string bytes(kPictureLimit + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return fail("cannot read " + path + ": " + std::strerror(errno));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kPictureLimit) return fail("the picture " + path + " is larger than 20 MB");
  return bytes;
}

}  // namespace

std::expected<PromptParts, Refused> attachments_read(const std::vector<PromptFile>& files) {
  PromptParts parts;
  for (const PromptFile& f : files) {
    if (f.kind != "image") {
      parts.notes.push_back(prompt_attachments_text(f));
      continue;
    }
    const std::string& path = f.sent_path.empty() ? f.path : f.sent_path;
    auto bytes = picture_read(path);
    if (!bytes) return std::unexpected(refused::CouldNotWrite{bytes.error().display()});
    parts.pictures.push_back({f.media_type.empty() ? "image/png" : f.media_type, base64(*bytes)});
  }
  return parts;
}

Result<std::vector<PromptAttachment>> prompt_attachment_files(Db& db, const std::vector<std::string>& ids) {
  std::vector<PromptAttachment> out;
  for (const std::string& id : ids) {
    auto c = db.lock();
    auto found = c->one("SELECT kind, sent_path, path, media_type, name FROM attachments WHERE id=?1",
                        [](const Stmt& row) {
                          PromptAttachment a;
                          a.picture = row.text(0) == "image";
                          a.path = row.text(1).empty() ? row.text(2) : row.text(1);
                          a.media_type = row.text(3);
                          const std::string name = row.text(4);
                          a.note = name.empty() ? a.path : name + ": " + a.path;
                          return a;
                        },
                        id);
    if (!found) return std::unexpected(found.error());
    if (*found) out.push_back(std::move(**found));
  }
  return out;
}

std::string claude_prompt_line(std::string_view prompt_id, std::string_view text,
                               const std::vector<std::string>& file_notes, const std::vector<PictureBlock>& pictures) {
  std::string body(text);
  if (!file_notes.empty()) {
    if (!text_trim(body).empty()) body += "\n\n";
    body += "Attached files, read them from these paths:";
    for (const std::string& n : file_notes) body += "\n- " + n;
  }
  // The pictures first, in their order, then the words: a blank text adds no block.
  Json content = Json::array();
  for (const PictureBlock& p : pictures)
    content.push_back(
        {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", p.media_type}, {"data", p.data_base64}}}});
  if (!text_trim(body).empty()) content.push_back({{"type", "text"}, {"text", body}});
  Json line = {{"type", "user"},
               {"uuid", std::string(prompt_id)},
               {"message", {{"role", "user"}, {"content", std::move(content)}}}};
  return json_dump(line) + "\n";
}

std::expected<void, Refused> run_send_prompt(EngineContext& ctx, int64_t run_id, const std::string& given_id,
                                             const std::string& text, const std::vector<std::string>& attachments) {
  // 1
  if (prompt_is_blank(text, attachments)) return std::unexpected(refused::EmptyPrompt{});
  // A prompt without an id of the caller's gets one of its own, so it is never mistaken
  // for another prompt without one.
  const std::string prompt_id = text_trim(given_id).empty() ? uuid_v4_text() : given_id;
  Db& db = *ctx.db;
  if (ctx.runs) {
    // 2: a pending retry that would resend another prompt is dropped by this one.
    {
      std::lock_guard g(ctx.runs->retries.lock);
      auto it = ctx.runs->retries.runs.find(run_id);
      if (it != ctx.runs->retries.runs.end()) {
        if (it->second->pending != std::optional<std::string>(prompt_id)) ctx.runs->retries.runs.erase(it);
      }
    }
    // 3
    prompt_suggestion_forget(*ctx.runs, run_id);
  }
  // 4: a program that takes one turn at a time claims its turn and stores the prompt itself.
  std::shared_ptr<LiveRun> handle = ctx.runs ? live_run_find(*ctx.runs, run_id) : nullptr;
  if (handle && handle->one_turn_at_a_time()) return handle->prompt_send(ctx, prompt_id, text, attachments, {});
  // 5
  auto run = run_get(db, run_id);
  if (!run) return std::unexpected(refused::Storage{run.error().display()});
  if (!*run) return std::unexpected(refused::RunGone{run_id});
  // The attachments' conversion is waited for before the run's order is entered, so that
  // the run's events go on meanwhile.
  std::vector<PromptFile> files;
  if (!attachments.empty()) {
    auto waited = attachments_wait_listed(db, [&] { return attachments_by_ids(db, attachments); }, text);
    if (!waited) return std::unexpected(refused::Storage{waited.error().display()});
    files = std::move(*waited);
  }
  // The rest is one change of the live run, in its order with the others.
  auto send = [&]() -> std::expected<void, Refused> {
    // 6: a prompt id is sent at most once; the same id with another prompt is refused.
    auto stored = prompt_store(db, prompt_id, run_id, text);
    if (!stored) return std::unexpected(refused::Storage{stored.error().display()});
    if (*stored == PromptStored::other)
      return std::unexpected(Refused::bad_request("the prompt id " + prompt_id + " belongs to another prompt"));
    if (*stored == PromptStored::known) return {};
    // From here on the prompt is stored: every refusal leaves it `failed` with its reason.
    auto give_up = [&](Refused r) -> std::expected<void, Refused> {
      prompt_failed(ctx, run_id, prompt_id, run_error_text(r));
      return std::unexpected(std::move(r));
    };
    // 7
    if (auto r = attachment_link_prompt(db, attachments, prompt_id); !r)
      return give_up(refused::Storage{r.error().display()});
    run_changed_notify(ctx, run_id);
    // 8
    if (!ctx.runs) return give_up(refused::RunGone{run_id});
    auto live = live_run_get(*ctx.runs, run_id);
    if (!live) return give_up(live.error());
    // 9 to 14: the program's own writing.
    if (auto written = (*live)->prompt_send(ctx, prompt_id, text, attachments, files); !written)
      return give_up(written.error());
    (void)prompt_set_stage(db, prompt_id, "written", "");
    (void)attachments_set_state(db, prompt_id, std::nullopt, "sent", "");
    (void)run_set_state(db, run_id, "working");
    // 15
    run_changed_notify(ctx, run_id);
    return {};
  };
  if (handle && !handle->not_driven()) return handle->in_order(send);
  return send();
}

namespace {

// Steering a run of a program that takes one turn at a time (Codex's app server, Grok): the
// entry goes now when the run is idle; else the turn stops and the entry, first in the
// queue, is the next one sent.
std::expected<void, Refused> steer_turn_driven(EngineContext& ctx, int64_t run_id, const std::string& queue_id,
                                               bool turn_running,
                                               const std::function<std::expected<void, Refused>()>& stop) {
  if (turn_running) {
    auto list = queue_list(*ctx.db, run_id);
    if (!list) return std::unexpected(refused::Storage{list.error().display()});
    auto entry = std::find_if(list->begin(), list->end(), [&](const QueuedPrompt& e) { return e.id == queue_id; });
    if (entry == list->end()) return {};
    if (entry != list->begin()) {
      auto taken = queue_remove(*ctx.db, queue_id);
      if (!taken) return std::unexpected(refused::Storage{taken.error().display()});
      if (!*taken) return {};
      QueuedPrompt first = **taken;
      first.pos = list->front().pos;
      if (auto back = queue_put_back(*ctx.db, first); !back)
        return std::unexpected(refused::Storage{back.error().display()});
    }
    return stop();
  }
  auto entry = queue_remove(*ctx.db, queue_id);
  if (!entry) return std::unexpected(refused::Storage{entry.error().display()});
  if (!*entry) return {};
  return run_send_prompt(ctx, run_id, (*entry)->id, (*entry)->text, (*entry)->attachments);
}

}  // namespace

std::expected<void, Refused> queue_steer(EngineContext& ctx, int64_t run_id, const std::string& queue_id) {
  if (!ctx.runs) return std::unexpected(refused::RunGone{run_id});
  auto live = live_run_get(*ctx.runs, run_id);
  if (!live) return std::unexpected(live.error());
  LiveRun& l = **live;
  if (l.one_turn_at_a_time())
    return steer_turn_driven(ctx, run_id, queue_id, l.turn_state().turn, [&] { return l.turn_stop(ctx); });
  auto entry = queue_remove(*ctx.db, queue_id);
  if (!entry) return std::unexpected(refused::Storage{entry.error().display()});
  if (!*entry) return {};
  return run_send_prompt(ctx, run_id, (*entry)->id, (*entry)->text, (*entry)->attachments);
}

std::expected<void, Refused> run_stop_live(EngineContext& ctx, int64_t run_id) {
  if (!ctx.runs) return std::unexpected(refused::RunGone{run_id});
  auto live = live_run_get(*ctx.runs, run_id);
  if (!live) return std::unexpected(live.error());
  return (*live)->turn_stop(ctx);
}

std::expected<void, Refused> run_stop_after_step(EngineContext& ctx, int64_t run_id) {
  if (!ctx.runs) return std::unexpected(refused::RunGone{run_id});
  auto live = live_run_get(*ctx.runs, run_id);
  if (!live) return std::unexpected(live.error());
  return (*live)->turn_stop_after_step(ctx);
}

std::expected<void, Refused> run_stop_now(EngineContext& ctx, int64_t run_id) {
  if (!ctx.runs) return std::unexpected(refused::RunGone{run_id});
  auto live = live_run_get(*ctx.runs, run_id);
  if (!live) return std::unexpected(live.error());
  return (*live)->stop_now(ctx);
}

std::expected<void, Refused> run_continue_later(EngineContext& ctx, int64_t run_id, bool on) {
  if (!ctx.runs) return std::unexpected(refused::RunGone{run_id});
  auto live = live_run_get(*ctx.runs, run_id);
  if (!live) return std::unexpected(live.error());
  const int64_t margin = ctx.runs->reset_margin_s.load();
  // Nothing is known of a limit: there is nothing to continue after.
  auto automatic = (*live)->continue_after_limit(on, margin);
  if (!automatic) return {};
  Json body = Json::object();
  body["on"] = *automatic;
  run_event_note(*ctx.db, run_id, "continue_set", std::nullopt, body);
  run_changed_notify(ctx, run_id);
  return {};
}

std::expected<Json, Refused> run_permission_mode_set(EngineContext& ctx, int64_t run_id, std::string_view mode) {
  const std::string wanted(text_trim(mode));
  if (wanted != "manual" && wanted != "plan")
    return std::unexpected(Refused::bad_request(
        "a run is put in one of [\"manual\", \"plan\"]; what goes through unasked is the studio's mode of "
        "permission, chosen at the computer itself"));
  // The program's own word for asking before each tool is "default".
  const std::string sent = wanted == "manual" ? "default" : wanted;
  auto row = run_get(*ctx.db, run_id);
  if (!row) return std::unexpected(refused::Storage{row.error().display()});
  const std::string stored = *row ? (*row)->permission_mode : std::string();
  const Json used = Json{{"mode", stored}};
  if (!ctx.runs) return std::unexpected(refused::RunGone{run_id});
  auto live = live_run_get(*ctx.runs, run_id);
  if (!live) return std::unexpected(live.error());
  auto set = (*live)->permission_mode_set(ctx, wanted, sent, used);
  if (!set) return std::unexpected(set.error());
  // The program took the change: it is recorded even when the row cannot be, and the
  // storage failure is reported beside it.
  auto kept = run_update_identity(*ctx.db, run_id, "", "", sent, "");
  run_event_note(*ctx.db, run_id, "mode_set", std::nullopt, Json{{"mode", sent}, {"from", stored}});
  run_changed_notify(ctx, run_id);
  if (!kept) return std::unexpected(refused::Storage{kept.error().display()});
  return Json{{"mode", sent}};
}

void run_prompt_sender_install(EngineContext& ctx) {
  if (!ctx.runs) return;
  // The registries outlive no engine context copy that matters here: the copy shares
  // every member, and the sender holds only what it needs.
  auto copy = std::make_shared<EngineContext>(ctx);
  std::weak_ptr<RunRegistries> weak = ctx.runs;
  copy->runs = nullptr;  // no cycle: the registries hold the sender
  std::lock_guard g(ctx.runs->drivers_lock);
  ctx.runs->drivers.send_prompt = [copy, weak](int64_t run_id, const std::string& id, const std::string& text,
                                              const std::vector<std::string>& attachments) {
    auto runs = weak.lock();
    if (!runs) return std::expected<void, Refused>(std::unexpected(refused::RunGone{run_id}));
    EngineContext c = *copy;
    c.runs = runs;
    return run_send_prompt(c, run_id, id, text, attachments);
  };
  ctx.runs->drivers.queue_offer = [copy, weak](int64_t run_id) {
    auto runs = weak.lock();
    if (!runs) return;
    EngineContext c = *copy;
    c.runs = runs;
    if (auto live = live_run_find(*runs, run_id)) live->queue_offer(c);
  };
}

std::expected<std::optional<std::vector<PromptAttachment>>, Refused> turn_prompt_claim(
    EngineContext& ctx, TurnRun& live, const std::string& prompt_id, const std::string& text,
    const std::vector<std::string>& attachments, const std::function<void(const Refused&)>& give_back) {
  Db& db = *ctx.db;
  auto claimed = turn_claim_and_store(db, live.turn, prompt_id, live.run_id, text);
  if (!claimed) return std::unexpected(claimed.error());
  if (!*claimed) return std::optional<std::vector<PromptAttachment>>();
  // From here on the turn is claimed: every failure gives it back.
  auto fail_saving = [&](const Error& e) -> std::unexpected<Refused> {
    Refused why = refused::Storage{e.display()};
    give_back(why);
    return std::unexpected(std::move(why));
  };
  if (auto linked = attachment_link_prompt(db, attachments, prompt_id); !linked) return fail_saving(linked.error());
  auto files = prompt_attachment_files(db, attachments);
  if (!files) return fail_saving(files.error());
  return std::optional<std::vector<PromptAttachment>>(std::move(*files));
}

std::expected<bool, Refused> turn_claim_and_store(Db& db, std::atomic<bool>& turn, const std::string& prompt_id,
                                                  int64_t run_id, const std::string& text) {
  // One turn at a time: the claim is taken here; the caller gives it back on its failures.
  bool idle = false;
  if (!turn.compare_exchange_strong(idle, true)) return std::unexpected(refused::Busy{});
  auto stored = prompt_store(db, prompt_id, run_id, text);
  // A prompt stored before and never written (accepted, or failed before it went out) is
  // sent now; one written already is not sent again.
  if (stored && (*stored == PromptStored::added || *stored == PromptStored::unsent)) return true;
  turn.store(false);
  if (!stored) return std::unexpected(refused::Storage{stored.error().display()});
  if (*stored == PromptStored::other)
    return std::unexpected(Refused::bad_request("the prompt id " + prompt_id + " belongs to another prompt"));
  return false;  // sent already: never a second turn under one id
}

}  // namespace tv
