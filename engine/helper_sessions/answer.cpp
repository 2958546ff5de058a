// Returning a helper's answer.
#include "engine/helper_sessions/answer.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/random.h"
#include "engine/base/text.h"
#include "engine/helper_sessions/caller.h"
#include "engine/helper_sessions/open.h"
#include "engine/helper_sessions/permission.h"
#include "engine/run/helpers.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/queue.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

// The copy of an answer kept in the row; the parent itself always gets the whole answer.
constexpr int64_t kResultKeptMost = 100000;
constexpr size_t kFilesNamedMost = 12;

}  // namespace

std::string_view helper_state_phrase(std::string_view state) {
  if (state == "finished") return "its turn ended by itself";
  if (state == "failed") return "its turn ended with an error";
  if (state == "stopped") return "it was stopped before its turn ended";
  if (state == "gone") return "its program ended without an answer";
  return "its turn ended";
}

std::string helper_sight_phrase(const Seen& seen) {
  if (seen.tools == 0) return "no call of a tool at all, so it changed no file and ran no command";
  std::string changes = "no file changed with its tools for files";
  if (!seen.files.empty()) {
    std::string names;
    for (size_t i = 0; i < seen.files.size() && i < kFilesNamedMost; ++i) {
      if (i > 0) names += ", ";
      names += helper_file_key(seen.files[i]);
    }
    changes = fmt::format("{} file{} changed ({})", seen.files.size(), plural_s(seen.files.size()), names);
  }
  return fmt::format("{} call{} of tools, {} of them commands, {}", seen.tools, plural_s(seen.tools), seen.commands,
                     changes);
}

std::string helper_answer_text(int64_t id, std::string_view name, std::string_view state, const Seen& seen,
                               std::string_view answer) {
  const std::string_view said = text_trim(answer);
  return fmt::format(
      "[Tollivane] Answer of helper {0}, the session \"{1}\".\n\nYour helper {0} is done for now: {2}. What the "
      "studio itself saw of its work: {3}. Check its answer under the line below against your brief before you rely "
      "on it. `tollivane-helper tell {0} \"<file>\"` sends it more words.\n\n-----\n\n{4}",
      id, name, helper_state_phrase(state), helper_sight_phrase(seen), said.empty() ? "(It gave no answer.)" : said);
}

void helper_answer_deliver(EngineContext& ctx, const Helper& row, const AgentRun& helper_run, std::string_view state,
                           const Seen& seen, std::string_view answer) {
  Db& db = *ctx.db;
  const std::string name = run_session_title(db, helper_run);
  const std::string prompt = helper_answer_text(row.id, name, state, seen, answer);
  const std::string prompt_id = uuid_v4_text();
  const std::string kept_result = utf8_first_chars(answer, kResultKeptMost);

  // 3: only a recorded turn is handed over; otherwise the watch finds it again.
  if (!helper_finish(db, row.id, state, kept_result, seen, false, now_ms())) return;

  // 4: the parent session's live run, found by its session id first (it may have been
  // continued in a new run while the helper worked).
  std::optional<int64_t> live;
  if (ctx.runs) {
    live = live_run_by_native_id(*ctx.runs, row.parent_native);
    if (!live && live_run_settings(*ctx.runs, row.parent_run)) live = row.parent_run;
  }
  const int64_t event_run = live.value_or(row.parent_run);

  // 5, 6: given to the running parent, else kept in its queue.
  bool kept = !live;
  if (live) kept = !queue_add_or_send(*ctx.runs, *live, prompt_id, prompt, {}).has_value();
  if (kept) {
    (void)queue_insert(db, prompt_id, row.parent_run, prompt, {});
    (void)helper_finish(db, row.id, state, kept_result, seen, true, now_ms());
  }

  // 7, 8: the records and the announcements.
  Json body = Json::object();
  body["helper"] = row.id;
  body["name"] = name;
  body["state"] = state;
  body["kept"] = kept;
  body["run"] = helper_run.id;
  body["prompt_id"] = prompt_id;
  body["seen"] = seen_to_json(seen);
  run_event_note(db, event_run, "helper_returned", std::nullopt, body);
  Json app = Json::object();
  app["helper"] = row.id;
  app["state"] = state;
  app["kept"] = kept;
  app["tools"] = seen.tools;
  app_event_add(db, "helper_returned", app);
  run_changed_notify(ctx, event_run);
  run_changed_notify(ctx, helper_run.id);
}

}  // namespace tv
