// The subagent list of a session and one subagent's conversation. See subagent_views.h.
#include "engine/sessions/subagent_views.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "engine/sessions/claude_transcript.h"
#include "engine/sessions/records.h"
#include "engine/sessions/state.h"
#include "engine/store/db.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

// A subagent without a session of its own that wrote nothing for this long is stopped.
constexpr int64_t kSubagentQuietMs = 120000;

struct SubagentRowRead {
  std::string agent_id, provider, kind, name, model, effort;
  bool background = false;
  int64_t depth = 1;
  std::string parent_agent, tool_use_id, child_session;
  int64_t file_mtime = 0;
  std::optional<int64_t> started_ms, last_ms;
  std::string tail;
};

// One row of the subagent list query.
SubagentRowRead subagent_from_row(const Stmt& row) {
  SubagentRowRead r;
  r.agent_id = row.text(0);
  r.provider = row.text(1);
  r.kind = row.text(2);
  r.name = row.text(3);
  r.model = row.text(4);
  r.effort = row.text(5);
  r.background = row.int64(6) != 0;
  r.depth = row.int64(7);
  r.parent_agent = row.text(8);
  r.tool_use_id = row.text(9);
  r.child_session = row.text(10);
  r.file_mtime = row.int64(11);
  if (!row.is_null(12)) r.started_ms = row.int64(12);
  if (!row.is_null(13)) r.last_ms = row.int64(13);
  r.tail = row.text(14);
  return r;
}

struct SubagentUse {
  int64_t calls = 0, tokens = 0, cost_micro = 0;
};

Json subagent_ms_json(const std::optional<int64_t>& ms) { return ms ? Json(*ms) : Json(nullptr); }

std::optional<int64_t> subagent_time_ms(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return rfc3339_to_ms(*text);
}

std::string_view subagent_state_of_session(SessionState s) {
  switch (s) {
    case SessionState::working:
    case SessionState::waiting_answer:
    case SessionState::maybe_waiting_permission:
    case SessionState::waiting_permission: return "working";
    case SessionState::finished_unseen:
    case SessionState::idle:
    case SessionState::archived: return "finished";
    case SessionState::limited:
    case SessionState::stopped: return "stopped";
  }
  return "stopped";
}

// The parsed transcript of the last page asked for, with the file's size and time.
struct TranscriptSlot {
  std::mutex lock;
  std::string path;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
  std::shared_ptr<const ParsedSessionLog> parsed;  // guarded by lock
};

TranscriptSlot& transcript_slot() {
  static TranscriptSlot slot;
  return slot;
}

std::atomic<uint64_t>& transcript_parse_count() {
  static std::atomic<uint64_t> count{0};
  return count;
}

Json subagent_message_json(const LogMessage& m, size_t seq) {
  Json out = Json::object();
  out["seq"] = seq;
  out["role"] = m.role;
  out["ts"] = m.ts ? Json(*m.ts) : Json(nullptr);
  out["text"] = m.text;
  out["uuid"] = m.uuid;
  out["attachments"] = Json::array();
  out["pictures"] = m.pictures;
  return out;
}

Json subagent_step_json(const LogStep& s, bool failed) {
  Json out = Json::object();
  out["after"] = s.after_seq;
  out["ts"] = s.ts ? Json(*s.ts) : Json(nullptr);
  out["uuid"] = s.uuid;
  out["kind"] = step_kind_word(s.kind);
  out["name"] = s.name;
  out["detail"] = s.detail;
  out["added"] = s.added;
  out["removed"] = s.removed;
  out["failed"] = failed;
  return out;
}

// The steps of a transcript that fall in the window of messages [start, end), in transcript
// order; "failed" for a step whose tool call ended in error.
Json subagent_steps_page(const ParsedSessionLog& parsed, int64_t start, int64_t end) {
  std::set<std::string> failed;
  for (const auto& r : parsed.tool_results)
    if (r.failed) failed.insert(r.call_id);
  Json steps = Json::array();
  for (const auto& s : parsed.steps) {
    const auto a = static_cast<int64_t>(s.after_seq);
    if (a >= start - 1 && a <= end - 1) steps.push_back(subagent_step_json(s, failed.contains(s.call_id)));
  }
  return steps;
}

}  // namespace

