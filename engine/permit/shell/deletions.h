// Deletions: which commands delete, whether a deletion is recursive, and the deletion flags
// a command sets: `deletes`, `deletes_outside` when it reaches outside the project or where
// it reaches is unknown, `destroys_outside` when such a deletion is recursive or hits a
// listed folder. Covers the deleting commands of Bash, cmd.exe and PowerShell, an unknown
// program fed outside places, and the PowerShell member and static calls that delete.
#pragma once

#include "engine/permit/shell/families.h"

namespace tv {

/// The command deletes: rm, rd, del, Remove-Item and their kin, "git clean", and a find
/// with -delete or an -exec of a deleting program.
bool shell_deletion_test(const ClassifiedCommand& c);

/// The deletion verdicts of a deleting command or an unknown program, given the argument
/// walk's outside mark.
void shell_family_deletion_verdicts(const ClassifiedCommand& c, ShellCheck& check, bool outside);

/// PowerShell member calls that delete or move (checked on every word), static calls of the
/// file classes, script blocks and calls whose arguments are only variables. True when the
/// command ends there.
bool shell_family_powershell_calls(const ClassifiedCommand& c, ShellCheck& check);

}  // namespace tv
