// The permission kind of a shell verdict's flags.
#include "engine/permit/shell/flags.h"

namespace tv {

PermitKind shell_flags_kind(const ShellFlags& f) {
  if (f.destroys_disk || f.destroys_database || f.destroys_outside) return PermitKind::destructive;
  if (f.deletes_outside) return PermitKind::delete_outside;
  if (f.installs) return PermitKind::install;
  if (f.works_outside) return PermitKind::command_outside;
  if (f.deletes) return PermitKind::delete_inside;
  return PermitKind::command_inside;
}

}  // namespace tv
