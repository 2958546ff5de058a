// Edits of a session. See file_edits.h.
#include "engine/changes/file_edits.h"

#include <sys/stat.h>

#include <set>

#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"

namespace tv {

namespace {

std::string text_replace_first_or_all(std::string text, const std::string& from, const std::string& to, bool all) {
  std::string out;
  size_t at = 0;
  while (true) {
    size_t hit = text.find(from, at);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at);
    out += to;
    at = hit + from.size();
    if (!all) break;
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

std::string crlf_to_lf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::optional<std::optional<std::string>> edits_undo(std::optional<std::string> text, const std::vector<EditOp>& ops) {
  for (auto op = ops.rbegin(); op != ops.rend(); ++op) {
    switch (op->kind) {
      case EditOp::Kind::write:
        if (op->before.kind == BeforeText::Kind::no_record) return std::nullopt;
        if (op->before.kind == BeforeText::Kind::absent) {
          text.reset();
        } else {
          text = crlf_to_lf(op->before.text);
        }
        break;
      case EditOp::Kind::replace: {
        const std::string old_text = crlf_to_lf(op->old_text), new_text = crlf_to_lf(op->new_text);
        // Text that was cut out (empty new text) leaves no place to put it back.
        if (!text || new_text.empty() || text->find(new_text) == std::string::npos) return std::nullopt;
        text = text_replace_first_or_all(std::move(*text), new_text, old_text, op->all);
        break;
      }
      case EditOp::Kind::remove:
        return std::nullopt;
    }
  }
  return text;
}

std::map<std::string, FileEdit> session_file_edits(Db& db, const std::string& session_id, const std::string& project_folder,
                                                   const std::vector<std::string>& paths) {
  std::map<std::string, FileEdit> out;
  if (paths.empty()) return out;
  std::string transcript, provider;
  {
    auto row = db.lock()->one("SELECT file_path, provider FROM sessions WHERE id=?1",
                              [](const Stmt& st) { return std::pair(st.text(0), st.text(1)); }, session_id);
    if (!row || !*row) return out;
    std::tie(transcript, provider) = std::move(**row);
  }
  std::set<std::string> wanted;
  for (const auto& p : paths) wanted.insert(project_path_key(p));
  auto edits = transcript_edits_read(transcript, provider, project_folder, wanted);
  for (const auto& path : paths) {
    const std::string key = project_path_key(path);
    auto found = edits.find(key);
    if (found == edits.end()) continue;
    std::vector<EditOp> ops = std::move(found->second);
    edits.erase(found);
    FileEdit entry;
    std::optional<std::string> now;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::optional<std::string> bytes;
      if (static_cast<uint64_t>(st.st_size) <= kRebuildFileMost) bytes = file_bytes_read(path);
      if (!bytes || bytes->size() > kRebuildFileMost || bytes->find('\0') != std::string::npos) {
        entry.ops = std::move(ops);
        out[key] = std::move(entry);
        continue;
      }
      now = crlf_to_lf(utf8_lossy(*bytes));
    }
    if (auto before = edits_undo(now, ops)) {
      entry.rebuilt = true;
      entry.before = std::move(*before);
      entry.after = std::move(now);
    } else {
      entry.ops = std::move(ops);
    }
    out[key] = std::move(entry);
  }
  return out;
}

std::optional<std::vector<std::string>> text_file_lines(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_size) > kLinesFileMost) return std::nullopt;
  auto bytes = file_bytes_read(path);
  if (!bytes || bytes->size() > kLinesFileMost || bytes->find('\0') != std::string::npos) return std::nullopt;
  std::string text = utf8_lossy(*bytes);
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace tv
