// The usage line procedure and the Claude Code usage reader.
#include "engine/usage/parse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/usage/codex_lines.h"
#include "engine/usage/grok_lines.h"
#include "engine/sessions/state.h"

namespace tv {
namespace {

bool all_space(std::string_view s) {
  for (unsigned char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\f' && c != '\r') return false;
  return true;
}

// Named members must have their type when present (null counts as absent).
bool member_ok(const Json& obj, const char* name, bool want_object) {
  const Json& v = json_member(obj, name);
  return v.is_null() || (want_object ? v.is_object() : v.is_string());
}

std::string text_of(const Json& obj, const char* name) { return json_text_member(obj, name).value_or(""); }

std::string mode_of(const Json& usage, const char* name) {
  std::string v = text_of(usage, name);
  return v == "standard" ? "" : v;
}

// One Claude Code line: adds its readings or one bad line.
void claude_line(const UsageFileJob& job, std::string_view l, UsageFileRead& out) {
  auto bad = [&](const char* why) { out.bad_lines.emplace_back(utf8_lossy(l), why); };
  auto parsed = json_parse_strict(l);
  bool shaped = parsed && parsed->is_object();
  if (shaped) {
    for (const char* m : {"type", "uuid", "timestamp", "requestId", "agentId", "entrypoint"})
      shaped = shaped && member_ok(*parsed, m, false);
    shaped = shaped && member_ok(*parsed, "message", true);
    if (shaped) {
      const Json& msg = json_member(*parsed, "message");
      shaped = member_ok(msg, "id", false) && member_ok(msg, "model", false);
    }
  }
  if (!shaped) {
    if (l.find("\"assistant\"") != std::string_view::npos) bad(kUsageNotUsage);
    return;
  }
  const Json& line = *parsed;
  const Json& msg = json_member(line, "message");
  if (text_of(line, "type") != "assistant" || msg.is_null()) return;
  const Json& usage = json_member(msg, "usage");
  if (!usage.is_object()) return;
  const std::string model = text_of(msg, "model");
  if (model.starts_with("<")) return;
  auto at = rfc3339_to_ms(text_of(line, "timestamp"));
  if (!at) return bad(kUsageNoTime);
  auto counts = anthropic_usage_read(usage);
  if (!counts) return bad(kUsageBadCount);
  std::string key;
  if (auto r = text_of(line, "requestId"); !r.empty()) {
    key = "claude:" + r;
  } else if (auto id = text_of(msg, "id"); !id.empty()) {
    key = "claude:m:" + id + ":" + job.file.session_id + ":" + std::to_string(*at) + ":" +
          std::to_string(counts->input) + "-" + std::to_string(counts->cache_read) + "-" +
          std::to_string(counts->cache_write_5m + counts->cache_write_1h) + "-" + std::to_string(counts->output);
  } else if (auto u = text_of(line, "uuid"); !u.empty()) {
    key = "claude:u:" + u;
  } else {
    return bad(kUsageNoKey);
  }
  UsageReading r;
  r.key = key;
  r.agent_id = text_of(line, "agentId");
  if (r.agent_id.empty()) r.agent_id = job.file.agent_id;
  r.model = model;
  r.speed = mode_of(usage, "speed");
  r.tier = mode_of(usage, "service_tier");
  r.entrypoint = text_of(line, "entrypoint");
  r.at_ms = *at;
  r.input_uncached = counts->input;
  r.cache_read = counts->cache_read;
  r.cache_write_5m = counts->cache_write_5m;
  r.cache_write_1h = counts->cache_write_1h;
  r.output = counts->output;
  r.reasoning = counts->thinking;

  const Json& parts = json_member(usage, "iterations");
  const bool single = !parts.is_array() || parts.empty() ||
                      (parts.size() == 1 && (!json_member(parts[0], "type").is_string() ||
                                             json_member(parts[0], "type").get<std::string>() == "message"));
  if (single) {
    out.readings.push_back(std::move(r));
    return;
  }
  std::vector<UsageReading> copies;
  for (size_t i = 0; i < parts.size(); ++i) {
    auto c = anthropic_usage_read(parts[i]);
    if (!c) return bad(kUsageBadPartCount);
    UsageReading p = r;
    if (i > 0) p.key = key + "#" + std::to_string(i);
    const Json& type = json_member(parts[i], "type");
    p.iteration = type.is_string() ? type.get<std::string>() : "message";
    if (auto m = text_of(parts[i], "model"); !m.empty()) p.model = m;
    p.input_uncached = c->input;
    p.cache_read = c->cache_read;
    p.cache_write_5m = c->cache_write_5m;
    p.cache_write_1h = c->cache_write_1h;
    p.output = c->output;
    p.reasoning = i == 0 ? r.reasoning : 0;
    copies.push_back(std::move(p));
  }
  for (auto& p : copies) out.readings.push_back(std::move(p));
}

}  // namespace

Result<int64_t> usage_lines_read(const std::string& path, int64_t offset, std::initializer_list<std::string_view> quick,
                                 const std::function<void(std::string_view)>& handle) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open ", path, ": ", std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const off_t size = ::lseek(fd, 0, SEEK_END);
  if (size < 0) return fail("cannot measure ", path, ": ", std::strerror(errno));
  int64_t start = offset >= 0 && offset <= size ? offset : 0;
  if (::lseek(fd, start, SEEK_SET) < 0) return fail("cannot position in ", path, ": ", std::strerror(errno));
  std::string buf(1 << 20, '\0');
  std::string line;
  line.reserve(64 << 10);
  int64_t done = start;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read ", path, ": ", std::strerror(errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        line.append(chunk);
        break;
      }
      line.append(chunk.substr(0, nl + 1));
      chunk.remove_prefix(nl + 1);
      done += static_cast<int64_t>(line.size());
      std::string_view l(line);
      l.remove_suffix(1);
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.starts_with("\xEF\xBB\xBF")) l.remove_prefix(3);
      if (!l.empty() && !all_space(l) &&
          std::any_of(quick.begin(), quick.end(), [&](std::string_view q) { return l.find(q) != std::string_view::npos; }))
        handle(l);
      line.clear();
    }
  }
  return done;
}

