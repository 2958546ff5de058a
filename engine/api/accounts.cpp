// The commands of the agent programs' accounts and offers.
#include "engine/api/accounts.h"

#include <nlohmann/json.hpp>

#include "engine/agents/codex/models.h"
#include "engine/agents/grok/models.h"

namespace tv {

ApiOutcome api_accounts_dispatch(const EngineContext&, std::string_view name, const Json&) {
  // Both lists are read from the programs' files on every call and never fail: a missing
  // or broken cache gives an empty list.
  if (name == "codex_models") return api_answer_json(codex_models_list());
  if (name == "grok_models") return api_answer_json(grok_models_list());
  return api_not_mine();
}

}  // namespace tv
