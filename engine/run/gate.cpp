// The permission gate; see gate.h.
#include "engine/run/gate.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/run/helper_request.h"
#include "engine/permit/choices.h"
#include "engine/permit/request_kinds.h"
#include "engine/permit/shell/inside.h"
#include "engine/permit/verdict.h"
#include "engine/run/registries.h"
#include "engine/run/store.h"
#include "engine/sessions/homes.h"
#include "engine/store/db.h"

namespace tv {

namespace {

// The mode in force for the project: its own choice, else the global mode.
PermitState gate_mode_of(Db& db, const std::string& project) {
  if (auto own = permit_project_mode_get(db, project)) return *own;
  return permit_mode_load(db);
}

std::vector<std::string_view> gate_text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    at = nl + 1;
  }
  return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> claude_notes_folder_open(Db& db, int64_t run_id,
                                                                           std::string_view project) {
  const std::optional<std::string> config = claude_config_dir();
  if (!config || project.empty()) return std::nullopt;
  // Claude Code names a project's folder by its path with every other character a "-".
  std::string name(project);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  }
  const std::string memory = *config + "/projects/" + name + "/memory";
  std::error_code ec;
  if (!std::filesystem::is_directory(memory, ec)) return std::nullopt;
  // The notes section of AGENTS.md names the folder when the project shares it.
  if (auto agents = text_file_read(std::string(project) + "/AGENTS.md"); agents && *agents) {
    std::string section;
    bool in_notes = false;
    bool fenced = false;
    auto names_folder = [&](std::string text) {
      std::replace(text.begin(), text.end(), '\\', '/');
      if (text.find("`" + memory + "`") != std::string::npos) return true;
      if (auto home = known_folder_path(); home && memory.starts_with(*home + "/")) {
        return text.find("`~" + memory.substr(home->size()) + "`") != std::string::npos;
      }
      return false;
    };
    for (std::string_view line : gate_text_lines(**agents)) {
      const std::string_view trimmed = text_trim(line);
      if (trimmed.starts_with("```") || trimmed.starts_with("~~~")) fenced = !fenced;
      if (!fenced && line.starts_with('#') && !trimmed.starts_with("```")) {
        if (in_notes && names_folder(section)) return std::make_pair(memory, std::string("shared_file"));
        in_notes = text_trim(line) == "## Notes Claude Code keeps about this project";
        section.clear();
        continue;
      }
      if (in_notes) section += line;
    }
    if (in_notes && names_folder(section)) return std::make_pair(memory, std::string("shared_file"));
  }
  // A session handed on from another program brings its notes along.
  auto conn = db.lock();
  auto moved = conn->one(
      "SELECT 1 FROM run_events e JOIN runs r ON r.id=e.run_id WHERE e.kind='handoff_from' AND "
      "json_extract(e.body,'$.provider') IS NOT NULL AND json_extract(e.body,'$.provider')<>r.provider AND "
      "(r.id=?1 OR (r.native_id<>'' AND (r.provider, r.native_id) = "
      "(SELECT provider, native_id FROM runs WHERE id=?1))) LIMIT 1",
      first_int64, run_id);
  if (moved && *moved) return std::make_pair(memory, std::string("moved"));
  return std::nullopt;
}

void request_explainer_install(RunRegistries& runs, std::shared_ptr<RequestExplainer> explainer) {
  std::lock_guard g(runs.explainer_lock);
  runs.explainer = std::move(explainer);
}

RunHandle run_handle_of(EngineContext& ctx) {
  RunHandle handle{*ctx.db, [&ctx](int64_t id) { run_changed_notify(ctx, id); }, nullptr};
  handle.explain = [&ctx](int64_t run_id, const Json& request_id, std::string_view tool, const Json& input,
                          PermitKind kind, const PermitScope& scope) {
    if (!ctx.runs || !ctx.db) return;
    std::shared_ptr<RequestExplainer> explainer;
    {
      std::lock_guard g(ctx.runs->explainer_lock);
      explainer = ctx.runs->explainer;
    }
    if (explainer) explainer->explain_start(ctx, run_id, request_id, tool, input, kind, scope);
  };
  return handle;
}

void permit_explain_start(RunHandle& run, int64_t run_id, const Json& request_id, std::string_view tool,
                          const Json& input, PermitKind kind, const PermitScope& scope) {
  if (run.explain) run.explain(run_id, request_id, tool, input, kind, scope);
}

GateDecision permission_request_judge(RunHandle& run, int64_t run_id, const PermitScope& run_scope,
                                      const Json& envelope, bool stop_after_step) {
  Db& db = run.db;
  const Json& request = json_member(envelope, "request");
  const Json& tool_name = json_member(request, "tool_name");
  const std::string tool = tool_name.is_string() ? tool_name.get<std::string>() : std::string();
  const Json& input = json_member(request, "input");
  const std::string& project = run_scope.project_folder;

  // What the verdict weighs that lives in the run, the database or the project's files.
  VerdictInput in;
  in.request_id = json_member(envelope, "request_id");
  in.request = request;
  in.scope = run_scope;
  in.scope.notes_folder = claude_notes_folder_open(db, run_id, project);
  in.rules = permit_rules_or_none(project);
  in.mode = gate_mode_of(db, project);
  in.helper = helper_request_parse(tool, input, project);
  if (!in.helper) {
    auto seen = run_event_seen(db, run_id, "allowed_once", request_shape_hash(tool, input));
    in.allowed_once = seen && *seen;
    auto has = session_grant_has(db, run_id);
    in.read_outside_granted = has && *has;
  }
  in.stop_after_step = stop_after_step;
  Verdict v = permit_verdict(in);

  GateDecision d;
  d.ask = std::move(v.ask);
  switch (v.outcome) {
    case VerdictOutcome::not_permission:
      d.kind = GateDecision::Kind::not_permission;
      return d;
    case VerdictOutcome::allow:
      // The run's record that the studio opened the notes folder, once per run.
      if (v.notes_opened) {
        const auto& notes = *v.scope.notes_folder;
        Json added = Json::object();
        added["what"] = "notes_read";
        added["name"] = notes.first;
        added["by"] = notes.second;
        run_event_note(db, run_id, "studio_added", "studio-added-notes-" + std::to_string(run_id), added);
      }
      [[fallthrough]];
    case VerdictOutcome::deny:
      d.kind = GateDecision::Kind::answer_now;
      d.answer = std::move(v.answer);
      return d;
    case VerdictOutcome::ask:
      break;
  }
  d.kind = GateDecision::Kind::ask_owner;
  if (!in.helper) permit_explain_start(run, run_id, in.request_id, tool, input, v.kind, v.scope);
  return d;
}

GateDecision permission_request_handle(RunHandle& run, int64_t run_id, const PermitScope& scope, const Json& request,
                                       bool stop_after_step) {
  run_event_note(run.db, run_id, "ask", std::nullopt, request);
  return permission_request_judge(run, run_id, scope, request, stop_after_step);
}

void run_mark_waiting_input(RunHandle& run, int64_t run_id, const Json& ask) {
  (void)run_set_state(run.db, run_id, "waiting_input");
  run_event_note(run.db, run_id, "ask_about", std::nullopt, ask);
  if (run.run_changed) run.run_changed(run_id);
}

void run_event_auto_answer(RunHandle& run, int64_t run_id, const Json& ask, const Json& answer) {
  Json body = ask;
  body["response"] = answer;
  run_event_note(run.db, run_id, "auto_answer", std::nullopt, body);
}

}  // namespace tv