bool usage_count_read(const Json& obj, const char* name, int64_t& out) {
  const Json& v = json_member(obj, name);
  if (v.is_null()) {
    out = 0;
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return out >= 0;
  }
  return false;
}

std::optional<int64_t> json_whole_int64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<AnthropicUsage> anthropic_usage_read(const Json& usage) {
  AnthropicUsage u;
  int64_t total = 0, five = 0, hour = 0;
  bool ok = usage_count_read(usage, "cache_creation_input_tokens", total);
  const Json& breakdown = json_member(usage, "cache_creation");
  if (breakdown.is_object()) {
    ok = usage_count_read(breakdown, "ephemeral_5m_input_tokens", five) && ok;
    ok = usage_count_read(breakdown, "ephemeral_1h_input_tokens", hour) && ok;
  } else if (!breakdown.is_null()) {
    return std::nullopt;
  }
  ok = usage_count_read(usage, "input_tokens", u.input) && ok;
  ok = usage_count_read(usage, "cache_read_input_tokens", u.cache_read) && ok;
  ok = usage_count_read(usage, "output_tokens", u.output) && ok;
  if (!ok) return std::nullopt;
  int64_t thinking = 0;
  if (usage_count_read(json_member(usage, "output_tokens_details"), "thinking_tokens", thinking)) u.thinking = thinking;
  // Cache creation the breakdown does not cover counts as five-minute writes; when the
  // breakdown adds up to more than the total, the breakdown stands.
  u.cache_write_5m = five + std::max<int64_t>(0, total - five - hour);
  u.cache_write_1h = hour;
  return u;
}

Result<UsageFileRead> usage_line_claude(const UsageFileJob& job) {
  UsageFileRead out;
  auto end = usage_lines_read(job.file.path, job.offset, {"\"usage\""},
                              [&](std::string_view l) { claude_line(job, l, out); });
  if (!end) return std::unexpected(end.error());
  out.offset = *end;
  return out;
}

Result<UsageFileRead> usage_file_parse(const UsageFileJob& job) {
  switch (job.file.provider) {
    case Provider::claude:
      return usage_line_claude(job);
    case Provider::codex:
      return codex_usage_lines_read(job);
    case Provider::grok:
      return grok_usage_lines_read(job);
  }
  return fail("no usage reader for this program's logs");
}

}  // namespace tv
