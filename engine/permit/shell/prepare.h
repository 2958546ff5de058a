// Command word preparation: brings the words of a PowerShell command into a regular shape
// before the classifier reads them: type casts in front are dropped, an assignment written
// as one word is split into variable, operator and value, and an option written with its
// value after a colon (-Path:C:\x) is split when the value matters.
#pragma once

#include <vector>

#include "engine/permit/shell/parser.h"

namespace tv {

/// The prepared words of one command.
std::vector<ShellWord> shell_words_prepare(const std::vector<ShellWord>& words);

}  // namespace tv
