// Session and message commands. See sessions.h.
#include "engine/api/sessions.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <map>
#include <optional>

#include "engine/base/clock.h"
#include "engine/api/session_records.h"
#include "engine/core/context.h"
#include "engine/run/live.h"
#include "engine/run/store.h"
#include "engine/run/tasks.h"
#include "engine/run/weight.h"
#include "engine/sessions/attention.h"
#include "engine/sessions/prompt_clean.h"
#include "engine/sessions/state.h"
#include "engine/sessions/log_scan.h"
#include "engine/sessions/heartbeat.h"
#include "engine/sessions/records.h"
#include "engine/sessions/rescan.h"
#include "engine/sessions/search.h"
#include "engine/sessions/subagent_views.h"
#include "engine/sessions/titles.h"
#include "engine/store/db.h"

namespace tv {

namespace {

constexpr int64_t kMessagesMost = 2000;
constexpr size_t kSearchMost = 60;

bool sessions_arg_true(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

Json sessions_text_or_null(const Stmt& st, int col) { return st.is_null(col) ? Json(nullptr) : Json(st.text(col)); }

ApiOutcome sessions_records_answer(const EngineContext& ctx, const std::vector<Session>& list, int64_t now) {
  auto records = session_records(*ctx.db, list, now);
  if (!records) return api_failed(records.error());
  return api_answer_json(*records);
}

ApiOutcome cmd_session(const EngineContext& ctx, const Json& args) {
  auto id = arg_str_required(args, "id");
  if (!id) return api_from_arg(id.error());
  auto s = session_get(ctx, *id);
  if (!s) return api_failed(s.error());
  if (!*s) return api_answer_null();
  auto records = session_records(*ctx.db, std::vector<Session>{**s}, now_ms());
  if (!records) return api_failed(records.error());
  return api_answer_json(records->at(0));
}

ApiOutcome cmd_sessions(const EngineContext& ctx, const Json& args) {
  auto project = int64_field(args, "project_id");
  if (!project) return api_from_arg(arg_missing("project_id").error());
  const bool automated = sessions_arg_true(args, "include_automated");
  const std::optional<std::string> claude_dir = ctx.db->claude_dir();
  const int64_t now = now_ms();
  std::vector<Session> list;
  {
    auto c = ctx.db->lock();
    // Program runs are not recorded in this build, so no session is shown for being one.
    auto rows = c->rows(std::string("SELECT ") + kSessionColumns +
                            " FROM sessions WHERE project_id=?1 AND (automated=0 OR ?2) ORDER BY file_mtime DESC",
                        session_row_from, *project, automated);
    if (!rows) return api_failed(rows.error());
    for (const auto& r : *rows) {
      auto state = session_state_from_row(*c, claude_dir, r, now);
      list.push_back(session_from_row(*c, r, state));
    }
  }
  return sessions_records_answer(ctx, list, now);
}

ApiOutcome cmd_search(const EngineContext& ctx, const Json& args) {
  auto query = arg_str_required(args, "query");
  if (!query) return api_from_arg(query.error());
  auto hits = sessions_search(*ctx.db, *query, kSearchMost);
  if (!hits) return api_failed(hits.error());
  Json out = Json::array();
  for (const auto& h : *hits) {
    Json j = Json::object();
    j["session_id"] = h.session_id;
    j["project_id"] = h.project_id;
    j["project_name"] = h.project_name;
    j["title"] = h.title;
    j["role"] = h.role;
    j["ts"] = h.ts ? Json(*h.ts) : Json(nullptr);
    j["snippet"] = h.snippet;
    out.push_back(std::move(j));
  }
  return api_answer_json(out);
}

// A text as the owner's words to match a message with its prompt: the attached-files blocks
// removed and white space runs made single spaces.
std::string sessions_match_key(std::string_view text) {
  std::string out;
  for (char ch : attached_files_strip(text)) {
    const bool blank = ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
    if (blank) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(ch);
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

struct WindowMessage {
  int64_t seq = 0;
  std::string role;
  std::optional<std::string> ts;
  std::string text;
  std::string uuid;
  int64_t pictures = 0;
};

struct PromptWithFiles {
  std::string id;
  std::string key;
  std::optional<int64_t> at_ms;
  bool used = false;
};

Result<std::vector<PromptWithFiles>> sessions_prompts_with_files(Db& db, const std::string& session_id) {
  auto c = db.lock();
  return c->rows(
      "SELECT p.id, p.text, p.created_at FROM prompts p JOIN runs r ON r.id=p.run_id "
      "JOIN sessions s ON s.provider=r.provider AND s.native_id=r.native_id "
      "WHERE s.id=?1 AND s.native_id<>'' AND EXISTS (SELECT 1 FROM attachments a WHERE a.prompt_id=p.id) "
      "ORDER BY p.created_at",
      [](const Stmt& row) {
        return PromptWithFiles{row.text(0), sessions_match_key(row.text(1)), rfc3339_to_ms(row.text(2)), false};
      },
      session_id);
}

// The attachments the owner sent with each user message of the window, by seq. A message
// echoed with its prompt's id names the prompt; one without is matched to an unused prompt
// of the same words written less than ten minutes apart.
Result<std::map<int64_t, Json>> message_attachments(Db& db, const std::string& session_id,
                                                    const std::vector<WindowMessage>& window) {
  constexpr int64_t kMatchWindowMs = 600000;
  std::map<int64_t, Json> out;
  std::optional<std::vector<PromptWithFiles>> prompts;
  auto put = [&](int64_t seq, std::string_view prompt_id) -> Result<void> {
    auto files = prompt_attachments_rows(db, prompt_id);
    if (!files) return std::unexpected(files.error());
    if (files->empty()) return {};
    Json list = Json::array();
    for (const auto& f : *files) list.push_back(f.get());
    out[seq] = std::move(list);
    return {};
  };
  for (const auto& m : window) {
    if (m.role != "user") continue;
    if (!m.uuid.empty()) {
      if (auto r = put(m.seq, m.uuid); !r) return std::unexpected(r.error());
      continue;
    }
    if (!prompts) {
      auto read = sessions_prompts_with_files(db, session_id);
      if (!read) return std::unexpected(read.error());
      prompts = std::move(*read);
    }
    const std::optional<int64_t> at = m.ts ? rfc3339_to_ms(*m.ts) : std::nullopt;
    if (!at) continue;
    const std::string key = sessions_match_key(m.text);
    for (auto& p : *prompts) {
      if (p.used || !p.at_ms || p.key != key) continue;
      if (std::llabs(*p.at_ms - *at) >= kMatchWindowMs) continue;
      p.used = true;
      if (auto r = put(m.seq, p.id); !r) return std::unexpected(r.error());
      break;
    }
  }
  return out;
}

ApiOutcome cmd_messages(const EngineContext& ctx, const Json& args) {
  int64_t limit = kMessagesMost;
  if (auto l = int64_field(args, "limit")) limit = std::clamp<int64_t>(*l, 1, kMessagesMost);
  auto id = arg_str_required(args, "id");
  if (!id) return api_from_arg(id.error());
  const int64_t from = int64_field(args, "from").value_or(std::numeric_limits<int64_t>::min());
  const int64_t before = int64_field(args, "before").value_or(std::numeric_limits<int64_t>::max());
  std::vector<WindowMessage> window;
  {
    auto c = ctx.db->lock();
    // The newest `limit` messages of the window, answered oldest first.
    auto read = c->each(
        "SELECT seq, role, ts, text, uuid, pictures FROM "
        "(SELECT * FROM messages WHERE session_id=?1 AND seq >= ?2 AND seq < ?3 ORDER BY seq DESC LIMIT ?4) "
        "ORDER BY seq",
        [&](const Stmt& row) {
          window.push_back({row.int64(0), row.text(1),
                            row.is_null(2) ? std::nullopt : std::optional<std::string>(row.text(2)), row.text(3),
                            row.text(4), row.int64(5)});
        },
        *id, from, before, limit);
    if (!read) return api_failed(read.error());
  }
  auto files = message_attachments(*ctx.db, *id, window);
  if (!files) return api_failed(files.error());
  Json out = Json::array();
  for (auto& w : window) {
    Json m = Json::object();
    Json attached = Json::array();
    if (auto it = files->find(w.seq); it != files->end()) attached = std::move(it->second);
    if (!attached.empty()) w.text = attached_files_strip(w.text);
    m["seq"] = w.seq;
    m["role"] = w.role;
    m["ts"] = w.ts ? Json(*w.ts) : Json(nullptr);
    m["text"] = w.text;
    m["uuid"] = w.uuid;
    m["attachments"] = std::move(attached);
    m["pictures"] = w.pictures;
    // An automation's turn shows as its card: user messages may be its prompt block,
    // assistant messages its decision block.
    auto beat = w.role == "user"        ? heartbeat_prompt_parse(w.text)
                : w.role == "assistant" ? heartbeat_decision_read(w.text)
                                        : std::nullopt;
    m["automation"] = beat ? heartbeat_to_json(*beat) : Json(nullptr);
    out.push_back(std::move(m));
  }
  return api_answer_json(out);
}

ApiOutcome cmd_steps(const EngineContext& ctx, const Json& args) {
  auto id = arg_str_required(args, "id");
  if (!id) return api_from_arg(id.error());
  const int64_t from = int64_field(args, "from").value_or(0);
  const int64_t to = int64_field(args, "to").value_or(std::numeric_limits<int64_t>::max());
  auto c = ctx.db->lock();
  Json out = Json::array();
  auto read = c->each(
      "SELECT after_seq, ts, uuid, kind, name, detail, added, removed, failed FROM steps "
      "WHERE session_id=?1 AND after_seq BETWEEN ?2 AND ?3 ORDER BY after_seq, rowid LIMIT 20000",
      [&](const Stmt& row) {
        Json s = Json::object();
        s["after"] = row.int64(0);
        s["ts"] = sessions_text_or_null(row, 1);
        s["uuid"] = row.text(2);
        s["kind"] = row.text(3);
        s["name"] = row.text(4);
        s["detail"] = row.text(5);
        s["added"] = row.int64(6);
        s["removed"] = row.int64(7);
        s["failed"] = row.int64(8) != 0;
        out.push_back(std::move(s));
      },
      *id, from, to);
  if (!read) return api_failed(read.error());
  return api_answer_json(out);
}

ApiOutcome cmd_rename_session(const EngineContext& ctx, const Json& args) {
  auto id = arg_str_required(args, "id");
  if (!id) return api_from_arg(id.error());
  auto title = arg_str_required(args, "title");
  if (!title) return api_from_arg(title.error());
  if (auto r = session_title_set(*ctx.db, *id, *title); !r) return api_failed(r.error());
  return api_answer_null();
}

ApiOutcome cmd_archive_session(const EngineContext& ctx, const Json& args) {
  auto id = arg_str_required(args, "id");
  if (!id) return api_from_arg(id.error());
  if (auto r = session_archive_set(*ctx.db, *id, sessions_arg_true(args, "archived")); !r) return api_failed(r.error());
  return api_answer_null();
}

ApiOutcome cmd_pin_session(const EngineContext& ctx, const Json& args) {
  auto id = arg_str_required(args, "id");
  if (!id) return api_from_arg(id.error());
  {
    auto c = ctx.db->lock();
    auto r = c->run("UPDATE sessions SET pinned=?2 WHERE id=?1", *id, sessions_arg_true(args, "pinned"));
    if (!r) return api_failed(r.error());
    if (*r != 1) return api_bad_request("session not found: " + *id);
  }
  if (ctx.events) ctx.events("sessions-changed", Json::array({*id}));
  return api_answer_null();
}

ApiOutcome cmd_mark_seen(const EngineContext& ctx, const Json& args) {
  auto id = arg_str_required(args, "id");
  if (!id) return api_from_arg(id.error());
  auto c = ctx.db->lock();
  if (auto r = c->run("UPDATE sessions SET seen_mtime=file_mtime WHERE id=?1", *id); !r) return api_failed(r.error());
  return api_answer_null();
}

ApiOutcome cmd_rescan(const EngineContext& ctx, const Json&) {
  auto report = sessions_scan(*ctx.db);
  if (!report) return api_failed(report.error());
  if (ctx.events) ctx.events("sessions-changed", Json(report->changed_sessions));
  return api_answer_json(scan_report_to_json(*report));
}

// One page of a subagent's conversation; "limit" defaults to the most a page holds.
ApiOutcome cmd_subagent_messages(const EngineContext& ctx, const Json& args) {
  auto id = arg_str_required(args, "id");
  if (!id) return api_from_arg(id.error());
  auto agent = arg_str_required(args, "agent");
  if (!agent) return api_from_arg(agent.error());
  int64_t limit = kSubagentPageMost;
  std::optional<int64_t> before;
  if (const Json& l = json_member(args, "limit"); l.is_number_integer())
    limit = l.is_number_unsigned() && l.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? kSubagentPageMost
                                                                                           : l.get<int64_t>();
  if (const Json& b = json_member(args, "before"); b.is_number_integer())
    before = b.is_number_unsigned() && b.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : b.get<int64_t>();
  auto page = subagent_transcript(*ctx.db, *id, *agent, limit, before, now_ms());
  if (!page) return api_failed(page.error());
  return api_answer_json(*page);
}

ApiOutcome cmd_session_weight(const EngineContext& ctx, const Json& args) {
  auto native = arg_str_required(args, "native_id");
  if (!native) return api_from_arg(native.error());
  auto weight = session_context_usage(*ctx.db, *native);
  if (!weight) return api_failed(weight.error());
  return api_answer_json(session_weight_json(*weight));
}

// The newest run of the agent session, of any program; null without one.
ApiOutcome cmd_run_of_session(const EngineContext& ctx, const Json& args) {
  auto native = arg_str_required(args, "native_id");
  if (!native) return api_from_arg(native.error());
  if (native->empty()) return api_answer_null();
  auto run = run_by_native_id(*ctx.db, *native);
  if (!run) return api_refused(run_error_reply_text(run.error()));
  return *run ? api_answer_json(Json((*run)->id)) : api_answer_null();
}

ApiOutcome cmd_session_tasks(const EngineContext& ctx, const Json& args) {
  auto native = arg_str_required(args, "native_id");
  if (!native) return api_from_arg(native.error());
  auto lists = session_todos_of(*ctx.db, *native);
  if (!lists) return api_failed(lists.error());
  return api_answer_json(session_todos_to_json(*lists));
}

ApiOutcome cmd_attention(const EngineContext& ctx, const Json&) {
  const int64_t now = now_ms();
  auto list = attention_sessions_list(*ctx.db, now);
  if (!list) return api_failed(list.error());
  return sessions_records_answer(ctx, *list, now);
}

constexpr Operation kSessionsOperations[] = {
    {.name = "session_tasks", .handler = cmd_session_tasks, .callers = kStudioPhone},
    {.name = "attention", .handler = cmd_attention, .callers = kStudioPhone},
    {.name = "session_weight", .handler = cmd_session_weight, .callers = kStudioPhone},
    {.name = "run_of_session", .handler = cmd_run_of_session, .callers = kStudioPhone},
    {.name = "session", .handler = cmd_session, .callers = kStudioPhone},
    {.name = "sessions", .handler = cmd_sessions, .callers = kStudioPhone},
    {.name = "search", .handler = cmd_search, .callers = kStudioPhone},
    {.name = "messages", .handler = cmd_messages, .callers = kStudioPhone},
    {.name = "steps", .handler = cmd_steps, .callers = kStudioPhone},
    {.name = "rename_session", .handler = cmd_rename_session, .callers = kStudioPhone},
    {.name = "archive_session", .handler = cmd_archive_session, .callers = kStudioPhone},
    {.name = "pin_session", .handler = cmd_pin_session, .callers = kStudioPhone},
    {.name = "mark_seen", .handler = cmd_mark_seen, .callers = kStudioPhone},
    {.name = "rescan", .handler = cmd_rescan},
    {.name = "subagent_messages", .handler = cmd_subagent_messages, .callers = kStudioPhone},
};

}  // namespace

std::span<const Operation> api_sessions_operations() { return kSessionsOperations; }

}  // namespace tv
