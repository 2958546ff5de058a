// The optional trace of the host link: with TOLLIVANE_HOST_TRACE in the environment, one
// short line per step of every studio, computer or phone connection goes to
// "host-trace.log" in the data folder (came, each request asked, how it ended). The
// arguments of requests are masked, so no secret reaches the file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

/// The file name in the data folder.
inline constexpr std::string_view kHostTraceFile = "host-trace.log";
/// Characters of a request kept after "asked ".
inline constexpr size_t kHostTraceAskedChars = 80;

/// True when TOLLIVANE_HOST_TRACE is present (any value, empty included).
bool host_trace_on();

/// When `on`, appends "<HH:MM:SS.mmm> conn <number> <text>\n" to the trace file in the
/// data folder (created mode 0600). Failures are dropped.
void host_trace_write(bool on, const std::string& data, uint64_t number, std::string_view text);

/// The trace text of a request line: "asked " and the first 80 characters of the request
/// with every string value inside its `args` replaced by "***". A line that is not a JSON
/// object is not shown, only its length.
std::string host_trace_asked(std::string_view line);

}  // namespace tv
