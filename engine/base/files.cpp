// File helpers: small text reads, fingerprints, atomic replacement and the scratch folder.
#include "engine/base/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "engine/base/sha256.h"
#include "engine/base/random.h"
#include "engine/base/text.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

FileProblem problem(FileProblem::Kind kind, const std::string& path, std::string error = {}) {
  return FileProblem{kind, utf8_lossy(path), std::move(error)};
}

// Closes a descriptor when leaving a scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Only these rename failures can clear by themselves; others would just cost the wait.
bool rename_may_clear(int err) { return err == EBUSY || err == ETXTBSY || err == EAGAIN || err == EINTR; }

}  // namespace

std::string FileProblem::display() const {
  switch (kind) {
    case Kind::not_text: return path + " is not UTF-8 text";
    case Kind::too_big: return path + " is larger than 1 MiB";
    case Kind::read_failed: return "cannot read " + path + ": " + error;
    case Kind::write_failed: return "cannot write " + path + ": " + error;
  }
  return path;
}

std::expected<std::optional<std::string>, FileProblem> plain_file_read(const std::string& path, size_t limit) {
  using Kind = FileProblem::Kind;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(problem(Kind::read_failed, path, errno_text(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > limit) return std::unexpected(problem(Kind::too_big, path));

  // O_NONBLOCK keeps a path swapped for a pipe since the look-up from blocking the open.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(problem(Kind::read_failed, path, errno_text(errno)));
  }
  if (::fstat(f.fd, &st) != 0) return std::unexpected(problem(Kind::read_failed, path, errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::nullopt;

  // The file may grow after the look-up: read one byte past the limit and no more.
  std::string bytes(std::min<uint64_t>(static_cast<uint64_t>(st.st_size), limit) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) {
      if (got > limit) break;
      bytes.resize(std::min(bytes.size() * 2, limit + 1));
    }
    ssize_t n = ::read(f.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(problem(Kind::read_failed, path, errno_text(errno)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > limit) return std::unexpected(problem(Kind::too_big, path));
  bytes.resize(got);
  return bytes;
}

std::expected<std::optional<std::string>, FileProblem> text_file_read(const std::string& path) {
  auto bytes = plain_file_read(path, kTextFileLimit);
  if (!bytes || !*bytes) return bytes;
  if (!utf8_valid(**bytes)) return std::unexpected(problem(FileProblem::Kind::not_text, path));
  return bytes;
}

std::optional<std::string> file_bytes_read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::string sha256_hex(std::optional<std::string_view> text) {
  if (!text) return "absent";
  return bytes_sha256_hex(*text);
}

std::expected<void, FileProblem> file_write_atomic(const std::string& path, std::string_view bytes,
                                                   mode_t mode) {
  using Kind = FileProblem::Kind;
  fs::path target(path);
  if (target.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(problem(Kind::write_failed, path, ec.message()));
  }

  // A name of its own for every write, created exclusively and never through a link, so
  // two writers (threads or processes) never share a temporary file and nobody can plant
  // one for us.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = fmt::format("{}.tollivane-{}-{}.tmp", path, ::getpid(), random_hex(6));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return std::unexpected(problem(Kind::write_failed, path, errno_text(errno)));

  auto give_up = [&](int err) -> std::expected<void, FileProblem> {
    ::unlink(temp.c_str());
    return std::unexpected(problem(Kind::write_failed, path, errno_text(err)));
  };

  bool written = write_all(fd, bytes);
  int err = written ? 0 : errno;
  if (written && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return give_up(err);

  using clock = std::chrono::steady_clock;
  auto closed_at = clock::now();
  for (;;) {
    if (::rename(temp.c_str(), path.c_str()) == 0) return {};
    err = errno;
    if (!rename_may_clear(err) || clock::now() - closed_at >= std::chrono::seconds(2)) return give_up(err);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// ---- Scratch folder ----

Result<std::string> scratch_dir() {
  std::string dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/') {
    dir = std::string(runtime) + "/tollivane";
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string base = (tmp && *tmp == '/') ? tmp : "/tmp";
    dir = fmt::format("{}/tollivane-{}", base, ::geteuid());
  }

  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(Error("cannot create the scratch folder " + dir, errno_text(errno)));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(Error("cannot check the scratch folder " + dir, errno_text(errno)));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return fail("the scratch folder ", dir, " is not a plain folder; it was left alone");
  }
  if (st.st_uid != ::geteuid()) {
    return fail("the scratch folder ", dir, " belongs to another user; it was left alone");
  }
  if ((st.st_mode & 077) != 0) {
    return fail("the scratch folder ", dir, " is open to other users; it was left alone");
  }
  return dir;
}

ScratchFile& ScratchFile::operator=(ScratchFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

ScratchFile::~ScratchFile() {
  if (fd_ >= 0) ::close(fd_);
}

int ScratchFile::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<ScratchFile> scratch_file_create(std::string_view stem, std::string_view suffix) {
  for (std::string_view part : {stem, suffix}) {
    if (part.find('/') != std::string_view::npos || part.find('\0') != std::string_view::npos) {
      return std::unexpected(Error("a scratch file name may not hold \"/\" or NUL", std::string(part)));
    }
  }
  auto dir = scratch_dir();
  if (!dir) return std::unexpected(dir.error());
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = fmt::format("{}/{}-{}{}", *dir, stem, random_hex(8), suffix);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return ScratchFile(std::move(path), fd);
    if (errno != EEXIST) return std::unexpected(Error("cannot create " + path, errno_text(errno)));
  }
  return fail("cannot create a scratch file in ", *dir);
}

std::string path_program_find(std::string_view path_variable, std::string_view name) {
  size_t at = 0;
  while (at <= path_variable.size()) {
    size_t end = path_variable.find(':', at);
    if (end == std::string_view::npos) end = path_variable.size();
    const std::string_view dir = path_variable.substr(at, end - at);
    at = end + 1;
    // A relative entry would make the program depend on the working folder.
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = std::string(dir) + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return "";
}

Result<void> private_dirs_create(const std::string& folder) {
  if (folder.empty()) return {};
  std::string path;
  size_t pos = 0;
  // Walk the components so that every folder this call makes gets 0700, not the umask.
  while (pos <= folder.size()) {
    size_t slash = folder.find('/', pos);
    path = folder.substr(0, slash == std::string::npos ? folder.size() : slash);
    pos = slash == std::string::npos ? folder.size() + 1 : slash + 1;
    if (path.empty() || path == "." || path == "..") continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(Error("cannot create " + folder, std::strerror(errno)));
    }
  }
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(Error("cannot create " + folder, "not a folder"));
  }
  return {};
}

Result<void> private_dir_tighten(const std::string& folder) {
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(Error("cannot check " + folder, errno_text(errno)));
  }
  // Another user's folder, or a link, is not ours to change.
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  if ((st.st_mode & 077) == 0) return {};
  if (::chmod(folder.c_str(), st.st_mode & 0700) != 0)
    return std::unexpected(Error("cannot make " + folder + " private", errno_text(errno)));
  return {};
}

}  // namespace tv
