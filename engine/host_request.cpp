// Request handling of the host link. The run-control operations and the command API are
// not served by this engine yet: every well-formed request is refused `not_yet_built`.
#include "engine/host_request.h"

#include <nlohmann/json.hpp>

#include "engine/host_connection.h"
#include "engine/host_lines.h"
#include "engine/host_server.h"
#include "engine/engine_context.h"

namespace tv {

void host_request_handle(std::shared_ptr<EngineContext> ctx, std::shared_ptr<HostConn> conn, const Json& request) {
  (void)ctx;
  if (!conn) return;
  try {
    Json id = nullptr;
    auto it = request.is_object() ? request.find("id") : request.end();
    bool id_usable = it != request.end() && (it->is_number() || it->is_string());
    if (id_usable) id = *it;
    if (!id_usable) {
      (void)conn_send_line(*conn, engine_answer_bad_line("the request does not say `id`"));
      return;
    }
    auto op = request.find("op");
    if (op == request.end() || !op->is_string() || op->get_ref<const std::string&>().empty()) {
      (void)conn_send_line(*conn, engine_answer_refused_line(
                                      id, refused_to_json(Refused::bad_request("the request does not say `op`"))));
      return;
    }
    (void)conn_send_line(*conn, engine_answer_refused_line(id, request_unknown_refusal(op->get<std::string>())));
  } catch (const std::exception& e) {
    (void)conn_send_line(*conn, engine_answer_bad_line(std::string("the request could not be handled: ") + e.what()));
  }
}

}  // namespace tv
