// The `ask` road: another computer, the engine's own operations, then the studio's
// dispatcher and whatever it does not claim to the local engine.
#include "src/studio/ask.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>

#include "engine/api/dispatch.h"
#include "engine/base/text.h"
#include "platform/process.h"
#include "src/studio/engine_ops.h"
#include "src/studio/state.h"

namespace tv {

namespace {

AskOutcome ask_from_reply(const EngineReply& reply) {
  if (reply) return {true, json_dump(*reply)};
  return {false, json_dump(reply.error())};
}

// The page's computer names another computer only as a non-empty text other than ours.
std::optional<std::string> ask_other_computer(const Json& computer, const std::string& ours) {
  if (!computer.is_string()) return std::nullopt;
  const auto& id = computer.get_ref<const std::string&>();
  if (id.empty() || id == ours) return std::nullopt;
  return id;
}

std::string carry_too_much(uint64_t size) {
  return std::to_string(size / 1048576) + " MB is too much to carry to another computer";
}

// The operation `attach_bytes` for one file: folder, name, data (standard base64).
Json attach_request_args(const std::string& folder, const std::string& name, const std::string& bytes) {
  std::string data(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(data.data(), data.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  data.resize(data.size() - 1);  // the terminating zero
  Json a = Json::object();
  a["folder"] = folder;
  a["name"] = name;
  a["data"] = std::move(data);
  return a;
}

std::string carry_file_name(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  return utf8_lossy(last);
}

}  // namespace

std::expected<std::string, std::string> carry_file_read(const std::string& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(platform::system_error_text(errno));
  platform::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(platform::system_error_text(errno));
  // A pipe, a device or a folder is no file to carry, and could be read without end.
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("it is not a regular file"));
  if (static_cast<uint64_t>(st.st_size) > limit) return std::unexpected(carry_too_much(st.st_size));
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // Never more than the limit and one byte: enough to tell that the file grew past it.
    uint64_t room = limit + 1 - bytes.size();
    auto n = file.read_some(buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, room)));
    if (!n) return std::unexpected(n.error().display());
    if (*n == 0) break;
    bytes.append(buf, *n);
    // The file grew while it was read: stop one byte past the limit.
    if (bytes.size() > limit) return std::unexpected(carry_too_much(limit + 1));
  }
  return bytes;
}

EngineReply ask_remote(EngineLinkHolder& holder, const std::string& computer, std::string_view op,
                       const Json& args) {
  Json request = Json::object();
  request["computer"] = computer;
  request["op"] = std::string(op);
  request["args"] = args;
  return engine_ask(holder, "ask", request);
}

Json attach_paths_carry(EngineLinkHolder& holder, const std::string& computer, const Json& args) {
  Json out = Json::array();
  std::string folder;
  const Json* paths = nullptr;
  if (args.is_object()) {
    if (auto f = args.find("folder"); f != args.end() && f->is_string()) folder = f->get<std::string>();
    if (auto p = args.find("paths"); p != args.end()) paths = &*p;
  }
  if (!paths || !paths->is_array()) return out;
  for (const Json& p : *paths)
    if (!p.is_string()) return out;

  for (const Json& p : *paths) {
    const auto& path = p.get_ref<const std::string&>();
    Json entry = Json::object();
    entry["path"] = path;
    auto bytes = carry_file_read(path);
    if (!bytes) {
      entry["attachment"] = nullptr;
      entry["error"] = bytes.error();
      out.push_back(std::move(entry));
      continue;
    }
    auto reply = ask_remote(holder, computer, "attach_bytes", attach_request_args(folder, carry_file_name(path), *bytes));
    if (reply) {
      entry["attachment"] = *reply;
      entry["error"] = nullptr;
    } else {
      entry["attachment"] = nullptr;
      entry["error"] = reply.error().is_string() ? reply.error() : Json(json_dump(reply.error()));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

AskOutcome ask_route(const Engine& engine, const Json& computer, std::string_view op, const Json& args) {
  EngineLinkHolder& holder = *engine.holder;
  if (auto other = ask_other_computer(computer, engine.computer_id)) {
    if (op == "attach_paths") return {true, json_dump(attach_paths_carry(holder, *other, args))};
    return ask_from_reply(ask_remote(holder, *other, op, args));
  }
  if (engine_op_listed(op)) return ask_from_reply(engine_ask(holder, op, args));

  ApiOutcome here = api_dispatch(*engine.context, op, args);
  if (here.is_answered()) return {true, std::move(here.answer)};
  if (here.is_refused()) return {false, json_dump(here.refusal.get())};
  if (op == "live") {
    // Never starts an engine: with none running there is nothing live.
    auto reply = engine_link_request(holder, op, args);
    if (!reply) return {true, "[]"};
    return ask_from_reply(*reply);
  }
  return ask_from_reply(engine_ask(holder, op, args));
}

AskOutcome ask_payload_route(const Engine& engine, const Json& payload) {
  Json computer, args;
  std::string op;
  if (payload.is_object()) {
    if (auto c = payload.find("computer"); c != payload.end()) computer = *c;
    if (auto o = payload.find("op"); o != payload.end() && o->is_string()) op = o->get<std::string>();
    if (auto a = payload.find("args"); a != payload.end()) args = *a;
  }
  return ask_route(engine, computer, op, args);
}

}  // namespace tv
