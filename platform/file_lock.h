// Whole-file locks between processes: one engine per data folder holds engine.lock, one
// set of background duties holds duties.lock. The lock goes with the open file: closing
// it (or the process ending) releases it.
#pragma once

#include <string>

#include "engine/base/error.h"

namespace tv::platform {

class LockFile {
 public:
  LockFile() = default;
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  LockFile& operator=(LockFile&& o) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  /// Closes the file, which releases a lock held through it.
  ~LockFile();

  bool valid() const { return fd_ >= 0; }
  /// Tries to lock the whole file exclusively without waiting: true when taken, false
  /// when another holder has it; the system's error otherwise.
  Result<bool> try_lock();

 private:
  int fd_ = -1;
};

/// Opens the file for writing, creating it (mode 0600) when missing; never truncates it.
/// Not inherited by child programs.
Result<LockFile> lock_file_open(const std::string& path);

}  // namespace tv::platform
