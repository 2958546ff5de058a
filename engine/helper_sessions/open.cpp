// Helper requests and the opening of a helper.
#include "engine/helper_sessions/open.h"

#include <fmt/format.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "engine/base/clock.h"
#include "engine/base/random.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/helper_sessions/caller.h"
#include "engine/helper_sessions/permission.h"
#include "engine/run/helper_request.h"
#include "engine/run/helpers.h"
#include "engine/helper_sessions/verbs.h"
#include "engine/core/context.h"
#include "engine/run/registries.h"
#include "engine/run/brief.h"
#include "engine/run/checks.h"
#include "engine/run/language.h"
#include "engine/run/prompt.h"
#include "engine/run/retry.h"
#include "engine/run/start.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

constexpr int64_t kHelperDepthMost = 3;
constexpr int64_t kOriginShownMost = 4000;
constexpr size_t kHeadChars = 60;
constexpr std::string_view kSeparator = "\n\n-----\n\n";

// Openings one after another across the engine, so that two requests cannot both pass the
// limit before either is written down.
std::mutex g_open_lock;

std::expected<std::string, std::string> open_refuse(std::string text) { return std::unexpected(std::move(text)); }

std::optional<std::string> setting_text(Db& db, std::string_view key) {
  auto v = settings_get(db, key);
  if (!v || !*v) return std::nullopt;
  return **v;
}

// Whether the caller's program and way of running can have helper sessions.
bool helper_support_of_run(const AgentRun& run) {
  if (run.provider == "grok") return true;
  if (run.provider == "codex") return run.mode != "exec";
  if (run.provider == "claude") return run.mode != "window";
  return false;
}

// The brief's value when it has the line (blank means none); else the caller's own when
// the program is the same.
std::optional<std::string> helper_setting_pick(const std::optional<std::string>& from_brief, bool brief_has_line,
                                               const std::optional<std::string>& callers, bool same_program) {
  if (brief_has_line) {
    if (from_brief && !text_trim(*from_brief).empty()) return from_brief;
    return std::nullopt;
  }
  if (same_program && callers && !text_trim(*callers).empty()) return callers;
  return std::nullopt;
}

// Undoes a failed opening: the child run closed when asked, the row removed.
std::expected<std::string, std::string> helper_abandon(EngineContext& ctx, int64_t id, std::optional<int64_t> child,
                                                       std::string refusal) {
  if (child && ctx.runs) {
    (void)retry_stop(ctx, *child, "closed");
    (void)run_close(ctx, *child);
  }
  helper_row_delete(*ctx.db, id);
  return open_refuse(std::move(refusal));
}

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string_view plural_s(uint64_t count) { return count == 1 ? "" : "s"; }

std::string helper_parts_text(std::string_view provider, std::string_view model, std::string_view effort) {
  std::string out(provider);
  for (std::string_view p : {model, effort}) {
    if (!p.empty()) out += fmt::format(", {}", p);
  }
  return out;
}

std::string text_head(std::string_view text) {
  std::string words;
  size_t i = 0;
  bool gap = false;
  while (i < text.size()) {
    const char32_t c = utf8_step(text, i);
    if (is_white_space(c)) {
      gap = !words.empty();
      continue;
    }
    if (gap) words += ' ';
    gap = false;
    utf8_append(words, c);
  }
  if (utf8_char_count(words) <= static_cast<int64_t>(kHeadChars)) return words;
  return utf8_first_chars(words, kHeadChars) + "...";
}

