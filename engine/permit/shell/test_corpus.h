// The corpus of real-world command texts shared by the verdict benchmark and the golden
// test: one command a line as "FLAGS<tab>DIALECT<tab>COMMAND<tab>NOTED PATHS", the flags
// as test_verdict.h writes them, the dialect "bash" or "ps", the noted paths joined by
// " | ". Lines that are empty or begin with "#" are skipped. Every command is judged in
// the project below with the profile folder /home/dev.
#pragma once

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/permit/shell/check.h"
#include "engine/permit/shell/parser.h"

namespace tv::test {

struct CorpusLine {
  int line = 0;
  std::string flags;
  ShellDialect dialect = ShellDialect::bash;
  std::string text;
  std::vector<std::string> noted_paths;
};

inline constexpr const char* kCorpusHome = "/home/dev";

inline ShellProject corpus_project() {
  ShellProject project;
  project.project_folder = "/home/dev/project";
  project.temp_folder = "/tmp/project-run";
  return project;
}

inline std::vector<std::string> corpus_split(const std::string& text, const std::string& separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return out;
    start = at + separator.size();
  }
}

/// The lines of the corpus file; a line without four fields is returned with empty flags,
/// so a test can report it.
inline std::vector<CorpusLine> corpus_read(const std::string& path) {
  std::vector<CorpusLine> out;
  std::ifstream in(path);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line.starts_with('#')) continue;
    const std::vector<std::string> fields = corpus_split(line, "\t");
    CorpusLine c;
    c.line = number;
    if (fields.size() == 4) {
      c.flags = fields[0];
      c.dialect = fields[1] == "ps" ? ShellDialect::powershell : ShellDialect::bash;
      c.text = fields[2];
      if (!fields[3].empty()) c.noted_paths = corpus_split(fields[3], " | ");
    } else {
      c.text = line;
    }
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace tv::test
