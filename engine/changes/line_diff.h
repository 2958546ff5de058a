// A line diff of two texts by the Myers algorithm within a time limit (past it the rest
// is taken as removed and added whole, so the diff may be larger than minimal), and its
// unified form with three lines of context.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

/// One step of a line diff: a line both texts share, one only the old text has, or one
/// only the new text has; `index` counts lines of the text the line comes from (the old
/// text for same and del).
struct DiffLine {
  enum class Kind { same, del, add };
  Kind kind;
  size_t index;
};

/// The steps that turn `a` into `b`, in order.
std::vector<DiffLine> line_diff(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b,
                                std::chrono::milliseconds limit);

/// The lines of a text, each keeping its line end ("\n"); a last line without one counts.
std::vector<std::string_view> lines_with_ends(std::string_view text);

/// The unified diff of two texts (an absent one counts as empty) with 3 lines of context,
/// under "--- a/LABEL" ("/dev/null" when `before` is absent) and "+++ b/LABEL"; a last
/// line without a line end is followed by "\ No newline at end of file". Equal texts give
/// an empty text.
std::string text_unified_diff(std::string_view label, const std::optional<std::string>& before,
                              const std::optional<std::string>& after);

/// Inserted and deleted lines of the diff of two texts, lines keeping their ends.
std::pair<int64_t, int64_t> text_diff_counts(std::string_view before, std::string_view after);

}  // namespace tv
