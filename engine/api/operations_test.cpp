// The merged operation table: duplicates refused, the link's caller rules and gate modes
// as its records give them, and every operation the page's client names known to it.
#include "engine/api/operations.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "engine/api/dispatch.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

TEST(OperationTable, ANameRegisteredTwiceIsRefused) {
  static constexpr Operation first[] = {{.name = "alpha"}, {.name = "beta"}};
  static constexpr Operation again[] = {{.name = "gamma"}, {.name = "beta", .callers = Callers::phone}};
  static constexpr Operation twice_in_one[] = {{.name = "delta"}, {.name = "delta"}};
  struct Case {
    std::vector<std::span<const Operation>> tables;
    const char* words;
  };
  const Case cases[] = {
      {{first, again}, "the operation `beta` is registered twice"},
      {{twice_in_one}, "the operation `delta` is registered twice"},
  };
  for (const Case& c : cases) {
    auto merged = OperationTable::merge(c.tables);
    ASSERT_FALSE(merged.has_value()) << c.words;
    EXPECT_EQ(merged.error().display(), c.words);
  }

  static constexpr Operation other[] = {{.name = "gamma", .gate = GateMode::session}};
  const std::span<const Operation> distinct[] = {first, other};
  auto merged = OperationTable::merge(distinct);
  ASSERT_TRUE(merged.has_value()) << merged.error().display();
  EXPECT_EQ(merged->records().size(), 3u);
  EXPECT_EQ(merged->find("alpha"), &first[0]);
  EXPECT_EQ(merged->find("gamma"), &other[0]);
  for (std::string_view absent : {"", "Alpha", "alph", "alpha ", "delta"}) EXPECT_EQ(merged->find(absent), nullptr) << absent;
}

const OperationTable& engine_table() {
  const auto& table = engine_operations();
  EXPECT_TRUE(table.has_value()) << table.error().display();
  return *table;
}

std::set<std::string> names_where(bool (*keep)(const Operation&)) {
  std::set<std::string> out;
  for (const Operation* op : engine_table().records())
    if (keep(*op)) out.emplace(op->name);
  return out;
}

// The names on one side only, so that a failure says which records differ.
std::string differences(const std::set<std::string>& got, const std::set<std::string>& want) {
  std::string out;
  for (const auto& name : got)
    if (!want.contains(name)) out += " +" + name;
  for (const auto& name : want)
    if (!got.contains(name)) out += " -" + name;
  return out;
}

