// Git state of a project's files. See project_git.h.
#include "engine/api/project_git.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "engine/api/projects.h"
#include "engine/base/args.h"
#include "engine/base/clock.h"
#include "engine/base/files.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/store/db.h"
#include "platform/process.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

constexpr size_t kGitOutputMost = 2097152;
constexpr std::chrono::milliseconds kGitWait{5000};

// The repository's top: the first folder from the project upward that holds ".git"; the
// project folder itself when none does.
std::string git_place_of(const std::string& folder) {
  fs::path at(folder);
  while (true) {
    std::error_code ec;
    if (fs::exists(at / ".git", ec)) break;
    if (!at.has_parent_path() || at.parent_path() == at) return "";
    at = at.parent_path();
  }
  const std::string top = at.string();
  if (top == folder || folder.size() <= top.size()) return "";
  std::string place = folder.substr(top.size());
  while (!place.empty() && place.front() == '/') place.erase(0, 1);
  return place;
}

std::string git_state_of(char x, char y) {
  if (x == '!' && y == '!') return "ignored";
  if (x == '?' && y == '?') return "U";
  // Both sides added or both deleted are unmerged states too.
  if (x == 'U' || y == 'U' || (x == 'A' && y == 'A') || (x == 'D' && y == 'D')) return "C";
  if (x == 'D' || y == 'D') return "D";
  if (x == 'A' || y == 'A') return "A";
  if (x == 'R' || y == 'R') return "R";
  return "M";
}

}  // namespace

std::expected<std::string, std::string> project_file_target_check(Db& db, int64_t project_id) {
  auto list = projects_overview(db, false, now_ms());
  if (!list) return std::unexpected("files_io");
  const ProjectOverview* found = nullptr;
  for (const auto& p : *list)
    if (p.id == project_id) found = &p;
  if (!found) return std::unexpected("files_project");
  struct stat st {};
  if (::lstat(found->path.c_str(), &st) != 0) return std::unexpected(errno == EEXIST ? "files_exists" : "files_io");
  if (S_ISLNK(st.st_mode)) return std::unexpected("files_link");
  std::error_code ec;
  auto canonical = fs::canonical(found->path, ec);
  if (ec) return std::unexpected("files_io");
  return canonical.string();
}

std::map<std::string, std::string> git_status_parse(std::string_view output, std::string_view place) {
  std::map<std::string, std::string> out;
  bool skip_next = false;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\0', at);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view record = output.substr(at, end - at);
    at = end + 1;
    if (skip_next) {
      skip_next = false;
      continue;
    }
    if (record.size() <= 3) continue;
    const char x = record[0], y = record[1];
    if (x == 'C' || y == 'C' || x == 'R' || y == 'R') skip_next = true;  // the old path follows
    std::string path = utf8_lossy(record.substr(3));
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (!place.empty()) {
      const std::string prefix = std::string(place) + "/";
      if (!path.starts_with(prefix)) continue;
      path.erase(0, prefix.size());
    }
    out[path] = git_state_of(x, y);
  }
  return out;
}

std::map<std::string, std::string> git_status_of(const std::string& folder) {
  const std::string git = git_program_of_path();
  if (git.empty()) return {};
  const std::string place = git_place_of(folder);
  auto output = git_read_run(git, folder, {"status", "--porcelain=v1", "-z", "--ignored=matching", "--untracked-files=normal", "--", "."},
                             kGitOutputMost, kGitWait);
  if (!output || output->cut) return {};
  return git_status_parse(output->bytes, place);
}

namespace {

ApiOutcome cmd_project_files_git(const EngineContext& ctx, const Json& args) {
  auto project = int64_field(args, "project");
  if (!project) return api_from_arg(arg_missing("project").error());
  auto folder = project_file_target_check(*ctx.db, *project);
  if (!folder) return api_refused(Json{{"code", folder.error()}});
  Json out = Json::object();
  for (const auto& [path, state] : git_status_of(*folder)) out[path] = state;
  return api_answer_json(out);
}

constexpr Operation kProjectGitOperations[] = {
    {.name = "project_files_git", .handler = cmd_project_files_git, .callers = kStudioPhone},
};

}  // namespace

std::span<const Operation> api_project_git_operations() { return kProjectGitOperations; }

}  // namespace tv
