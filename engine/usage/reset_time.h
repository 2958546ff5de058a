// Reading the moment a usage limit resets from the words an agent program wrote, such as
// "5:30pm", "3pm", "15:30", "nov 5 3:15pm" or "nov 5 2026 3:15pm (america/new_york)".
// The programs write the wall-clock time of the person's computer unless they name a time
// zone in parentheses.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tv {

/// The moment (Unix ms) the words name, read against `now_ms`: a time alone is its next
/// moment after now; a date without a year takes the year that puts it nearest to now. The
/// zone is the one in parentheses (any case), else the computer's. Nothing for words it
/// cannot read entirely, a date that does not exist or a zone it does not know.
std::optional<int64_t> reset_text_parse(std::string_view text, int64_t now_ms);

}  // namespace tv
