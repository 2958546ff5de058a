// Agent options and the reader view of a project.
#include "engine/asks/reader.h"

#include <array>
#include <memory>
#include <system_error>

#include "engine/agents/finders.h"
#include "engine/asks/choice.h"
#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/base/url_host.h"
#include "engine/run/env.h"
#include "engine/run/signin.h"
#include "engine/sessions/accounts.h"
#include "engine/store/db.h"
#include "engine/store/project_keys.h"

namespace tv {

namespace {

constexpr std::array<std::string_view, 3> kReaderPrograms = {"claude", "codex", "grok"};
constexpr std::array<std::string_view, 2> kReaderMailTasks = {"mail", "support"};

AgentOption reader_unusable(std::string_view kind, int64_t account, const std::string& name, std::string why) {
  AgentOption o;
  o.kind = std::string(kind);
  o.account = account;
  o.name = name;
  o.why = std::move(why);
  return o;
}

// "https://host[:port]" of a web address; none when it is not one.
Json reader_choice_json(const std::optional<Choice>& choice) { return choice ? choice_to_json(*choice) : Json(nullptr); }

}  // namespace

Json agent_option_to_json(const AgentOption& o) {
  Json j = Json::object();
  j["kind"] = o.kind;
  j["account"] = o.account;
  j["name"] = o.name;
  j["email"] = o.email;
  j["signed_in"] = o.signed_in;
  j["method"] = o.method;
  j["plan"] = o.plan;
  j["usable"] = o.usable;
  j["why"] = o.why;
  j["of_project"] = o.of_project;
  return j;
}

AgentOption agent_option_check(Db& db, std::string_view kind, int64_t account, const std::string& name,
                               const std::string& program, const std::string& project_folder) {
  auto folder = account_find(db, kind, account);
  if (!folder) return reader_unusable(kind, account, name, "this account is no longer known to the studio");
  AgentOption o = reader_unusable(kind, account, name, "");
  if (kind == "claude") {
    auto status = claude_signin_state(program, *folder);
    if (status) {
      const Json& logged = json_member(*status, "loggedIn");
      o.signed_in = logged.is_boolean() && logged.get<bool>();
      o.method = json_text_member(*status, "authMethod").value_or("");
      o.plan = json_text_member(*status, "subscriptionType").value_or("");
      o.email = json_text_member(*status, "email").value_or("");
    }
    o.usable = o.signed_in && o.method == "claude.ai";
    if (!o.usable)
      o.why = o.signed_in ? "signed in with " + o.method + ", not a subscription" : "nobody is signed in to this account";
  } else {
    SignInState s = kind == "codex" ? codex_signin_state(program, *folder) : grok_signin_state(program, *folder);
    o.signed_in = s.signed_in;
    o.method = s.method;
    o.plan = s.plan;
    o.usable = s.signed_in && codex_auth_kind(kind, s.method);
    if (!o.usable) {
      if (s.signed_in) o.why = "signed in with " + s.method + ", not a subscription";
      else o.why = s.words.empty() ? "nobody is signed in to this account" : s.words;
    }
  }
  auto used = project_account_id(db, kind, project_folder);
  o.of_project = used && *used == account;
  return o;
}

Json reader_options_list(Db& db, const std::string& project_folder, const OptionThreadStart& start) {
  struct Check {
    std::string kind;
    ProviderAccount account;
    std::string program;
    AgentOption result;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Check>> checks;
  for (std::string_view kind : kReaderPrograms) {
    auto program = agent_cli_path(db, kind);
    if (!program) continue;
    auto accounts = provider_accounts(db, kind);
    if (!accounts) continue;
    for (ProviderAccount& a : *accounts)
      checks.push_back(std::make_unique<Check>(Check{std::string(kind), std::move(a), *program, {}, {}}));
  }
  // Every check starts before any is waited for; each probe takes as long as its program.
  for (auto& c : checks) {
    Check* check = c.get();
    auto body = [&db, check, &project_folder] {
      try {
        check->result = agent_option_check(db, check->kind, check->account.id, check->account.name, check->program,
                                           project_folder);
      } catch (const std::exception& e) {
        check->result = reader_unusable(check->kind, check->account.id, check->account.name,
                                        std::string("the check of this account failed: ") + e.what());
      }
    };
    try {
      check->thread = start ? start(body) : std::thread(body);
    } catch (const std::exception& e) {
      check->result = reader_unusable(check->kind, check->account.id, check->account.name,
                                      std::string("the check of this account could not be started: ") + e.what());
    }
  }
  Json options = Json::array();
  for (auto& c : checks) {
    if (c->thread.joinable()) c->thread.join();
    options.push_back(agent_option_to_json(c->result));
  }

  Json out = Json::object();
  out["chosen"] = reader_choice_json(reader_choice_setting_get(db, project_folder));
  out["options"] = std::move(options);
  const std::string key = project_path_key(project_folder);
  std::optional<std::string> address;
  if (auto v = settings_get(db, "keywords.site:" + key); v && *v && !(*v)->empty()) address = **v;
  std::optional<std::string> site;
  if (auto project = project_id_by_path(db, project_folder)) {
    if (address && !project_site_url(db, "", *project)) project_site_fact_fill(db, project_folder, *address, "fernloom", now_ms());
    site = project_site_url(db, "", *project);
  }
  if (!site) site = address;
  out["site"] = site ? Json(*site) : Json(nullptr);
  return out;
}

Json reader_view(Db& db, std::string_view computer, int64_t project_id, const OptionThreadStart& start) {
  const auto folder = project_path_by_id(db, computer, project_id);
  Json options = json_member(reader_options_list(db, folder.value_or(""), start), "options");
  std::optional<Choice> in_force = reader_choice_get(db, computer, project_id);
  if (!in_force) {
    auto picked = reader_choice_pick(db, agent_clis_state(db), computer, project_id);
    if (picked) in_force = *picked;
  }
  const std::optional<Choice> chosen = reader_choice_get(db, computer, project_id);
  auto pick = reader_choice_pick(db, agent_clis_state(db), computer, project_id);
  Json out = Json::object();
  out["chosen"] = reader_choice_json(chosen);
  out["in_force"] = reader_choice_json(in_force);
  out["by_default"] = !chosen.has_value();
  out["default"] = pick ? choice_to_json(*pick) : Json(nullptr);
  out["options"] = options.is_array() ? options : Json::array();
  out["waits"] = mailbox_projects_list(db, computer, project_id);
  return out;
}

std::optional<Choice> reader_choice_setting_get(Db& db, const std::string& project_folder) {
  auto v = settings_get(db, "keywords.account:" + project_path_key(project_folder));
  if (!v || !*v) return std::nullopt;
  return choice_parse(**v);
}

Json mailbox_projects_list(Db& db, std::string_view computer, int64_t project_id) {
  Json out = Json::array();
  bool has_mailbox = false;
  {
    // A failed read (no mail area in this database) finds no mailbox.
    auto row = db.lock()->one(
        "SELECT DISTINCT computer, project_id FROM mailboxes WHERE (?1 IS NULL OR (computer = ?1 AND project_id = ?2)) "
        "ORDER BY computer",
        [](const Stmt&) { return true; }, computer, project_id);
    has_mailbox = row && *row;
  }
  if (!has_mailbox) return out;
  for (std::string_view task : kReaderMailTasks) {
    auto wait = wait_read(db, task, computer, project_id);
    if (!wait) continue;
    Json j = json_parse(wait_to_json(*wait)).value_or(Json::object());
    j["kind"] = std::string(task);
    j["computer"] = std::string(computer);
    j["project_id"] = project_id;
    j["words"] = choice_problem_text(*wait);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace tv
