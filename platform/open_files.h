// How many files the process may hold open at once.
#pragma once

namespace tv::platform {

/// Raises the process's soft limit of open files to its hard limit, so that many
/// connections at once do not starve the engine of descriptors. Failures are ignored:
/// the process keeps the limit it had.
void open_files_limit_raise();

}  // namespace tv::platform
