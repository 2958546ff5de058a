// Whole-line reading of session logs. See log_lines.h.
#include "engine/sessions/log_lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tv {

namespace {

constexpr size_t kReadBuffer = 1 << 20;
constexpr size_t kLineStart = 64 * 1024;

bool log_line_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f') return false;
  }
  return true;
}

void log_line_offer(std::string_view line, uint64_t at,
                    const std::function<void(std::string_view, uint64_t)>& on_line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  if (log_line_blank(line)) return;
  on_line(line, at);
}

}  // namespace

uint64_t log_start_offset(const std::string& path, uint64_t offset) {
  struct stat st {};
  if (offset == 0 || ::stat(path.c_str(), &st) != 0) return offset;
  return offset > static_cast<uint64_t>(st.st_size) ? 0 : offset;
}

Result<LogLinesRead> log_lines_read(const std::string& path, uint64_t offset,
                                    const std::function<void(std::string_view, uint64_t)>& on_line) {
  auto problem = [&](const char* what) { return fail("cannot read ", path, ": ", what, ": ", std::strerror(errno)); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return problem("open");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return problem("size");
  if (!S_ISREG(st.st_mode)) {
    errno = EISDIR;
    return problem("not a file");
  }
  LogLinesRead out;
  // A file cut below the offset after the caller looked (log_start_offset) gives nothing
  // here and keeps the offset, so the next scan sees it shorter and reads it afresh.
  uint64_t at = offset;
  out.from_start = at == 0;
  if (::lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0) return problem("seek");

  std::vector<char> buffer(kReadBuffer);
  std::string line;
  line.reserve(kLineStart);
  uint64_t line_start = at;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return problem("read");
    }
    if (n == 0) break;
    std::string_view chunk(buffer.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      const uint64_t next = line_start + line.size() + nl + 1;
      if (line.empty()) {
        log_line_offer(chunk.substr(0, nl), line_start, on_line);
      } else {
        line.append(chunk.substr(0, nl));
        log_line_offer(line, line_start, on_line);
        line.clear();
      }
      line_start = next;
      chunk.remove_prefix(nl + 1);
    }
  }
  // What follows the last line feed is a line still being written: the next read takes it.
  out.end = line_start;
  return out;
}

Result<std::string> file_first_line_read(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot read ", path, ": ", std::strerror(errno));
  std::string out;
  char buffer[8192];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail("cannot read ", path, ": ", std::strerror(e));
    }
    if (n == 0) break;
    std::string_view got(buffer, static_cast<size_t>(n));
    size_t nl = got.find('\n');
    if (nl != std::string_view::npos) {
      out.append(got.substr(0, nl + 1));
      break;
    }
    out.append(got);
  }
  ::close(fd);
  return out;
}

}  // namespace tv
