// Usage by day: the CSV text of the recorded model calls, one line per local calendar day and
// session, and the export that writes it into a new file of the data folder's "exports".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/error.h"
#include "engine/base/json.h"
#include "engine/usage/totals.h"

namespace date {
class time_zone;
}

namespace tv {

class Db;

/// The filter of the `span` member of a command's arguments (from_ms, to_ms, provider,
/// account_id, project_id, session_id); members of another type or an unknown provider
/// leave their field free.
UsageFilter usage_filter_from_args(const Json& args);

/// A CSV field: quoted (double quotes doubled) when it holds a comma, a double quote, a
/// carriage return or a line feed. Text that a spreadsheet would run as a formula (beginning
/// with =, +, - or @) gets a leading apostrophe so that it stays text.
std::string csv_field(std::string_view text);

/// The CSV text (byte order mark, header, lines ended by CRLF) of the rows under the filter,
/// days in the zone (null: UTC).
Result<std::string> usage_by_day_csv(Db& db, const UsageFilter& filter, const date::time_zone* zone);

/// Writes the text into a new file "usage-<local date and time>.csv" of <data>/exports; an
/// export in the same second gets "-2", "-3" ... before ".csv" rather than replacing the
/// earlier file. Gives the file's path.
Result<std::string> usage_export_write(const std::string& data_folder, std::string_view text, int64_t now_ms,
                                       const date::time_zone* zone);

}  // namespace tv
