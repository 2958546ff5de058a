// Request handling of the host link and the request gate.
#include "engine/host/request.h"

#include <array>
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "engine/api/dispatch.h"
#include "engine/api/run_control.h"
#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/host/far.h"
#include "engine/host/phones.h"

namespace tv {

namespace {

// The operations a paired phone may ask.
constexpr std::array<std::string_view, 158> kPhoneOperations = {
    "project_memory_archive", "project_memory_restore", "project_memory_view", "project_memory_save",
    "project_memory_review", "project_memory_retire", "project_memory_delete", "project_memory_source",
    "project_memory_history", "session_memory_view", "ping", "computers", "projects", "sessions", "session",
    "messages", "attention", "counts", "search", "session_tasks", "session_feed", "run_event", "run_of_session",
    "first_scan", "mark_seen", "start", "resume", "prompt", "submit", "answer", "stop_after_step", "stop_turn",
    "stop_now", "view", "feed", "live", "running", "run_of", "attach_bytes", "attach_discard", "attach_about",
    "attach_get", "steps", "rename_session", "session_weight", "queue_take", "queue_update", "queue_move",
    "model_choice", "codex_models", "grok_models", "grok_status", "run_model", "run_mode", "session_context",
    "rename_project", "commands", "pin_session", "archive_session", "pin_project", "session_grant_end",
    "permit_view", "stripe_glance", "program_runs", "program_runs_show", "program_runs_describe", "steer",
    "handoff", "project_tool", "project_tool_set", "session_tool_stay", "session_move", "session_changes",
    "session_change", "file_peek", "file_media", "session_image", "project_files", "project_files_git",
    "project_file_make", "project_file_transfer", "project_file_trash", "mail_list", "mail_search", "mail_thread",
    "mail_redraft", "mail_gap_fill", "mail_seen", "mail_done", "mail_kind", "mail_tag", "mail_delete",
    "mail_send", "mailboxes", "mail_pin", "mail_await", "mail_await_remove", "mail_await_undo", "mail_awaits",
    "mail_await_followup", "mail_await_followup_clear", "mail_outbox", "mail_outbox_cancel",
    "mail_outbox_send_now", "mail_template_use", "mail_template_release", "support_of_mail",
    "support_of_session", "support_mark", "support_screen_again", "support_move", "support_begin",
    "support_started", "support_offer", "support_close", "support_replies", "support_plan_again",
    "support_next_update", "support_next_update_set", "social_state", "social_pending", "social_item",
    "social_file", "social_approve", "social_turn_down", "social_published", "social_pub", "social_pub_cancel",
    "social_pub_retry", "social_calendar", "social_plan", "social_ig_inbox_state", "social_ig_threads",
    "social_ig_thread", "chat_phone", "relay_state", "codex_credit_yes", "voice_take", "voice_state",
    "voice_forget", "voice_fix", "assistant_ask", "assistant_speak", "assistant_state", "folder_list",
    "folder_make", "project_add", "project_archive", "projects_archived", "push_register", "helpers_of",
    "subagent_messages", "limits_now", "usage_overview", "usage_sessions", "usage_threads", "usage_span",
    "accounts_list",
};

// Operations asked on the computer itself, never over a paired connection.
constexpr std::array<std::string_view, 11> kHereOnlyOperations = {
    "leave", "shutdown", "pair_open", "face_show", "pair_state", "pair_close",
    "face_front", "paired_list", "phones_state", "paired_forget", "phones_autostart",
};

constexpr std::array<std::string_view, 6> kInstallerOperations = {
    "studio_install_run", "studio_install_page", "studio_install_begin",
    "studio_install_write", "studio_install_button", "studio_install_report",
};

// Run operations that wait while an installation or update holds the gate.
constexpr std::array<std::string_view, 7> kSessionOperations = {
    "start", "steer", "resume", "prompt", "submit", "queue_resume", "session_move",
};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view op) {
  return std::find(names.begin(), names.end(), op) != names.end();
}

Refused wrong_computer(std::string asked, const EngineContext& ctx) {
  return refused::WrongComputer{std::move(asked), ctx.computer_id};
}

HostOutcome not_yet_built_request(std::string_view op) {
  return outcome_refused(Refused::not_yet_built("request '" + std::string(op) + "'"));
}

HostOutcome gate_checked(const std::shared_ptr<EngineContext>& ctx, std::string_view op, const Json& args) {
  bool session_op = listed(kSessionOperations, op);
  bool installer = ctx->installer_running && ctx->installer_running->load();
  bool restarting = ctx->restarting && ctx->restarting->load();
  int64_t restart_at = ctx->restart_at_ms ? ctx->restart_at_ms->load() : 0;

  if (session_op && installer)
    return outcome_bad_request("a studio installer is running on this computer; the session waits");
  if ((op == "update_begin" || op == "update_finish") && installer)
    return outcome_bad_request("a studio installer is running; the agent update waits");
  if (op == "studio_install_run" && restarting)
    return outcome_bad_request("the agent is restarting; the installation waits");
  if (session_op && (restarting || restart_at != 0))
    return outcome_refused(Refused::engine_gone(
        "this computer's engine is starting again as its newer build; send it again in a moment"));

  if (auto run = run_control_dispatch(ctx, op, args)) {
    if (!run->has_value()) return outcome_refused(run->error());
    return outcome_value(**run);
  }
  if (!ctx) return not_yet_built_request(op);
  ApiOutcome api = api_dispatch(*ctx, op, args);
  if (api.is_answered()) return HostOutcome::answered(api.answer);
  if (api.is_refused()) {
    // Plain words from a handler go back as `bad_request`; a refusal object as it is.
    const Json& value = api.refusal.get();
    if (value.is_string()) return outcome_bad_request(value.get<std::string>());
    return HostOutcome::refused(value);
  }
  return not_yet_built_request(op);
}

}  // namespace

