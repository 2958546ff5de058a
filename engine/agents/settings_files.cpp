// Reading and writing the agent programs' JSON settings files.
#include "engine/agents/settings_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "engine/base/files.h"
#include "engine/base/text.h"

namespace tv {

namespace {

HookInstallError error_of(std::string code, const std::string& path, std::string reason) {
  return HookInstallError{std::move(code), path, std::move(reason), {}};
}

// The whole file; none with errno ENOENT when it is missing.
std::optional<std::string> read_all(const std::string& path, int& err) {
  err = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Line and column (both from 1) of a byte offset.
std::pair<size_t, size_t> line_column(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      start = i + 1;
    }
  }
  return {line, offset - start + 1};
}

// The reader's own words without its prefix that names the exception and the place.
std::string parse_error_words(const std::string& what) {
  auto col = what.find(", column ");
  if (col != std::string::npos) {
    auto colon = what.find(": ", col);
    if (colon != std::string::npos) return what.substr(colon + 2);
  }
  auto bracket = what.find("] ");
  return bracket == std::string::npos ? what : what.substr(bracket + 2);
}

// Whether "hooks" has the documented shape: event name -> list of matcher objects.
bool hooks_shape_ok(const Json& hooks) {
  if (!hooks.is_object()) return false;
  for (const auto& [event, list] : hooks.items()) {
    if (!list.is_array()) return false;
    for (const auto& entry : list) {
      if (!entry.is_object()) return false;
    }
  }
  return true;
}

// The indentation of the first indented line that holds more than white space.
std::string indentation_of(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    if (n > 0 && n < line.size() && line[n] != '\r') return std::string(line.substr(0, n));
    pos = end + 1;
  }
  return "  ";
}

std::string stamp_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Creates a new file with O_EXCL (never following a link) holding the data.
bool create_exclusive(const std::string& path, std::string_view data, mode_t mode, int& err) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    err = errno;
    return false;
  }
  bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  if (!ok) err = errno;
  ::close(fd);
  if (!ok) ::unlink(path.c_str());
  return ok;
}

// Keeps the previous file as "<file>.<date-time>.bak" beside it; a second copy within
// the same second gets a number.
std::optional<std::string> keep_copy(const std::string& path, std::string_view previous, mode_t mode, int& err) {
  std::string base = path + "." + stamp_now();
  for (int i = 1; i < 100; ++i) {
    std::string name = i == 1 ? base + ".bak" : base + "-" + std::to_string(i) + ".bak";
    if (create_exclusive(name, previous, mode, err)) return name;
    if (err != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

HookResult<AgentSettingsSeen> agent_settings_read(const std::string& path, Json& object) {
  int err = 0;
  auto text = read_all(path, err);
  if (!text) {
    if (err == ENOENT) {
      object = Json::object();
      return AgentSettingsSeen{};
    }
    return std::unexpected(error_of("unreadable", path, std::string("it cannot be read: ") + std::strerror(err)));
  }
  std::string_view body = *text;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (!utf8_valid(body)) return std::unexpected(error_of("unreadable", path, "it is not valid UTF-8"));
  size_t error_byte = 0;
  auto read = json_parse(body, &error_byte);
  if (!read) {
    if (error_byte == 0) return std::unexpected(error_of("unreadable", path, read.error().text));
    auto [line, column] = line_column(body, error_byte - 1);
    return std::unexpected(error_of(
        "unreadable", path,
        fmt::format("{} at line {} column {}", parse_error_words(read.error().text), line, column)));
  }
  Json parsed = std::move(*read);
  if (!parsed.is_object()) return std::unexpected(error_of("unreadable", path, "it does not hold an object"));
  if (auto h = parsed.find("hooks"); h != parsed.end() && !hooks_shape_ok(*h)) {
    return std::unexpected(error_of("unreadable", path, "its hooks are not in the shape the CLI documents"));
  }
  object = std::move(parsed);
  return AgentSettingsSeen{std::move(*text)};
}

std::string agent_settings_text(const Json& object, const std::optional<std::string>& as_read) {
  std::string indent = as_read ? indentation_of(*as_read) : std::string("  ");
  bool uniform = indent.find_first_not_of(indent[0]) == std::string::npos;
  if (!uniform) indent = "  ";
  std::string out = object.dump(static_cast<int>(indent.size()), indent[0], false, Json::error_handler_t::replace);
  bool final_line_end = !as_read || as_read->empty() || as_read->ends_with('\n');
  if (final_line_end) out += '\n';
  if (as_read && as_read->find("\r\n") != std::string::npos) {
    std::string crlf;
    crlf.reserve(out.size() + out.size() / 16);
    for (char c : out) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    out = std::move(crlf);
  }
  return out;
}

HookResult<void> agent_settings_write(const std::string& path, const AgentSettingsSeen& seen,
                                      std::string_view text) {
  int err = 0;
  auto now = read_all(path, err);
  if (!now && err != ENOENT) {
    return std::unexpected(error_of("could_not_write", path, std::string("it cannot be read: ") + std::strerror(err)));
  }
  if (now != seen.text) {
    return std::unexpected(error_of("changed_meanwhile", path, "it was changed by something else since it was read"));
  }
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::vector<std::string> copies;
  if (now) {
    auto copy = keep_copy(path, *now, mode, err);
    if (!copy) {
      return std::unexpected(
          error_of("could_not_write", path, std::string("no copy of it could be kept: ") + std::strerror(err)));
    }
    copies.push_back(*copy);
  }
  if (auto w = file_write_atomic(path, text, mode); !w) {
    auto e = error_of("could_not_write", path, w.error().display());
    e.copies = std::move(copies);
    return std::unexpected(std::move(e));
  }
  return {};
}

}  // namespace tv
