// The English sentence of every refusal (`Refused`): the text form used wherever a refusal
// becomes text — the note of a prompt that failed, run events, the start-up log, and the
// answer of a command whose refusal cannot be written as JSON.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "engine/base/error.h"
#include "engine/base/refused.h"

namespace tv {

/// The refusals of the run operations are the engine's refusals.
using RunError = Refused;

/// Writes the sentence of the refusal to the stream; fails only when the stream does.
Result<void> run_error_text(const Refused& refusal, std::ostream& sink);
/// The sentence of the refusal.
std::string run_error_text(const Refused& refusal);

/// Each holder as its entrypoint, " (pid ", its pid and ")", joined with ", ".
std::string holders_text(const std::vector<Holder>& by);

/// The program a `cli_missing` refusal names when it carries none (refusals written before
/// the program was carried were all about Claude Code).
inline constexpr std::string_view kCliMissingDefaultProgram = "Claude Code";

}  // namespace tv
