// The program finders: where the agent programs and the studio editor are found on this
// computer. The finding itself is filled in by the setup area; the engine host only makes
// one set per process and shares it.
#pragma once

#include <memory>

namespace tv {

class ProgramFinders {
 public:
  virtual ~ProgramFinders() = default;
};

/// A new set of finders for this computer.
std::shared_ptr<ProgramFinders> program_finders_new();

}  // namespace tv
