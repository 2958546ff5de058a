// Commands of a session's changes. See session_changes.h.
#include "engine/api/session_changes.h"

#include <nlohmann/json.hpp>

#include "engine/changes/session_changes.h"
#include "engine/core/context.h"

namespace tv {

namespace {

ApiOutcome cmd_session_changes(const EngineContext& ctx, const Json& args) {
  auto id = arg_str_required(args, "id");
  if (!id) return api_from_arg(id.error());
  auto list = session_changes_list(*ctx.db, *id);
  if (!list) return api_failed(list.error());
  if (!*list) return api_answer_null();
  return api_answered(std::move(**list));
}

ApiOutcome cmd_session_change(const EngineContext& ctx, const Json& args) {
  auto id = arg_str_required(args, "id");
  if (!id) return api_from_arg(id.error());
  auto path = arg_str_required(args, "path");
  if (!path) return api_from_arg(path.error());
  auto diff = session_change_diff(*ctx.db, *id, *path);
  if (!diff) return api_failed(diff.error());
  switch (diff->kind) {
    case FileChangeOutcome::Kind::no_session:
      return api_answer_null();
    case FileChangeOutcome::Kind::unknown:
      return api_refused(Json{{"code", "change_unknown"}, {"reason", "the session did not write this file"}, {"path", *path}});
    case FileChangeOutcome::Kind::answer:
      break;
  }
  return api_answered(std::move(diff->json));
}

constexpr Operation kSessionChangesOperations[] = {
    {.name = "session_changes", .handler = cmd_session_changes, .callers = kStudioPhone},
    {.name = "session_change", .handler = cmd_session_change, .callers = kStudioPhone},
};

}  // namespace

std::span<const Operation> api_session_changes_operations() { return kSessionChangesOperations; }

}  // namespace tv
