// File changes of a project folder. See file_changes.h.
#include "engine/api/file_changes.h"

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <cerrno>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/project_files.h"
#include "engine/api/project_git.h"
#include "engine/base/args.h"
#include "engine/base/random.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/core/context.h"
#include "platform/process.h"
#include "platform/trash.h"

namespace tv {

namespace {

constexpr size_t kTreeMost = 100000;

std::string changes_io_code(int error) { return error == EEXIST ? "files_exists" : "files_io"; }

// Opens the folder at `rel` below the project folder one part at a time, never following a
// link: a part that became a link since it was checked refuses instead of being followed.
std::expected<platform::UniqueFd, std::string> changes_open_folder(const std::string& folder, std::string_view rel) {
  platform::UniqueFd at(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!at.valid()) return std::unexpected(errno == ELOOP || errno == ENOTDIR ? "files_link" : changes_io_code(errno));
  for (const auto& part : file_path_parts(rel)) {
    if (part == "..") return std::unexpected("files_outside");
    platform::UniqueFd next(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      struct stat st {};
      if (::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected("files_link");
      return std::unexpected(errno == ENOTDIR ? "files_folder" : changes_io_code(errno));
    }
    at = std::move(next);
  }
  return at;
}

// A folder being walked: its open descriptor, the copy's folder when copying, and the names
// in it still to visit.
struct ChangesLevel {
  platform::UniqueFd src;
  platform::UniqueFd dst;
  std::vector<std::string> names;
  size_t next = 0;
};

// The names in the open folder; past the tree's limit the walk refuses instead of reading
// a huge folder into memory.
std::expected<std::vector<std::string>, std::string> changes_folder_names(int fd, size_t kept) {
  const int own = ::dup(fd);
  if (own < 0) return std::unexpected("files_io");
  std::unique_ptr<DIR, int (*)(DIR*)> d(::fdopendir(own), ::closedir);
  if (!d) {
    ::close(own);
    return std::unexpected("files_io");
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (kept + names.size() >= kTreeMost) return std::unexpected("files_many");
    names.emplace_back(name);
  }
  if (errno != 0) return std::unexpected("files_io");
  std::sort(names.begin(), names.end());
  return names;
}

// Copies the regular file `leaf` of `at` to a new file `dst_leaf` of `dst_at`. Anything but a
// regular file is refused: opening a pipe for reading would wait for a writer for ever.
std::expected<void, std::string> changes_copy_file(int at, const std::string& leaf, int dst_at,
                                                   const std::string& dst_leaf) {
  platform::UniqueFd src(::openat(at, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src.valid()) return std::unexpected(errno == ELOOP ? "files_link" : changes_io_code(errno));
  struct stat st {};
  if (::fstat(src.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected("files_io");
  platform::UniqueFd dst(
      ::openat(dst_at, dst_leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!dst.valid()) return std::unexpected(changes_io_code(errno));
  std::array<char, 8192> chunk{};
  while (true) {
    auto got = src.read_some(chunk.data(), chunk.size());
    if (!got) return std::unexpected("files_io");
    if (*got == 0) return {};
    if (!dst.write_all(std::string_view(chunk.data(), *got))) return std::unexpected("files_io");
  }
}

// Visits one entry of a tree without following it: refuses a link, counts it against the
// limit and, with a destination folder, makes its copy there. A folder gives its level.
std::expected<std::optional<ChangesLevel>, std::string> changes_visit(int at, const std::string& leaf, int dst_at,
                                                                     const std::string& dst_leaf, size_t& kept) {
  struct stat st {};
  if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(changes_io_code(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected("files_link");
  if (++kept > kTreeMost) return std::unexpected("files_many");
  const bool copying = dst_at >= 0;
  if (!S_ISDIR(st.st_mode)) {
    if (copying) {
      if (auto copied = changes_copy_file(at, leaf, dst_at, dst_leaf); !copied) return std::unexpected(copied.error());
    }
    return std::nullopt;
  }
  ChangesLevel level;
  level.src = platform::UniqueFd(::openat(at, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!level.src.valid())
    return std::unexpected(errno == ELOOP || errno == ENOTDIR ? "files_link" : changes_io_code(errno));
  if (copying) {
    if (::mkdirat(dst_at, dst_leaf.c_str(), 0777) != 0) return std::unexpected(changes_io_code(errno));
    level.dst = platform::UniqueFd(::openat(dst_at, dst_leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!level.dst.valid()) return std::unexpected(errno == ELOOP ? "files_link" : changes_io_code(errno));
  }
  auto names = changes_folder_names(level.src.get(), kept);
  if (!names) return std::unexpected(names.error());
  level.names = std::move(*names);
  return level;
}

// Walks the tree at `leaf` of the open folder `at`, the entry itself first and parents before
// their contents, without following links and holding only the folders on the current way
// open (no recursion, so a deep tree cannot exhaust the stack). With `dst_at` (else -1) each
// entry is copied below `dst_leaf` as it is visited; the first refusal ends the walk.
std::expected<void, std::string> changes_tree_walk(int at, const std::string& leaf, int dst_at,
                                                   const std::string& dst_leaf) {
  size_t kept = 0;
  auto top = changes_visit(at, leaf, dst_at, dst_leaf, kept);
  if (!top) return std::unexpected(top.error());
  std::vector<ChangesLevel> way;
  if (*top) way.push_back(std::move(**top));
  while (!way.empty()) {
    ChangesLevel& level = way.back();
    if (level.next == level.names.size()) {
      way.pop_back();
      continue;
    }
    const std::string name = level.names[level.next++];
    auto sub = changes_visit(level.src.get(), name, level.dst.get(), name, kept);
    if (!sub) return std::unexpected(sub.error());
    if (*sub) way.push_back(std::move(**sub));
  }
  return {};
}

// An existing entry of the project named through its folder, opened without following links.
struct ChangesSource {
  platform::UniqueFd dir;
  std::string leaf;
  std::vector<std::string> parts;  // relative to the project folder
};

std::expected<ChangesSource, std::string> changes_source(const std::string& folder, std::string_view path) {
  auto parts = file_path_parts(path);
  // The project folder itself is never moved or thrown away.
  if (parts.empty()) return std::unexpected("files_protected");
  if (auto full = project_file_path_check(folder, path); !full) return std::unexpected(full.error());
  std::string parent_rel;
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent_rel += (i ? "/" : "") + parts[i];
  auto dir = changes_open_folder(folder, parent_rel);
  if (!dir) return std::unexpected(dir.error());
  ChangesSource out{std::move(*dir), parts.back(), std::move(parts)};
  return out;
}

// Where a new entry goes: its folder opened without following links, its name and parts.
struct ChangesTarget {
  platform::UniqueFd dir;
  std::string leaf;
  std::vector<std::string> parts;
};

std::expected<ChangesTarget, std::string> new_entry_target(const std::string& folder, std::string_view parent,
                                                           std::string_view name) {
  if (!file_name_is_valid(name)) return std::unexpected("files_name");
  auto checked = project_file_path_check(folder, parent);
  if (!checked) return std::unexpected(checked.error());
  struct stat st {};
  if (::stat(checked->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected("files_folder");
  if (ascii_lower(name) == ".git") return std::unexpected("files_protected");
  auto dir = changes_open_folder(folder, parent);
  if (!dir) return std::unexpected(dir.error());
  ChangesTarget out{std::move(*dir), std::string(name), file_path_parts(parent)};
  if (::fstatat(out.dir.get(), out.leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected("files_exists");
  out.parts.push_back(out.leaf);
  return out;
}

// One rename that never replaces an entry and never copies across file systems.
std::expected<void, std::string> changes_rename(int from_at, const std::string& from, int to_at,
                                                const std::string& to) {
  if (::renameat2(from_at, from.c_str(), to_at, to.c_str(), RENAME_NOREPLACE) != 0)
    return std::unexpected(changes_io_code(errno));
  return {};
}

bool changes_same_entry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A move that only changes the letter case of a name on a file system that ignores case:
// the target already names the source itself, so the move goes through a temporary name.
// None when the move is not of that kind.
std::optional<std::expected<void, std::string>> changes_case_rename(const std::string& folder, ChangesSource& source,
                                                                    std::string_view parent, std::string_view name) {
  if (auto checked = project_file_path_check(folder, parent); !checked)
    return std::expected<void, std::string>(std::unexpected(checked.error()));
  auto dir = changes_open_folder(folder, parent);
  if (!dir) return std::nullopt;
  const std::string leaf(name);
  struct stat target {}, src {}, to_dir {}, from_dir {};
  if (::fstatat(dir->get(), leaf.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstatat(source.dir.get(), source.leaf.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(dir->get(), &to_dir) != 0 || ::fstat(source.dir.get(), &from_dir) != 0)
    return std::nullopt;
  if (!changes_same_entry(target, src) || !changes_same_entry(to_dir, from_dir)) return std::nullopt;
  if (auto tree = changes_tree_walk(source.dir.get(), source.leaf, -1, ""); !tree)
    return std::expected<void, std::string>(std::unexpected(tree.error()));
  if (source.leaf == leaf) return std::expected<void, std::string>();
  return rename_through_temporary(dir->get(), source.leaf, leaf);
}

ApiOutcome changes_answer(const std::expected<void, std::string>& done) {
  if (!done) return api_refused(Json{{"code", done.error()}});
  return api_answer_null();
}

}  // namespace

bool file_name_is_valid(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 240) return false;
  if (name.back() == ' ' || name.back() == '.') return false;
  if (name.find_first_of("/\\<>:|?*\"") != std::string_view::npos) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
  }
  const std::string stem = ascii_lower(name.substr(0, name.find('.')));
  static constexpr std::array<std::string_view, 6> kDevices = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (auto d : kDevices)
    if (stem == d) return false;
  if (stem.size() >= 4 && (stem.starts_with("com") || stem.starts_with("lpt"))) {
    const std::string_view tail = std::string_view(stem).substr(3);
    if ((tail.size() == 1 && tail[0] >= '1' && tail[0] <= '9') || tail == "\u00b9" || tail == "\u00b2" ||
        tail == "\u00b3")
      return false;
  }
  return true;
}

std::expected<void, std::string> rename_through_temporary(int dir, const std::string& from, const std::string& to) {
  const std::string temporary = ".tollivane-rename-" + uuid_v4_text();
  if (auto first = changes_rename(dir, from, dir, temporary); !first) return first;
  auto second = changes_rename(dir, temporary, dir, to);
  // Put the entry back under its old name; when even that fails it stays under the
  // temporary name beside it rather than being lost.
  if (!second) (void)changes_rename(dir, temporary, dir, from);
  return second;
}

std::expected<void, std::string> file_make(const std::string& folder, std::string_view parent, std::string_view name,
                                           bool make_folder) {
  auto target = new_entry_target(folder, parent, name);
  if (!target) return std::unexpected(target.error());
  if (make_folder) {
    if (::mkdirat(target->dir.get(), target->leaf.c_str(), 0777) != 0) return std::unexpected(changes_io_code(errno));
    return {};
  }
  const int fd =
      ::openat(target->dir.get(), target->leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(changes_io_code(errno));
  ::close(fd);
  return {};
}

std::expected<void, std::string> file_transfer(const std::string& folder, std::string_view path,
                                               std::string_view parent, std::string_view name, bool copy) {
  auto source = changes_source(folder, path);
  if (!source) return std::unexpected(source.error());
  if (!copy && file_name_is_valid(name)) {
    if (auto renamed = changes_case_rename(folder, *source, parent, name)) return *renamed;
  }
  auto target = new_entry_target(folder, parent, name);
  if (!target) return std::unexpected(target.error());
  if (target->parts.size() > source->parts.size() &&
      std::equal(source->parts.begin(), source->parts.end(), target->parts.begin()))
    return std::unexpected("files_inside");
  // The whole tree is checked before anything is made, so a link deep inside refuses a copy
  // without leaving half of it behind; the copy then walks it again without following links.
  if (auto tree = changes_tree_walk(source->dir.get(), source->leaf, -1, ""); !tree) return tree;
  if (copy) return changes_tree_walk(source->dir.get(), source->leaf, target->dir.get(), target->leaf);
  return changes_rename(source->dir.get(), source->leaf, target->dir.get(), target->leaf);
}

std::expected<void, std::string> file_trash(const std::string& folder, std::string_view path, bool confirmed) {
  if (!confirmed) return std::unexpected("files_confirm");
  auto source = changes_source(folder, path);
  if (!source) return std::unexpected(source.error());
  if (auto tree = changes_tree_walk(source->dir.get(), source->leaf, -1, ""); !tree) return tree;
  // The Trash takes a path: name the entry through the folder already opened without
  // following links, and make sure that folder is still inside the project.
  const std::string through = "/proc/self/fd/" + std::to_string(source->dir.get());
  char real[4096];
  const ssize_t n = ::readlink(through.c_str(), real, sizeof real - 1);
  if (n <= 0) return std::unexpected("files_io");
  const std::string parent_real(real, static_cast<size_t>(n));
  if (parent_real != folder && !parent_real.starts_with(folder + "/")) return std::unexpected("files_link");
  if (!platform::trash_move(parent_real + "/" + source->leaf)) return std::unexpected("files_trash");
  return {};
}

namespace {

enum class FileChange { make, transfer, trash };

ApiOutcome file_change_serve(const EngineContext& ctx, FileChange change, const Json& args) {
  auto project = int64_field(args, "project");
  if (!project) return api_from_arg(arg_missing("project").error());
  auto folder = project_file_target_check(*ctx.db, *project);
  if (!folder) return api_refused(Json{{"code", folder.error()}});
  const std::string parent = json_text_member(args, "parent").value_or("");
  if (change == FileChange::make) {
    auto entry = arg_str_required(args, "name");
    if (!entry) return api_from_arg(entry.error());
    return changes_answer(file_make(*folder, parent, *entry, json_member(args, "folder") == true));
  }
  auto path = arg_str_required(args, "path");
  if (!path) return api_from_arg(path.error());
  if (change == FileChange::trash) return changes_answer(file_trash(*folder, *path, json_member(args, "confirmed") == true));
  auto entry = arg_str_required(args, "name");
  if (!entry) return api_from_arg(entry.error());
  return changes_answer(file_transfer(*folder, *path, parent, *entry, json_member(args, "copy") == true));
}

ApiOutcome cmd_project_file_make(const EngineContext& c, const Json& a) { return file_change_serve(c, FileChange::make, a); }
ApiOutcome cmd_project_file_transfer(const EngineContext& c, const Json& a) {
  return file_change_serve(c, FileChange::transfer, a);
}
ApiOutcome cmd_project_file_trash(const EngineContext& c, const Json& a) { return file_change_serve(c, FileChange::trash, a); }

constexpr Operation kFileChangesOperations[] = {
    {.name = "project_file_make", .handler = cmd_project_file_make, .callers = kStudioPhone},
    {.name = "project_file_transfer", .handler = cmd_project_file_transfer, .callers = kStudioPhone},
    {.name = "project_file_trash", .handler = cmd_project_file_trash, .callers = kStudioPhone},
};

}  // namespace

std::span<const Operation> api_file_changes_operations() { return kFileChangesOperations; }

}  // namespace tv
