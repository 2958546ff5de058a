// Changes of a session and the diff of one changed file. See session_changes.h.
#include "engine/changes/session_changes.h"

#include <charconv>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/changes/file_edits.h"
#include "engine/changes/git_read.h"
#include "engine/changes/line_diff.h"
#include "engine/changes/repo_lookup.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"

namespace tv {

namespace {

constexpr size_t kNumstatMost = 4194304;
constexpr size_t kNumstatBatch = 40;
constexpr size_t kFileDiffMost = 327680;
constexpr size_t kClipLinesMost = 1200;
constexpr size_t kClipBytesMost = 163840;

struct LineCounts {
  bool known = false;
  int64_t added = 0, removed = 0;
};

std::optional<int64_t> numstat_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// git diff --numstat -z: "added TAB removed TAB path" records split at NUL; "-" for binary.
void numstat_parse(std::string_view text, std::map<std::string, LineCounts>& out) {
  while (!text.empty()) {
    size_t nul = text.find('\0');
    std::string_view rec = text.substr(0, nul);
    text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
    size_t t1 = rec.find('\t');
    if (t1 == std::string_view::npos) continue;
    size_t t2 = rec.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) continue;
    auto a = numstat_number(rec.substr(0, t1));
    auto r = numstat_number(rec.substr(t1 + 1, t2 - t1 - 1));
    LineCounts c;
    if (a && r) c = {true, *a, *r};
    out[std::string(rec.substr(t2 + 1))] = c;
  }
}

Json changed_file_json(const WrittenFile& f, std::string_view kind, const LineCounts& c, std::string_view source) {
  Json j = Json::object();
  j["path"] = f.path;
  j["name"] = f.rel ? *f.rel : f.path;
  j["kind"] = kind;
  j["added"] = c.known ? Json(c.added) : Json(nullptr);
  j["removed"] = c.known ? Json(c.removed) : Json(nullptr);
  j["binary"] = !c.known;
  j["source"] = source;
  return j;
}

// Totals of the session's edit steps by the edited file's key; empty when they cannot be read.
std::map<std::string, LineCounts> edit_step_totals(Db& db, const std::string& session_id) {
  std::map<std::string, LineCounts> out;
  auto conn = db.lock();
  auto read = conn->each(
      "SELECT detail, added, removed FROM steps WHERE session_id=?1 AND kind='edit' AND failed=0",
      [&](const Stmt& row) {
        LineCounts& c = out[project_path_key(row.text(0))];
        c.known = true;
        c.added += row.int64(1);
        c.removed += row.int64(2);
      },
      session_id);
  if (!read) return {};
  return out;
}

std::string diff_label(const WrittenFile& f) {
  if (f.rel) return *f.rel;
  std::string s = f.path;
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

Json file_change_answer(const WrittenFile& f, std::string_view kind, const ClippedDiff& diff, bool binary, std::string_view source,
                        bool whole) {
  Json j = Json::object();
  j["path"] = f.path;
  j["name"] = f.rel ? *f.rel : f.path;
  j["kind"] = kind;
  j["diff"] = diff.text;
  j["cut"] = diff.cut;
  j["lines"] = diff.lines;
  j["binary"] = binary;
  j["source"] = source;
  j["whole"] = whole;
  return j;
}

std::vector<std::string> edit_op_lines(std::string_view text) {
  std::vector<std::string> out;
  std::string t = crlf_to_lf(text);
  std::string_view rest = t;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    out.emplace_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
}

FileChangeOutcome change_answer(Json j) { return {FileChangeOutcome::Kind::answer, json_dump(j)}; }

}  // namespace

Result<std::optional<std::string>> session_changes_list(Db& db, const std::string& session_id) {
  auto writes = session_writes_read(db, session_id);
  if (!writes) return std::unexpected(writes.error());
  if (!*writes) return std::optional<std::string>{};
  SessionWrites& w = **writes;
  const int64_t more = w.files.size() > kChangedFilesMost ? static_cast<int64_t>(w.files.size() - kChangedFilesMost) : 0;
  if (w.files.size() > kChangedFilesMost) w.files.resize(kChangedFilesMost);

  RepoLookup lookup = repo_lookup_new(w.start);
  auto project_repo = repo_locate(lookup, (std::filesystem::path(w.folder) / "x").string());
  std::vector<std::optional<std::pair<size_t, std::string>>> located;
  for (const auto& f : w.files) located.push_back(repo_locate(lookup, f.path));

  std::vector<std::set<std::string>> at_base(lookup.repos.size());
  std::vector<std::map<std::string, LineCounts>> counts(lookup.repos.size());
  for (size_t r = 0; r < lookup.repos.size(); ++r) {
    std::vector<std::string> inside;
    for (const auto& loc : located)
      if (loc && loc->first == r) inside.push_back(loc->second);
    if (inside.empty()) continue;
    const RepoEntry& e = lookup.repos[r];
    at_base[r] = paths_at_base(e, inside);
    for (size_t from = 0; from < inside.size(); from += kNumstatBatch) {
      std::vector<std::string> args{"diff", "--numstat", "-z", "--no-renames", e.base, "--"};
      for (size_t i = from; i < std::min(inside.size(), from + kNumstatBatch); ++i) args.push_back(inside[i]);
      if (auto out = git_read_run(e.git, e.top, args, kNumstatMost)) numstat_parse(utf8_lossy(out->bytes), counts[r]);
    }
  }
  const auto totals = edit_step_totals(db, session_id);
  std::vector<std::string> outside;
  for (size_t i = 0; i < w.files.size(); ++i)
    if (!located[i]) outside.push_back(w.files[i].path);
  const auto edits = session_file_edits(db, session_id, w.folder, outside);

  Json files = Json::array();
  for (size_t i = 0; i < w.files.size(); ++i) {
    const WrittenFile& f = w.files[i];
    const bool present = file_present(f.path);
    if (located[i]) {
      const auto& [r, q] = *located[i];
      const bool based = at_base[r].contains(q);
      auto c = counts[r].find(q);
      const bool counted = c != counts[r].end();
      if (based && present && counted) files.push_back(changed_file_json(f, "changed", c->second, "git"));
      if (based && !present) files.push_back(changed_file_json(f, "deleted", counted ? c->second : LineCounts{}, "git"));
      if (!based && present) {
        LineCounts lc;
        if (counted) {
          lc = c->second;
        } else if (auto lines = text_file_lines(f.path)) {
          lc = {true, static_cast<int64_t>(lines->size()), 0};
        }
        files.push_back(changed_file_json(f, "new", lc, "git"));
      }
      continue;
    }
    auto entry = edits.find(project_path_key(f.path));
    if (entry != edits.end() && entry->second.rebuilt) {
      const FileEdit& fe = entry->second;
      if (!fe.before && !fe.after) continue;
      if (fe.before && fe.after && *fe.before == *fe.after) continue;
      const char* kind = !fe.before ? "new" : !fe.after ? "deleted" : "changed";
      auto [a, r] = text_diff_counts(fe.before.value_or(""), fe.after.value_or(""));
      Json j = changed_file_json(f, kind, {true, a, r}, "session");
      j["binary"] = false;
      files.push_back(std::move(j));
      continue;
    }
    auto t = totals.find(project_path_key(f.path));
    Json j = changed_file_json(f, present ? "changed" : "deleted", t == totals.end() ? LineCounts{} : t->second, "session");
    j["binary"] = false;
    files.push_back(std::move(j));
  }

  Json out = Json::object();
  out["folder"] = w.folder;
  out["git"] = project_repo.has_value();
  const std::string base = project_repo ? lookup.repos[project_repo->first].base : "";
  out["base"] = project_repo && base != kEmptyTreeId ? Json(base) : Json(nullptr);
  out["files"] = std::move(files);
  out["more"] = more;
  return std::optional<std::string>(json_dump(out));
}

ClippedDiff diff_clip(std::string_view text, bool complete) {
  ClippedDiff out;
  bool refused = false;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    if (static_cast<size_t>(out.lines) >= kClipLinesMost || out.text.size() + len > kClipBytesMost) {
      refused = true;
      break;
    }
    out.text.append(text.substr(0, len));
    ++out.lines;
    text.remove_prefix(len);
  }
  out.cut = refused || !complete;
  return out;
}

