// A recorded change of an instruction file shown line by line (kept, added, removed, with
// long unchanged stretches folded away), and putting the file back to its content before
// the change, keeping the file as it then is as a dated copy in the data folder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/error.h"

namespace tv {

class Db;

/// One entry of a line list: "same", "add", "del", or "skip" (text: how many lines were
/// folded away, in decimal).
struct LineChange {
  std::string kind;
  std::string text;
  bool operator==(const LineChange&) const = default;
};

/// The lines of two texts compared by their longest common subsequence (a removed line
/// before an added one on a tie), every change with up to three unchanged lines on each
/// side and the rest folded into "skip" entries. Past 4,000,000 line pairs: every before
/// line removed, then every after line added.
std::vector<LineChange> text_lines_diff(std::string_view before, std::string_view after);

/// [{"kind":..,"text":..},...] without white space.
std::string line_changes_json(const std::vector<LineChange>& lines);

/// The line list of a recorded change; empty for an unknown id; the database's error.
Result<std::vector<LineChange>> instr_change_lines_read(Db& db, int64_t id);

/// How a put back ended: done, or `unknown`, `before_unknown`, `changed_since`, `failed`
/// (with the operating system's or the database's words).
struct PutBackOutcome {
  std::string code;  // empty: done
  std::string reason;
  bool done() const { return code.empty(); }
};

/// The name of the dated copy: UTC "%Y%m%d-%H%M%S", "-", the change id, "-", the file name
/// of the path ("file" when it has none).
std::string put_back_copy_name(int64_t now_ms, int64_t id, const std::string& path);

/// Puts the change's file back to its content before the change, under the database lock
/// from the check to the state change; the file as it was goes to `put_back_folder`.
PutBackOutcome instr_change_restore(Db& db, int64_t id, const std::string& put_back_folder, int64_t now_ms);

}  // namespace tv
