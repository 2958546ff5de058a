// The session-log store. See log_store.h.
#include "engine/sessions/log_store.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/base/json.h"
#include "engine/base/text.h"
#include "engine/sessions/memory_strip.h"
#include "engine/store/project_keys.h"
#include "engine/sessions/records.h"
#include "engine/store/db.h"

namespace tv {

namespace {

namespace fs = std::filesystem;

template <class T>
Result<T> store_one(Conn& c, std::string_view sql, auto... args) {
  auto row = c.one(
      sql,
      [](const Stmt& r) -> T {
        if constexpr (std::is_same_v<T, int64_t>) {
          return r.int64(0);
        } else {
          return r.text(0);
        }
      },
      args...);
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("no row for ", sql);
  return std::move(**row);
}

std::string store_native_of(std::string_view id) {
  size_t colon = id.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(id.substr(colon + 1));
}

Result<void> store_rebuild(Conn& c, const std::string& id) {
  // The messages' delete trigger takes their full-text entries with them.
  for (const char* sql : {"DELETE FROM messages WHERE session_id=?1", "DELETE FROM file_writes WHERE session_id=?1",
                          "DELETE FROM steps WHERE session_id=?1",
                          "UPDATE sessions SET first_prompt='', bad_lines=0, unknown_kinds='{}', msg_count=0 WHERE id=?1"}) {
    if (auto r = c.run(sql, id); !r) return std::unexpected(r.error());
  }
  return {};
}

struct StoreSession {
  std::string id;
  int64_t base = 0;
  std::map<std::string, uint64_t> kinds;
};

std::map<std::string, uint64_t> store_kinds_parse(const std::string& text) {
  std::map<std::string, uint64_t> out;
  auto j = json_parse(text);
  if (!j || !j->is_object()) return out;
  for (auto& [k, v] : j->items())
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) out[k] = v.get<uint64_t>();
  return out;
}

Result<StoreSession> store_find_or_create(Conn& c, const SessionLogJob& job, const ParsedSessionLog& parsed,
                                          bool fresh, std::string_view provider, const std::string& file_path,
                                          const std::string& file_key) {
  StoreSession s;
  auto row = c.one(
      "SELECT id, msg_count, unknown_kinds, project_id FROM sessions WHERE file_key=?1",
      [&](const Stmt& r) {
        s.id = r.text(0);
        s.base = r.int64(1);
        s.kinds = store_kinds_parse(r.text(2));
        return r.int64(3);
      },
      file_key);
  if (!row) return std::unexpected(row.error());
  if (*row) {
    const int64_t project = **row;
    if (fresh) {
      if (auto r = store_rebuild(c, s.id); !r) return std::unexpected(r.error());
      s.base = 0;
      s.kinds.clear();
    }
    if (parsed.cwd) {
      auto unknown = store_one<int64_t>(c, "SELECT path LIKE '(unknown folder)%' FROM projects WHERE id=?1", project);
      if (unknown && *unknown) {
        auto moved = project_find_by_path(c, *parsed.cwd);
        if (!moved) return std::unexpected(moved.error());
        if (auto r = c.run("UPDATE sessions SET project_id=?1 WHERE id=?2", *moved, s.id); !r)
          return std::unexpected(r.error());
      }
    }
    return s;
  }
  const std::string stem = file_stem_text(file_path);
  const std::string native = parsed.native_id.value_or(stem);
  s.id = std::string(provider) + ":" + native;
  auto taken = store_one<int64_t>(c, "SELECT count(*) > 0 FROM sessions WHERE id=?1", s.id);
  if (!taken) return std::unexpected(taken.error());
  // Another file holds that native id already: this one is known by its own file stem.
  if (*taken) s.id = std::string(provider) + ":" + stem;
  std::string project_path = parsed.cwd ? *parsed.cwd
                             : job.file.label.empty() ? std::string("(unknown folder)")
                                                      : "(unknown folder) " + job.file.label;
  auto project = project_find_by_path(c, project_path);
  if (!project) return std::unexpected(project.error());
  const bool archived =
      provider == "codex" && fs::path(file_path).parent_path().filename() == "archived_sessions";
  if (auto r = c.run("INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, archived) "
                     "VALUES(?1,?2,?3,?4,?5,?6,?7)",
                     s.id, provider, store_native_of(s.id), *project, file_path, file_key, archived);
      !r)
    return std::unexpected(r.error());
  return s;
}

// Whether the session was started by a program rather than by a person or this system.
Result<bool> store_automated(Conn& c, const std::string& id, std::string_view provider, const ParsedSessionLog& parsed) {
  const std::string native = store_native_of(id);
  auto row = c.one("SELECT name FROM runs WHERE provider=?1 AND native_id=?2 ORDER BY id LIMIT 1",
                   [](const Stmt& r) { return r.is_null(0) ? std::nullopt : std::optional<std::string>(r.text(0)); },
                   provider, native);
  if (!row) return std::unexpected(row.error());
  if (*row && **row) {
    const std::string name = ***row;
    if (!text_trim(name).empty()) {
      if (auto r = c.run("UPDATE sessions SET title_user=?2 WHERE id=?1 AND title_user=''", id, name); !r)
        return std::unexpected(r.error());
    }
    if (auto r = c.run("UPDATE sessions SET automated=0 WHERE id=?1", id); !r) return std::unexpected(r.error());
    return false;
  }
  if (auto mark = carried_setting_get(c, native)) {
    auto j = json_parse(*mark);
    if (j && j->is_object()) {
      const Json& from = json_member(*j, "from");
      const Json& own = json_member(from, "own");
      if (from.is_object() && own.is_boolean() && own.get<bool>()) {
        if (auto r = c.run("UPDATE sessions SET automated=0 WHERE id=?1", id); !r) return std::unexpected(r.error());
        return false;
      }
    }
  }
  return parsed.entrypoint && entrypoint_is_sdk(*parsed.entrypoint);
}

Result<StoredSession> store_in_transaction(Conn& c, const SessionLogJob& job, ParsedSessionLog& parsed, bool fresh,
                                           const std::optional<std::string>& thread_name,
                                           const std::optional<std::string>& claude_dir, int64_t now_ms) {
  const std::string_view provider = provider_word(job.file.provider);
  const std::string file_path = utf8_lossy(job.file.path);
  const std::string file_key = project_path_key(file_path);
  auto found = store_find_or_create(c, job, parsed, fresh, provider, file_path, file_key);
  if (!found) return std::unexpected(found.error());
  StoreSession& s = *found;
  const std::string native = store_native_of(s.id);

  for (auto& m : parsed.messages)
    if (m.role == "user") memory_prefix_strip(c, m, provider, native, parsed);

  // Each insert is prepared once per file and run per row: the messages' insert carries the
  // search index's trigger, whose folding expression is costly to prepare.
  if (!parsed.steps.empty()) {
    auto st = c.prepare("INSERT INTO steps(session_id, after_seq, ts, uuid, call_id, kind, name, detail, added, removed) "
                        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)");
    if (!st) return std::unexpected(st.error());
    for (const auto& step : parsed.steps) {
      st->reset();
      st->bind(1, s.id).bind(2, s.base + static_cast<int64_t>(step.after_seq)).bind(3, step.ts).bind(4, step.uuid);
      st->bind(5, step.call_id).bind(6, step_kind_word(step.kind)).bind(7, step.name).bind(8, step.detail);
      st->bind(9, step.added).bind(10, step.removed);
      if (auto r = st->run(); !r) return std::unexpected(r.error());
    }
  }
  if (!parsed.messages.empty()) {
    // The schema's trigger adds the folded text to messages_fts under the new row's id.
    auto st = c.prepare("INSERT INTO messages(session_id, seq, role, ts, text, uuid, pictures) VALUES(?1,?2,?3,?4,?5,?6,?7)");
    if (!st) return std::unexpected(st.error());
    int64_t seq = s.base;
    for (const auto& m : parsed.messages) {
      st->reset();
      st->bind(1, s.id).bind(2, ++seq).bind(3, m.role).bind(4, m.ts).bind(5, m.text).bind(6, m.uuid);
      st->bind(7, static_cast<int64_t>(m.pictures));
      if (auto r = st->run(); !r) return std::unexpected(r.error());
    }
  }
  if (!parsed.file_writes.empty()) {
    auto st = c.prepare("INSERT INTO file_writes(session_id, path, path_key, tool, ts, tool_use_id) VALUES(?1,?2,?3,?4,?5,?6)");
    if (!st) return std::unexpected(st.error());
    for (const auto& w : parsed.file_writes) {
      st->reset();
      st->bind(1, s.id).bind(2, w.path).bind(3, project_path_key(w.path)).bind(4, w.tool).bind(5, w.ts);
      st->bind(6, w.tool_use_id);
      if (auto r = st->run(); !r) return std::unexpected(r.error());
    }
  }
  if (!parsed.tool_results.empty()) {
    for (const auto& t : parsed.tool_results) {
      if (!t.failed) continue;
      if (auto r = c.run("UPDATE steps SET failed=1 WHERE session_id=?1 AND call_id=?2", s.id, t.call_id); !r)
        return std::unexpected(r.error());
    }
    if (auto r = instr_changes_from_writes(c, claude_dir, s.id, parsed.tool_results, now_ms); !r)
      return std::unexpected(r.error());
  }
  for (const auto& [kind, n] : parsed.unknown_kinds) s.kinds[kind] += n;
  Json kinds = Json::object();
  for (const auto& [kind, n] : s.kinds) kinds[kind] = n;

  std::string title;
  int64_t rank = 0;
  if (parsed.title) {
    title = *parsed.title;
    rank = parsed.title_rank == 0 ? 1 : parsed.title_rank;
  } else if (thread_name) {
    title = *thread_name;
    rank = 2;
  }
  auto automated = store_automated(c, s.id, provider, parsed);
  if (!automated) return std::unexpected(automated.error());

  auto r = c.run(
      "UPDATE sessions SET "
      "title_native=CASE WHEN ?2<>'' AND ?3>=title_rank THEN ?2 ELSE title_native END, "
      "title_rank=CASE WHEN ?2<>'' AND ?3>=title_rank THEN ?3 ELSE title_rank END, "
      "automated=CASE WHEN ?4 THEN 1 ELSE automated END, "
      "first_prompt=CASE WHEN first_prompt='' THEN ?5 ELSE first_prompt END, "
      "last_prompt=CASE WHEN ?6<>'' THEN ?6 ELSE last_prompt END, "
      "last_text=CASE WHEN ?7<>'' THEN ?7 ELSE last_text END, "
      "entrypoint=CASE WHEN entrypoint='' THEN ?8 ELSE entrypoint END, "
      "model=CASE WHEN ?9<>'' THEN ?9 ELSE model END, "
      "started_at=coalesce(started_at, ?10), "
      "last_activity=coalesce(?11, last_activity), "
      "msg_count=?12, file_size=?13, file_mtime=?14, parsed_offset=?15, "
      "tail=CASE WHEN ?16<>'' THEN ?16 ELSE tail END, "
      "open_tools=?17, bad_lines=bad_lines+?18, unknown_kinds=?19, "
      "context_tokens=CASE WHEN ?20>0 THEN ?20 ELSE context_tokens END, "
      "effort=CASE WHEN ?21<>'' THEN ?21 ELSE effort END "
      "WHERE id=?1",
      s.id, title, rank, *automated, parsed.first_prompt.value_or(""), parsed.last_prompt.value_or(""),
      parsed.last_text.value_or(""), parsed.entrypoint.value_or(""), parsed.model.value_or(""), parsed.started_at,
      parsed.last_activity, s.base + static_cast<int64_t>(parsed.messages.size()), static_cast<int64_t>(job.file.size),
      job.file.mtime_ms, static_cast<int64_t>(parsed.offset),
      parsed.tail ? std::string(tail_kind_word(*parsed.tail)) : std::string(), open_tools_to_text(parsed.open_tools),
      static_cast<int64_t>(parsed.bad_lines), json_dump(kinds), static_cast<int64_t>(parsed.context_tokens.value_or(0)),
      parsed.effort.value_or(""));
  if (!r) return std::unexpected(r.error());
  if (job.file.provider == Provider::codex) {
    if (auto u = c.run("UPDATE sessions SET codex_user=?2 WHERE id=?1", s.id, user_cursor_to_text(parsed.cursor)); !u)
      return std::unexpected(u.error());
  }
  return StoredSession{s.id, parsed.messages.size()};
}

}  // namespace

bool entrypoint_is_sdk(std::string_view e) {
  return e == "sdk-ts" || e == "sdk-py" || e == "sdk-cli" || e == "grok_exec" || e == "codex_exec" ||
         e == "grok_subagent" || e == "codex_subagent";
}

Result<StoredSession> session_rows_store(Db& db, const SessionLogJob& job, ParsedSessionLog parsed, bool fresh,
                                         const std::optional<std::string>& thread_name, int64_t now_ms) {
  const std::optional<std::string> claude_dir = db.claude_dir();
  auto c = db.lock();
  return c->transaction([&](Conn& conn) { return store_in_transaction(conn, job, parsed, fresh, thread_name, claude_dir, now_ms); });
}

}  // namespace tv
