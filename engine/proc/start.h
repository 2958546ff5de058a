// Turning a request to run a program into the command that starts it: the program file and
// the working folder are checked, the kind of program is found, a PowerShell script is run
// through pwsh, and the child gets the user's environment with the request's changes.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/error.h"

namespace tv {

using EnvPair = std::pair<std::string, std::string>;

/// What to run.
struct ChildProgram {
  std::string program;  // path of the program file; no search through PATH
  std::vector<std::string> args;
  std::string folder;  // working folder
  std::vector<EnvPair> env;  // set, in order, over the user's environment
  std::vector<std::string> env_remove;  // then removed
};

/// Why a program was not started; `text` via program_start_error_fmt.
struct ProgramStartError {
  enum class Kind {
    program_missing,  // "program not found: "
    not_executable,   // "not a program Linux can run (the file is not executable): "
    other_kind,       // "not a kind of program the studio starts: "
    folder_missing,   // "working folder not found: "
    start_failed,     // "could not start " + path + ": " + reason
  };
  Kind kind = Kind::start_failed;
  std::string path;
  std::string reason;  // start_failed only
};

/// The refusal as one sentence that names the path.
std::string program_start_error_fmt(const ProgramStartError& error);

enum class ProgramKind {
  program,            // an executable machine-code file
  script,             // an executable file that begins with "#!"
  powershell_script,  // a .ps1 file, run through pwsh
};

/// A ready-to-start command: the program (an absolute path), its arguments after its own
/// name, the working folder and the whole environment. Standard input, output and error
/// are always pipes.
struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::string folder;
  std::vector<EnvPair> env;
};

/// Checks the request and builds its command; the refusals of ProgramStartError's kinds.
std::expected<ChildCommand, ProgramStartError> child_command_build(const ChildProgram& request);

/// The kind of the program file: a name ending in ".ps1" (any case) is a PowerShell script;
/// otherwise the file must be a regular file the user may execute (else not_executable)
/// and begin with an ELF header or "#!" (else other_kind). A missing file or a folder gives
/// program_missing.
std::expected<ProgramKind, ProgramStartError> program_kind_of(const std::string& path);

/// The current user's environment: on Linux the engine's own process environment, as
/// (name, value) pairs in order. Entries whose name begins with "=" are left out.
Result<std::vector<EnvPair>> process_user_environment();

/// Sets every pair on the command, in order: a name already present (exact case) gets the
/// new value in its place, a new name is added at the end.
void command_env_apply(ChildCommand& command, const std::vector<EnvPair>& pairs);

/// The pwsh program found through the PATH of this process; empty when there is none.
std::string powershell_program_find();

}  // namespace tv
