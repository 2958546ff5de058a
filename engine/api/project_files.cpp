// Project folder listing. See project_files.h.
#include "engine/api/project_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

#include <nlohmann/json.hpp>

#include "engine/api/project_git.h"
#include "engine/base/args.h"
#include "engine/base/media_type.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/core/context.h"

namespace tv {

namespace {

constexpr size_t kLevelMost = 5000;
constexpr size_t kSearchItemsMost = 20000;
constexpr size_t kSearchMatchesMost = 300;

std::string files_io_code(int error) { return error == EEXIST ? "files_exists" : "files_io"; }

Json file_entry_json(const FileEntry& e) {
  return Json{{"name", e.name},   {"path", e.path},   {"folder", e.folder}, {"link", e.link},
              {"heavy", e.heavy}, {"bytes", e.bytes}, {"media", e.media}};
}

// Walks the tree below `dir` parents first; false when a folder cannot be read.
bool files_search_walk(const std::string& folder, const std::string& dir, const std::string& needle,
                       FilesListing& out, size_t& items) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return false;
  while (true) {
    if (items >= kSearchItemsMost || out.entries.size() >= kSearchMatchesMost) {
      out.limited = true;
      return true;
    }
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) return errno == 0;
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string full = dir + "/" + name;
    struct stat st {};
    if (name_is_heavy(name) || ::lstat(full.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    ++items;
    if (unicode_lower(utf8_lossy(name)).find(needle) != std::string::npos) {
      if (auto entry = file_entry_of(folder, full)) out.entries.push_back(std::move(*entry));
    }
    if (S_ISDIR(st.st_mode) && !files_search_walk(folder, full, needle, out, items)) return false;
    if (out.limited) return true;
  }
}

}  // namespace

bool name_is_heavy(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kHeavy = {
      "obj",   "bin",    "temp",    "dist",     ".git",        "venv",        ".next",
      "build", ".venv",  "target",  "library",  "packages",    "__pycache__", "node_modules"};
  if (!utf8_valid(name)) return false;
  const std::string lower = ascii_lower(name);
  return std::find(kHeavy.begin(), kHeavy.end(), lower) != kHeavy.end();
}

std::vector<std::string> file_path_parts(std::string_view path) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find_first_of("/\\", at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    at = end + 1;
    if (!part.empty() && part != ".") out.emplace_back(part);
  }
  return out;
}

std::expected<std::string, std::string> project_file_path_check(const std::string& folder, std::string_view path) {
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return std::unexpected("files_outside");
  if (path.size() >= 2 && path[1] == ':') return std::unexpected("files_outside");
  std::string full = folder;
  for (const auto& part : file_path_parts(path)) {
    if (part == "..") return std::unexpected("files_outside");
    if (ascii_lower(part) == ".git") return std::unexpected("files_protected");
    full += "/";
    full += part;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return std::unexpected(files_io_code(errno));
    if (S_ISLNK(st.st_mode)) return std::unexpected("files_link");
  }
  return full;
}

std::optional<FileEntry> file_entry_of(const std::string& folder, const std::string& full) {
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return std::nullopt;
  FileEntry e;
  e.link = S_ISLNK(st.st_mode);
  if (e.link) {
    struct stat target {};
    e.folder = ::stat(full.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  } else {
    e.folder = S_ISDIR(st.st_mode);
  }
  const size_t slash = full.rfind('/');
  e.name = utf8_lossy(slash == std::string::npos ? full : full.substr(slash + 1));
  if (full.starts_with(folder)) {
    std::string rel = full.substr(folder.size());
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    e.path = utf8_lossy(rel);
  }
  e.heavy = name_is_heavy(slash == std::string::npos ? full : full.substr(slash + 1));
  e.bytes = static_cast<uint64_t>(st.st_size);
  if (!e.folder) e.media = media_type_of(full);
  return e;
}

std::expected<FilesListing, std::string> project_files_list(const std::string& folder, std::string_view path,
                                                            std::string_view filter) {
  auto dir = project_file_path_check(folder, path);
  if (!dir) return std::unexpected(dir.error());
  FilesListing out;
  if (text_trim(filter).empty()) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir->c_str()), ::closedir);
    if (!d) return std::unexpected(files_io_code(errno));
    while (true) {
      errno = 0;
      dirent* e = ::readdir(d.get());
      if (!e) {
        if (errno != 0) return std::unexpected(files_io_code(errno));
        break;
      }
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (auto entry = file_entry_of(folder, *dir + "/" + std::string(name))) out.entries.push_back(std::move(*entry));
      if (out.entries.size() >= kLevelMost) {
        out.limited = true;
        break;
      }
    }
  } else {
    struct stat st {};
    if (::stat(dir->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      size_t items = 1;  // the folder itself
      if (!files_search_walk(folder, *dir, unicode_lower(std::string(filter)), out, items))
        return std::unexpected("files_io");
    }
  }
  std::stable_sort(out.entries.begin(), out.entries.end(), [](const FileEntry& a, const FileEntry& b) {
    if (a.folder != b.folder) return a.folder;
    return unicode_lower(a.name) < unicode_lower(b.name);
  });
  return out;
}

namespace {

ApiOutcome cmd_project_files(const EngineContext& ctx, const Json& args) {
  auto project = int64_field(args, "project");
  if (!project) return api_from_arg(arg_missing("project").error());
  auto folder = project_file_target_check(*ctx.db, *project);
  if (!folder) return api_refused(Json{{"code", folder.error()}});
  const std::string path = json_text_member(args, "path").value_or("");
  const std::string filter = json_text_member(args, "filter").value_or("");
  auto listing = project_files_list(*folder, path, filter);
  if (!listing) return api_refused(Json{{"code", listing.error()}});
  Json entries = Json::array();
  for (const auto& e : listing->entries) entries.push_back(file_entry_json(e));
  return api_answer_json(Json{{"entries", std::move(entries)}, {"limited", listing->limited}});
}

constexpr Operation kProjectFilesOperations[] = {
    {.name = "project_files", .handler = cmd_project_files, .callers = kStudioPhone},
};

}  // namespace

std::span<const Operation> api_project_files_operations() { return kProjectFilesOperations; }

}  // namespace tv
