// Short names of the two shell dialects for the shell analysis's tables of test cases.
#pragma once

#include "engine/permit/shell/parser.h"

namespace tv {

inline constexpr ShellDialect kBash = ShellDialect::bash;
inline constexpr ShellDialect kPs = ShellDialect::powershell;

}  // namespace tv
