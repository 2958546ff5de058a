// The models and reasoning effort with which each background task asks the chosen agent
// program: the person's setting per task and program, else the task's default; and the
// model lists that Codex and Grok keep in their home folders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv {

class Db;

/// The models to try, in order (at least one), and the effort ("" leaves it to the program).
struct TaskModels {
  std::vector<std::string> models;
  std::string effort;
  bool operator==(const TaskModels&) const = default;
};

/// The ten background tasks, also the names of their scratch folders.
inline constexpr std::string_view kAskTasks[] = {"read", "draft", "translate", "screen", "review",
                                                 "map",  "explain", "describe", "market", "memory-extract"};

/// The models and effort of a task for a program ("claude", "codex", "grok") and account.
/// Never fails: unreadable settings and lists count as absent.
TaskModels task_model_setting(Db& db, std::string_view program, int64_t account, std::string_view task);

/// The model identifiers ("slug") of the program's models_cache.json ("codex" or "grok"):
/// the account folder's list, else the default home's ($CODEX_HOME or ~/.codex,
/// $GROK_HOME or ~/.grok); empty when nothing can be read.
std::vector<std::string> model_slugs_list(std::string_view program, const std::optional<std::string>& folder);
/// A small Codex model and effort for light tasks: the first listed model whose name holds
/// "mini", else the first listed; never one holding "astra"; effort "low".
std::pair<std::string, std::string> codex_light_model_pick(Db& db, const std::optional<std::string>& folder);

}  // namespace tv
