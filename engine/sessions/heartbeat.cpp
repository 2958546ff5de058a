// The blocks of automation turns. See heartbeat.h.
#include "engine/sessions/heartbeat.h"

#include <nlohmann/json.hpp>

#include "engine/base/text.h"

namespace tv {

namespace {

constexpr std::string_view kBeatOpen = "<heartbeat>";
constexpr std::string_view kBeatClose = "</heartbeat>";
constexpr std::string_view kBeatEllipsis = "\xE2\x80\xA6";  // U+2026

bool beat_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

void beat_replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

std::string_view beat_trim_end(std::string_view s) {
  std::string_view t = text_trim(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

std::string_view beat_trim_start(std::string_view s) {
  std::string_view t = text_trim(s);
  if (t.empty()) return {};
  return s.substr(static_cast<size_t>(t.data() - s.data()));
}

}  // namespace

std::string xml_entities_unescape(std::string_view text) {
  std::string out(text);
  if (out.find('&') == std::string::npos) return out;
  beat_replace_all(out, "&lt;", "<");
  beat_replace_all(out, "&gt;", ">");
  beat_replace_all(out, "&quot;", "\"");
  beat_replace_all(out, "&apos;", "'");
  beat_replace_all(out, "&amp;", "&");
  return out;
}

std::optional<HeartbeatPairs> heartbeat_elements_read(std::string_view text, bool lenient) {
  HeartbeatPairs pairs;
  std::string_view rest = text;
  while (true) {
    rest = beat_trim_start(rest);
    if (rest.empty()) return pairs;
    if (lenient && rest.starts_with(kBeatClose)) {
      if (!text_trim(rest.substr(kBeatClose.size())).empty()) return std::nullopt;
      return pairs;
    }
    if (rest.front() != '<') return std::nullopt;
    size_t gt = rest.find('>');
    if (gt == std::string_view::npos) return std::nullopt;
    std::string_view name = rest.substr(1, gt - 1);
    if (name.empty()) return std::nullopt;
    for (char c : name)
      if (!beat_name_char(c)) return std::nullopt;
    rest.remove_prefix(gt + 1);
    const std::string closing = "</" + std::string(name) + ">";
    size_t end = rest.find(closing);
    if (end == std::string_view::npos) {
      if (!lenient) return std::nullopt;
      std::string_view value = beat_trim_end(rest);
      while (value.ends_with(kBeatEllipsis)) value.remove_suffix(kBeatEllipsis.size());
      pairs.emplace_back(std::string(name), xml_entities_unescape(value));
      return pairs;
    }
    pairs.emplace_back(std::string(name), xml_entities_unescape(rest.substr(0, end)));
    rest.remove_prefix(end + closing.size());
  }
}

std::optional<std::string> heartbeat_element_get(const HeartbeatPairs& pairs, std::string_view name) {
  const std::string* found = nullptr;
  for (const auto& [n, v] : pairs) {
    if (n != name) continue;
    if (found) return std::nullopt;
    found = &v;
  }
  if (!found) return std::nullopt;
  return std::string(text_trim(*found));
}

std::optional<HeartbeatRecord> heartbeat_prompt_parse(std::string_view text) {
  std::string_view t = beat_trim_start(text);
  if (t.size() < kBeatOpen.size() || !t.starts_with(kBeatOpen)) return std::nullopt;
  auto pairs = heartbeat_elements_read(t.substr(kBeatOpen.size()), true);
  if (!pairs) return std::nullopt;
  auto id = heartbeat_element_get(*pairs, "automation_id");
  if (!id) return std::nullopt;
  std::optional<std::string> instructions;
  for (const auto& [n, v] : *pairs)
    if (n == "instructions") {
      instructions = std::string(text_trim(v));
      break;
    }
  if (!instructions) return std::nullopt;
  for (const auto& [n, v] : *pairs)
    if (n != "instructions" && n != "current_time_iso" && n != "automation_id") return std::nullopt;
  HeartbeatRecord r;
  r.kind = "ran";
  r.automation_id = *id;
  if (auto at = heartbeat_element_get(*pairs, "current_time_iso"); at && !at->empty()) r.current_time_iso = *at;
  r.instructions = std::move(instructions);
  return r;
}

std::optional<HeartbeatRecord> heartbeat_decision_read(std::string_view text) {
  std::string_view t = text_trim(text);
  if (t.size() < kBeatOpen.size() + kBeatClose.size() || !t.starts_with(kBeatOpen) || !t.ends_with(kBeatClose))
    return std::nullopt;
  auto pairs = heartbeat_elements_read(t.substr(kBeatOpen.size(), t.size() - kBeatOpen.size() - kBeatClose.size()), false);
  if (!pairs) return std::nullopt;
  auto id = heartbeat_element_get(*pairs, "automation_id");
  auto decision = heartbeat_element_get(*pairs, "decision");
  if (!id || id->empty() || !decision || decision->empty()) return std::nullopt;
  for (const auto& [n, v] : *pairs)
    if (n != "automation_id" && n != "decision" && n != "message") return std::nullopt;
  HeartbeatRecord r;
  r.kind = "answered";
  r.automation_id = *id;
  r.decision = *decision;
  r.message = heartbeat_element_get(*pairs, "message");
  return r;
}

Json heartbeat_to_json(const HeartbeatRecord& record) {
  Json out = Json::object();
  out["kind"] = record.kind;
  out["id"] = record.automation_id;
  if (record.current_time_iso) out["at"] = *record.current_time_iso;
  if (record.instructions) out["instructions"] = *record.instructions;
  if (record.decision) out["decision"] = *record.decision;
  if (record.message) out["message"] = *record.message;
  return out;
}

}  // namespace tv
