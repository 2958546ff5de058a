// The session's written files and their repositories. See repo_lookup.h.
#include "engine/changes/repo_lookup.h"

#include <sys/stat.h>

#include <filesystem>

#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/changes/git_read.h"
#include "engine/store/project_keys.h"
#include "engine/store/db.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

constexpr size_t kRevParseMost = 8192;
constexpr size_t kRevListMost = 200;
constexpr size_t kLsTreeMost = 4194304;
constexpr size_t kLsTreeBatch = 40;

std::string repo_first_line(std::string_view text, size_t index) {
  for (size_t i = 0; i < index; ++i) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return "";
    text.remove_prefix(nl + 1);
  }
  return std::string(text_trim(text.substr(0, text.find('\n'))));
}

bool repo_is_folder(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<std::string> path_rel_in_folder(const std::string& folder, const std::string& file) {
  std::string p = folder;
  for (char& c : p)
    if (c == '\\') c = '/';
  while (!p.empty() && p.back() == '/') p.pop_back();
  std::string f = file;
  for (char& c : f)
    if (c == '\\') c = '/';
  const size_t n = p.size();
  if (f.size() <= n + 1) return std::nullopt;
  if ((static_cast<unsigned char>(f[n]) & 0xC0) == 0x80) return std::nullopt;
  if (unicode_lower(std::string_view(f).substr(0, n)) != unicode_lower(std::string_view(p))) return std::nullopt;
  if (f[n] != '/') return std::nullopt;
  std::string rest = f.substr(n + 1);
  std::string_view r = rest;
  while (true) {
    size_t slash = r.find('/');
    if (r.substr(0, slash) == "..") return std::nullopt;
    if (slash == std::string_view::npos) break;
    r.remove_prefix(slash + 1);
  }
  return rest;
}

bool file_present(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::optional<SessionWrites>> session_writes_read(Db& db, const std::string& session_id) {
  SessionWrites out;
  std::vector<std::string> paths;
  {
    auto conn = db.lock();
    auto row = conn->one(
        "SELECT p.path, s.started_at FROM sessions s JOIN projects p ON p.id=s.project_id WHERE s.id=?1",
        [&](const Stmt& st) {
          out.folder = st.text(0);
          if (!st.is_null(1)) out.start = st.text(1);
          return true;
        },
        session_id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<SessionWrites>{};
    auto writes = conn->rows("SELECT path FROM file_writes WHERE session_id=?1 ORDER BY ts, id", first_text, session_id);
    if (!writes) return std::unexpected(writes.error());
    paths = std::move(*writes);
  }
  std::set<std::string> seen;
  for (auto& path : paths) {
    std::string full = fs::path(path).is_absolute() ? path : utf8_lossy((fs::path(out.folder) / path).string());
    if (!seen.insert(project_path_key(full)).second) continue;  // the earliest write wins
    WrittenFile file;
    file.rel = path_rel_in_folder(out.folder, full);
    file.path = std::move(full);
    out.files.push_back(std::move(file));
  }
  return std::optional<SessionWrites>(std::move(out));
}

RepoLookup repo_lookup_with(std::string git, std::optional<std::string> start) {
  RepoLookup lookup;
  if (!git.empty()) lookup.git = std::move(git);
  lookup.start = std::move(start);
  return lookup;
}

RepoLookup repo_lookup_new(std::optional<std::string> start) { return repo_lookup_with(git_program_of_path(), std::move(start)); }

std::optional<std::pair<size_t, std::string>> repo_locate(RepoLookup& lookup, const std::string& path) {
  if (!lookup.git) return std::nullopt;
  fs::path at(path);
  if (!at.has_filename()) return std::nullopt;
  std::vector<std::string> names{at.filename().string()};
  while (true) {
    if (!at.has_parent_path() || at.parent_path() == at) return std::nullopt;
    at = at.parent_path();
    if (repo_is_folder(at)) break;
    if (!at.has_filename()) return std::nullopt;
    names.insert(names.begin(), at.filename().string());
  }
  const std::string folder = utf8_lossy(at.string());
  auto cached = lookup.folders.find(folder);
  if (cached == lookup.folders.end()) {
    std::optional<std::pair<size_t, std::string>> answer;
    auto out = git_read_run(*lookup.git, folder, {"rev-parse", "--show-toplevel", "--show-prefix"}, kRevParseMost);
    std::string text = out ? utf8_lossy(out->bytes) : "";
    std::string top = repo_first_line(text, 0);
    if (out && !top.empty()) {
      std::string prefix = repo_first_line(text, 1);
      size_t number = lookup.repos.size();
      for (size_t i = 0; i < lookup.repos.size(); ++i)
        if (fs::path(lookup.repos[i].top) == fs::path(top)) number = i;
      if (number == lookup.repos.size()) {
        std::vector<std::string> args{"rev-list", "-1"};
        if (lookup.start) args.push_back("--before=" + *lookup.start);
        args.push_back("HEAD");
        auto base_out = git_read_run(*lookup.git, top, args, kRevListMost);
        std::string base = base_out ? std::string(text_trim(utf8_lossy(base_out->bytes))) : "";
        if (base.empty()) base = kEmptyTreeId;
        lookup.repos.push_back({*lookup.git, top, base});
      }
      answer = std::pair{number, prefix};
    }
    cached = lookup.folders.emplace(folder, std::move(answer)).first;
  }
  if (!cached->second) return std::nullopt;
  std::string inside = cached->second->second;
  for (size_t i = 0; i < names.size(); ++i) inside += (i ? "/" : "") + names[i];
  return std::pair{cached->second->first, inside};
}

std::set<std::string> paths_at_base(const RepoEntry& entry, const std::vector<std::string>& paths) {
  std::set<std::string> out;
  for (size_t from = 0; from < paths.size(); from += kLsTreeBatch) {
    std::vector<std::string> args{"ls-tree", "-z", "--name-only", "--full-name", entry.base, "--"};
    for (size_t i = from; i < std::min(paths.size(), from + kLsTreeBatch); ++i) args.push_back(paths[i]);
    auto got = git_read_run(entry.git, entry.top, args, kLsTreeMost);
    if (!got) continue;
    std::string text = utf8_lossy(got->bytes);
    std::string_view rest = text;
    while (!rest.empty()) {
      size_t nul = rest.find('\0');
      if (nul != 0) out.emplace(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  return out;
}

}  // namespace tv
