// The agent options of a project and its reader view: every agent program and account on
// this computer with its sign-in state, whether asks may use it and why not, and whether
// the project uses it (each checked on a thread of its own, at the same time); the keyword
// research's saved choice and site beside them; and the view the mail and project-memory
// pages show: the saved choice, the one in force, the pick, the options and the waits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "engine/base/json.h"
#include "engine/projects/facts.h"
#include "engine/store/settings.h"

namespace tv {

class Db;

/// One program and account as the person chooses among them.
struct AgentOption {
  std::string kind;  // "claude", "codex" or "grok"
  int64_t account = 0;
  std::string name;
  std::string email;
  bool signed_in = false;
  std::string method;
  std::string plan;
  bool usable = false;
  std::string why;  // empty when usable
  bool of_project = false;
};

/// The option as JSON, keys in the order of the fields.
Json agent_option_to_json(const AgentOption& option);

/// Probes one program and account (never through the sign-in cache) and says whether asks
/// may use it. Never fails: every problem becomes an option that is not usable, with `why`.
AgentOption agent_option_check(Db& db, std::string_view kind, int64_t account, const std::string& name,
                               const std::string& program, const std::string& project_folder);

/// Starts the thread of one check; may throw std::system_error like std::thread.
using OptionThreadStart = std::function<std::thread(std::function<void()>)>;

/// {"chosen": choice or null, "options": [...], "site": text or null} for a project folder
/// (the empty path for a project of another computer). A check whose thread cannot start,
/// or that ends abnormally, gives an option that is not usable with the reason in `why`.
Json reader_options_list(Db& db, const std::string& project_folder, const OptionThreadStart& start = {});
/// {"chosen", "in_force", "by_default", "default", "options", "waits"} of a project.
Json reader_view(Db& db, std::string_view computer, int64_t project_id, const OptionThreadStart& start = {});

/// The keyword research's saved choice of a project folder (`keywords.account:` + path key).
std::optional<Choice> reader_choice_setting_get(Db& db, const std::string& project_folder);
/// The stored waits of the project's "mail" and "support" tasks when it has a mailbox, each
/// with kind, computer, project_id and words added; empty otherwise.
Json mailbox_projects_list(Db& db, std::string_view computer, int64_t project_id);

}  // namespace tv
