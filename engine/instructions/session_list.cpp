// Instructions of a session. See session_list.h.
#include "engine/instructions/session_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/base/json.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/sessions/instr_changes.h"
#include "engine/sessions/state.h"
#include "engine/store/db.h"
#include "engine/store/project_keys.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOffSuffix = ".tollivane-off";
constexpr int kCodexHeadLines = 40;

bool ends_md(const std::string& path) { return unicode_lower(std::string_view(path)).ends_with(".md"); }

bool is_plain_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_any(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

struct Candidate {
  std::string path;
  std::string kind;
  bool off = false;
};

// A single candidate: the file itself (on), else its off name (off); none otherwise.
std::optional<Candidate> candidate_check(const std::string& path, const std::string& kind) {
  if (is_plain_file(path)) return Candidate{path, kind, false};
  if (is_plain_file(path + std::string(kOffSuffix))) return Candidate{path, kind, true};
  return std::nullopt;
}

void markdown_under(const fs::path& folder, const std::string& kind, std::vector<Candidate>& out) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return;
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    std::error_code dir_ec;
    if (fs::is_directory(e, dir_ec)) {
      markdown_under(e, kind, out);
      continue;
    }
    std::string p = e.string();
    if (p.ends_with(kOffSuffix)) p.resize(p.size() - kOffSuffix.size());
    const std::string name = e.filename().string();
    if (!ends_md(p) || unicode_lower(std::string_view(fs::path(p).filename().string())) == ".md") continue;
    if (name.ends_with(kOffSuffix) && is_plain_file(p)) continue;  // listed under its own name
    if (auto c = candidate_check(p, kind)) out.push_back(*c);
  }
}

std::vector<Candidate> claude_candidates(const std::string& project, const std::optional<std::string>& config,
                                         const std::optional<std::string>& memory) {
  std::vector<Candidate> out;
  auto single = [&](const fs::path& p, const char* kind) {
    if (auto c = candidate_check(p.string(), kind)) out.push_back(*c);
  };
  const fs::path proj(project);
  if (config) {
    single(fs::path(*config) / "CLAUDE.md", "user");
    markdown_under(fs::path(*config) / "rules", "user", out);
  }
  std::vector<fs::path> above;
  for (fs::path p = proj.parent_path(); !p.empty(); p = p.parent_path()) {
    above.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = above.rbegin(); it != above.rend(); ++it) single(*it / "CLAUDE.md", "project");
  single(proj / "CLAUDE.md", "project");
  single(proj / ".claude" / "CLAUDE.md", "project");
  markdown_under(proj / ".claude" / "rules", "project", out);
  single(proj / "CLAUDE.local.md", "local");
  if (memory) single(fs::path(*memory) / "memory" / "MEMORY.md", "memory");
  if (config) single(fs::path(*config) / "settings.json", "settings");
  single(proj / ".claude" / "settings.json", "settings");
  single(proj / ".claude" / "settings.local.json", "settings");
  return out;
}

// The folders a Codex log's first lines name in their "# AGENTS.md instructions for" headers.
std::vector<std::pair<std::string, std::optional<std::string>>> codex_agents_folders(const std::string& log) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  std::ifstream in(log, std::ios::binary);
  if (!in) return out;
  std::string line;
  for (int n = 0; n < kCodexHeadLines && std::getline(in, line); ++n) {
    auto j = json_parse(line);
    if (!j || !j->is_object() || json_text_member(*j, "type") != "response_item") continue;
    const Json& payload = json_member(*j, "payload");
    if (json_text_member(payload, "type") != "message" || json_text_member(payload, "role") != "user") continue;
    const Json& content = json_member(payload, "content");
    if (!content.is_array()) continue;
    for (const Json& item : content) {
      auto text = json_text_member(item, "text");
      if (!text) continue;
      std::string_view t = *text;
      size_t start = 0;
      while (start < t.size() && is_white_space(static_cast<unsigned char>(t[start]))) ++start;
      t.remove_prefix(start);
      constexpr std::string_view kHead = "# AGENTS.md instructions for ";
      if (!t.starts_with(kHead)) continue;
      t.remove_prefix(kHead.size());
      std::string_view folder = t.substr(0, t.find('\n'));
      if (!folder.empty() && folder.back() == '\r') folder.remove_suffix(1);
      std::string f(text_trim(folder));
      if (f.empty() || std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.first == f; })) continue;
      out.emplace_back(f, json_text_member(*j, "timestamp"));
    }
  }
  return out;
}

std::string codex_agents_file(const fs::path& folder) {
  if (is_plain_file((folder / "AGENTS.override.md").string())) return (folder / "AGENTS.override.md").string();
  if (is_plain_file((folder / "AGENTS.md").string())) return (folder / "AGENTS.md").string();
  if (exists_any((folder / "CLAUDE.md").string())) return (folder / "CLAUDE.md").string();
  return (folder / "AGENTS.md").string();
}

