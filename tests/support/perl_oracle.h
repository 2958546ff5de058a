// Test helper: Perl as the oracle for hand-written matchers of regular expressions.
#pragma once

#include <string>
#include <vector>

namespace tv::test {

/// Runs the Perl `script` with one argument, a file holding the texts joined by NUL bytes,
/// and gives what it printed; the script reads that file, decodes it as UTF-8 and splits it.
/// Fails the calling test (and gives "") when Perl cannot run or exits with an error.
std::string perl_over_texts(const std::string& script, const std::vector<std::string>& texts);

}  // namespace tv::test
