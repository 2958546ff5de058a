// Subagents of sessions. See subagents.h.
#include "engine/sessions/subagents.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <limits>

#include "engine/base/files.h"
#include "engine/base/json.h"
#include "engine/base/text.h"
#include "engine/sessions/grok_files.h"
#include "engine/sessions/log_lines.h"
#include "engine/sessions/records.h"
#include "engine/sessions/state.h"
#include "engine/store/db.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kTailWindow = 524288;        // the last line is looked for in the last 512 KiB
constexpr size_t kClaudeFirstLineMost = 65536;  // a transcript's first line, for its start time
constexpr size_t kCodexFirstLineMost = 4194304; // a rollout's first line carries the whole header

std::string member_text(const Json& o, std::string_view key) {
  const Json& v = json_member(o, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// An integer member within the signed 64-bit range; 1 otherwise.
int64_t member_depth(const Json& o, std::string_view key) {
  const Json& v = json_member(o, key);
  if (!v.is_number_integer()) return 1;
  if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 1;
  return v.get<int64_t>();
}

std::optional<int64_t> line_time_ms(const Json& line) {
  const Json& ts = json_member(line, "timestamp");
  if (!ts.is_string()) return std::nullopt;
  return rfc3339_to_ms(ts.get<std::string>());
}

// The last message line (of the agent or of its caller) that ends in a line feed, found in
// the file's last 512 KiB; none when the window holds no whole one or the file cannot be
// read. Claude Code writes bookkeeping lines (attachments, request records) after a
// subagent's last message; those say nothing of how it ended and are passed over.
std::optional<Json> transcript_last_line(const std::string& path, uint64_t size) {
  const uint64_t from = size > kTailWindow ? size - kTailWindow : 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(static_cast<std::streamoff>(from));
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t last = bytes.rfind('\n');
  while (last != std::string::npos) {
    size_t before = last == 0 ? std::string::npos : bytes.rfind('\n', last - 1);
    size_t start = 0;
    if (before != std::string::npos) {
      start = before + 1;
    } else if (from != 0) {
      return std::nullopt;  // the line may have begun before the window
    }
    auto j = json_parse(std::string_view(bytes).substr(start, last - start));
    if (!j) return std::nullopt;
    const std::string type = member_text(*j, "type");
    if (type == "user" || type == "assistant" || !j->is_object() || json_member(*j, "message").is_object()) return *j;
    if (before == std::string::npos) return std::nullopt;
    last = before;
  }
  return std::nullopt;
}

// "end" when the agent's last message ended its turn without a tool call, "error" for an API
// error message, else empty.
std::string transcript_tail(const Json& line) {
  if (json_member(line, "isApiErrorMessage").is_boolean() && json_member(line, "isApiErrorMessage").get<bool>())
    return "error";
  if (member_text(line, "type") != "assistant") return {};
  const Json& message = json_member(line, "message");
  const Json& content = json_member(message, "content");
  if (content.is_array())
    for (const auto& block : content)
      if (member_text(block, "type") == "tool_use") return {};
  std::string stop = member_text(message, "stop_reason");
  return stop == "end_turn" || stop == "max_tokens" || stop == "stop_sequence" ? "end" : "";
}

std::optional<Json> first_line_json(const std::string& path, size_t limit) {
  auto line = file_first_line_read(path, limit);
  if (!line) return std::nullopt;
  auto j = json_parse(text_trim(*line));
  if (!j) return std::nullopt;
  return *j;
}

struct LinkFacts {
  std::string parent, kind, name;
  int64_t depth = 1;
};

std::optional<LinkFacts> codex_link_facts(const std::string& file_path) {
  auto line = first_line_json(file_path, kCodexFirstLineMost);
  if (!line || !line->is_object() || member_text(*line, "type") != "session_meta") return std::nullopt;
  const Json& payload = json_member(*line, "payload");
  const Json& spawn = json_member(json_member(json_member(payload, "source"), "subagent"), "thread_spawn");
  LinkFacts f;
  if (json_member(payload, "parent_thread_id").is_string()) {
    f.parent = member_text(payload, "parent_thread_id");
  } else if (json_member(spawn, "parent_thread_id").is_string()) {
    f.parent = member_text(spawn, "parent_thread_id");
  } else {
    return std::nullopt;
  }
  if (!spawn.is_object()) {
    f.kind = "guardian";
    return f;
  }
  auto either = [&](std::string_view key) {
    return json_member(payload, key).is_string() ? member_text(payload, key) : member_text(spawn, key);
  };
  const std::string nickname = either("agent_nickname");
  const std::string path = either("agent_path");
  size_t slash = path.rfind('/');
  std::string role = slash == std::string::npos ? path : path.substr(slash + 1);
  for (auto& c : role)
    if (c == '_') c = ' ';
  if (!role.empty() && !nickname.empty()) {
    f.name = role + " (" + nickname + ")";
  } else {
    f.name = role.empty() ? nickname : role;
  }
  f.kind = "thread_spawn";
  f.depth = member_depth(spawn, "depth");
  return f;
}

std::optional<LinkFacts> grok_link_facts(const std::string& native_id, const std::string& file_path) {
  GrokSessionSummary summary = grok_summary_read(file_path);
  if (summary.parent_session_id) return LinkFacts{*summary.parent_session_id, "subagent", summary.title.value_or(""), 1};
  // Else a meta.json in `<parent session>/subagents/<native id>/` beside the session's folder.
  const fs::path sessions_of_project = fs::path(file_path).parent_path().parent_path();
  std::error_code ec;
  fs::directory_iterator it(sessions_of_project, ec);
  if (ec) return std::nullopt;
  for (const auto& entry : it) {
    auto text = text_file_read((entry.path() / "subagents" / native_id / "meta.json").string());
    if (!text || !*text) continue;
    auto meta = json_parse(**text);
    if (!meta) return std::nullopt;
    LinkFacts f;
    if (json_member(*meta, "parent_session_id").is_string()) {
      f.parent = member_text(*meta, "parent_session_id");
    } else {
      f.parent = entry.path().filename().string();
      if (utf8_lossy(f.parent) != f.parent) return std::nullopt;
    }
    std::string type = member_text(*meta, "subagent_type");
    f.kind = type.empty() ? "subagent" : type;
    f.name = member_text(*meta, "description");
    return f;
  }
  return std::nullopt;
}

}  // namespace

Result<bool> claude_subagent_store(Db& db, const UsageLogFile& file) {
  const std::string session_id = "claude:" + file.session_id;
  bool had_row = false;
  std::string old_tail;
  {
    auto c = db.lock();
    auto stored = c->one("SELECT file_size, file_mtime, tail FROM subagents WHERE session_id=?1 AND agent_id=?2",
                         [](const Stmt& r) { return std::tuple(r.int64(0), r.int64(1), r.text(2)); }, session_id,
                         file.agent_id);
    // A failed read counts as no row: the file is read and the row written.
    if (stored && *stored) {
      had_row = true;
      const auto& [size, mtime, tail] = **stored;
      if (size == static_cast<int64_t>(file.size) && mtime == file.mtime_ms) return false;
      old_tail = tail;
    }
  }
  const fs::path meta_path = fs::path(file.path).parent_path() / ("agent-" + file.agent_id + ".meta.json");
  Json meta = Json::object();
  if (auto text = text_file_read(meta_path.string()); text && *text)
    if (auto j = json_parse(**text); j && j->is_object()) meta = std::move(*j);

  std::string tail;
  int64_t last_ms = file.mtime_ms;
  std::string line_model;
  if (auto last = transcript_last_line(file.path, file.size)) {
    tail = transcript_tail(*last);
    last_ms = line_time_ms(*last).value_or(file.mtime_ms);
    line_model = member_text(json_member(*last, "message"), "model");
  }
  std::optional<int64_t> started_ms;
  if (!had_row)
    if (auto first = first_line_json(file.path, kClaudeFirstLineMost)) started_ms = line_time_ms(*first);

  std::string model = member_text(meta, "model");
  if (model.empty() && !line_model.empty() && !line_model.starts_with("<")) model = line_model;
  const int64_t background = member_text(meta, "requestShape") == "background" ? 1 : 0;
  auto c = db.lock();
  auto r = c->run(
      "INSERT INTO subagents(session_id, agent_id, provider, kind, name, model, effort, background, depth, "
      "parent_agent, tool_use_id, file_path, file_size, file_mtime, started_ms, last_ms, tail) "
      "VALUES(?1,?2,'claude',?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16) "
      "ON CONFLICT(session_id, agent_id) DO UPDATE SET "
      "kind=CASE WHEN excluded.kind<>'' THEN excluded.kind ELSE kind END, "
      "name=CASE WHEN excluded.name<>'' THEN excluded.name ELSE name END, "
      "model=CASE WHEN excluded.model<>'' THEN excluded.model ELSE model END, "
      "effort=CASE WHEN excluded.effort<>'' THEN excluded.effort ELSE effort END, "
      "tool_use_id=CASE WHEN excluded.tool_use_id<>'' THEN excluded.tool_use_id ELSE tool_use_id END, "
      "background=excluded.background, depth=excluded.depth, parent_agent=excluded.parent_agent, "
      "file_path=excluded.file_path, file_size=excluded.file_size, file_mtime=excluded.file_mtime, "
      "last_ms=excluded.last_ms, tail=excluded.tail, started_ms=coalesce(started_ms, excluded.started_ms)",
      session_id, file.agent_id, member_text(meta, "agentType"), member_text(meta, "description"), model,
      member_text(meta, "effort"), background, member_depth(meta, "spawnDepth"), member_text(meta, "parentAgentId"),
      member_text(meta, "toolUseId"), file.path, static_cast<int64_t>(file.size), file.mtime_ms, started_ms, last_ms,
      tail);
  if (!r) return std::unexpected(r.error());
  return !had_row || old_tail != tail;
}

Result<std::optional<std::string>> subagent_session_link(Db& db, Provider provider, const std::string& native_id,
                                                       const std::string& file_path) {
  std::optional<LinkFacts> facts;
  if (provider == Provider::codex) facts = codex_link_facts(file_path);
  if (provider == Provider::grok) facts = grok_link_facts(native_id, file_path);
  if (!facts) return std::nullopt;
  const std::string word(provider_word(provider));
  const std::string parent = word + ":" + facts->parent;
  auto c = db.lock();
  auto r = c->run(
      "INSERT OR IGNORE INTO subagents(session_id, agent_id, provider, kind, name, depth, child_session, file_path) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)",
      parent, native_id, word, facts->kind, facts->name, facts->depth, word + ":" + native_id, file_path);
  if (!r) return std::unexpected(r.error());
  if (facts->kind == "guardian") return std::nullopt;
  return parent;
}

}  // namespace tv
