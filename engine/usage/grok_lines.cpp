// The Grok usage reader.
#include "engine/usage/grok_lines.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/sessions/grok_files.h"

namespace tv {
namespace {

// Cache and reasoning counts are read leniently: anything but a whole number from 0 up is 0.
int64_t grok_lenient_count(const Json& counts, const char* name) {
  auto v = json_whole_int64(json_member(counts, name));
  return v && *v >= 0 ? *v : 0;
}

std::string grok_entrypoint(const std::string& path) {
  const GrokSessionSummary summary = grok_summary_read(path);
  if (summary.session_kind && summary.session_kind->find("sub") != std::string::npos) return "grok_subagent";
  if (summary.session_kind == "headless") return "grok_exec";
  return "grok";
}

void grok_line(std::string_view l, const std::string& entrypoint, UsageFileRead& out) {
  auto bad = [&](const char* why) { out.bad_lines.emplace_back(utf8_lossy(l), why); };
  auto parsed = json_parse(l);
  if (!parsed) return bad(kUsageNotUsage);
  const Json& line = *parsed;
  const Json& params = json_member(line, "params");
  const Json& update = json_member(params, "update");
  if (json_text_member(update, "sessionUpdate").value_or("") != "turn_completed") return;
  const Json& usage = json_member(update, "usage");
  if (!usage.is_object()) return;
  const std::string prompt = json_text_member(update, "prompt_id").value_or("");
  if (prompt.empty()) return bad(kUsageNoKey);
  auto at = grok_line_time(json_whole_int64(json_member(json_member(params, "_meta"), "agentTimestampMs")), line);
  if (!at) return bad(kUsageNoTime);

  std::vector<std::pair<std::string, const Json*>> entries;
  const Json& per_model = json_member(usage, "modelUsage");
  if (per_model.is_object() && !per_model.empty())
    for (const auto& [name, counts] : per_model.items()) entries.emplace_back(name, &counts);
  else
    entries.emplace_back("", &usage);
  for (const auto& [name, counts] : entries) {
    int64_t input = 0, output = 0;
    const int64_t cached = grok_lenient_count(*counts, "cachedReadTokens");
    const int64_t creation = grok_lenient_count(*counts, "cacheCreationTokens");
    const bool ok = usage_count_read(*counts, "inputTokens", input) && usage_count_read(*counts, "outputTokens", output);
    // Cache counts above the input cannot be split out of it.
    if (!ok || cached > input || creation > input - cached) {
      bad(kUsageBadCount);
      continue;
    }
    UsageReading r;
    if (auto ticks = json_whole_int64(json_member(*counts, "costUsdTicks"))) r.cost = *ticks / 10000;
    r.key = "grok:" + prompt + ":" + name;
    r.model = name;
    r.entrypoint = entrypoint;
    r.at_ms = *at;
    r.input_uncached = input - cached - creation;
    r.cache_read = cached;
    r.cache_write_5m = creation;
    r.output = output;
    r.reasoning = grok_lenient_count(*counts, "reasoningTokens");
    out.readings.push_back(std::move(r));
  }
}

}  // namespace

std::optional<int64_t> grok_line_time(std::optional<int64_t> given_ms, const Json& line) {
  if (given_ms) return given_ms;
  auto seconds = json_whole_int64(json_member(line, "timestamp"));
  if (!seconds) return std::nullopt;
  if (*seconds > std::numeric_limits<int64_t>::max() / 1000 || *seconds < std::numeric_limits<int64_t>::min() / 1000)
    return std::nullopt;
  return *seconds * 1000;
}

Result<UsageFileRead> grok_usage_lines_read(const UsageFileJob& job) {
  const std::string entrypoint = grok_entrypoint(job.file.path);
  UsageFileRead out;
  auto end = usage_lines_read(job.file.path, job.offset, {"\"turn_completed\""},
                              [&](std::string_view l) { grok_line(l, entrypoint, out); });
  if (!end) return std::unexpected(end.error());
  out.offset = *end;
  return out;
}

}  // namespace tv
