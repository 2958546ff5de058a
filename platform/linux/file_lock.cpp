// Whole-file locks on flock(2): the lock belongs to the open file description, so two
// opens of the same file conflict even within one process.
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tv::platform {

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<bool> LockFile::try_lock() {
  if (fd_ < 0) return fail("the lock file is not open");
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(Error("cannot lock the file", std::strerror(errno)));
  }
}

Result<LockFile> lock_file_open(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(Error("cannot open " + path, std::strerror(errno)));
  return LockFile(fd);
}

}  // namespace tv::platform
