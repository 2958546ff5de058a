// Inside checks and the profile folder; see inside.h.
#include "engine/permit/shell/inside.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "engine/base/path_text.h"
#include "engine/base/unicode.h"
#include "engine/permit/shell/check.h"
#include "engine/permit/shell/path_forms.h"
#include "engine/permit/shell/path_values.h"
#include "engine/permit/shell/path_words.h"
#include "engine/permit/shell/protected.h"
#include "engine/permit/shell/words.h"
#include "platform/folders.h"

namespace tv {

namespace {

bool key_inside(std::string_view key, std::string_view folder_key) {
  if (folder_key.empty()) return false;
  return key == folder_key ||
         (key.size() > folder_key.size() && key.starts_with(folder_key) && key[folder_key.size()] == '/');
}

std::string_view without_private(std::string_view key) {
  if (key.starts_with("private/")) key.remove_prefix(8);
  return key;
}

// The real location with every link followed; none when the path cannot be resolved.
std::optional<std::string> real_location(const std::string& path) {
  if (path.empty()) return std::nullopt;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
// Set while a KnownFolderOverride lives: the outer optional says whether one does.
std::optional<std::optional<std::string>>& override_value() {
  static std::optional<std::optional<std::string>> v;
  return v;
}

}  // namespace

bool path_is_inside(std::string_view key, std::string_view folder) { return key_inside(key, path_key(folder)); }

namespace {

// An absolute path as the file system reaches it: the real location of its longest
// existing part (links followed) with the rest added back. A path that is not absolute, or
// cannot be resolved, is taken as written.
std::string path_reached(std::string_view path) {
  if (!path.starts_with('/')) return std::string(path);
  if (auto real = path_real_resolve(path)) return *real;
  return std::string(path);
}

// The path lies in the folder as written and, with every link followed, where the folder
// really is: a link inside the folder that leads out of it leads outside.
bool inside_reached(const std::string& key, std::string_view path, std::string_view folder,
                    std::optional<std::string>& reached) {
  if (!path_is_inside(key, folder)) return false;
  if (!path.starts_with('/') || !folder.starts_with('/')) return true;
  if (!reached) reached = path_key(path_reached(path));
  return key_inside(*reached, path_key(path_reached(folder)));
}

bool inside_temp(std::string_view key, const std::string& temp_key) {
  std::string_view k = without_private(key);
  std::string_view t = without_private(temp_key);
  return (!t.empty() && key_inside(k, t)) || key_inside(k, "tmp");
}

}  // namespace

bool path_inside_project(const ShellProject& project, std::string_view path) {
  const std::string key = path_key(path);
  std::optional<std::string> reached;
  if (inside_reached(key, path, project.project_folder, reached)) return true;
  for (const auto& f : project.extra_folders) {
    if (inside_reached(key, path, f, reached)) return true;
  }
  if (!project.temp_folder) return false;
  const std::string temp_key = path_key(*project.temp_folder);
  if (!inside_temp(key, temp_key)) return false;
  if (!path.starts_with('/')) return true;
  // Through a link the temporary folder can lead anywhere: the place reached must be in it too.
  if (!reached) reached = path_key(path_reached(path));
  return inside_temp(*reached, path_key(path_reached(*project.temp_folder)));
}

bool path_inside_allowed(const ShellProject& project, std::string_view path) {
  if (path_inside_project(project, path)) return true;
  const std::string key = path_key(path);
  std::optional<std::string> reached;
  for (const auto& f : project.allowed_folders) {
    if (inside_reached(key, path, f, reached)) return true;
  }
  if (!project.linked_folder || !path_is_inside(key, *project.linked_folder)) return false;
  auto linked_real = real_location(*project.linked_folder);
  if (!linked_real) return false;
  // A file that does not exist yet is judged by its nearest folder that does.
  std::filesystem::path p{std::string(path)};
  for (;;) {
    if (auto real = real_location(p.string())) return path_is_inside(path_key(*real), *linked_real);
    auto parent = p.parent_path();
    if (parent.empty() || parent == p) return false;
    p = parent;
  }
}

bool path_equals_any(const std::vector<std::string>& folders, std::string_view path) {
  const std::string key = path_key(path);
  for (const auto& f : folders) {
    if (path_key(f) == key) return true;
  }
  return false;
}

std::optional<std::string> known_folder_path() {
  {
    std::lock_guard lk(override_mutex());
    if (override_value()) {
      const auto& v = *override_value();
      if (!v) return std::nullopt;
      return path_text_forward(*v);
    }
  }
  auto home = platform::home_dir();
  if (!home || home->empty()) return std::nullopt;
  return path_text_forward(*home);
}

KnownFolderOverride::KnownFolderOverride(std::optional<std::string> folder) {
  std::lock_guard lk(override_mutex());
  previous_ = std::move(override_value());
  override_value() = std::move(folder);
}

KnownFolderOverride::~KnownFolderOverride() {
  std::lock_guard lk(override_mutex());
  override_value() = std::move(previous_);
}

std::optional<std::string> current_folder_known(const std::optional<std::string>& folder) {
  if (!folder || path_key(*folder).starts_with(shell_nowhere_key)) return std::nullopt;
  return folder;
}

std::string path_text_forward(std::string_view path) {
  std::string out = utf8_encode(utf8_decode(path));
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

namespace {

// Inside a folder in which paths named by shell words count as inside.
bool inside_shell_folder(const ShellProject& project, const std::string& key) {
  for (const auto& f : project.shell_folders) {
    if (path_is_inside(key, f)) return true;
  }
  return false;
}

}  // namespace

bool shell_path_word_inside(ShellCheck& check, std::string_view word) {
  if (shell_path_stays_inside(check, word)) return true;
  if (registry_path_text(unicode_lower(word))) return false;
  std::optional<std::string> blanked = shell_word_variables_blanked(check, word);
  if (!blanked) return false;
  const std::string base = check.current_folder ? *check.current_folder : std::string(kNowhereFolder);
  std::optional<std::string> path = shell_arg_to_path(*blanked, base);
  if (!path || path_under_unknown_folder(*path)) {
    shell_path_note_outside(check, word);
    return false;
  }
  if (check.project &&
      (path_inside_allowed(*check.project, *path) || inside_shell_folder(*check.project, path_key(*path)))) {
    return true;
  }
  shell_path_note_outside(check, word);
  return false;
}

bool shell_word_path_inside(const ShellCheck& check, std::string_view word) {
  std::optional<std::string> blanked = shell_word_variables_blanked(check, word);
  std::optional<std::string> folder = current_folder_known(check.current_folder);
  if (!blanked || !folder || !check.project) return false;
  std::optional<std::string> path = shell_arg_to_path(*blanked, *folder);
  if (!path) return false;
  return path_inside_allowed(*check.project, *path) || inside_shell_folder(*check.project, path_key(*path));
}

bool shell_path_check(bool mode, ShellCheck& check, std::string_view word) {
  return mode ? shell_path_word_inside(check, word) : shell_path_ok_or_note(check, word);
}

bool shell_path_ok_or_note(ShellCheck& check, std::string_view word) {
  if (shell_path_stays_inside(check, word)) return true;
  shell_path_note_outside(check, word);
  return false;
}

bool shell_path_ok_owned(const ShellCheck& check, std::string_view text) { return shell_path_stays_inside(check, text); }

}  // namespace tv
