// The helpers table.
#include "engine/run/helpers.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "engine/base/text.h"
#include "engine/run/store.h"
#include "engine/store/db.h"

namespace tv {

namespace {

constexpr std::string_view kHelperRowColumns =
    "id, parent_run, parent_provider, parent_native, parent_name, child_run, provider, name, model, effort, "
    "brief, origin, request, depth, state, waiting, awaits, result, seen, kept, created_ms, returned_ms";

// The columns with a table alias before each.
std::string helper_columns_as(std::string_view alias) {
  std::string out;
  for (std::string_view rest = kHelperRowColumns; !rest.empty();) {
    const size_t comma = rest.find(", ");
    out += fmt::format("{}{}.{}", out.empty() ? "" : ", ", alias, rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  return out;
}

Helper helper_row_read(const Stmt& st) {
  Helper h;
  h.id = st.int64(0);
  h.parent_run = st.int64(1);
  h.parent_provider = st.text(2);
  h.parent_native = st.text(3);
  h.parent_name = st.text(4);
  if (!st.is_null(5)) h.child_run = st.int64(5);
  h.provider = st.text(6);
  h.name = st.text(7);
  h.model = st.text(8);
  h.effort = st.text(9);
  h.brief = st.text(10);
  h.origin = st.text(11);
  h.request = st.text(12);
  h.depth = st.int64(13);
  h.state = st.text(14);
  h.waiting = st.int64(15) != 0;
  h.awaits = st.text(16);
  h.result = st.text(17);
  h.seen = st.text(18);
  h.kept = st.int64(19) != 0;
  h.created_ms = st.int64(20);
  if (!st.is_null(21)) h.returned_ms = st.int64(21);
  return h;
}

}  // namespace

Json seen_to_json(const Seen& seen) {
  Json out = Json::object();
  out["tools"] = seen.tools;
  out["commands"] = seen.commands;
  out["files"] = seen.files;
  return out;
}

Seen seen_from_json(std::string_view text) {
  Seen seen;
  auto parsed = json_parse(text);
  if (!parsed || !parsed->is_object()) return seen;
  const Json& tools = json_member(*parsed, "tools");
  const Json& commands = json_member(*parsed, "commands");
  const Json& files = json_member(*parsed, "files");
  if (tools.is_number_unsigned()) seen.tools = tools.get<uint64_t>();
  if (commands.is_number_unsigned()) seen.commands = commands.get<uint64_t>();
  if (files.is_array()) {
    for (const Json& f : files) {
      if (f.is_string()) seen.files.push_back(f.get<std::string>());
    }
  }
  return seen;
}

void seen_note_tool(Seen& seen, std::string_view tool, const Json& input) {
  ++seen.tools;
  if (tool == "Bash" || tool == "PowerShell") {
    ++seen.commands;
    return;
  }
  if (tool != "Edit" && tool != "Write" && tool != "MultiEdit" && tool != "NotebookEdit") return;
  std::string path;
  if (input.is_object()) {
    for (const char* key : {"file_path", "path", "notebook_path"}) {
      if (const Json& v = json_member(input, key); v.is_string()) {
        path = v.get<std::string>();
        break;
      }
    }
  }
  if (path.empty()) return;
  for (const std::string& known : seen.files) {
    if (known == path) return;
  }
  seen.files.push_back(std::move(path));
}

Result<int64_t> helper_insert(Db& db, const NewHelper& h, int64_t now_ms) {
  auto conn = db.lock();
  auto done = conn->run(
      "INSERT INTO helpers(parent_run, parent_provider, parent_native, parent_name, provider, name, model, effort, "
      "brief, origin, request, depth, created_ms) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13)",
      h.parent_run, h.parent_provider, h.parent_native, h.parent_name, h.provider, h.name, h.model, h.effort, h.brief,
      h.origin, h.request, h.depth, now_ms);
  if (!done) return std::unexpected(done.error());
  return conn->last_insert_rowid();
}

Result<void> helper_set_child(Db& db, int64_t id, int64_t child_run, std::string_view awaits) {
  auto conn = db.lock();
  auto done = conn->run("UPDATE helpers SET child_run=?2, awaits=?3, waiting=1, state='working' WHERE id=?1", id,
                        child_run, awaits);
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<void> helper_finish(Db& db, int64_t id, std::string_view state, std::string_view result, const Seen& seen,
                           bool kept, int64_t now_ms) {
  auto conn = db.lock();
  auto done = conn->run(
      "UPDATE helpers SET waiting=0, state=?2, result=?3, seen=?4, kept=?5, returned_ms=?6 WHERE id=?1", id, state,
      result, json_dump(seen_to_json(seen)), kept, now_ms);
  if (!done) return std::unexpected(done.error());
  return {};
}

void helper_row_delete(Db& db, int64_t id) {
  auto conn = db.lock();
  (void)conn->run("DELETE FROM helpers WHERE id=?1", id);
}

Result<std::optional<Helper>> helper_get(Db& db, int64_t id) {
  auto conn = db.lock();
  return conn->one(fmt::format("SELECT {} FROM helpers WHERE id=?1", kHelperRowColumns), helper_row_read, id);
}

Result<std::optional<Helper>> helper_of_child(Db& db, std::string_view program, std::string_view native_id) {
  // Runs that have no session id yet all share the empty one: none of them is the session.
  if (native_id.empty()) return std::optional<Helper>();
  auto conn = db.lock();
  return conn->one(fmt::format("SELECT {} FROM helpers h JOIN runs r ON r.id = h.child_run "
                               "WHERE r.provider = ?1 AND r.native_id = ?2 ORDER BY h.id DESC LIMIT 1",
                               helper_columns_as("h")),
                   helper_row_read, program, native_id);
}

Result<std::optional<Helper>> helper_of_run(Db& db, int64_t run_id) {
  const std::string columns = helper_columns_as("h");
  auto conn = db.lock();
  return conn->one(
      fmt::format("SELECT {0} FROM helpers h WHERE h.child_run=?1 UNION SELECT {0} FROM helpers h JOIN runs born ON "
                  "born.id = h.child_run JOIN runs me ON me.id = ?1 WHERE me.native_id <> '' AND born.provider = "
                  "me.provider AND born.native_id = me.native_id ORDER BY 1 DESC LIMIT 1",
                  columns),
      helper_row_read, run_id);
}

Result<std::vector<Helper>> helpers_of_parent(Db& db, std::string_view provider, std::string_view native_id) {
  // Every run without a session id shares the empty one; their helpers belong to no session.
  if (native_id.empty()) return std::vector<Helper>();
  auto conn = db.lock();
  return conn->rows(
      fmt::format("SELECT {} FROM helpers WHERE parent_provider=?1 AND parent_native=?2 ORDER BY id",
                  kHelperRowColumns),
      helper_row_read, provider, native_id);
}

Result<int64_t> helpers_waiting_of_parent(Db& db, std::string_view provider, std::string_view native_id) {
  auto conn = db.lock();
  auto count = conn->one("SELECT count(*) FROM helpers WHERE parent_provider=?1 AND parent_native=?2 AND waiting=1",
                         first_int64, provider, native_id);
  if (!count) return std::unexpected(count.error());
  return count->value_or(0);
}

Result<std::vector<Helper>> helpers_waiting(Db& db) {
  auto conn = db.lock();
  return conn->rows(fmt::format("SELECT {} FROM helpers WHERE waiting=1 ORDER BY id", kHelperRowColumns),
                    helper_row_read);
}

Result<std::optional<std::string>> session_last_prompt(Db& db, std::string_view provider, std::string_view native_id,
                                                       int64_t run_id) {
  auto conn = db.lock();
  return conn->one(
      "SELECT p.text FROM prompts p JOIN runs r ON r.id = p.run_id WHERE (r.id = ?3 OR (?2 <> '' AND r.provider = ?1 "
      "AND r.native_id = ?2)) AND p.text NOT LIKE '[Tollivane]%' ORDER BY p.created_at DESC, p.rowid DESC LIMIT 1",
      first_text, provider, native_id, run_id);
}

std::string run_session_title(Db& db, const AgentRun& run) {
  auto conn = db.lock();
  auto row = conn->one("SELECT coalesce(nullif(title_user, ''), '') FROM sessions WHERE id=?1", first_text,
                       run.provider + ":" + run.native_id);
  if (!row || !*row) return run.name;
  const std::string& title = **row;
  return text_trim(title).empty() ? run.name : title;
}

}  // namespace tv
