// Titles of continued sessions: a fresh session opened by a handoff starts with a note that
// names the session it continues, and lists show it as that name with the next number.
#pragma once

#include <string>
#include <string_view>

namespace tv {

/// The numbered name when the text is a continuation note ("[Tollivane] This session
/// continues the session "Refactor"", or the name between « » or 「 」), else the text unchanged.
std::string studio_note_continued_from(std::string_view text);

/// The name with its next number: "Refactor" -> "Refactor 2", "Refactor 2" -> "Refactor 3",
/// "Plan2" -> "Plan2 2"; Persian digits count too, and are written when persian is set.
std::string name_next_number(std::string_view name, bool persian);

}  // namespace tv