std::string edit_list_diff(std::string_view label, const std::optional<std::string>& current, const std::vector<EditOp>& ops) {
  const std::string now = current ? crlf_to_lf(*current) : "";
  std::string out = "--- a/" + std::string(label) + "\n+++ b/" + std::string(label) + "\n";
  for (const auto& op : ops) {
    if (op.kind == EditOp::Kind::replace) {
      const auto old_lines = edit_op_lines(op.old_text), new_lines = edit_op_lines(op.new_text);
      const std::string new_text = crlf_to_lf(op.new_text);
      size_t line = 1;
      if (!new_text.empty()) {
        size_t at = now.find(new_text);
        if (at != std::string::npos) line = 1 + static_cast<size_t>(std::count(now.begin(), now.begin() + static_cast<long>(at), '\n'));
      }
      out += "@@ -" + std::to_string(line) + "," + std::to_string(old_lines.size()) + " +" + std::to_string(line) + "," +
             std::to_string(new_lines.size()) + " @@\n";
      for (const auto& l : old_lines) out += "-" + l + "\n";
      for (const auto& l : new_lines) out += "+" + l + "\n";
    } else if (op.kind == EditOp::Kind::write) {
      const auto lines = edit_op_lines(op.new_text);
      out += "@@ -0,0 +1," + std::to_string(lines.size()) + " @@\n";
      for (const auto& l : lines) out += "+" + l + "\n";
    }
  }
  return out;
}

