// The Codex usage reader.
#include "engine/usage/codex_lines.h"

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/sessions/state.h"

namespace tv {
namespace {

// Rate-limit objects are compared as values: the order of their members does not matter.
bool codex_same_limits(const Json& a, const Json& b) {
  return nlohmann::json::parse(json_dump(a)) == nlohmann::json::parse(json_dump(b));
}

void codex_line(const UsageFileJob& job, std::string_view l, CodexUsageState& st, UsageFileRead& out) {
  auto bad = [&](const std::string& why) { out.bad_lines.emplace_back(utf8_lossy(l), why); };
  auto parsed = json_parse(l);
  if (!parsed) {
    if (l.find("token_usage_record") != std::string_view::npos || l.find("\"token_count\"") != std::string_view::npos)
      bad(kUsageNotUsage);
    return;
  }
  const Json& line = *parsed;
  const std::string type = json_text_member(line, "type").value_or("");
  const Json& payload = json_member(line, "payload");
  auto add = [&](const std::string& key, const Json& usage) {
    auto r = usage_line_codex(line, key, usage, st.model, st.entrypoint);
    if (auto* reading = std::get_if<UsageReading>(&r))
      out.readings.push_back(std::move(*reading));
    else
      bad(std::get<std::string>(r));
  };
  if (type == "session_meta") {
    if (auto o = json_text_member(payload, "originator"))
      st.entrypoint = *o;
    else
      st.entrypoint = json_text_member(payload, "source").value_or("");
    return;
  }
  if (type == "turn_context") {
    if (auto m = json_text_member(payload, "model")) st.model = *m;
    return;
  }
  if (type == "token_usage_record") {
    const std::string response = json_text_member(payload, "response_id").value_or("");
    if (response.empty())
      bad(kUsageNoKey);
    else
      add("codex:" + response, json_member(payload, "usage"));
    st.records = true;
    return;
  }
  if (type != "event_msg" || json_text_member(payload, "type").value_or("") != "token_count") return;
  const Json& limits = json_member(payload, "rate_limits");
  // A snapshot only when the limits changed since the last one of this read.
  if (limits.is_object() &&
      (out.limit_snapshots.empty() || !codex_same_limits(out.limit_snapshots.back().second, limits))) {
    if (auto at = rfc3339_to_ms(json_text_member(line, "timestamp").value_or("")))
      out.limit_snapshots.emplace_back(*at, limits);
  }
  if (st.records) return;
  const Json& info = json_member(payload, "info");
  auto total = json_whole_int64(json_member(json_member(info, "total_token_usage"), "total_tokens"));
  if (!total || st.total == total) return;
  add("codex:c:" + job.file.session_id + ":" + std::to_string(*total), json_member(info, "last_token_usage"));
  st.total = total;
}

}  // namespace

CodexUsageState codex_usage_state_from(const UsageFileJob& job) {
  CodexUsageState st;
  if (job.offset == 0 || !job.state.is_object()) return st;
  if (auto m = json_text_member(job.state, "model")) st.model = *m;
  if (const Json& r = json_member(job.state, "records"); r.is_boolean()) st.records = r.get<bool>();
  st.total = json_whole_int64(json_member(job.state, "total"));
  if (auto e = json_text_member(job.state, "entrypoint")) st.entrypoint = *e;
  return st;
}

Json codex_usage_state_json(const CodexUsageState& st) {
  Json out = Json::object();
  out["model"] = st.model;
  out["records"] = st.records;
  out["total"] = st.total ? Json(*st.total) : Json(nullptr);
  out["entrypoint"] = st.entrypoint;
  return out;
}

std::variant<UsageReading, std::string> usage_line_codex(const Json& line, const std::string& key, const Json& usage,
                                                         const std::string& model, const std::string& entrypoint) {
  auto at = rfc3339_to_ms(json_text_member(line, "timestamp").value_or(""));
  if (!at) return std::string(kUsageNoTime);
  int64_t input = 0, cached = 0, write = 0, output = 0, reasoning = 0;
  const bool ok = usage_count_read(usage, "input_tokens", input) &&
                  usage_count_read(usage, "cached_input_tokens", cached) &&
                  usage_count_read(usage, "cache_write_input_tokens", write) &&
                  usage_count_read(usage, "output_tokens", output) &&
                  usage_count_read(usage, "reasoning_output_tokens", reasoning);
  if (!ok || cached > input) return std::string(kUsageBadCount);
  UsageReading r;
  r.key = key;
  r.model = model;
  r.entrypoint = entrypoint;
  r.at_ms = *at;
  r.input_uncached = std::max<int64_t>(0, input - cached - write);
  r.cache_read = cached;
  r.cache_write_5m = write;
  r.output = output;
  r.reasoning = reasoning;
  return r;
}

Result<UsageFileRead> codex_usage_lines_read(const UsageFileJob& job) {
  UsageFileRead out;
  CodexUsageState st = codex_usage_state_from(job);
  auto end = usage_lines_read(job.file.path, job.offset, {"token_usage_record", "token_count", "turn_context", "session_meta"},
                              [&](std::string_view l) { codex_line(job, l, st, out); });
  if (!end) return std::unexpected(end.error());
  out.offset = *end;
  out.state = codex_usage_state_json(st);
  return out;
}

}  // namespace tv
