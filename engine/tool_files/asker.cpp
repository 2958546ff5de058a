// The tool files asker. See asker.h.
#include "engine/tool_files/asker.h"

#include "engine/run/env.h"
#include "engine/store/settings.h"

namespace tv {

namespace {

struct ToolFilesJob {
  std::string_view name;
  std::string_view display;
  std::string_view model;
  std::string_view effort;
};

constexpr ToolFilesJob kToolFilesJobs[] = {
    {"claude", "Claude Code", "opus", ""},
    {"codex", "Codex", "", "low"},
    {"grok", "Grok", "grok-4.7", ""},
};

}  // namespace

std::expected<std::pair<Asker, std::string>, Wait> tool_files_ask_model(Db& db, const std::string& data_folder,
                                                                        const std::string& project_folder, const std::string& program) {
  const ToolFilesJob* job = nullptr;
  for (const auto& j : kToolFilesJobs)
    if (j.name == program) job = &j;
  if (!job) return std::unexpected(problem_new("no_cli", "no such tool: " + program, std::nullopt, ""));
  auto account = project_account_id(db, program, project_folder);
  if (!account) return std::unexpected(problem_new("gone", account.error().display(), std::nullopt, ""));
  Choice choice{program, *account};
  auto asker = agent_ask_chosen(db, data_folder, choice, {std::string(job->model)}, std::string(job->effort), "tool-files");
  if (!asker) return std::unexpected(asker.error());
  return std::pair{std::move(*asker), std::string(job->display)};
}

}  // namespace tv
