#include "engine/api/ownership.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/api/dispatch.h"
#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/base/thread_tally.h"
#include "engine/core/context.h"
#include "engine/store/project_keys.h"
#include "platform/owner.h"
#include "platform/thread_name.h"

namespace tv {

namespace {

constexpr size_t kOwnerReasonsKept = 20;
constexpr size_t kOwnerProgressEvery = 2000;

struct OwnerJob {
  std::string step = "working";
  int64_t done = 0;
  int64_t failed = 0;
  std::vector<std::string> not_taken;
  int64_t started_ms = 0;
  std::optional<int64_t> ended_ms;
};

struct OwnerRegistry {
  std::mutex lock;
  std::map<std::string, OwnerJob> jobs;  // by project_path_key of the trimmed path
};

OwnerRegistry& owner_registry() {
  static OwnerRegistry registry;
  return registry;
}

Json owner_job_json(const OwnerJob& job) {
  Json out = Json::object();
  out["step"] = job.step;
  out["done"] = job.done;
  out["failed"] = job.failed;
  out["not_taken"] = job.not_taken;
  out["started_ms"] = job.started_ms;
  out["ended_ms"] = job.ended_ms ? Json(*job.ended_ms) : Json(nullptr);
  return out;
}

bool owner_is_folder(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The counts of one walk, written to the registry now and then.
struct OwnerWalk {
  OwnerWalk(const std::string& k, const OwnerTools& t) : key(k), tools(t), me(platform::process_user_account()) {}
  const std::string& key;
  const OwnerTools& tools;
  std::optional<platform::OwnerAccount> me;
  int64_t done = 0;
  int64_t failed = 0;
  std::vector<std::string> not_taken;
  size_t seen = 0;

  void progress() {
    if (++seen % kOwnerProgressEvery != 0) return;
    auto& registry = owner_registry();
    std::lock_guard g(registry.lock);
    auto& job = registry.jobs[key];
    job.done = done;
    job.failed = failed;
  }

  void entry(const std::string& path) {
    const auto owner = platform::file_owner_account(path);
    if (me && owner && owner->sid == me->sid) {
      ++done;
    } else if (!me) {
      fail(path, "the user of this program could not be read");
    } else if (auto taken = tools.take(path); taken) {
      ++done;
    } else {
      fail(path, taken.error().display());
    }
    progress();
  }

  void fail(const std::string& path, const std::string& reason) {
    ++failed;
    if (not_taken.size() < kOwnerReasonsKept) not_taken.push_back(path + ": " + reason);
  }

  // Depth first, the folder before what it holds; a link is an entry, never followed.
  void folder(const std::string& path) {
    entry(path);
    DIR* dir = opendir(path.c_str());
    if (!dir) {
      ++failed;  // a folder whose listing is denied: counted, no reason kept
      progress();
      return;
    }
    std::vector<std::pair<std::string, bool>> children;
    while (dirent* d = readdir(dir)) {
      const std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat st {};
      const bool is_folder = lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      children.emplace_back(child, is_folder);
    }
    closedir(dir);
    for (const auto& [child, is_folder] : children) {
      if (is_folder)
        folder(child);
      else
        entry(child);
    }
  }
};

}  // namespace

OwnerTools owner_tools_default() {
  OwnerTools tools;
  tools.take = [](const std::string& path) { return platform::owner_take(path); };
  tools.start = [](std::function<void()> work, std::string& why) {
    try {
      std::thread([work = std::move(work), ticket = engine_threads().enter()]() mutable {
        platform::thread_name_set("tollivane-owner");
        thread_body_run("tollivane-owner", work);
        ticket.release();
      }).detach();
      return true;
    } catch (const std::system_error& e) {
      why = e.what();
      return false;
    }
  };
  return tools;
}

Json project_owner_status(std::string_view raw_path) {
  const std::string path(text_trim(raw_path));
  const auto me = platform::process_user_account();
  const auto folder = platform::file_owner_account(path);
  std::optional<platform::OwnerAccount> repository;
  struct stat st {};
  const std::string git = path + "/.git";
  if (lstat(git.c_str(), &st) == 0) repository = platform::file_owner_account(git);

  bool mine = false;
  if (folder) {
    mine = me && folder->sid == me->sid && (!repository || repository->sid == me->sid);
  } else {
    mine = !repository || (me && repository->sid == me->sid);
  }

  Json out = Json::object();
  out["can"] = true;
  out["me"] = me ? Json(me->name) : Json(nullptr);
  out["folder"] = folder ? Json(folder->name) : Json(nullptr);
  out["repository"] = repository ? Json(repository->name) : Json(nullptr);
  out["mine"] = mine;
  auto& registry = owner_registry();
  std::lock_guard g(registry.lock);
  const auto it = registry.jobs.find(project_path_key(path));
  out["work"] = it == registry.jobs.end() ? Json(nullptr) : owner_job_json(it->second);
  return out;
}

std::expected<Json, std::string> project_make_mine(std::string_view raw_path, std::function<void()> notifier,
                                                   const OwnerTools& tools) {
  const std::string path(text_trim(raw_path));
  if (!owner_is_folder(path)) return std::unexpected(path + " is no folder here");
  // One key for the job whichever way the path was written, trimmed or not, so that the
  // status reads the job this start made.
  const std::string key = project_path_key(path);
  auto& registry = owner_registry();
  {
    std::lock_guard g(registry.lock);
    auto it = registry.jobs.find(key);
    if (it != registry.jobs.end() && it->second.step == "working") return Json{{"begun", false}};
    OwnerJob job;
    job.started_ms = now_ms();
    registry.jobs[key] = std::move(job);
  }
  std::string why;
  auto work = [path, key, notifier = std::move(notifier), tools] { owner_take_worker(path, key, notifier, tools); };
  if (!tools.start(std::move(work), why)) {
    // Not left "working" for ever: a later start may try again.
    std::lock_guard g(registry.lock);
    auto& job = registry.jobs[key];
    job.step = "failed";
    job.ended_ms = now_ms();
    return std::unexpected(why.empty() ? std::string("the thread could not be started") : why);
  }
  return Json{{"begun", true}};
}

void owner_take_worker(const std::string& path, const std::string& key, const std::function<void()>& notifier,
                       const OwnerTools& tools) {
  OwnerWalk walk(key, tools);
  walk.folder(path);
  {
    auto& registry = owner_registry();
    std::lock_guard g(registry.lock);
    auto& job = registry.jobs[key];
    job.done = walk.done;
    job.failed = walk.failed;
    job.not_taken = std::move(walk.not_taken);
    job.step = walk.failed == 0 ? "done" : "failed";
    job.ended_ms = now_ms();
  }
  if (notifier) notifier();
}

namespace {

ApiOutcome cmd_project_owner(const EngineContext&, const Json& args) {
  auto path = arg_str_required(args, "path");
  if (!path) return api_from_arg(path.error());
  return api_answer_json(project_owner_status(*path));
}

ApiOutcome cmd_project_make_mine(const EngineContext& ctx, const Json& args) {
  auto path = arg_str_required(args, "path");
  if (!path) return api_from_arg(path.error());
  auto begun = project_make_mine(*path, [sink = ctx.events] {
    if (sink) sink("needs-changed", Json(nullptr));
  });
  if (!begun) return api_bad_request(begun.error());
  return api_answer_json(*begun);
}

constexpr Operation kSetupOperations[] = {
    {.name = "project_owner", .handler = cmd_project_owner},
    {.name = "project_make_mine", .handler = cmd_project_make_mine},
};

}  // namespace

std::span<const Operation> api_setup_operations() { return kSetupOperations; }

}  // namespace tv
