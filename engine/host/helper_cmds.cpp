// The session helper verbs on the engine's side: the session check, then the helper logic
// or the painter.
#include "engine/host/helper_cmds.h"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "engine/core/context.h"

namespace tv {

namespace {

// Equal in length and, compared in constant time, in every byte.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

HelperAnswer from_words(const HelperWords& words) {
  return words ? HelperAnswer{true, *words} : HelperAnswer{false, words.error()};
}

int64_t command_run(const Json& command) {
  auto it = command.find("run");
  if (it == command.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned()) return it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? 0
                                                                                             : it->get<int64_t>();
  return it->get<int64_t>();
}

const char* kNoHelperLogic = "The studio cannot carry out helper commands in this engine.";
const char* kNoPainter = "The studio cannot paint pictures in this engine.";

}  // namespace

bool helper_session_check(const Json& command, const HelperServices& services) {
  if (!command.is_object()) return false;
  int64_t run = command_run(command);
  if (run <= 0) return false;
  auto ticket = command.find("ticket");
  if (ticket == command.end() || !ticket->is_string()) return false;
  // Without the run's own ticket nothing can be shown to belong to it.
  if (!services.ticket_of_run) return false;
  std::optional<std::string> own = services.ticket_of_run(run);
  if (!own) return false;
  return same_secret(ticket->get_ref<const std::string&>(), *own);
}

HelperAnswer helper_command_serve(const Json& command, EngineContext& ctx, const HelperServices& services) {
  if (!helper_session_check(command, services)) return {false, std::string(kHelperUnknownSession)};
  if (!services.info_for_run || !services.command_do || !ctx.db) return {false, kNoHelperLogic};
  auto info = services.info_for_run(*ctx.db, command_run(command));
  if (!info) return {false, info.error()};
  if (!*info) return {false, kNoHelperLogic};
  return from_words(services.command_do(command, ctx, **info));
}

HelperAnswer helper_paint_serve(const Json& command, EngineContext& ctx, const HelperServices& services) {
  if (!helper_session_check(command, services)) return {false, std::string(kPaintUnknownSession)};
  if (!services.brief_read || !services.paint) return {false, kNoPainter};
  auto brief = services.brief_read(ctx, command_run(command), command);
  if (!brief) return {false, brief.error()};
  if (!*brief) return {false, kNoPainter};
  auto text = command.find("text");
  std::string words = text != command.end() && text->is_string() ? text->get<std::string>() : std::string();
  return from_words(services.paint(ctx, **brief, words));
}

HelperAnswer helper_verb_serve(const Json& command, EngineContext& ctx, const HelperServices& services) {
  try {
    auto verb = command.is_object() ? command.find("verb") : command.end();
    if (command.is_object() && verb != command.end() && verb->is_string() && *verb == "paint")
      return helper_paint_serve(command, ctx, services);
    return helper_command_serve(command, ctx, services);
  } catch (const std::exception& e) {
    return {false, std::string("The studio could not carry out the command: ") + e.what()};
  }
}

Json helper_answer_json(const HelperAnswer& answer) {
  Json out = Json::object();
  out["ok"] = answer.ok;
  out["say"] = answer.say;
  return out;
}

}  // namespace tv
