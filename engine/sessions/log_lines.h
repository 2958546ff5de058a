// The whole-line reading that every session-log reader shares: from a byte offset to the
// end of the last line that ends in a line feed. A line still being written is left for the
// next read, so a log that grows while it is read is never taken half.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/base/error.h"

namespace tv {

/// Where a read began and ended.
struct LogLinesRead {
  /// The read began at byte 0.
  bool from_start = false;
  /// Just after the last complete line.
  uint64_t end = 0;
};

/// Where a read asked to start at `offset` starts: 0 when the file is shorter than that (a
/// new file under the old name), else the offset. A file that cannot be examined gives the
/// offset, and the read reports the trouble.
uint64_t log_start_offset(const std::string& path, uint64_t offset);

/// Offers each complete line after `offset` to `on_line` with its own start offset, without
/// its line feed, a carriage return before it and a leading UTF-8 byte-order mark; lines of
/// only white space are not offered. Callers start at log_start_offset(path, offset).
/// Errors: the file cannot be opened or read ("cannot read <path>: <reason>").
Result<LogLinesRead> log_lines_read(const std::string& path, uint64_t offset,
                                    const std::function<void(std::string_view line, uint64_t at)>& on_line);

/// The bytes of the file's first line, its line feed included, but at most `limit` bytes (a
/// longer line comes back cut). Errors: the file cannot be opened or read.
Result<std::string> file_first_line_read(const std::string& path, size_t limit);

}  // namespace tv
