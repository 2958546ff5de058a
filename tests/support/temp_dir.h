// A fresh folder for one test, removed with everything in it when the test ends.
#pragma once

#include <string>

namespace tv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// path() + "/" + name
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

/// Reads a whole file; empty when it cannot be read.
std::string read_file(const std::string& path);
/// Writes (replaces) a whole file; aborts the test program when it cannot.
void write_file(const std::string& path, const std::string& content);

/// The built programs and the source tree.
std::string program_path();
std::string hook_program_path();
std::string source_dir();

}  // namespace tv::test
