// The settings file's rendering and its safe writer.
#include "engine/agent_settings/write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/base/text.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

constexpr auto kRenameTrying = std::chrono::seconds(2);
constexpr auto kRenamePause = std::chrono::milliseconds(50);

// The run of blanks that opens the first indented line with other content.
std::string render_indentation(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    size_t n = 0;
    while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
    if (n > 0 && n < line.size()) return std::string(line.substr(0, n));
    if (end == text.size()) break;
    pos = end + 1;
  }
  return "  ";
}

void render_value(std::string& out, const Json& v, const std::string& indent, int level) {
  auto pad = [&](int n) {
    for (int i = 0; i < n; ++i) out += indent;
  };
  if (v.is_object() && !v.empty()) {
    out += "{\n";
    size_t i = 0;
    for (const auto& [key, member] : v.items()) {
      pad(level + 1);
      out += json_dump(Json(key));
      out += ": ";
      render_value(out, member, indent, level + 1);
      out += ++i < v.size() ? ",\n" : "\n";
    }
    pad(level);
    out += '}';
  } else if (v.is_array() && !v.empty()) {
    out += "[\n";
    for (size_t i = 0; i < v.size(); ++i) {
      pad(level + 1);
      render_value(out, v[i], indent, level + 1);
      out += i + 1 < v.size() ? ",\n" : "\n";
    }
    pad(level);
    out += ']';
  } else {
    out += json_dump(v);
  }
}

std::string stamp_text(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// The whole file, read as UTF-8 with bad sequences replaced; none with `err` set.
std::optional<std::string> file_text_lossy(const std::string& path, std::error_code& err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    err = std::error_code(errno, std::generic_category());
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    err = std::make_error_code(std::errc::io_error);
    return std::nullopt;
  }
  return utf8_lossy(text.str());
}

// The lock file is older than the stale limit (a time in the future never is).
bool lock_is_stale(const std::string& lock) {
  struct stat st {};
  if (::stat(lock.c_str(), &st) != 0) return false;
  return std::time(nullptr) - st.st_mtime > kSettingsLockStaleSeconds;
}

bool fd_write_all(int fd, std::string_view data) {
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

// Removes the lock file on every way out of the write.
struct LockRelease {
  std::string lock;
  ~LockRelease() { ::unlink(lock.c_str()); }
};

}  // namespace

std::string settings_text_render(const std::optional<std::string>& old, const Json& object) {
  const std::string indent = old ? render_indentation(*old) : std::string("  ");
  std::string out;
  render_value(out, object, indent, 0);
  if (!old || old->ends_with('\n')) out += '\n';
  if (old && old->find("\r\n") != std::string::npos) {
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

HookResult<std::optional<std::string>> agent_settings_write(const std::string& path,
                                                            const std::optional<std::string>& before,
                                                            std::string_view after,
                                                            std::optional<std::time_t> stamp) {
  auto failed = [&](std::string reason) { return std::unexpected(hook_error_could_not_write(path, std::move(reason))); };
  auto error_of = [&](std::string code) {
    HookInstallError e;
    e.code = std::move(code);
    e.file = path;
    return std::unexpected(std::move(e));
  };

  std::error_code ec;
  const fs::path file(path);
  if (file.has_parent_path()) {
    fs::create_directories(file.parent_path(), ec);
    if (ec) return failed(ec.message());
  }
  const std::string lock = path + ".tollivane.lock";
  if (lock_is_stale(lock)) ::unlink(lock.c_str());
  int lock_fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) return error_of("busy");
  ::close(lock_fd);
  LockRelease release{lock};

  std::optional<std::string> copy;
  std::error_code read_error;
  auto now = file_text_lossy(path, read_error);
  if (!now) {
    if (read_error != std::errc::no_such_file_or_directory) return failed(read_error.message());
    if (before) return error_of("changed_meanwhile");
  } else {
    if (!before || *before != *now) return error_of("changed_meanwhile");
    // The first copy of a second holds the older text: a second write in the same second
    // keeps it rather than replace the person's original with the engine's own text.
    const std::string name = path + ".tollivane-" + stamp_text(stamp.value_or(std::time(nullptr))) + ".bak";
    if (!fs::exists(name, ec)) {
      fs::copy_file(path, name, fs::copy_options::overwrite_existing, ec);
      if (ec) return failed(ec.message());
    }
    copy = name;
  }

  const std::string temp = path + ".tollivane-" + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return failed(std::strerror(errno));
  bool written = fd_write_all(fd, after) && ::fsync(fd) == 0;
  int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    return failed(std::strerror(write_errno));
  }
  const auto first_try = std::chrono::steady_clock::now();
  for (;;) {
    if (::rename(temp.c_str(), path.c_str()) == 0) break;
    int rename_errno = errno;
    if (std::chrono::steady_clock::now() - first_try >= kRenameTrying) {
      ::unlink(temp.c_str());
      return failed(std::strerror(rename_errno));
    }
    std::this_thread::sleep_for(kRenamePause);
  }

  std::error_code back_error;
  if (file_text_lossy(path, back_error).value_or("") != after) {
    HookInstallError e;
    e.code = "not_as_written";
    e.file = path;
    e.copy = copy;
    return std::unexpected(std::move(e));
  }
  auto copies = settings_copies_list(path);
  for (size_t i = 0; i + kSettingsCopiesKept < copies.size(); ++i) fs::remove(copies[i], ec);
  return copy;
}

}  // namespace tv
