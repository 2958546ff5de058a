// Test helpers: the seven flags of a verdict as one short text, one letter per flag that is
// set and "-" for one that is not, in the verdict's order: d deletes, D deletes_outside,
// X destroys_outside, w works_outside, K destroys_disk, B destroys_database, I installs.
#pragma once

#include <string>

#include "engine/permit/shell/flags.h"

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

}  // namespace tv::test
