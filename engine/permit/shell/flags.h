// The seven flags of a shell verdict and the permission kind they give. One order serves
// the kind of a single command and the kind of a whole command text.
#pragma once

#include "engine/permit/shell/kind.h"

namespace tv {

/// What a shell check found a command text (or one command of it) to do.
struct ShellFlags {
  bool deletes = false;            // deletes something, wherever it lies
  bool deletes_outside = false;    // deletes outside the project, or where is not known
  bool destroys_outside = false;   // recursive or protected deletion outside the project
  bool works_outside = false;      // reads, runs or writes outside, or changes the system
  bool destroys_disk = false;      // disk, partition, boot and power commands
  bool destroys_database = false;  // wipes a database or force-pushes a remote
  bool installs = false;           // installs packages or programs outside the project
  bool operator==(const ShellFlags&) const = default;
};

/// destructive, else delete_outside, install, command_outside, delete_inside, and
/// command_inside when no flag is set.
PermitKind shell_flags_kind(const ShellFlags& flags);

}  // namespace tv
