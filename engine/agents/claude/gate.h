// Claude Code's form of the permission gate's answers: an allowing answer carries the input
// the tool is to run with (`updatedInput`), which the program expects with every yes.
#pragma once

#include "engine/base/json.h"
#include "engine/run/gate.h"

namespace tv {

/// The answer as written to Claude Code: an allowing object without `updatedInput` gets the
/// request's own input; anything else goes unchanged.
Json claude_answer_form(const Json& answer, const Json& input);

}  // namespace tv
