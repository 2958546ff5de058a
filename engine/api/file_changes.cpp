// File changes of a project folder. See file_changes.h.
#include "engine/api/file_changes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/project_files.h"
#include "engine/api/project_git.h"
#include "engine/base/args.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/host/context.h"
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

// Every entry of the tree at `full` must be inside the project, no link, at most 100000.
std::expected<void, std::string> tree_entries_check(const std::string& folder, const std::string& full,
                                                    size_t& kept) {
  if (!full.starts_with(folder)) return std::unexpected("files_outside");
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return std::unexpected(changes_io_code(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected("files_link");
  if (++kept > kTreeMost) return std::unexpected("files_many");
  if (!S_ISDIR(st.st_mode)) return {};
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(full.c_str()), ::closedir);
  if (!d) return std::unexpected("files_io");
  while (true) {
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) return errno == 0 ? std::expected<void, std::string>() : std::unexpected(std::string("files_io"));
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (auto r = tree_entries_check(folder, full + "/" + std::string(name), kept); !r) return r;
  }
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
  const std::string stem = shell_ascii_lower(name.substr(0, name.find('.')));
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

std::expected<void, std::string> file_make(const std::string& folder, std::string_view parent, std::string_view name,
                                           bool make_folder) {
  if (!file_name_is_valid(name)) return std::unexpected("files_name");
  auto checked = project_file_path_check(folder, parent);
  if (!checked) return std::unexpected(checked.error());
  struct stat st {};
  if (::stat(checked->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::unexpected("files_folder");
  if (shell_ascii_lower(name) == ".git") return std::unexpected("files_protected");
  const std::string target = *checked + "/" + std::string(name);
  if (::lstat(target.c_str(), &st) == 0) return std::unexpected("files_exists");
  auto dir = changes_open_folder(folder, parent);
  if (!dir) return std::unexpected(dir.error());
  const std::string leaf(name);
  if (make_folder) {
    if (::mkdirat(dir->get(), leaf.c_str(), 0777) != 0) return std::unexpected(changes_io_code(errno));
    return {};
  }
  const int fd = ::openat(dir->get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(changes_io_code(errno));
  ::close(fd);
  return {};
}

std::expected<void, std::string> file_trash(const std::string& folder, std::string_view path, bool confirmed) {
  if (!confirmed) return std::unexpected("files_confirm");
  if (file_path_parts(path).empty()) return std::unexpected("files_protected");
  auto full = project_file_path_check(folder, path);
  if (!full) return std::unexpected(full.error());
  size_t kept = 0;
  if (auto tree = tree_entries_check(folder, *full, kept); !tree) return std::unexpected(tree.error());
  // The folders on the way are opened again without following links, so a part swapped
  // for a link since the check is refused; the entry is then named through that folder.
  const auto parts = file_path_parts(path);
  std::string parent_rel;
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent_rel += (i ? "/" : "") + parts[i];
  auto dir = changes_open_folder(folder, parent_rel);
  if (!dir) return std::unexpected(dir.error());
  struct stat st {};
  if (::fstatat(dir->get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected("files_io");
  if (S_ISLNK(st.st_mode)) return std::unexpected("files_link");
  const std::string through = "/proc/self/fd/" + std::to_string(dir->get());
  char real[4096];
  const ssize_t n = ::readlink(through.c_str(), real, sizeof real - 1);
  if (n <= 0) return std::unexpected("files_io");
  const std::string parent_real(real, static_cast<size_t>(n));
  if (parent_real != folder && !parent_real.starts_with(folder + "/")) return std::unexpected("files_link");
  if (!platform::trash_move(parent_real + "/" + parts.back())) return std::unexpected("files_trash");
  return {};
}

ApiOutcome api_file_changes_dispatch(const EngineContext& ctx, std::string_view name, const Json& args) {
  const bool make = name == "project_file_make";
  if (!make && name != "project_file_trash") return api_not_mine();
  auto project = int64_field(args, "project");
  if (!project) return api_from_arg(arg_missing("project").error());
  auto folder = project_file_target_check(*ctx.db, *project);
  if (!folder) return api_refused(Json{{"code", folder.error()}});
  const bool flag = json_member(args, make ? "folder" : "confirmed") == true;
  if (make) {
    auto entry = arg_str_required(args, "name");
    if (!entry) return api_from_arg(entry.error());
    return changes_answer(file_make(*folder, json_text_member(args, "parent").value_or(""), *entry, flag));
  }
  auto path = arg_str_required(args, "path");
  if (!path) return api_from_arg(path.error());
  return changes_answer(file_trash(*folder, *path, flag));
}

}  // namespace tv
