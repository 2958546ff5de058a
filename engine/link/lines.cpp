// The host link's request, answer and push lines and the refusal kinds.
#include "engine/link/lines.h"

#include "engine/base/text.h"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>

namespace tv {

namespace {

std::optional<uint64_t> uint64_at(const Json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return uint64_t(v.get<int64_t>());
  return std::nullopt;
}

}  // namespace

// ---- outcomes ----

HostOutcome HostOutcome::answered(std::string json_text) {
  HostOutcome o;
  o.text_ = std::move(json_text);
  return o;
}

HostOutcome HostOutcome::refused(const Json& value) {
  HostOutcome o;
  o.refused_ = true;
  o.refusal_ = SharedJson(value);
  return o;
}

HostOutcome outcome_refused(const Refused& refusal) { return HostOutcome::refused(refused_to_json(refusal)); }

HostOutcome outcome_bad_request(std::string reason) {
  return outcome_refused(refused::BadRequest{std::move(reason)});
}

HostOutcome outcome_value(const Json& value) {
  try {
    return HostOutcome::answered(json_dump(value));
  } catch (const std::exception& e) {
    return outcome_refused(refused::Storage{e.what()});
  }
}

HostOutcome outcome_handler_refusal(const Json& value) {
  if (value.is_object()) {
    auto it = value.find("reason");
    if (it != value.end() && it->is_string()) return outcome_bad_request(it->get<std::string>());
  }
  return outcome_bad_request(json_dump(value));
}

// ---- request and answer lines ----

EngineRequest engine_request_read(const Json& object) {
  EngineRequest r;
  if (!object.is_object()) return r;
  if (auto it = object.find("id"); it != object.end()) r.id = SharedJson(*it);
  if (auto it = object.find("op"); it != object.end() && it->is_string()) r.op = it->get<std::string>();
  if (auto it = object.find("args"); it != object.end()) r.args = SharedJson(*it);
  if (auto it = object.find("for"); it != object.end() && it->is_string())
    r.for_computer = it->get<std::string>();
  return r;
}

Json engine_request_json(uint64_t id, std::string_view op, const Json& args,
                         const std::optional<std::string>& for_computer) {
  Json o = Json::object();
  o["id"] = id;
  o["op"] = op;
  o["args"] = args;
  if (for_computer) o["for"] = *for_computer;
  return o;
}

std::string engine_answer_ok_line(const Json& id, std::string_view answer_json_text) {
  // The handler's text goes in as it is, not parsed again; an empty text would break the
  // line, so it stands as null.
  std::string line = "{\"id\":" + json_dump(id) + ",\"ok\":";
  line.append(answer_json_text.empty() ? std::string_view("null") : answer_json_text);
  line += '}';
  return line;
}

std::string engine_answer_refused_line(const Json& id, const Json& refusal) {
  Json o = Json::object();
  o["id"] = id;
  o["refused"] = refusal;
  return json_dump(o);
}

std::string engine_answer_line(const Json& id, const HostOutcome& outcome) {
  if (outcome.is_refused()) return engine_answer_refused_line(id, outcome.refusal());
  return engine_answer_ok_line(id, outcome.answer_text());
}

std::string engine_answer_bad_line(std::string_view reason) {
  return engine_answer_refused_line(Json(nullptr), refused_to_json(refused::BadRequest{std::string(reason)}));
}

std::string push_line(std::string_view name) {
  Json o = Json::object();
  o["push"] = name;
  return json_dump(o);
}

std::string push_line(std::string_view name, const Json& data) {
  Json o = Json::object();
  o["push"] = name;
  o["data"] = data;
  return json_dump(o);
}

void line_end_drop(std::string& line) {
  if (!line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
}

LinkLine link_line_read(std::string_view text) {
  LinkLine out;
  if (text.ends_with('\n')) {
    text.remove_suffix(1);
    if (text.ends_with('\r')) text.remove_suffix(1);
  }
  auto parsed = json_parse(text);
  if (!parsed || !parsed->is_object()) return out;
  Json& o = *parsed;
  if (auto it = o.find("push"); it != o.end() && it->is_string()) {
    out.kind = LinkLine::Kind::push;
    out.push = it->get<std::string>();
    out.object = SharedJson(std::move(o));
    return out;
  }
  auto it = o.find("id");
  if (it == o.end()) return out;
  auto id = it->is_number_integer() ? uint64_at(*it) : std::nullopt;
  if (!id) return out;
  out.kind = LinkLine::Kind::answer;
  out.id = *id;
  out.object = SharedJson(std::move(o));
  return out;
}

RequestLineRead request_line_read(std::string line) {
  RequestLineRead out;
  line_end_drop(line);
  if (text_trim(line).empty()) return out;
  auto parsed = json_parse_strict(line);
  if (!parsed)
    out.refusal = engine_answer_bad_line(parsed.error().display());
  else if (!parsed->is_object())
    out.refusal = engine_answer_bad_line(kRequestNotObject);
  else
    out.request = std::make_shared<Json>(std::move(*parsed));
  return out;
}

}  // namespace tv
