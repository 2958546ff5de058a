// Test helpers: the seven flags of a verdict as one short text, one letter per flag that is
// set and "-" for one that is not, in the verdict's order: d deletes, D deletes_outside,
// X destroys_outside, w works_outside, K destroys_disk, B destroys_database, I installs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/flags.h"
#include "engine/permit/shell/inside.h"

namespace tv::test {

inline std::string flags_text(const ShellFlags& f) {
  std::string out = "-------";
  const bool set[] = {f.deletes,       f.deletes_outside,   f.destroys_outside, f.works_outside,
                      f.destroys_disk, f.destroys_database, f.installs};
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (set[i]) out[i] = "dDXwKBI"[i];
  }
  return out;
}

/// A project at /projects/app with the profile folder /home/ann, and checks run in it.
class ShellProjectTest : public ::testing::Test {
 protected:
  ShellProjectTest() : home_(std::string("/home/ann")) { project_.project_folder = "/projects/app"; }

  /// The check after the text was judged in it.
  ShellCheck run(std::string_view text, ShellDialect dialect = ShellDialect::bash) {
    ShellCheck check = shell_check_new(project_, dialect);
    shell_destroy_check(text, check);
    return check;
  }
  /// The flags of the text's findings, as flags_text writes them.
  std::string flags(std::string_view text, ShellDialect dialect = ShellDialect::bash) {
    return flags_text(shell_command_findings(text, project_, dialect).flags);
  }

  KnownFolderOverride home_;
  ShellProject project_;
};

}  // namespace tv::test