RwGate& request_gate_lock() {
  static RwGate gate;
  return gate;
}

HostOutcome host_request_gate(const std::shared_ptr<EngineContext>& ctx, std::string_view op, const Json& args) {
  if (listed(kSessionOperations, op) || op == "update_begin") {
    std::shared_lock hold(request_gate_lock());
    return gate_checked(ctx, op, args);
  }
  if (op == "update_finish" || op == "studio_install_run") {
    std::unique_lock hold(request_gate_lock());
    return gate_checked(ctx, op, args);
  }
  return gate_checked(ctx, op, args);
}

HostOutcome host_request_outcome(const std::shared_ptr<EngineContext>& ctx, const RequestCaller& caller,
                                 const Json& request) {
  try {
    if (!ctx) return outcome_refused(Refused::engine_gone("the engine has no context"));
    const EngineContext& c = *ctx;
    if (c.stopping && c.stopping->load()) return outcome_refused(Refused::engine_gone(std::string(kEngineStopping)));
    bool is_object = request.is_object();

    std::optional<std::string> for_computer;
    if (is_object) {
      auto f = request.find("for");
      if (f != request.end() && f->is_string() && f->get_ref<const std::string&>() != c.computer_id)
        for_computer = f->get<std::string>();
    }

    std::string op;
    Json args = nullptr;
    std::optional<std::string> computer;
    if (is_object) {
      auto o = request.find("op");
      if (o != request.end() && o->is_string()) op = o->get<std::string>();
      auto a = request.find("args");
      if (a != request.end()) args = *a;
    }
    if (op == "ask") {
      Json envelope = std::move(args);
      op.clear();
      args = nullptr;
      if (envelope.is_object()) {
        auto o = envelope.find("op");
        if (o != envelope.end() && o->is_string()) op = o->get<std::string>();
        auto a = envelope.find("args");
        if (a != envelope.end()) args = *a;
        auto cm = envelope.find("computer");
        if (cm != envelope.end() && cm->is_string()) {
          const auto& text = cm->get_ref<const std::string&>();
          if (!text.empty() && text != c.computer_id) computer = text;
        }
      }
    }

    if (for_computer) return outcome_refused(wrong_computer(*for_computer, c));

    bool has_peer = caller.peer.has_value();
    if (has_peer && caller.phone && !listed(kPhoneOperations, op))
      return outcome_bad_request("`" + op + "` is not asked from a phone: it is done in the studio itself");

    if (computer) {
      if ((has_peer && !caller.phone) || !c.lines) return outcome_refused(wrong_computer(*computer, c));
      auto answer = engine_request_for_computer(*c.lines, *computer, op, args);
      if (!answer) return answer.error();
      return outcome_value(*answer);
    }

    if (listed(kInstallerOperations, op)) {
      if (!c.agent || !has_peer)
        return outcome_bad_request("only the paired studio may control a Windows agent's installer");
      if (!args.is_object()) return outcome_bad_request("an installer request is an object");
      args["_studio_key"] = hex_encode(std::span<const uint8_t>(caller.peer->data(), caller.peer->size()));
      return host_request_gate(ctx, op, args);
    }
    if (has_peer && listed(kHereOnlyOperations, op))
      return outcome_bad_request("`" + op + "` is asked on the computer itself, not from another");
    if (op == "chat_phone") {
      if (!has_peer || !caller.phone) return outcome_bad_request("`chat_phone` is asked by a paired phone");
      // Registering a phone for site chat needs the site link, which this engine lacks yet.
      return not_yet_built_request(op);
    }
    if (op == "push_register") {
      if (!has_peer || !caller.phone) return outcome_bad_request("`push_register` is asked by a paired phone");
      if (!c.db) return outcome_refused(Refused::storage("the engine has no database"));
      auto key = hex_encode(std::span<const uint8_t>(caller.peer->data(), caller.peer->size()));
      auto answer = phone_push_register(*c.db, key, args, now_ms());
      if (!answer) return outcome_bad_request(answer.error().display());
      return outcome_value(*answer);
    }
    if (op.starts_with("social_") && args.is_object()) args["from_phone"] = caller.phone;
    return host_request_gate(ctx, op, args);
  } catch (const std::exception& e) {
    return outcome_bad_request(std::string("the request could not be handled: ") + e.what());
  }
}

void host_request_handle(std::shared_ptr<EngineContext> ctx, std::shared_ptr<HostConn> conn, const Json& request) {
  if (!conn) return;
  try {
    Json id = nullptr;
    if (request.is_object()) {
      auto it = request.find("id");
      if (it != request.end()) id = *it;
    }
    RequestCaller caller{conn->peer(), conn->phone()};
    HostOutcome outcome = host_request_outcome(ctx, caller, request);
    // A line that cannot be queued means the connection is closing; the answer is lost.
    (void)conn_send_line(*conn, engine_answer_line(id, outcome));
  } catch (const std::exception& e) {
    (void)conn_send_line(*conn, engine_answer_bad_line(std::string("the request could not be handled: ") + e.what()));
  }
}

}  // namespace tv
