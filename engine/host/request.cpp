// Request handling of the host link and the request gate.
#include "engine/host/request.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "engine/api/dispatch.h"
#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/core/context.h"
#include "engine/host/far.h"
#include "engine/host/phones.h"

namespace tv {

namespace {

// The record of the operation, or null for a name no area knows (nobody's: a phone may not
// ask it and it takes no part in the gate).
const Operation* operation_of(std::string_view op) {
  const auto& table = engine_operations();
  return table ? table->find(op) : nullptr;
}

bool callers_allow(const Operation* record, Callers who) { return record && callers_have(record->callers, who); }

GateMode gate_of(const Operation* record) { return record ? record->gate : GateMode::none; }

Refused wrong_computer(std::string asked, const EngineContext& ctx) {
  return refused::WrongComputer{std::move(asked), ctx.computer_id};
}

HostOutcome not_yet_built_request(std::string_view op) {
  return outcome_refused(Refused::not_yet_built("request '" + std::string(op) + "'"));
}

HostOutcome gate_checked(const std::shared_ptr<EngineContext>& ctx, const Operation* record, std::string_view op,
                         const Json& args) {
  // Without a context nothing can be served; nothing below may read it.
  if (!ctx) return not_yet_built_request(op);
  const GateMode gate = gate_of(record);
  bool session_op = gate == GateMode::session;
  bool update_op = gate == GateMode::update_begin || gate == GateMode::update_finish;
  bool installer = ctx->installer_running && ctx->installer_running->load();
  bool restarting = ctx->restarting && ctx->restarting->load();
  int64_t restart_at = ctx->restart_at_ms ? ctx->restart_at_ms->load() : 0;

  if (session_op && installer)
    return outcome_bad_request("a studio installer is running on this computer; the session waits");
  if (update_op && installer) return outcome_bad_request("a studio installer is running; the agent update waits");
  if (gate == GateMode::install_run && restarting)
    return outcome_bad_request("the agent is restarting; the installation waits");
  if (session_op && (restarting || restart_at != 0))
    return outcome_refused(Refused::engine_gone(
        "this computer's engine is starting again as its newer build; send it again in a moment"));

  if (record && record->run) {
    auto run = record->run(ctx, op, args);
    if (!run) return outcome_refused(run.error());
    return outcome_value(*run);
  }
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
  const Operation* record = operation_of(op);
  switch (gate_of(record)) {
    case GateMode::session:
    case GateMode::update_begin: {
      std::shared_lock hold(request_gate_lock());
      return gate_checked(ctx, record, op, args);
    }
    case GateMode::update_finish:
    case GateMode::install_run: {
      std::unique_lock hold(request_gate_lock());
      return gate_checked(ctx, record, op, args);
    }
    case GateMode::none:
      break;
  }
  return gate_checked(ctx, record, op, args);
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
    const Operation* record = operation_of(op);
    if (has_peer && caller.phone && !callers_allow(record, Callers::phone))
      return outcome_bad_request("`" + op + "` is not asked from a phone: it is done in the studio itself");

    if (computer) {
      if ((has_peer && !caller.phone) || !c.lines) return outcome_refused(wrong_computer(*computer, c));
      auto answer = engine_request_for_computer(*c.lines, *computer, op, args);
      if (!answer) return answer.error();
      return outcome_value(*answer);
    }

    if (callers_allow(record, Callers::installer)) {
      if (!c.agent || !has_peer)
        return outcome_bad_request("only the paired studio may control a Windows agent's installer");
      if (!args.is_object()) return outcome_bad_request("an installer request is an object");
      args["_studio_key"] = hex_encode(std::span<const uint8_t>(caller.peer->data(), caller.peer->size()));
      return host_request_gate(ctx, op, args);
    }
    if (has_peer && callers_allow(record, Callers::here))
      return outcome_bad_request("`" + op + "` is asked on the computer itself, not from another");
    // The phone's own registrations (`chat_phone`, `push_register`) are asked by nobody else.
    if (record && record->callers == Callers::phone && !(has_peer && caller.phone))
      return outcome_bad_request("`" + op + "` is asked by a paired phone");
    if (op == "push_register") {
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
