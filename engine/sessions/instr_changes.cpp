// Instruction files and their change records; see instr_changes.h.
#include "engine/sessions/instr_changes.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/inside.h"
#include "engine/store/project_keys.h"

namespace tv {
namespace {

// Slashes forward, lower-cased: the form in which instruction paths are compared.
std::string compare_form(std::string_view path) { return unicode_lower(path_text_forward(path)); }

std::vector<std::string_view> split_slash(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (true) {
    std::size_t sep = text.find('/', i);
    parts.push_back(text.substr(i, sep == std::string_view::npos ? std::string_view::npos : sep - i));
    if (sep == std::string_view::npos) return parts;
    i = sep + 1;
  }
}

// Inside Claude Code's own folder only these places hold instructions or settings.
bool config_place(std::string_view rest) {
  static constexpr std::array<std::string_view, 8> kPlaces = {
      "rules", "hooks", "agents", "skills", "commands", "settings.json", "settings.local.json", "output-styles"};
  const std::vector<std::string_view> parts = split_slash(rest);
  for (std::string_view place : kPlaces) {
    if (parts[0] == place) return true;
  }
  return parts[0] == "projects" && parts.size() >= 3 && parts[2] == "memory";
}

void bind_bytes(Stmt& st, int i, const std::optional<std::string>& bytes) {
  if (bytes) {
    st.bind_blob(i, bytes->data(), bytes->size());
  } else {
    st.bind(i, nullptr);
  }
}

}  // namespace

bool instr_file_kind(std::string_view path, std::optional<std::string_view> config_folder) {
  const std::string p = compare_form(path);
  const std::size_t slash = p.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
  if (name == "claude.md" || name == "agents.md" || name == "claude.local.md") return true;
  if (config_folder) {
    std::string folder = compare_form(*config_folder);
    while (folder.ends_with('/')) folder.pop_back();
    folder += '/';
    if (p.starts_with(folder)) return config_place(std::string_view(p).substr(folder.size()));
  }
  return p.find("/.claude/") != std::string::npos;
}

InstrFileContent instr_file_read(const std::string& path) {
  InstrFileContent out;
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    out.kind = InstrFileContent::Kind::missing;
    return out;
  }
  // Only a regular file is read: a pipe or a device under an instruction file's name would
  // hold the reader up or never end.
  if (ec || status.type() != std::filesystem::file_type::regular) return out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  // Read one byte past the limit: the file may have grown since its size was asked.
  std::string bytes(kInstrFileMost + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return out;
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kInstrFileMost || !utf8_valid(bytes)) return out;
  out.kind = InstrFileContent::Kind::text;
  out.text = std::move(bytes);
  return out;
}

Result<void> instr_snapshot_take(Conn& conn, const std::string& path) {
  InstrFileContent file = instr_file_read(path);
  if (file.kind != InstrFileContent::Kind::text) return {};
  auto st = conn.prepare(
      "INSERT INTO instr_snapshots(path_key, path, content, taken_at) VALUES(?1, ?2, ?3, ?4) "
      "ON CONFLICT(path_key) DO UPDATE SET path=excluded.path, content=excluded.content, "
      "taken_at=excluded.taken_at");
  if (!st) return std::unexpected(st.error());
  st->bind(1, project_path_key(path)).bind(2, path).bind_blob(3, file.text.data(), file.text.size());
  st->bind(4, now_utc_text());
  return st->run();
}

Result<bool> instr_change_record(Conn& conn, const InstrChange& change) {
  std::optional<std::string> after;
  if (InstrFileContent now = instr_file_read(change.path); now.kind == InstrFileContent::Kind::text)
    after = std::move(now.text);
  std::optional<int64_t> existed;
  std::optional<std::string> before;
  switch (change.before.kind) {
    case InstrBefore::Kind::unknown:
      break;
    case InstrBefore::Kind::absent:
      existed = 0;
      break;
    case InstrBefore::Kind::text:
      existed = 1;
      before = change.before.bytes;
      break;
  }
  if (before && after && *before == *after) return false;
  auto st = conn.prepare(
      "INSERT OR IGNORE INTO instr_changes(path, path_key, native_id, tool, tool_use_id, at, existed, before, after) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!st) return std::unexpected(st.error());
  st->bind(1, change.path).bind(2, project_path_key(change.path)).bind(3, change.native_id).bind(4, change.tool);
  st->bind(5, change.tool_use_id).bind(6, change.at).bind(7, existed);
  bind_bytes(*st, 8, before);
  bind_bytes(*st, 9, after);
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  const bool added = conn.changes() > 0;
  if (auto snap = instr_snapshot_take(conn, change.path); !snap) return std::unexpected(snap.error());
  return added;
}

Result<void> instr_change_mark_seen(Db& db, int64_t id) {
  auto c = db.lock();
  auto done = c->run("UPDATE instr_changes SET state='seen' WHERE id=?1 AND state='new'", id);
  if (!done) return std::unexpected(done.error());
  return {};
}

InstrChangeStatus instr_change_status(const std::string& path, std::optional<int64_t> existed,
                                      const std::optional<std::string>& after, std::string_view state) {
  InstrChangeStatus status;
  status.created = existed == 0;
  status.before_unknown = !existed.has_value();
  const InstrFileContent now = instr_file_read(path);
  if (now.kind == InstrFileContent::Kind::text) {
    status.changed_since = !after || *after != now.text;
  } else {
    status.changed_since = after.has_value();
  }
  status.can_put_back = existed.has_value() && !status.changed_since && state != "put_back";
  return status;
}

std::vector<InstrSnapshot> instr_files_touched(std::span<const std::string> paths,
                                                     std::optional<std::string_view> config_folder) {
  std::vector<InstrSnapshot> out;
  for (const std::string& path : paths) {
    if (path.empty() || !instr_file_kind(path, config_folder)) continue;
    InstrSnapshot snap;
    snap.path = path;
    if (InstrFileContent file = instr_file_read(path); file.kind == InstrFileContent::Kind::text) {
      snap.existed = true;
      snap.content = std::move(file.text);
    }
    out.push_back(std::move(snap));
  }
  return out;
}

Result<bool> instr_change_note_store(Db& db, const InstrChangeNote& note, std::string_view at) {
  const std::string key = project_path_key(note.snapshot.path);
  std::optional<std::string> before;
  if (note.snapshot.existed) before = note.snapshot.content;
  auto conn = db.lock();
  return conn->transaction([&](Conn& c) -> Result<bool> {
    auto st = c.query("SELECT existed FROM instr_changes WHERE tool_use_id=?1 AND path_key=?2", note.tool_use_id, key);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      InstrChange change;
      change.path = note.snapshot.path;
      change.native_id = note.native_id;
      change.tool = note.tool;
      change.tool_use_id = note.tool_use_id;
      change.at = std::string(at);
      change.before.kind = note.snapshot.existed ? InstrBefore::Kind::text : InstrBefore::Kind::absent;
      if (note.snapshot.existed) change.before.bytes = note.snapshot.content;
      return instr_change_record(c, change);
    }
    if (!st->is_null(0)) return false;
    auto up = c.prepare("UPDATE instr_changes SET existed=?2, before=?3 WHERE tool_use_id=?1 AND path_key=?4");
    if (!up) return std::unexpected(up.error());
    up->bind(1, note.tool_use_id).bind(2, static_cast<int64_t>(note.snapshot.existed ? 1 : 0));
    bind_bytes(*up, 3, before);
    up->bind(4, key);
    if (auto r = up->run(); !r) return std::unexpected(r.error());
    return c.changes() > 0;
  });
}

}  // namespace tv
