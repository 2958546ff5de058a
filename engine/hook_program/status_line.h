// The status line: Claude Code's status-line command prints the five-hour and seven-day
// usage figures, and passes changed figures (or the same ones once a minute) on to the
// engine as a hook event. statusline-last.json in the data folder remembers what was last
// passed on; only the hook program reads and writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/json.h"

namespace tv {

/// Unchanged figures are passed on again after this long.
inline constexpr int64_t kStatusRepeatMs = 60000;

/// "5h N% · 7d M%" from a rate_limits value: each figure that has a numeric
/// used_percentage, rounded half away from zero; the empty text without any.
std::string status_line_text(const Json& rate_limits);

/// Whether figures whose compact text is `said`, seen at `now_ms`, must be passed on, given
/// the text of statusline-last.json (absent when it cannot be read).
bool status_line_due(const std::optional<std::string>& last_file, const std::string& said, int64_t now_ms);

/// The status-line input as the record keeps it: {rate_limits, model: model.id or null}.
Json status_line_reduced(const Json& input);

}  // namespace tv
