// The argument walk of the classifier: every argument of a command that may name a place is
// judged, so that files, programs, outputs, mounts and uploads outside the project mark the
// command as working outside. The walk knows which options of common tools take a file,
// which a pattern and which nothing, so a search pattern or a commit message is not taken
// for a path.
#pragma once

#include <string_view>

#include "engine/permit/shell/families.h"

namespace tv {

/// What the walk and the deletion verdicts know of a command by its name.
enum ShellCommandKind : unsigned {
  kFileCommand = 1u << 0,      // operands are files
  kReadOnlyCommand = 1u << 1,  // only reads (search commands only without --pre)
  kSearchCommand = 1u << 2,    // the first operand is a pattern or a small program
  kHarmlessCommand = 1u << 3,  // operands are never paths
  kTestCommand = 1u << 4,      // [, [[, test, Test-Path
  kCodeRunner = 1u << 5,       // arguments may be code
  kWebClient = 1u << 6,
  kContainer = 1u << 7,        // docker, podman, nerdctl (when they run something)
  kDeleteCommand = 1u << 8,    // rm, rd, del, Remove-Item and their kin
};

/// The kinds of a program name (lower case, bare); 0 for a name of no list.
unsigned shell_command_kinds(std::string_view name);

/// True for the commands whose operands are never judged as paths (echo, printf, kill …).
bool shell_command_is_harmless(std::string_view name);

/// Walks the arguments of the command; true when one names a place outside the project or
/// of unknown value, or when the command runs where that is so. Outside paths are noted.
bool shell_family_argument_walk(const ClassifiedCommand& c, ShellCheck& check);

}  // namespace tv
