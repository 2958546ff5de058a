// The permission check of helper commands.
#include "engine/helper_sessions/permission.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/helper_sessions/caller.h"
#include "engine/run/helper_request.h"
#include "engine/permit/choices.h"
#include "engine/permit/kinds.h"
#include "engine/permit/request_kinds.h"
#include "engine/run/gate.h"
#include "engine/store/db.h"

namespace tv {

namespace {

constexpr int kYesReads = 8;
constexpr std::chrono::milliseconds kYesPause{150};
constexpr int64_t kEventsLooked = 600;

constexpr std::string_view kFileChanged =
    "The file changed after the person said yes to it. Run the command again, so that they see what it holds now.";

std::string no_yes_text(std::string_view verb) {
  return fmt::format(
      "This needs the person's yes in the mode of this project, and the studio has none for this file. Run the "
      "command alone, exactly as `tollivane-helper {} \"<full path of the file>\"`, with no variable in it and "
      "nothing else on the line: the studio then shows it to the person, and the command waits for their answer.",
      verb);
}

std::string request_id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : json_dump(id); }

std::optional<Json> ask_body_of(const RunEvent& e) {
  auto parsed = json_parse(e.body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// The newest ask for this verb and file; none when there is none.
std::optional<Json> newest_ask(const std::vector<RunEvent>& events, std::string_view verb, std::string_view key) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->kind != "ask") continue;
    auto body = ask_body_of(*it);
    if (!body) continue;
    const Json& request = json_member(*body, "request");
    const Json& tool = json_member(request, "tool_name");
    const Json& command = json_member(json_member(request, "input"), "command");
    if (!tool.is_string() || (tool != "Bash" && tool != "PowerShell") || !command.is_string()) continue;
    auto parsed = helper_command_parse(command.get_ref<const std::string&>());
    if (!parsed || parsed->verb != verb || parsed->args.empty()) continue;
    if (helper_file_key(parsed->args.back()) != key) continue;
    return body;
  }
  return std::nullopt;
}

std::optional<Json> answer_of(const std::vector<RunEvent>& events, const Json& request_id) {
  for (const RunEvent& e : events) {
    if (e.kind != "host_answer" && e.kind != "auto_answer") continue;
    auto body = ask_body_of(e);
    if (body && json_member(*body, "request_id") == request_id) return body;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> yes_allowed(std::string id) { return id; }
std::expected<std::string, std::string> yes_refused(std::string text) { return std::unexpected(std::move(text)); }

}  // namespace

std::string helper_file_key(std::string_view path) {
  std::string p(text_trim(path));
  std::replace(p.begin(), p.end(), '\\', '/');
  if (const size_t slash = p.rfind('/'); slash != std::string::npos) p = p.substr(slash + 1);
  return unicode_lower(p);
}

Result<std::vector<RunEvent>> run_events_last(Db& db, int64_t run_id) {
  auto events = run_events_select(
      db, "SELECT id, ts, kind, uuid, body FROM run_events WHERE run_id=?1 AND id<?2 ORDER BY id DESC LIMIT ?3", run_id,
      std::numeric_limits<int64_t>::max(), kEventsLooked);
  if (events) std::reverse(events->begin(), events->end());
  return events;
}

std::optional<Json> ask_about_find(const std::vector<RunEvent>& events, const Json& request_id) {
  for (const RunEvent& e : events) {
    if (e.kind != "ask_about") continue;
    auto body = ask_body_of(e);
    if (body && json_member(*body, "request_id") == request_id) return body;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> helper_permission_check(Db& db, const HelperContext& caller,
                                                                const HelperPermitAsk& ask,
                                                                const std::function<void()>& pause) {
  // The text must be what the sent digest says; a digest that does not fit is no yes to it.
  if (!ask.sha.empty() && !helper_text_has_sha(ask.text, ask.sha)) return yes_refused(std::string(kFileChanged));

  const std::string& project = caller.run.cwd;
  const PermitScope scope = permit_extra_dirs(caller.live.scope);
  Json input = Json::object();
  input["command"] = fmt::format("tollivane-helper {} \"{}\"", ask.verb, ask.file);

  // 2: a rule that refuses wins over everything.
  std::optional<std::string> rule = permit_deny_rule(project, "Bash", input, scope);
  if (!rule) rule = permit_deny_rule(project, "PowerShell", input, scope);
  if (rule)
    return yes_refused(fmt::format(
        "The owner has refused this and everything like it (rule: {}). Do not try to reach the same result another "
        "way. If the work cannot go on without it, say so to the owner in the owner's language and stop. Tell the "
        "person, and do this piece of work yourself.",
        *rule));

  // 3, 4: the mode or an allow rule answers without asking.
  PermitState mode = permit_mode_load(db);
  if (auto own = permit_project_mode_get(db, project)) mode = *own;
  const PermitKind kind = permit_blocked_path("Bash", input, Json::object(), scope);
  if (std::find(mode.unasked.begin(), mode.unasked.end(), kind) != mode.unasked.end()) return yes_allowed("");
  if (permit_allow_rule_covers(project, "Bash", input, scope) ||
      permit_allow_rule_covers(project, "PowerShell", input, scope))
    return yes_allowed("");

  // 5: the person's yes, which the gate may still be writing.
  const std::string key = helper_file_key(ask.file);
  for (int read = 0; read < kYesReads; ++read) {
    if (read > 0) {
      if (pause) pause();
      else std::this_thread::sleep_for(kYesPause);
    }
    auto events = run_events_last(db, caller.run.id);
    if (!events || events->empty()) break;
    auto asked = newest_ask(*events, ask.verb, key);
    if (!asked) break;
    const Json request_id = json_member(*asked, "request_id");
    auto answer = answer_of(*events, request_id);
    if (!answer) continue;
    if (json_member(json_member(*answer, "response"), "behavior") != "allow") break;
    const std::string id = request_id_text(request_id);
    auto used = run_event_seen(db, caller.run.id, "helper_yes_used", id);
    if (!used || *used) break;
    run_event_note_text(db, caller.run.id, "helper_yes_used", id, "{}");
    auto about = ask_about_find(*events, request_id);
    const Json& shown = about ? json_member(json_member(*about, "helper"), "sha") : Json();
    if (shown.is_string()) {
      // The person saw a digest: the request must carry the same one.
      if (ask.sha.empty() || shown.get_ref<const std::string&>() != ask.sha) return yes_refused(std::string(kFileChanged));
    }
    return yes_allowed(id);
  }
  return yes_refused(no_yes_text(ask.verb));
}

}  // namespace tv
