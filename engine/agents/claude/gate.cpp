// Claude Code's form of the gate's answers; see gate.h.
#include "engine/agents/claude/gate.h"

#include <nlohmann/json.hpp>

namespace tv {

Json claude_answer_form(const Json& answer, const Json& input) {
  if (!answer.is_object() || json_member(answer, "behavior") != "allow" || answer.contains("updatedInput"))
    return answer;
  Json out = answer;
  out["updatedInput"] = input.is_null() ? Json::object() : input;
  return out;
}

}  // namespace tv
