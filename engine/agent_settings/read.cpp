// Reading the agent programs' settings files and recognising the hook program in them.
#include "engine/hook_setup/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/store/db.h"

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

// The command text made comparable: trimmed, quotes stripped at both ends, forward
// slashes, lower case.
std::string program_text_key(std::string_view command) {
  std::string_view t = text_trim(command);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  std::string key = unicode_lower(t);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

bool names_hook_program(std::string_view command) {
  const std::string key = program_text_key(command);
  const size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
  // The program's Windows name, and its name on this system.
  return name == "tollivane-hook.exe" || name == "tollivane-hook";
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

HookResult<std::string> hooks_settings_file(const Db& db) {
  if (const char* named = std::getenv("TOLLIVANE_HOOKS_FILE"); named && *named) return std::string(named);
  if (auto folder = db.claude_dir()) return (fs::path(*folder) / "settings.json").string();
  return std::unexpected(hook_error_could_not_write("settings.json", "the folder of Claude Code is not known"));
}

std::vector<HookEntry> hooks_wanted(const std::string& program, bool news, bool guard) {
  std::vector<HookEntry> out;
  if (news) {
    out.push_back({"PreToolUse", "AskUserQuestion|ExitPlanMode", program, false});
    for (std::string_view event : {"PermissionRequest", "Notification", "Stop", "SessionStart", "SessionEnd",
                                   "InstructionsLoaded", "ConfigChange"}) {
      out.push_back({std::string(event), std::nullopt, program, false});
    }
  }
  if (guard) out.push_back({"PreToolUse", "Bash|PowerShell", program, true});
  return out;
}

std::string hook_entry_mode(const HookEntry& entry) { return entry.guard ? "Guard" : entry.event; }

bool hook_program_command(const Json& value) {
  if (!value.is_object()) return false;
  const Json& type = json_member(value, "type");
  if (!type.is_string() || type.get_ref<const std::string&>() != "command") return false;
  return names_hook_program(json_text_member(value, "command").value_or(""));
}

std::optional<std::string> status_line_ours(const Json& object) {
  const Json& line = json_member(object, "statusLine");
  if (!line.is_object()) return std::nullopt;
  auto command = json_text_member(line, "command");
  if (!command) return std::nullopt;
  std::string_view t = text_trim(*command);
  static constexpr std::string_view kMode = "StatusLine";
  if (t.size() <= 9 || !t.ends_with(kMode)) return std::nullopt;
  std::string_view part = text_trim(t.substr(0, t.size() - kMode.size()));
  while (!part.empty() && part.front() == '"') part.remove_prefix(1);
  while (!part.empty() && part.back() == '"') part.remove_suffix(1);
  if (!names_hook_program(part)) return std::nullopt;
  const Json& type = json_member(line, "type");
  if (!type.is_string() || type.get_ref<const std::string&>() != "command") return std::nullopt;
  return std::string(part);
}

HooksFound hooks_found(const Json& object) {
  HooksFound found;
  const Json& hooks = json_member(object, "hooks");
  if (hooks.is_object()) {
    for (const auto& [event, groups] : hooks.items()) {
      if (!groups.is_array()) continue;
      for (const Json& group : groups) {
        if (!group.is_object()) continue;
        const Json& commands = json_member(group, "hooks");
        if (!commands.is_array()) continue;
        for (const Json& command : commands) {
          if (!hook_program_command(command)) {
            ++found.others;
            continue;
          }
          HookEntry e;
          e.event = event;
          e.matcher = json_text_member(group, "matcher");
          e.program = json_text_member(command, "command").value_or("");
          const Json& args = json_member(command, "args");
          e.guard = args.is_array() && !args.empty() && args[0].is_string() &&
                    args[0].get_ref<const std::string&>() == "Guard";
          found.entries.push_back(std::move(e));
        }
      }
    }
  }
  if (auto program = status_line_ours(object)) found.entries.push_back({"StatusLine", std::nullopt, *program, false});
  return found;
}

}  // namespace tv