Result<Json> session_subagents_list(Db& db, std::string_view session_id, int64_t now_ms) {
  std::vector<SubagentRowRead> rows;
  std::string open_text;
  std::map<std::string, SubagentUse> uses;
  {
    auto c = db.lock();
    auto read = c->rows<SubagentRowRead>(
        "SELECT agent_id, provider, kind, name, model, effort, background, depth, parent_agent, tool_use_id, "
        "child_session, file_mtime, started_ms, last_ms, tail\n"
        "FROM subagents WHERE session_id=?1 AND kind <> 'guardian' ORDER BY coalesce(started_ms, file_mtime), rowid",
        subagent_from_row, session_id);
    if (!read) return std::unexpected(read.error());
    rows = std::move(*read);
    auto open_tools = c->one("SELECT open_tools FROM sessions WHERE id=?1", first_text,
                             session_id);
    if (!open_tools) return std::unexpected(open_tools.error());
    if (*open_tools) open_text = std::move(**open_tools);
    auto used = c->each(
        "SELECT agent_id, count(*), coalesce(sum(input_uncached + cache_read + cache_write_5m + cache_write_1h + "
        "output), 0), coalesce(sum(cost_micro), 0)\n"
        "FROM usage_rows WHERE session_id=?1 AND agent_id <> '' GROUP BY 1",
        [&](const Stmt& row) { uses[row.text(0)] = SubagentUse{row.int64(1), row.int64(2), row.int64(3)}; },
        session_id);
    if (!used) return std::unexpected(used.error());
  }
  std::set<std::string> open;
  if (auto j = json_parse(open_text); j && j->is_object())
    for (const auto& [key, value] : j->items()) open.insert(key);

  const std::optional<std::string> claude_dir = db.claude_dir();
  Json out = Json::array();
  for (const auto& r : rows) {
    std::string state;
    std::string model = r.model, effort = r.effort;
    std::optional<int64_t> started = r.started_ms, last = r.last_ms;
    Json usage = nullptr;
    if (!r.child_session.empty()) {
      auto c = db.lock();
      auto child = session_row_read(*c, r.child_session);
      if (!child) return std::unexpected(child.error());
      if (!*child) {
        state = "stopped";
        model.clear();
        effort.clear();
        started.reset();
        last.reset();
      } else {
        state = subagent_state_of_session(session_state_from_row(*c, claude_dir, **child, now_ms).status);
        model = (*child)->model;
        effort = (*child)->effort;
        started = subagent_time_ms((*child)->started_at);
        last = subagent_time_ms((*child)->last_activity);
      }
    } else {
      if (r.tail == "error") {
        state = "failed";
      } else if (r.tail == "end") {
        state = "finished";
      } else if ((!r.tool_use_id.empty() && open.contains(r.tool_use_id)) || now_ms - r.file_mtime < kSubagentQuietMs) {
        state = "working";
      } else {
        state = "stopped";
      }
      if (auto u = uses.find(r.agent_id); u != uses.end())
        usage = Json{{"calls", u->second.calls}, {"tokens", u->second.tokens}, {"cost_micro", u->second.cost_micro}};
    }
    Json e = Json::object();
    e["agent"] = r.agent_id;
    e["provider"] = r.provider;
    e["kind"] = r.kind;
    e["name"] = r.name;
    e["model"] = model;
    e["effort"] = effort;
    e["background"] = r.background;
    e["depth"] = r.depth;
    e["parent_agent"] = r.parent_agent;
    e["session"] = r.child_session.empty() ? Json(nullptr) : Json(r.child_session);
    e["state"] = state;
    e["started_ms"] = subagent_ms_json(started);
    e["last_ms"] = subagent_ms_json(last);
    e["usage"] = std::move(usage);
    out.push_back(std::move(e));
  }
  return out;
}

Result<Json> subagent_transcript(Db& db, std::string_view session_id, std::string_view agent_id, int64_t limit,
                                 std::optional<int64_t> before, int64_t now_ms) {
  auto list = session_subagents_list(db, session_id, now_ms);
  if (!list) return std::unexpected(list.error());
  Json card;
  for (const auto& e : *list)
    if (e["agent"] == agent_id) {
      card = e;
      break;
    }
  if (card.is_null()) return fail("this session has no such subagent: ", agent_id);
  if (card["session"].is_string())
    return Json{{"card", card}, {"messages", Json::array()}, {"steps", Json::array()}, {"total", 0}};

  std::string path;
  {
    auto c = db.lock();
    auto found = c->one("SELECT file_path FROM subagents WHERE session_id=?1 AND agent_id=?2",
                        first_text, session_id, agent_id);
    if (!found) return std::unexpected(found.error());
    if (!*found) return fail("this session has no such subagent: ", agent_id);
    path = std::move(**found);
  }
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return fail("the file of this subagent is gone: ", path, " (", ec.message(), ")");
  const auto written = fs::last_write_time(path, ec);
  if (ec) return fail("the file of this subagent is gone: ", path, " (", ec.message(), ")");
  const int64_t mtime = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::file_clock::to_sys(written).time_since_epoch())
                            .count();

  std::shared_ptr<const ParsedSessionLog> parsed;
  TranscriptSlot& slot = transcript_slot();
  {
    std::lock_guard g(slot.lock);
    if (slot.parsed && fs::path(slot.path) == fs::path(path) && slot.size == size && slot.mtime_ms == mtime)
      parsed = slot.parsed;
  }
  if (!parsed) {
    auto read = claude_session_log_read(path, 0, OpenTools{}, true);
    if (!read) return std::unexpected(read.error());
    transcript_parse_count().fetch_add(1);
    parsed = std::make_shared<const ParsedSessionLog>(std::move(*read));
    std::lock_guard g(slot.lock);
    slot.path = path;
    slot.size = size;
    slot.mtime_ms = mtime;
    slot.parsed = parsed;
  }

  limit = std::clamp<int64_t>(limit, 1, kSubagentPageMost);
  const int64_t n = static_cast<int64_t>(parsed->messages.size());
  int64_t end = n + 1;
  if (before) end = *before < 1 ? 1 : std::min(*before, n + 1);
  const int64_t start = std::max<int64_t>(1, end - limit);

  Json messages = Json::array();
  for (int64_t seq = start; seq < end; ++seq)
    messages.push_back(subagent_message_json(parsed->messages[static_cast<size_t>(seq - 1)], static_cast<size_t>(seq)));
  return Json{{"card", card},
              {"messages", std::move(messages)},
              {"steps", subagent_steps_page(*parsed, start, end)},
              {"total", n}};
}

uint64_t subagent_transcript_parses() { return transcript_parse_count().load(); }

}  // namespace tv