// The link's rules of who may ask what and which operations the gate holds, as the host
// has always applied them; the records must give exactly these.
TEST(EngineOperations, CallersAndGateModesAreTheLinksRules) {
  const std::set<std::string> phone = {
      "project_memory_archive", "project_memory_restore", "project_memory_view", "project_memory_save",
      "project_memory_review", "project_memory_retire", "project_memory_delete", "project_memory_source",
      "project_memory_history", "session_memory_view", "ping", "computers", "projects", "sessions", "session",
      "messages", "attention", "counts", "search", "session_tasks", "session_feed", "run_event",
      "run_of_session", "first_scan", "mark_seen", "start", "resume", "prompt", "submit", "answer",
      "stop_after_step", "stop_turn", "stop_now", "view", "feed", "live", "running", "run_of", "attach_bytes",
      "attach_discard", "attach_about", "attach_get", "steps", "rename_session", "session_weight", "queue_take",
      "queue_update", "queue_move", "model_choice", "codex_models", "grok_models", "grok_status", "run_model",
      "run_mode", "session_context", "rename_project", "commands", "pin_session", "archive_session",
      "pin_project", "session_grant_end", "permit_view", "stripe_glance", "program_runs", "program_runs_show",
      "program_runs_describe", "steer", "handoff", "project_tool", "project_tool_set", "session_tool_stay",
      "session_move", "session_changes", "session_change", "file_peek", "file_media", "session_image",
      "project_files", "project_files_git", "project_file_make", "project_file_transfer", "project_file_trash",
      "mail_list", "mail_search", "mail_thread", "mail_redraft", "mail_gap_fill", "mail_seen", "mail_done",
      "mail_kind", "mail_tag", "mail_delete", "mail_send", "mailboxes", "mail_pin", "mail_await",
      "mail_await_remove", "mail_await_undo", "mail_awaits", "mail_await_followup", "mail_await_followup_clear",
      "mail_outbox", "mail_outbox_cancel", "mail_outbox_send_now", "mail_template_use", "mail_template_release",
      "support_of_mail", "support_of_session", "support_mark", "support_screen_again", "support_move",
      "support_begin", "support_started", "support_offer", "support_close", "support_replies",
      "support_plan_again", "support_next_update", "support_next_update_set", "social_state", "social_pending",
      "social_item", "social_file", "social_approve", "social_turn_down", "social_published", "social_pub",
      "social_pub_cancel", "social_pub_retry", "social_calendar", "social_plan", "social_ig_inbox_state",
      "social_ig_threads", "social_ig_thread", "chat_phone", "relay_state", "codex_credit_yes", "voice_take",
      "voice_state", "voice_forget", "voice_fix", "assistant_ask", "assistant_speak", "assistant_state",
      "folder_list", "folder_make", "project_add", "project_archive", "projects_archived", "push_register",
      "helpers_of", "subagent_messages", "limits_now", "usage_overview", "usage_sessions", "usage_threads",
      "usage_span", "accounts_list"
  };
  const std::set<std::string> here_only = {
      "leave", "shutdown", "pair_open", "face_show", "pair_state", "pair_close", "face_front", "paired_list",
      "phones_state", "paired_forget", "phones_autostart"
  };
  const std::set<std::string> installer = {
      "studio_install_run", "studio_install_page", "studio_install_begin", "studio_install_write",
      "studio_install_button", "studio_install_report"
  };
  const std::set<std::string> session = {
      "start", "steer", "resume", "prompt", "submit", "queue_resume", "session_move"
  };
  EXPECT_EQ(differences(names_where([](const Operation& op) { return callers_have(op.callers, Callers::phone); }), phone),
            "");
  EXPECT_EQ(differences(names_where([](const Operation& op) { return callers_have(op.callers, Callers::here); }),
                        here_only),
            "");
  EXPECT_EQ(differences(names_where([](const Operation& op) { return callers_have(op.callers, Callers::installer); }),
                        installer),
            "");
  // Only the phone's own registrations are asked by a phone alone.
  EXPECT_EQ(differences(names_where([](const Operation& op) { return op.callers == Callers::phone; }),
                        {"chat_phone", "push_register"}),
            "");
  EXPECT_EQ(differences(names_where([](const Operation& op) { return op.gate == GateMode::session; }), session), "");
  const std::pair<GateMode, const char*> single[] = {
      {GateMode::update_begin, "update_begin"},
      {GateMode::update_finish, "update_finish"},
      {GateMode::install_run, "studio_install_run"},
  };
  for (auto [mode, name] : single) {
    std::set<std::string> got;
    for (const Operation* op : engine_table().records())
      if (op->gate == mode) got.emplace(op->name);
    EXPECT_EQ(got, std::set<std::string>{name});
  }
}

TEST(EngineOperations, NotYetBuiltOnesHaveNoHandlerAndEveryOtherOneIsServed) {
  std::set<std::string_view> later;
  for (const Operation& op : operations_not_yet_built()) {
    EXPECT_FALSE(op.handler || op.run) << op.name;
    later.insert(op.name);
  }
  std::set<std::string_view> host_served;
  for (const Operation& op : operations_host_served()) host_served.insert(op.name);
  for (const Operation* op : engine_table().records()) {
    if (later.contains(op->name) || host_served.contains(op->name)) continue;
    EXPECT_TRUE(op->handler || op->run) << op->name << " has no handler and is not listed as not yet built";
    EXPECT_FALSE(op->handler && op->run) << op->name;
  }
}

// The names the page's client sends: each method of its table and each call it spells out.
std::set<std::string> page_client_operations() {
  std::ifstream in(test::source_dir() + "/ui/src/client.ts");
  EXPECT_TRUE(in.good()) << "the page's client cannot be read";
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::set<std::string> names;
  const std::regex named(R"re(\b(?:M|call)\("([^"]*)")re");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), named); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1].str());
  return names;
}

TEST(EngineOperations, EveryOperationThePageClientNamesIsKnown) {
  const auto names = page_client_operations();
  // Methods of the table and calls spelled out beside it are both read.
  for (const char* sure : {"projects", "first_scan", "accounts_list", "project_account_set", "first_run_finish"})
    EXPECT_TRUE(names.contains(sure)) << sure;
  for (const std::string& name : names)
    EXPECT_NE(engine_table().find(name), nullptr)
        << "the page's client names `" << name << "`, which the engine neither registers nor lists as not yet built";
}

}  // namespace
}  // namespace tv
