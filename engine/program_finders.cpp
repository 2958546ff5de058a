// The program finders of this computer.
#include "engine/program_finders.h"

namespace tv {

std::shared_ptr<ProgramFinders> program_finders_new() { return std::make_shared<ProgramFinders>(); }

}  // namespace tv
