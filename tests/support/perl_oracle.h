// Test helper: Perl as the oracle for hand-written matchers of regular expressions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tv::test {

/// Runs the Perl `script` with one argument, a file holding the texts joined by NUL bytes,
/// and gives what it printed; the script reads that file, decodes it as UTF-8 and splits it.
/// Fails the calling test (and gives "") when Perl cannot run or exits with an error.
std::string perl_over_texts(const std::string& script, const std::vector<std::string>& texts);

/// `count` texts, each of 1 to `most_pieces` pieces drawn from `pieces`; the same texts for
/// the same seed.
std::vector<std::string> texts_of_pieces(std::span<const char* const> pieces, size_t count, size_t most_pieces,
                                         uint32_t seed);

}  // namespace tv::test