Json optional_number(const std::optional<int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Result<SessionInstructions> session_instructions_list(Db& db, const std::string& session_id, const std::string& native_id,
                                                      const std::string& project_folder, const std::optional<std::string>& config_folder,
                                                      const std::optional<std::string>& memory_folder) {
  SessionInstructions out;
  std::set<std::string> keys;
  {
    auto conn = db.lock();
    auto read = conn->each(
        "SELECT at_ms, body FROM hook_events WHERE native_id=?1 AND event='InstructionsLoaded' ORDER BY at_ms, id",
        [&](const Stmt& row) {
          auto body = json_parse(row.text(1));
          if (!body) return;
          const Json& in = json_member(*body, "input");
          const Json& src = in.is_object() ? in : *body;
          auto path = json_text_member(src, "file_path");
          if (!path || path->empty() || !keys.insert(project_path_key(*path)).second) return;
          SessionInstruction item;
          item.path = *path;
          item.kind = unicode_lower(std::string_view(json_text_member(src, "memory_type").value_or("")));
          item.reason = json_text_member(src, "load_reason").value_or("");
          item.loaded_ms = row.int64(0);
          item.can_turn_off = ends_md(*path);
          out.items.push_back(std::move(item));
        },
        native_id);
    if (!read) return std::unexpected(read.error());
  }
  const bool codex = session_id.starts_with("codex:"), grok = session_id.starts_with("grok:");
  if (codex) {
    std::string log;
    {
      auto stored = db.lock()->one("SELECT file_path FROM sessions WHERE id=?1", first_text, session_id);
      if (stored && *stored) log = std::move(**stored);
    }
    if (!log.empty()) {
      for (const auto& [folder, ts] : codex_agents_folders(log)) {
        const std::string file = codex_agents_file(folder);
        if (!keys.insert(project_path_key(file)).second) continue;
        SessionInstruction item;
        item.path = file;
        item.kind = "project";
        item.reason = "session_start";
        if (ts) item.loaded_ms = rfc3339_to_ms(*ts);
        out.items.push_back(std::move(item));
      }
    }
  }
  out.reported = !out.items.empty();
  if (!codex && !grok) {
    for (auto& c : claude_candidates(project_folder, config_folder, memory_folder)) {
      const bool wanted = c.kind == "memory" || c.kind == "settings" || !out.reported || c.off;
      if (!wanted || !keys.insert(project_path_key(c.path)).second) continue;
      SessionInstruction item;
      item.path = c.path;
      item.kind = c.kind;
      item.off = c.off;
      item.can_turn_off = c.kind != "settings" && ends_md(c.path);
      out.items.push_back(std::move(item));
    }
  }
  for (auto& item : out.items) {
    const std::string off_name = item.path + std::string(kOffSuffix);
    if (!item.off && !exists_any(item.path) && is_plain_file(off_name)) item.off = true;
    const std::string looked = item.off ? off_name : item.path;
    if (!item.off) {
      auto conn = db.lock();
      (void)instr_snapshot_take(*conn, item.path);
    }
    struct stat st {};
    if (::stat(looked.c_str(), &st) == 0) {
      item.bytes = static_cast<int64_t>(st.st_size);
      const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      item.modified_ms = std::max<int64_t>(0, ms);
    }
    auto conn = db.lock();
    const std::string key = project_path_key(item.path);
    auto writer = file_writers_list(*conn, key);
    if (!writer) return std::unexpected(writer.error());
    if (!*writer) continue;
    InstrWriter w{(*writer)->session_id, (*writer)->title, (*writer)->ts, (*writer)->tool, (*writer)->session_id == session_id, false};
    if (!w.this_session) {
      const bool after_load = item.loaded_ms && time_text_later(w.at, utc_text_from_ms(*item.loaded_ms));
      w.unseen = !after_load && time_text_later(w.at, instr_seen_get(*conn, key));
    }
    item.writer = std::move(w);
  }
  if (!native_id.empty()) {
    auto conn = db.lock();
    std::set<std::string> seen;
    auto read = conn->each(
        "SELECT e.body FROM run_events e JOIN runs r ON r.id=e.run_id WHERE r.native_id=?1 AND e.kind='studio_added'",
        [&](const Stmt& row) {
          auto body = json_parse(row.text(0));
          if (!body) return;
          auto what = json_text_member(*body, "what");
          if (!what) return;
          std::string text = *what;
          const Json& name = json_member(*body, "name");
          if (!name.is_null()) text += ":" + (name.is_string() ? name.get<std::string>() : json_dump(name));
          if (seen.insert(text).second) out.studio.push_back(std::move(text));
        },
        native_id);
    if (!read) return std::unexpected(read.error());
  }
  return out;
}

std::string session_instructions_json(const SessionInstructions& list) {
  Json items = Json::array();
  for (const auto& it : list.items) {
    Json w(nullptr);
    if (it.writer)
      w = Json{{"session_id", it.writer->session_id}, {"title", it.writer->title}, {"at", it.writer->at},
               {"tool", it.writer->tool}, {"this_session", it.writer->this_session}, {"unseen", it.writer->unseen}};
    items.push_back(Json{{"path", it.path}, {"kind", it.kind}, {"reason", it.reason}, {"loaded_ms", optional_number(it.loaded_ms)},
                         {"bytes", optional_number(it.bytes)}, {"modified_ms", optional_number(it.modified_ms)}, {"writer", w},
                         {"off", it.off}, {"can_turn_off", it.can_turn_off}});
  }
  Json studio = Json::array();
  for (const auto& s : list.studio) studio.push_back(s);
  return json_dump(Json{{"items", items}, {"reported", list.reported}, {"studio", studio}});
}

std::optional<std::string> instr_file_turn(const std::string& path, bool on) {
  if (!ends_md(path)) return "only a file of instructions can be turned off";
  const std::string off_name = path + std::string(kOffSuffix);
  const std::string& from = on ? off_name : path;
  const std::string& to = on ? path : off_name;
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "not found: " + from;
  if (exists_any(to)) return "a file of that name is there already: " + to;
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) return ec.message();
  return std::nullopt;
}

}  // namespace tv
