// Commands of a session's instruction files. See instructions.h.
#include "engine/api/instructions.h"

#include <nlohmann/json.hpp>

#include "engine/agents/claude/start.h"
#include "engine/base/clock.h"
#include "engine/core/context.h"
#include "engine/instructions/line_changes.h"
#include "engine/instructions/session_list.h"
#include "engine/sessions/instr_changes.h"
#include "engine/sessions/state.h"
#include "engine/store/db.h"
#include "engine/store/project_keys.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

ApiOutcome cmd_instr_change_lines(const EngineContext& ctx, const Json& args) {
  auto id = json_arg_id(args);
  if (!id) return api_from_arg(id.error());
  auto lines = instr_change_lines_read(*ctx.db, *id);
  if (!lines) return api_failed(lines.error());
  return api_answered(line_changes_json(*lines));
}

ApiOutcome cmd_instr_change_put_back(const EngineContext& ctx, const Json& args) {
  auto id = json_arg_id(args);
  if (!id) return api_from_arg(id.error());
  PutBackOutcome out = instr_change_restore(*ctx.db, *id, ctx.data + "/put-back", now_ms());
  if (out.done()) return api_answer_null();
  if (out.code == "failed") return api_refused(Json{{"code", out.code}, {"reason", out.reason}});
  return api_refused(Json{{"code", out.code}});
}

ApiOutcome cmd_session_instructions(const EngineContext& ctx, const Json& args) {
  auto id = arg_str_required(args, "id");
  if (!id) return api_from_arg(id.error());
  std::string native_id, folder;
  {
    auto conn = ctx.db->lock();
    auto row = conn->one("SELECT s.native_id, p.path FROM sessions s JOIN projects p ON p.id=s.project_id WHERE s.id=?1",
                         [](const Stmt& r) { return std::pair{r.text(0), r.text(1)}; }, *id);
    if (!row) return api_failed(row.error());
    if (!*row) return api_answered(session_instructions_json({}));
    native_id = std::move((**row).first);
    folder = std::move((**row).second);
  }
  auto memory = claude_latest_session_file(*ctx.db, folder);
  auto list = session_instructions_list(*ctx.db, *id, native_id, folder, ctx.db->claude_dir(), memory ? *memory : std::nullopt);
  if (!list) return api_failed(list.error());
  return api_answered(session_instructions_json(*list));
}

ApiOutcome cmd_instruction_set_on(const EngineContext& ctx, const Json& args) {
  auto path = arg_str_required(args, "path");
  if (!path) return api_from_arg(path.error());
  const Json& on = json_member(args, "on");
  const auto config = ctx.db->claude_dir();
  if (!instr_file_kind(*path, config ? std::optional<std::string_view>(*config) : std::nullopt))
    return api_bad_request("not a file of instructions: " + *path);
  if (auto problem = instr_file_turn(*path, on.is_boolean() && on.get<bool>())) return api_bad_request(*problem);
  return api_answer_null();
}

ApiOutcome cmd_instructions_seen(const EngineContext& ctx, const Json& args) {
  const Json& paths = json_member(args, "paths");
  if (!paths.is_array()) return api_from_arg(arg_missing("paths").error());
  for (const Json& p : paths) {
    if (!p.is_string()) continue;
    const std::string key = project_path_key(p.get<std::string>());
    std::optional<FileWriter> writer;
    {
      auto conn = ctx.db->lock();
      auto w = file_writers_list(*conn, key);
      if (!w) return api_failed(w.error());
      writer = std::move(*w);
    }
    if (!writer) continue;
    if (auto r = settings_set(*ctx.db, "instr.seen." + key, writer->ts); !r) return api_failed(r.error());
  }
  return api_answer_null();
}

constexpr Operation kInstructionsOperations[] = {
    {.name = "instr_change_lines", .handler = cmd_instr_change_lines},
    {.name = "instr_change_put_back", .handler = cmd_instr_change_put_back},
    {.name = "session_instructions", .handler = cmd_session_instructions},
    {.name = "instruction_set_on", .handler = cmd_instruction_set_on},
    {.name = "instructions_seen", .handler = cmd_instructions_seen},
};

}  // namespace

std::span<const Operation> api_instructions_operations() { return kInstructionsOperations; }

}  // namespace tv
