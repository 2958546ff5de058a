// Reading the agent programs' settings files; see read.h.
#include "engine/agent_settings/read.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "engine/base/text.h"
#include "engine/base/unicode.h"

namespace fs = std::filesystem;

namespace tv {

namespace {

HookInstallError unreadable_error(const std::string& path, std::string reason) {
  HookInstallError e = hook_error_of("unreadable", path, std::move(reason));
  e.copies = settings_copies_list(path);
  return e;
}

// The whole file; none with `err` ENOENT when it is missing.
std::optional<std::string> settings_bytes_read(const std::string& path, int& err) {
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

// The byte index of the first ill-formed UTF-8 sequence.
size_t first_bad_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t c = utf8_step(text, i);
    if (c == char32_t(0xFFFD)) {
      std::string again;
      utf8_append(again, c);
      if (text.substr(at, again.size()) != again) return at;
    }
  }
  return text.size();
}

std::pair<size_t, size_t> settings_line_column(std::string_view text, size_t offset) {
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

// The parser's words without the prefix that names the exception and the place.
std::string parse_error_words(const std::string& what) {
  auto col = what.find(", column ");
  if (col != std::string::npos) {
    auto colon = what.find(": ", col);
    if (colon != std::string::npos) return what.substr(colon + 2);
  }
  auto bracket = what.find("] ");
  return bracket == std::string::npos ? what : what.substr(bracket + 2);
}

// `hooks` is an object whose members are all arrays.
bool hooks_shape_ok(const Json& hooks) {
  if (!hooks.is_object()) return false;
  return std::all_of(hooks.begin(), hooks.end(), [](const Json& v) { return v.is_array(); });
}

}  // namespace

std::string HookInstallError::message() const {
  if (code == "could_not_write") return "could not write " + file + ": " + reason;
  if (code == "busy") return "another change to " + file + " is in progress";
  if (code == "program_missing") return "the hook program is not at " + path;
  if (code == "changed_meanwhile") return file + " was changed by someone else, nothing was written";
  if (code == "not_as_written") return file + " does not hold what was written";
  if (code == "status_line_taken") return file + " names a status line of the owner's own, which was left as it is";
  if (code == "unreadable") return file + " cannot be read as settings: " + reason;
  return file.empty() ? reason : file + ": " + reason;
}

HookInstallError hook_error_of(std::string code, std::string file, std::string reason) {
  HookInstallError e;
  e.code = std::move(code);
  e.file = std::move(file);
  e.reason = std::move(reason);
  return e;
}

HookInstallError hook_error_could_not_write(const std::string& file, std::string reason) {
  return hook_error_of("could_not_write", file, std::move(reason));
}

Json hook_install_error_json(const HookInstallError& error) {
  try {
    Json j = Json::object();
    j["code"] = error.code;
    const std::string& c = error.code;
    if (c == "program_missing") {
      j["path"] = error.path;
    } else {
      j["file"] = error.file;
    }
    if (c == "could_not_write") j["reason"] = error.reason;
    if (c == "not_as_written") j["copy"] = error.copy ? Json(*error.copy) : Json(nullptr);
    if (c == "unreadable") {
      j["reason"] = error.reason;
      j["copies"] = error.copies;
    }
    (void)json_dump(j);
    return j;
  } catch (...) {
    return Json(error.message());
  }
}

HookResult<SettingsDoc> agent_settings_read(const std::string& path) {
  int err = 0;
  auto bytes = settings_bytes_read(path, err);
  if (!bytes) {
    if (err == ENOENT) return SettingsDoc{std::nullopt, Json::object()};
    return std::unexpected(unreadable_error(path, std::strerror(err)));
  }
  if (!utf8_valid(*bytes)) {
    return std::unexpected(unreadable_error(
        path, "invalid utf-8 sequence of 1 bytes from index " + std::to_string(first_bad_utf8(*bytes))));
  }
  if (text_trim(*bytes).empty()) return SettingsDoc{std::move(*bytes), Json::object()};
  std::string_view body = *bytes;
  while (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  size_t error_byte = 0;
  auto read = json_parse(body, &error_byte);
  if (!read) {
    std::string reason = parse_error_words(read.error().text);
    if (error_byte > 0) {
      auto [line, column] = settings_line_column(body, error_byte - 1);
      reason += " at line " + std::to_string(line) + " column " + std::to_string(column);
    }
    return std::unexpected(unreadable_error(path, std::move(reason)));
  }
  if (!read->is_object()) return std::unexpected(unreadable_error(path, "it does not hold an object"));
  if (auto h = read->find("hooks"); h != read->end() && !hooks_shape_ok(*h)) {
    return std::unexpected(unreadable_error(path, "its hooks are not in the shape the CLI documents"));
  }
  return SettingsDoc{std::move(*bytes), std::move(*read)};
}

std::vector<std::string> settings_copies_list(const std::string& path) {
  std::vector<std::string> out;
  const fs::path file(path);
  const std::string name = file.filename().string();
  if (name.empty()) return out;
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return out;
  const std::string prefix = name + ".tollivane-";
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string entry = it->path().filename().string();
    if (entry.starts_with(prefix) && entry.ends_with(".bak") && entry.size() >= prefix.size() + 4) {
      out.push_back(it->path().string());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tv
