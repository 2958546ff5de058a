// Naming the calling thread for the operating system's tools (debuggers, process lists).
#pragma once

#include <string_view>

namespace tv::platform {

/// Names the calling thread. Logs keep the full name; the system may keep only a prefix
/// (15 bytes on Linux). Failure is ignored: a name is a courtesy.
void thread_name_set(std::string_view name);

}  // namespace tv::platform
