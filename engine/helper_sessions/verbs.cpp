// Words to a helper, the list of helpers and answers on request.
#include "engine/helper_sessions/verbs.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/random.h"
#include "engine/base/text.h"
#include "engine/helper_sessions/answer.h"
#include "engine/helper_sessions/caller.h"
#include "engine/helper_sessions/open.h"
#include "engine/helper_sessions/permission.h"
#include "engine/run/helpers.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/brief.h"
#include "engine/run/continue_start.h"
#include "engine/run/queue.h"
#include "engine/base/refusal_text.h"
#include "engine/run/start.h"

namespace tv {

namespace {

constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kHourMs = 3600000;

std::expected<std::string, std::string> no_such_helper(int64_t number) {
  return std::unexpected(fmt::format("You have no helper {}. `tollivane-helper list` shows yours.", number));
}

// The caller's helper with that number; another session's helper is none of its business.
std::expected<Helper, std::string> helper_of_caller(Db& db, const HelperContext& caller, int64_t number) {
  auto row = helper_get(db, number);
  if (!row || !*row || (*row)->parent_provider != caller.run.provider || (*row)->parent_native != caller.run.native_id)
    return std::unexpected(no_such_helper(number).error());
  return std::move(**row);
}

// The run that receives words for the helper: a live run of its session, the helper run
// itself while it goes on, or a new run that continues the session.
std::expected<int64_t, std::string> receiving_run(EngineContext& ctx, const Helper& row, const AgentRun& helper_run) {
  if (!helper_run.native_id.empty()) {
    if (auto live = live_run_by_native_id(*ctx.runs, helper_run.native_id)) return *live;
  } else if (!helper_run.ended_at) {
    return helper_run.id;
  }
  Options options;
  if (!row.model.empty()) options.model = row.model;
  if (!row.effort.empty()) options.effort = row.effort;
  options.helper = row.id;
  auto started = run_start_cmd(ctx, helper_run.provider + ":" + helper_run.native_id, false, options);
  if (!started)
    return std::unexpected(fmt::format(
        "Helper {} does not run and could not be continued: {}. The person can open it in their list.", row.id,
        run_error_text(started.error())));
  return *started;
}

}  // namespace

std::string helper_message_text(std::string_view title, std::string_view words) {
  return fmt::format("[Tollivane] Message from the session \"{}\", which opened you as its helper.\n\n-----\n\n{}",
                     title, text_trim(words));
}

std::string helper_age_text(int64_t ms, int64_t now) {
  const int64_t d = now - ms;
  if (d <= kMinuteMs - 1) return "a moment ago";
  if (d <= 2 * kHourMs - 1) return fmt::format("{} min ago", d / kMinuteMs);
  return fmt::format("{} h ago", d / kHourMs);
}

std::expected<std::string, std::string> helper_tell(EngineContext& ctx, const HelperAsk& ask,
                                                    const HelperContext& caller) {
  Db& db = *ctx.db;
  auto row = helper_of_caller(db, caller, ask.helper);
  if (!row) return std::unexpected(row.error());
  const std::string_view words = text_trim(ask.text);
  if (words.empty())
    return std::unexpected(fmt::format("{} is empty: write your words for the helper into it.", ask.file));

  // A helper that answered becomes busy again, so it counts against the limit once more.
  if (!row->waiting) {
    const int64_t open_now = helpers_waiting_of_parent(db, row->parent_provider, row->parent_native).value_or(0);
    const int64_t most = helpers_most_get(db);
    if (open_now >= most)
      return std::unexpected(fmt::format(
          "You have {} helpers open already, and the person's limit is {} at the same time. Wait for one to answer "
          "first.",
          open_now, most));
  }
  if (auto yes = helper_permission_check(db, caller, HelperPermitAsk{"tell", ask.file, ask.text, ask.sha}); !yes)
    return std::unexpected(yes.error());

  std::optional<AgentRun> helper_run;
  if (row->child_run) {
    if (auto got = run_get(db, *row->child_run); got && *got) helper_run = std::move(**got);
  }
  if (!helper_run || !ctx.runs) return std::unexpected(fmt::format("Helper {} never started.", row->id));
  auto target = receiving_run(ctx, *row, *helper_run);
  if (!target) return std::unexpected(target.error());

  const std::string prompt_id = uuid_v4_text();
  if (auto set = helper_set_child(db, row->id, *target, prompt_id); !set) return std::unexpected(set.error().display());
  auto given = queue_add_or_send(*ctx.runs, *target, prompt_id, helper_message_text(caller.title, words), {});
  if (!given) {
    // The row as it stood: the helper does not wait for words it never got. A helper still
    // at earlier words goes on waiting for their answer, as before.
    if (!row->waiting) {
      (void)helper_finish(db, row->id, row->state, row->result, seen_from_json(row->seen), row->kept, now_ms());
    } else if (row->child_run) {
      (void)helper_set_child(db, row->id, *row->child_run, row->awaits);
    }
    return std::unexpected(fmt::format("Your words could not be given to helper {}: {}.", row->id,
                                       run_error_text(given.error())));
  }
  Json body = Json::object();
  body["helper"] = row->id;
  body["by"] = caller.title;
  body["run"] = caller.run.id;
  body["prompt_id"] = prompt_id;
  run_event_note(db, *target, "helper_told", std::nullopt, body);
  run_changed_notify(ctx, *target);
  run_changed_notify(ctx, caller.run.id);
  return fmt::format(
      "Your words went to helper {}, the session \"{}\": {} characters, beginning \"{}\". Its answer comes back to "
      "you by itself.",
      row->id, row->name, utf8_char_count(words), text_head(words));
}

std::expected<std::string, std::string> helper_list(EngineContext& ctx, const HelperContext& caller, int64_t now) {
  auto rows = helpers_of_parent(*ctx.db, caller.run.provider, caller.run.native_id);
  if (!rows) return std::unexpected(rows.error().display());
  if (rows->empty()) return std::string("You have opened no helper.");
  int64_t open = 0;
  for (const Helper& h : *rows) open += h.waiting ? 1 : 0;
  std::string out =
      fmt::format("Your helpers ({} open, {} at most at the same time):", open, helpers_most_get(*ctx.db));
  for (const Helper& h : *rows) {
    const std::string status =
        h.waiting ? fmt::format("at work, opened {}", helper_age_text(h.created_ms, now))
                  : fmt::format("{}, {}; its answer {}", helper_state_phrase(h.state),
                                helper_age_text(h.returned_ms.value_or(h.created_ms), now),
                                h.kept ? "waits in your line" : "was given to you");
    out += fmt::format("\n{}. \"{}\" ({}): {}", h.id, h.name, helper_parts_text(h.provider, h.model, h.effort),
                       status);
  }
  return out;
}

std::expected<std::string, std::string> helper_result(EngineContext& ctx, const HelperAsk& ask,
                                                      const HelperContext& caller) {
  auto row = helper_of_caller(*ctx.db, caller, ask.helper);
  if (!row) return std::unexpected(row.error());
  if (row->returned_ms) return helper_answer_text(row->id, row->name, row->state, seen_from_json(row->seen), row->result);
  return fmt::format("Helper {}, the session \"{}\", has not answered yet. Its answer comes to you by itself.",
                     row->id, row->name);
}

}  // namespace tv
