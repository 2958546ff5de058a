// The accounts area's commands. See accounts.h.
#include "engine/api/accounts.h"

#include <nlohmann/json.hpp>

#include "engine/agents/codex/models.h"
#include "engine/agents/grok/models.h"
#include "engine/cli/status.h"
#include "engine/core/context.h"

namespace tv {

namespace {

ApiOutcome program_status(const EngineContext& ctx, AgentProgram program) {
  auto text = cli_status_to_json(cli_status_build(*ctx.db, program));
  if (!text) return api_failed(text.error());
  return api_answered(std::move(*text));
}

ApiOutcome cmd_cli_status(const EngineContext& ctx, const Json&) { return program_status(ctx, AgentProgram::claude); }
ApiOutcome cmd_codex_status(const EngineContext& ctx, const Json&) { return program_status(ctx, AgentProgram::codex); }
ApiOutcome cmd_grok_status(const EngineContext& ctx, const Json&) { return program_status(ctx, AgentProgram::grok); }

// Both model lists are read from the programs' files on every call and never fail: a
// missing or broken cache gives an empty list.
ApiOutcome cmd_codex_models(const EngineContext&, const Json&) { return api_answer_json(codex_models_list()); }
ApiOutcome cmd_grok_models(const EngineContext&, const Json&) { return api_answer_json(grok_models_list()); }

constexpr Operation kAccountsOperations[] = {
    {.name = "cli_status", .handler = cmd_cli_status},
    {.name = "codex_status", .handler = cmd_codex_status},
    {.name = "grok_status", .handler = cmd_grok_status, .callers = kStudioPhone},
    {.name = "codex_models", .handler = cmd_codex_models, .callers = kStudioPhone},
    {.name = "grok_models", .handler = cmd_grok_models, .callers = kStudioPhone},
};

}  // namespace

std::span<const Operation> api_accounts_operations() { return kAccountsOperations; }

ApiOutcome api_accounts_dispatch(const EngineContext& ctx, std::string_view name, const Json& args) {
  return api_serve(kAccountsOperations, ctx, name, args);
}

}  // namespace tv