Result<FileChangeOutcome> session_change_diff(Db& db, const std::string& session_id, const std::string& path) {
  auto writes = session_writes_read(db, session_id);
  if (!writes) return std::unexpected(writes.error());
  if (!*writes) return FileChangeOutcome{FileChangeOutcome::Kind::no_session, ""};
  const SessionWrites& w = **writes;
  const std::string key = project_path_key(path);
  const WrittenFile* file = nullptr;
  for (const auto& f : w.files) {
    if (project_path_key(f.path) == key || (f.rel && project_path_key(*f.rel) == key)) {
      file = &f;
      break;
    }
  }
  if (!file) return FileChangeOutcome{FileChangeOutcome::Kind::unknown, ""};
  const bool present = file_present(file->path);
  RepoLookup lookup = repo_lookup_new(w.start);
  if (auto loc = repo_locate(lookup, file->path)) {
    const RepoEntry& e = lookup.repos[loc->first];
    const std::string& q = loc->second;
    const bool based = paths_at_base(e, {q}).contains(q);
    std::string kind = based ? (present ? "changed" : "deleted") : (present ? "new" : "gone");
    auto out = git_read_run(e.git, e.top, {"diff", "--no-color", "--no-renames", "-U3", e.base, "--", q},
                            kFileDiffMost);
    const std::string text = out ? utf8_lossy(out->bytes) : "";
    const bool complete = !out || !out->cut;
    if (!text_trim(text).empty()) {
      std::string_view rest = text;
      for (int n = 0; n < 8 && !rest.empty(); ++n) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with("Binary files ") || line.starts_with("GIT binary patch"))
          return change_answer(file_change_answer(*file, kind, {}, true, "git", true));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      }
      return change_answer(file_change_answer(*file, kind, diff_clip(text, complete), false, "git", true));
    }
    if (kind == "new") {
      auto lines = text_file_lines(file->path);
      if (!lines) return change_answer(file_change_answer(*file, kind, {}, true, "git", true));
      std::string t = "--- /dev/null\n+++ b/" + q + "\n@@ -0,0 +1," + std::to_string(lines->size()) + " @@\n";
      for (const auto& l : *lines) t += "+" + l + "\n";
      return change_answer(file_change_answer(*file, kind, diff_clip(t, true), false, "git", true));
    }
    if (kind == "changed") kind = "same";
    return change_answer(file_change_answer(*file, kind, {}, false, "git", true));
  }
  const auto edits = session_file_edits(db, session_id, w.folder, {file->path});
  auto entry = edits.find(project_path_key(file->path));
  const char* kind_now = present ? "changed" : "deleted";
  if (entry == edits.end()) return change_answer(file_change_answer(*file, kind_now, {}, false, "session", false));
  const FileEdit& fe = entry->second;
  if (!fe.rebuilt) {
    std::optional<std::string> current;
    if (present)
      if (auto bytes = file_bytes_read(file->path)) current = utf8_lossy(*bytes);
    return change_answer(
        file_change_answer(*file, kind_now, diff_clip(edit_list_diff(diff_label(*file), current, fe.ops), true), false, "session", false));
  }
  if (!fe.before && !fe.after) return change_answer(file_change_answer(*file, "gone", {}, false, "session", true));
  if (fe.before && fe.after && *fe.before == *fe.after)
    return change_answer(file_change_answer(*file, "same", {}, false, "session", true));
  const char* kind = !fe.before ? "new" : !fe.after ? "deleted" : "changed";
  return change_answer(
      file_change_answer(*file, kind, diff_clip(text_unified_diff(diff_label(*file), fe.before, fe.after), true), false, "session", true));
}

}  // namespace tv
