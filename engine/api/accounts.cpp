// The accounts area's commands. See accounts.h.
#include "engine/api/accounts.h"

#include <optional>

#include <nlohmann/json.hpp>

#include "engine/agents/codex/models.h"
#include "engine/agents/grok/models.h"
#include "engine/cli/status.h"
#include "engine/core/context.h"

namespace tv {

namespace {

// The program a status command asks about; names are matched by length, then byte for byte.
std::optional<AgentProgram> accounts_status_program(std::string_view name) {
  switch (name.size()) {
    case 10:
      if (name == "cli_status") return AgentProgram::claude;
      break;
    case 11:
      if (name == "grok_status") return AgentProgram::grok;
      break;
    case 12:
      if (name == "codex_status") return AgentProgram::codex;
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace

ApiOutcome api_accounts_dispatch(const EngineContext& ctx, std::string_view name, const Json&) {
  // Both model lists are read from the programs' files on every call and never fail: a
  // missing or broken cache gives an empty list.
  if (name == "codex_models") return api_answer_json(codex_models_list());
  if (name == "grok_models") return api_answer_json(grok_models_list());
  auto program = accounts_status_program(name);
  if (!program) return api_not_mine();
  auto text = cli_status_to_json(cli_status_build(*ctx.db, *program));
  if (!text) return api_failed(text.error());
  return api_answered(std::move(*text));
}

}  // namespace tv
