// Where each agent program was found and which version it reports, for the accounts view.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "engine/agents/finders.h"
#include "engine/base/error.h"

namespace tv {

class Db;

/// The search and what the program printed for "--version", or why nothing was had.
struct CliStatus {
  CliSearch search;
  std::optional<std::string> version;
  std::optional<std::string> error;
};

/// A program that prints nothing on "--version" for this long is ended.
inline constexpr std::chrono::milliseconds kCliVersionWait{10000};

/// The setting that may name the program's path: "cli.claude.path" and the like.
std::string cli_path_setting(AgentProgram program);

/// Searches for the program (the configured path first) and asks it for its version; never
/// fails: a failure is written into `error`.
CliStatus cli_status_build(Db& db, AgentProgram program, std::chrono::milliseconds wait = kCliVersionWait);

/// The record as JSON text {search: {found, looked_in}, version, error}; fails when a path
/// is not valid Unicode.
Result<std::string> cli_status_to_json(const CliStatus& status);

}  // namespace tv
