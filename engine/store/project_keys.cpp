// Project folder keys and the find-or-create of a folder's project row.
#include "engine/store/project_keys.h"

#include <array>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/store/db.h"

namespace tv {
namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Scratch folders of the agent programs and of the systems; they are kept hidden.
bool key_is_generated(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kInside = {
      "\\appdata\\local\\temp\\", "\\scratchpad", "\\.claude\\", "\\.codex\\", "\\.grok\\"};
  for (auto part : kInside) {
    if (key.find(part) != std::string_view::npos) return true;
  }
  if (key.size() >= 5) {
    if (key.ends_with("\\temp")) return true;
    static constexpr std::array<std::string_view, 4> kStarts = {"\\var\\folders\\", "\\private\\var\\folders\\",
                                                                "\\tmp\\", "\\private\\tmp\\"};
    for (auto start : kStarts) {
      if (key.starts_with(start)) return true;
    }
  }
  return key == "\\tmp" || key == "\\private\\tmp";
}

// A dated thread folder of the Codex desktop app: ...\documents\codex\YYYY-MM-DD...
bool key_is_chat(std::string_view key) {
  constexpr std::string_view kCodex = "\\documents\\codex\\";
  size_t at = key.find(kCodex);
  if (at == std::string_view::npos) return false;
  std::string_view rest = key.substr(at + kCodex.size());
  std::string_view piece = rest.substr(0, rest.find('\\'));
  if (piece.size() != 10) return false;
  for (size_t i = 0; i < 10; ++i) {
    bool dash = i == 4 || i == 7;
    if (dash ? piece[i] != '-' : !ascii_digit(piece[i])) return false;
  }
  return true;
}

std::string project_name(std::string_view path) {
  std::string s(path);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  while (!s.empty() && s.back() == '\\') s.pop_back();
  size_t last = s.rfind('\\');
  return last == std::string::npos ? s : s.substr(last + 1);
}

Result<std::optional<int64_t>> select_id(Conn& conn, const std::string& key) {
  return conn.one("SELECT id FROM projects WHERE path_key=?1", first_int64, key);
}

}  // namespace

std::string project_path_key(std::string_view path) {
  if (path.empty()) return {};
  std::string s(path);
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  while (s.size() > 3 && s.back() == '\\') s.pop_back();
  return kPathKeysFoldCase ? unicode_lower(std::string_view(s)) : s;
}

Result<int64_t> project_find_by_path(Conn& conn, std::string_view path) {
  std::string key = project_path_key(path);
  auto found = select_id(conn, key);
  if (!found) return std::unexpected(found.error());
  if (*found) return **found;

  // The scratch and chat folders are named by Windows folders whose case does not matter.
  const std::string folded = unicode_lower(std::string_view(key));
  bool generated = key_is_generated(folded);
  std::string_view kind = generated ? "generated" : key_is_chat(folded) ? "chat" : "real";
  auto inserted = conn.run(
      "INSERT INTO projects(path, path_key, name, kind, hidden, created_at) VALUES(?1,?2,?3,?4,?5,?6)", path, key,
      project_name(path), kind, generated ? 1 : 0, now_utc_text());
  if (inserted) return conn.last_insert_rowid();
  // Another writer may have made the same key between our query and our insert; its row
  // is the answer then. Any other failure leaves no row and is returned as it was.
  auto again = select_id(conn, key);
  if (again && *again) return **again;
  return std::unexpected(inserted.error());
}

std::string retry_project_key(std::string_view path) {
  return "retry.project." + project_path_key(path);
}
std::string notify_project_key(std::string_view path) {
  return "notify.project." + project_path_key(path);
}
std::string continue_project_key(std::string_view path) {
  return "continue.project." + project_path_key(path);
}

}  // namespace tv
