// The commands of a session's instruction files: a recorded change line by line
// (`instr_change_lines`) and put back (`instr_change_put_back`), the files that shaped a
// session (`session_instructions`), turning one off and on (`instruction_set_on`) and
// marking their latest writes seen (`instructions_seen`).
#pragma once

#include <string_view>

#include "engine/api/dispatch.h"

namespace tv {

/// The records of the five commands above.
std::span<const Operation> api_instructions_operations();

}  // namespace tv
