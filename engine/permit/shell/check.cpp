// The state of one shell check; see check.h.
#include "engine/permit/shell/check.h"

namespace tv {

ShellCheck shell_check_new(const ShellProject& project, ShellDialect dialect) {
  ShellCheck check;
  check.project = &project;
  check.current_folder = project.project_folder;
  check.powershell = dialect == ShellDialect::powershell;
  return check;
}

}  // namespace tv
