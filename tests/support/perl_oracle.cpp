// Perl over a batch of texts. See perl_oracle.h.
#include "tests/support/perl_oracle.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "tests/support/temp_dir.h"

namespace tv::test {

std::string perl_over_texts(const std::string& script, const std::vector<std::string>& texts) {
  TempDir dir;
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined.push_back('\0');
    joined += texts[i];
  }
  write_file(dir.file("texts"), joined);
  write_file(dir.file("oracle.pl"), script);
  const std::string command = "perl '" + dir.file("oracle.pl") + "' '" + dir.file("texts") + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) {
    ADD_FAILURE() << "perl did not start";
    return {};
  }
  std::string out;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = pclose(pipe);
  if (status != 0) ADD_FAILURE() << "perl ended with status " << status;
  return out;
}

std::vector<std::string> texts_of_pieces(std::span<const char* const> pieces, size_t count, size_t most_pieces,
                                         uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::string> texts;
  for (size_t i = 0; i < count; ++i) {
    std::string t;
    const size_t n = 1 + random() % most_pieces;
    for (size_t k = 0; k < n; ++k) t += pieces[random() % pieces.size()];
    texts.push_back(std::move(t));
  }
  return texts;
}

}  // namespace tv::test