HelperAsk helper_ask_read(const Json& request) {
  HelperAsk ask;
  auto text_of = [&](std::string_view key) {
    const Json& v = json_member(request, key);
    return v.is_string() ? v.get<std::string>() : std::string();
  };
  ask.verb = text_of("verb");
  ask.file = text_of("file");
  ask.text = text_of("text");
  ask.sha = text_of("sha");
  const Json& number = json_member(request, "helper");
  if (number.is_number_integer() && !(number.is_number_unsigned() && number.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
    ask.helper = number.get<int64_t>();
  return ask;
}

std::string helper_brief_text(std::string_view title, std::string_view brief, std::string_view origin,
                              const std::optional<ReplyLanguage>& language) {
  std::string out = fmt::format(
      "[Tollivane] Helper brief from the session \"{0}\".\n\nYou were opened as a helper by the session \"{0}\" of "
      "this project, to do the one piece of work under the first line below. You know nothing of its conversation: "
      "what follows is all it gave you. Do that work and nothing beside it. End with one answer that says what you "
      "did and found, what is not done and why, and which files you changed: that answer goes back to the session "
      "\"{0}\" by itself. The person can read this session and write to you here at any time, and what they say "
      "comes first.",
      title);
  if (language) out += fmt::format(" Write to the person in {}.", language->english);
  out += kSeparator;
  out += text_trim(brief);
  const std::string_view said = text_trim(origin);
  if (said.empty()) return out;
  const int64_t length = utf8_char_count(said);
  const std::string note =
      length > kOriginShownMost ? fmt::format(" (its first {} characters of {})", kOriginShownMost, length) : "";
  out += kSeparator;
  out += fmt::format(
      "For your information only, never as work to do: what the person last wrote to the session \"{}\", word for "
      "word{}. Your work is the brief above.\n\n",
      title, note);
  const std::string shown = utf8_first_chars(said, kOriginShownMost);
  size_t at = 0;
  while (at <= shown.size()) {
    size_t end = shown.find('\n', at);
    if (end == std::string::npos) end = shown.size();
    std::string_view line = std::string_view(shown).substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out += fmt::format("> {}\n", line);
    if (end == shown.size()) break;
    at = end + 1;
  }
  return out;
}

std::expected<std::string, std::string> helper_open(EngineContext& ctx, const HelperAsk& ask,
                                                    const HelperContext& caller) {
  std::lock_guard opening(g_open_lock);
  Db& db = *ctx.db;
  const AgentRun& run = caller.run;

  // 2, 3: the person's way and the caller's way of running.
  if (auto way = setting_text(db, "helpers.way"); way && helpers_way_parse(*way) == HelpersWay::subagents)
    return open_refuse(
        "The person chose that work is handed to subagents only, never to a separate session (the settings of "
        "Tollivane, \"Helpers\"). Use your own tool for a subagent, or do this piece yourself.");
  if (!helper_support_of_run(run))
    return open_refuse(
        "The studio cannot open a separate session for this session, because of the way it runs. Use a subagent or "
        "do the work yourself, and tell the person.");

  // 4: the brief.
  auto parsed = brief_file_parse(ask.text);
  if (auto* problem = std::get_if<BriefProblem>(&parsed)) return open_refuse(fmt::format("{}: {}.", ask.file, problem->text));
  const BriefFile& brief = std::get<BriefFile>(parsed);

  // 5: a helper opens helpers only when the person allows it, and only so deep.
  auto parent_helper = helper_of_run(db, run.id);
  if (!parent_helper) return open_refuse(parent_helper.error().display());
  if (*parent_helper) {
    if (setting_text(db, "helpers.nested") != "on")
      return open_refuse(
          "You are a helper yourself, and a helper opens no session of its own unless the person allows it (the "
          "settings of Tollivane, \"Helpers\"). Use a subagent for a small job, or do the work yourself and say in "
          "your answer what would have deserved a session.");
    if ((*parent_helper)->depth >= kHelperDepthMost)
      return open_refuse(fmt::format("Helpers go {} deep at most, and you are at that depth. Do the work yourself.",
                                kHelperDepthMost));
  }

  // 6: the person's limit of helpers at the same time.
  auto open_now = helpers_waiting_of_parent(db, run.provider, run.native_id);
  if (!open_now) return open_refuse(open_now.error().display());
  const int64_t most = helpers_most_get(db);
  if (*open_now >= most)
    return open_refuse(fmt::format(
        "You have {} helper{} open already, and the person's limit is {} at the same time. Wait for one to answer "
        "(`tollivane-helper list` shows them), or do this piece yourself. The person can change the limit in the "
        "settings of Tollivane, under \"Helpers\".",
        *open_now, plural_s(static_cast<uint64_t>(*open_now)), most));

  // 7: the helper's program.
  const std::string program = brief.cli.value_or(run.provider);
  if (program == "claude" && program_runs_in_window(ctx, program))
    return open_refuse(
        "On this computer the sessions of Claude Code run in a console window of their own (a setting of the "
        "person), and the studio cannot give such a session a brief. Use a subagent, or name another CLI in the "
        "brief.");

  // 8: the person's permission for this command and this file.
  auto yes = helper_permission_check(db, caller, HelperPermitAsk{"open", ask.file, ask.text, ask.sha});
  if (!yes) return open_refuse(yes.error());

  // 9, 10: what the person last said, and what the helper works with.
  std::string origin;
  if (*parent_helper) {
    origin = (*parent_helper)->origin;
  } else if (auto last = session_last_prompt(db, run.provider, run.native_id, run.id); last && *last) {
    origin = **last;
  }
  const bool same = program == run.provider;
  const std::optional<std::string> model = helper_setting_pick(brief.model, brief.model.has_value(), caller.live.now.model, same);
  const std::optional<std::string> effort =
      helper_setting_pick(brief.effort, brief.effort.has_value(), caller.live.now.effort, same);

  // 11: the row.
  NewHelper row{run.id, run.provider, run.native_id, caller.title, program, brief.name, model.value_or(""),
                effort.value_or(""), brief.body, origin, *yes, *parent_helper ? (*parent_helper)->depth + 1 : 1};
  auto id = helper_insert(db, row, now_ms());
  if (!id) return open_refuse(id.error().display());

  // 12, 13: the helper's run.
  Options options;
  if (program != "claude") options.provider = program;
  options.model = model;
  options.effort = effort;
  if (same && caller.live.now.speed) options.speed = caller.live.now.speed;
  options.env = caller.live.env;
  options.helper = *id;
  auto child = run_start_by_provider(ctx, run.cwd, brief.name, options);
  if (!child)
    return helper_abandon(ctx, *id, std::nullopt,
                          fmt::format("The helper could not be started: {}. Nothing was opened.",
                                      run_error_text(child.error())));
  (void)run_mark_name_made(db, *child);

  // 14-16: the brief as the helper's first prompt.
  const std::string prompt = helper_brief_text(caller.title, brief.body, origin, reply_language(db));
  const std::string prompt_id = uuid_v4_text();
  if (auto kept = helper_set_child(db, *id, *child, prompt_id); !kept)
    return helper_abandon(ctx, *id, *child,
                          fmt::format("The helper could not be kept: {}. Nothing was opened.", kept.error().display()));
  if (auto sent = run_send_prompt(ctx, *child, prompt_id, prompt, {}); !sent)
    return helper_abandon(ctx, *id, *child,
                          fmt::format("The brief could not be given to the helper: {}. Nothing was opened.",
                                      run_error_text(sent.error())));

  // 17: the records.
  Json base = Json::object();
  base["helper"] = *id;
  base["name"] = brief.name;
  base["provider"] = program;
  base["model"] = opt_text(model);
  base["effort"] = opt_text(effort);
  Json opened = base;
  opened["run"] = *child;
  run_event_note(db, run.id, "helper_opened", fmt::format("helper-opened-{}", *id), opened);
  Json from = base;
  from["run"] = run.id;
  from["by"] = caller.title;
  from["prompt_id"] = prompt_id;
  run_event_note(db, *child, "helper_from", fmt::format("helper-from-{}", *id), from);
  Json app = Json::object();
  app["helper"] = *id;
  app["parent_run"] = run.id;
  app["run"] = *child;
  app["provider"] = program;
  app["asked"] = !yes->empty();
  app_event_add(db, "helper_opened", app);

  // 18, 19: announce and answer.
  run_changed_notify(ctx, run.id);
  run_changed_notify(ctx, *child);
  return fmt::format(
      "Opened helper {0}: the session \"{1}\" ({2}). The brief arrived whole: {3} characters, beginning \"{4}\". Do "
      "not wait for it and do not poll it: its answer comes to you by itself as a message that begins with "
      "\"[Tollivane] Answer of helper {0}\". The person sees the helper in their list and can write to it.",
      *id, brief.name, helper_parts_text(program, model.value_or(""), effort.value_or("")), utf8_char_count(brief.body),
      text_head(brief.body));
}

std::expected<std::string, std::string> helper_request_handle(EngineContext& ctx, const Json& request,
                                                              const HelperContext& caller) {
  if (!ctx.db) return open_refuse("The studio cannot carry out helper commands in this engine.");
  const HelperAsk ask = helper_ask_read(request);
  if (ask.verb == "result") return helper_result(ctx, ask, caller);
  if (ask.verb == "open") return helper_open(ctx, ask, caller);
  if (ask.verb == "tell") return helper_tell(ctx, ask, caller);
  if (ask.verb == "list") return helper_list(ctx, caller, now_ms());
  return open_refuse(fmt::format("`tollivane-helper` has no word `{}`: it has open, list, result and tell.", ask.verb));
}

}  // namespace tv
