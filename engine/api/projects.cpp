// Commands about projects. See projects.h.
#include "engine/api/projects.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <limits>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "engine/base/clock.h"
#include "engine/base/text.h"
#include "engine/base/unicode.h"
#include "engine/core/context.h"
#include "engine/sessions/records.h"
#include "engine/store/db.h"
#include "engine/store/project_keys.h"
#include "platform/folders.h"

namespace tv {

namespace fs = std::filesystem;

namespace {

// Session states are only worked out for logs that changed in the last 14 days; older
// ones cannot be busy any more and reading their runs would slow the list down.
constexpr int64_t kStateWindowMs = 1209600000;

// ---- Arguments ----

/// A JSON integer that fits 64 signed bits; none for anything else (strings of digits,
/// fractions, larger numbers).

ArgResult<int64_t> int_required(const Json& args, const char* key) {
  auto v = int64_field(args, key);
  if (!v) return arg_missing(key);
  return *v;
}

/// True only for the JSON value true.
bool flag(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::optional<bool> bool_opt(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::string> str_opt(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void sessions_changed(const EngineContext& ctx) {
  if (ctx.events) ctx.events("sessions-changed", Json::array());
}

// ---- Reading rows ----

/// The integer columns of the one row the statement gives, or none when it gives no row.
template <size_t N, class... A>
Result<std::optional<std::array<int64_t, N>>> row_ints(Conn& c, std::string_view sql, const A&... args) {
  return c.one(
      sql,
      [](const Stmt& row) {
        std::array<int64_t, N> out{};
        for (size_t i = 0; i < N; ++i) out[i] = row.int64(static_cast<int>(i));
        return out;
      },
      args...);
}

Result<int64_t> count_of(Conn& c, std::string_view sql) {
  auto r = row_ints<1>(c, sql);
  if (!r) return std::unexpected(r.error());
  return *r ? (**r)[0] : 0;
}

std::unexpected<Error> not_found(int64_t id) { return fail("project not found: ", std::to_string(id)); }

// ---- The project list ----

/// Ids of the sessions that program runs ask to show like the person's own. Program runs
/// are kept by an area that may not have made its table yet; without it there are none.
Result<std::set<std::string>> shown_program_runs(Conn& c) {
  std::set<std::string> ids;
  auto has = row_ints<1>(c, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='program_runs'");
  if (!has) return std::unexpected(has.error());
  if (!*has || (**has)[0] == 0) return ids;
  auto read = c.each("SELECT session_id FROM program_runs WHERE shown=1",
                     [&](const Stmt& row) { ids.insert(row.text(0)); });
  if (!read) return std::unexpected(read.error());
  return ids;
}

void count_state(ProjectOverview& p, SessionState s) {
  using S = SessionState;
  if (s == S::working) ++p.working;
  if (s == S::waiting_answer || s == S::maybe_waiting_permission || s == S::waiting_permission) ++p.needs_owner;
  if (s == S::maybe_waiting_permission || s == S::waiting_permission) ++p.waiting_permission;
  if (s == S::finished_unseen) ++p.finished_unseen;
}

Json project_to_json(const ProjectOverview& p) {
  Json o = Json::object();
  o["id"] = p.id;
  o["name"] = p.name;
  o["description"] = p.description;
  o["path"] = p.path;
  o["kind"] = p.kind;
  o["hidden"] = p.hidden;
  o["priority"] = p.priority;
  o["account_id"] = p.account_id;
  o["added"] = p.added;
  o["pinned"] = p.pinned;
  o["renames"] = true;
  o["sessions"] = p.sessions;
  o["automated_sessions"] = p.automated_sessions;
  o["working"] = p.working;
  o["needs_owner"] = p.needs_owner;
  o["waiting_permission"] = p.waiting_permission;
  o["finished_unseen"] = p.finished_unseen;
  o["last_activity"] = p.last_activity ? Json(*p.last_activity) : Json(nullptr);
  return o;
}

// ---- Setters of one project (the caller holds the database lock) ----

Result<bool> project_hidden_set(Conn& c, int64_t id, bool hidden) {
  auto now = row_ints<2>(c, "SELECT archived, owner_hidden FROM projects WHERE id=?1", id);
  if (!now) return std::unexpected(now.error());
  if (!*now) return not_found(id);
  if ((**now)[0] != 0) {
    return fail("the project ", std::to_string(id), " is archived: it is brought back from the archive");
  }
  // Showing undoes only the owner's own hiding: a project hidden for another reason stays so.
  if (hidden || (**now)[1] == 1) {
    const std::string_view sql = hidden ? "UPDATE projects SET hidden=1, owner_hidden=1 WHERE id=?1"
                                        : "UPDATE projects SET hidden=0, owner_hidden=0 WHERE id=?1";
    if (auto r = c.run(sql, id); !r) return std::unexpected(r.error());
  }
  auto back = row_ints<2>(c, "SELECT hidden, owner_hidden FROM projects WHERE id=?1", id);
  if (!back) return std::unexpected(back.error());
  const bool now_hidden = *back && (**back)[0] == 1 && (**back)[1] == 1;
  if (!*back || now_hidden != hidden) {
    return fail("the project ", std::to_string(id), " was not ", hidden ? "hidden" : "shown");
  }
  return now_hidden;
}

Result<bool> project_archived_set(Conn& c, int64_t id, bool archived) {
  auto changed = c.run("UPDATE projects SET archived=?2, hidden=?2, owner_hidden=0 WHERE id=?1", id, archived);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return not_found(id);
  auto back = row_ints<2>(c, "SELECT archived, hidden FROM projects WHERE id=?1", id);
  if (!back) return std::unexpected(back.error());
  if (!*back || ((**back)[0] != 0) != archived || ((**back)[1] != 0) != archived) {
    return fail("the project ", std::to_string(id), " was not ", archived ? "archived" : "brought back");
  }
  return archived;
}

Result<bool> project_pin_set(Conn& c, int64_t id, bool pinned) {
  auto changed = c.run("UPDATE projects SET pinned=?2 WHERE id=?1", id, pinned);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return not_found(id);
  auto back = row_ints<1>(c, "SELECT pinned FROM projects WHERE id=?1", id);
  if (!back) return std::unexpected(back.error());
  if (!*back) return not_found(id);
  return (**back)[0] != 0;
}

Result<std::string> project_rename(Db& db, int64_t id, std::string_view name) {
  std::string trimmed(text_trim(name));
  if (trimmed.empty()) return fail("a project needs a name");
  auto conn = db.lock();
  auto changed = conn->run("UPDATE projects SET name=?2 WHERE id=?1", id, trimmed);
  if (!changed) return std::unexpected(changed.error());
  if (*changed == 0) return not_found(id);
  auto row = conn->one("SELECT name FROM projects WHERE id=?1", first_text, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return not_found(id);
  return std::move(**row);
}

struct ProjectChanges {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<bool> hidden;
  std::optional<int64_t> priority;
};

Result<void> project_update(Db& db, int64_t id, const ProjectChanges& changes) {
  std::optional<std::string> name;
  if (changes.name) {
    name = std::string(text_trim(*changes.name));
    if (name->empty()) return fail("a project needs a name");
  }
  auto conn = db.lock();
  // The fields belong together: a failing statement leaves none of them changed.
  return conn->transaction([&](Conn& c) -> Result<void> {
    // A change of a project that does not exist is refused, not answered as done.
    auto there = c.one("SELECT 1 FROM projects WHERE id=?1", first_int64, id);
    if (!there) return std::unexpected(there.error());
    if (!*there) return not_found(id);
    if (name) {
      if (auto r = c.run("UPDATE projects SET name=?2 WHERE id=?1", id, *name); !r) return std::unexpected(r.error());
    }
    if (changes.description) {
      std::string description(text_trim(*changes.description));
      if (auto r = c.run("UPDATE projects SET description=?2 WHERE id=?1", id, description); !r) {
        return std::unexpected(r.error());
      }
    }
    if (changes.hidden) {
      if (auto r = c.run("UPDATE projects SET hidden=?2, owner_hidden=0 WHERE id=?1", id, *changes.hidden); !r) {
        return std::unexpected(r.error());
      }
    }
    if (changes.priority) {
      if (auto r = c.run("UPDATE projects SET priority=?2 WHERE id=?1", id, *changes.priority); !r) {
        return std::unexpected(r.error());
      }
    }
    return {};
  });
}

// ---- Adding a folder ----

bool is_folder(const std::string& path) {
  std::error_code ec;
  return !path.empty() && path.front() == '/' && fs::is_directory(path, ec);
}

Result<int64_t> project_add_folder(Db& db, const std::string& path, int64_t account) {
  // Only an absolute path names one folder; a relative one would be read against the
  // engine's own working folder.
  if (!is_folder(path)) return fail("not a folder: ", path);
  auto conn = db.lock();
  return conn->transaction([&](Conn& c) -> Result<int64_t> {
    auto id = project_find_by_path(c, path);
    if (!id) return id;
    auto r = c.run("UPDATE projects SET added=1, hidden=0, archived=0, owner_hidden=0, account_id=?2 WHERE id=?1", *id,
                   account);
    if (!r) return std::unexpected(r.error());
    return *id;
  });
}

Result<void> project_account_set(Db& db, int64_t project, std::string_view provider, int64_t account) {
  std::string_view update;
  if (provider == "claude") {
    update = "UPDATE projects SET account_id=?2 WHERE id=?1";
  } else if (provider == "codex") {
    update = "UPDATE projects SET codex_account=?2 WHERE id=?1";
  } else if (provider == "grok") {
    update = "UPDATE projects SET grok_account=?2 WHERE id=?1";
  } else {
    return fail("no accounts for ", std::string(provider));
  }
  auto conn = db.lock();
  if (account != 0) {
    auto row = conn->one("SELECT provider FROM accounts WHERE id=?1", first_text, account);
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("the account ", std::to_string(account), " is not known any more");
    const std::string& owner = **row;
    if (owner != provider) {
      return fail("the account ", std::to_string(account), " is an account of ", owner, ", not of ",
                  std::string(provider));
    }
  }
  if (auto r = conn->run(update, project, account); !r) return std::unexpected(r.error());
  return {};
}

// ---- Lists of archived and hidden projects ----

struct ProjectRowItem {
  int64_t id = 0;
  std::string name;
  std::string path;
  bool hidden = false;
};

Result<void> project_rows_read(Conn& c, std::string_view sql, bool hidden, std::vector<ProjectRowItem>& out) {
  return c.each(sql, [&](const Stmt& row) {
    out.push_back(ProjectRowItem{row.int64(0), row.text(1), row.text(2), hidden});
  });
}

// ---- Tidying ----

struct TidyPick {
  std::vector<int64_t> candidates;
  int64_t pinned = 0;
  int64_t busy = 0;
};

Result<TidyPick> projects_tidy_count(Db& db, bool by_date, int64_t before_ms, int64_t now) {
  auto list = projects_overview(db, false, now);
  if (!list) return std::unexpected(list.error());
  TidyPick pick;
  for (const auto& p : *list) {
    if (by_date && p.newest_session_ms >= before_ms) continue;
    if (p.pinned) {
      ++pick.pinned;
    } else if (p.working > 0 || p.needs_owner > 0 || p.waiting_permission > 0) {
      ++pick.busy;
    } else {
      pick.candidates.push_back(p.id);
    }
  }
  return pick;
}

struct TidyResult {
  int64_t asked = 0;
  int64_t done = 0;
  int64_t pinned = 0;
  int64_t busy = 0;
};

Result<TidyResult> projects_tidy_apply(Db& db, bool by_date, int64_t before_ms, bool archive, int64_t now) {
  auto pick = projects_tidy_count(db, by_date, before_ms, now);
  if (!pick) return std::unexpected(pick.error());
  TidyResult out{static_cast<int64_t>(pick->candidates.size()), 0, pick->pinned, pick->busy};
  auto conn = db.lock();
  const std::string_view sql = archive ? "UPDATE projects SET archived=1, hidden=1, owner_hidden=0 WHERE id=?1"
                                       : "UPDATE projects SET hidden=1, owner_hidden=1 WHERE id=?1 AND archived=0";
  auto applied = conn->transaction([&](Conn& c) -> Result<void> {
    auto st = c.prepare(sql);
    if (!st) return std::unexpected(st.error());
    for (int64_t id : pick->candidates) {
      st->reset();
      st->bind(1, id);
      if (auto r = st->run(); !r) return std::unexpected(r.error());
    }
    return {};
  });
  if (!applied) return std::unexpected(applied.error());
  // A project changed by someone else between the pick and the change is not counted.
  for (int64_t id : pick->candidates) {
    auto row = row_ints<3>(*conn, "SELECT archived, hidden, owner_hidden FROM projects WHERE id=?1", id);
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    auto [a, h, o] = **row;
    bool there = archive ? (h == 1 && a == 1) : (h == 1 && a == 0 && o == 1);
    if (there) ++out.done;
  }
  return out;
}

// ---- Folder picker ----

/// Lower-cased names compared byte by byte, a prefix first.
bool name_order_nocase(const std::string& a, const std::string& b) { return unicode_lower(a) < unicode_lower(b); }

/// The names of the folder's sub-folders that the picker shows, in the listing's order: no
/// hidden names (a leading "." or "$"), a link to a folder counted as a folder.
Result<std::vector<std::string>> folder_entries(const std::string& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(folder, " cannot be opened: ", ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '.' || name.front() == '$') continue;
    std::error_code kind;
    if (!fs::is_directory(it->path(), kind)) continue;
    names.push_back(utf8_lossy(name));
  }
  return names;
}

Result<Json> folder_list_read(const std::optional<std::string>& asked) {
  auto home = platform::home_dir();
  if (!home || home->empty() || !utf8_valid(*home)) return fail("this computer has no home folder");
  std::string folder = asked ? std::string(text_trim(*asked)) : std::string();
  if (folder.empty()) folder = *home;
  // The listing names the folder it read: the normal form, checked as it is used.
  if (auto normal = folder_path_normal(folder, "path")) {
    folder = std::move(*normal);
  } else if (text_has_control(folder)) {
    return fail(normal.error().reason);
  }
  if (!is_folder(folder)) return fail("not a folder: ", folder);

  auto names = folder_entries(folder);
  if (!names) return std::unexpected(names.error());
  std::stable_sort(names->begin(), names->end(), name_order_nocase);

  Json out = Json::object();
  out["path"] = folder;
  if (folder == "/") {
    out["parent"] = nullptr;
  } else {
    auto slash = folder.rfind('/');
    out["parent"] = slash == 0 ? std::string("/") : folder.substr(0, slash);
  }
  out["home"] = *home;
  out["folders"] = *names;
  // One file-system tree here: its root is the only drive.
  out["drives"] = Json::array({"/"});
  return out;
}

bool folder_name_allowed(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f) return false;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F) return false;
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

Result<std::string> folder_make_in(const std::string& folder, const std::string& given_name) {
  const std::string name(text_trim(given_name));
  if (!is_folder(folder)) return fail("not a folder: ", folder);
  if (!folder_name_allowed(name)) return fail("a folder cannot have this name: ", name);
  std::string made = folder.back() == '/' ? folder + name : folder + "/" + name;
  if (!utf8_valid(made)) return fail("the path is not valid UTF-8: ", utf8_lossy(made));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(made, ec))) return fail("it is there already: ", made);
  // create_directory refuses to reuse a folder made meanwhile by someone else.
  bool created = fs::create_directory(made, ec);
  if (ec) return fail(made, " could not be made: ", ec.message());
  if (!created) return fail("it is there already: ", made);
  return made;
}

// ---- Commands ----

ApiOutcome cmd_projects(const EngineContext& ctx, const Json& args) {
  auto list = projects_overview(*ctx.db, flag(args, "include_hidden"), now_ms());
  if (!list) return api_failed(list.error());
  Json out = Json::array();
  for (const auto& p : *list) out.push_back(project_to_json(p));
  return api_answer_json(out);
}

Result<Json> db_counts(Db& db) {
  static constexpr std::array<std::pair<const char*, std::string_view>, 6> kCounts{{
      {"projects", "SELECT count(*) FROM projects WHERE hidden=0"},
      {"projects_hidden", "SELECT count(*) FROM projects WHERE hidden=1"},
      {"sessions", "SELECT count(*) FROM sessions"},
      {"messages", "SELECT count(*) FROM messages"},
      {"bad_lines", "SELECT coalesce(sum(bad_lines),0) FROM sessions"},
      {"sessions_with_unknown_records", "SELECT count(*) FROM sessions WHERE unknown_kinds <> '{}'"},
  }};
  // One lock for all six, so the numbers come from one moment.
  auto conn = db.lock();
  Json out = Json::object();
  for (const auto& [key, sql] : kCounts) {
    auto n = count_of(*conn, sql);
    if (!n) return std::unexpected(n.error());
    out[key] = *n;
  }
  return out;
}

Result<std::map<std::string, int64_t>> unknown_records_sum(Db& db) {
  Result<std::vector<std::string>> texts;
  {
    auto conn = db.lock();
    texts = conn->rows("SELECT unknown_kinds FROM sessions WHERE unknown_kinds <> '{}'", first_text);
    if (!texts) return std::unexpected(texts.error());
  }
  std::map<std::string, int64_t> sums;
  for (const auto& text : *texts) {
    auto parsed = json_parse(text);
    if (!parsed || !parsed->is_object()) continue;
    std::map<std::string, int64_t> one;
    bool whole = true;
    for (const auto& [kind, count] : parsed->items()) {
      if (!count.is_number_integer()) {
        whole = false;
        break;
      }
      one[kind] = count.is_number_unsigned() && count.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())
                      ? std::numeric_limits<int64_t>::max()
                      : count.get<int64_t>();
    }
    // A text that is not an object of whole numbers is passed over as a whole.
    if (!whole) continue;
    for (const auto& [kind, count] : one) {
      int64_t& total = sums[kind];
      if (__builtin_add_overflow(total, count, &total)) {
        total = count > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
      }
    }
  }
  return sums;
}

ApiOutcome cmd_counts(const EngineContext& ctx, const Json&) {
  auto counts = db_counts(*ctx.db);
  if (!counts) return api_failed(counts.error());
  auto unknown = unknown_records_sum(*ctx.db);
  if (!unknown) return api_failed(unknown.error());
  Json records = Json::object();
  for (const auto& [kind, count] : *unknown) records[kind] = count;
  (*counts)["unknown_records"] = std::move(records);
  (*counts)["data_file"] = ctx.db->path();
  return api_answer_json(*counts);
}

ApiOutcome cmd_project_add(const EngineContext& ctx, const Json& args) {
  // One folder is one project: the path is stored, and checked, in its normal form.
  auto path = arg_folder(args, "path");
  if (!path) return api_from_arg(path.error());
  int64_t account = int64_field(args, "account").value_or(0);
  auto id = project_add_folder(*ctx.db, *path, account);
  if (!id) return api_failed(id.error());
  for (const char* provider : {"codex", "grok"}) {
    auto other = int64_field(args, provider == std::string_view("codex") ? "codex_account" : "grok_account");
    if (!other) continue;
    if (auto r = project_account_set(*ctx.db, *id, provider, *other); !r) return api_failed(r.error());
  }
  return api_answer_json(Json(*id));
}

/// A one-project setter under the database lock; on success the answer is {key: value}
/// and the project list is told to reload.
template <class Set>
ApiOutcome project_flag_command(const EngineContext& ctx, const Json& args, const char* key, Set set) {
  auto id = json_arg_id(args);
  if (!id) return api_from_arg(id.error());
  const bool wanted = flag(args, key);
  Result<bool> stored;
  {
    auto conn = ctx.db->lock();
    stored = set(*conn, *id, wanted);
  }
  if (!stored) return api_failed(stored.error());
  sessions_changed(ctx);
  Json out = Json::object();
  out[key] = *stored;
  return api_answer_json(out);
}

ApiOutcome cmd_project_hide(const EngineContext& ctx, const Json& args) {
  return project_flag_command(ctx, args, "hidden", project_hidden_set);
}
ApiOutcome cmd_project_archive(const EngineContext& ctx, const Json& args) {
  return project_flag_command(ctx, args, "archived", project_archived_set);
}
ApiOutcome cmd_pin_project(const EngineContext& ctx, const Json& args) {
  return project_flag_command(ctx, args, "pinned", project_pin_set);
}

ApiOutcome cmd_rename_project(const EngineContext& ctx, const Json& args) {
  auto id = json_arg_id(args);
  if (!id) return api_from_arg(id.error());
  auto name = arg_name(args, "name");
  if (!name) return api_from_arg(name.error());
  auto stored = project_rename(*ctx.db, *id, *name);
  if (!stored) return api_failed(stored.error());
  sessions_changed(ctx);
  Json out = Json::object();
  out["name"] = *stored;
  return api_answer_json(out);
}

ApiOutcome cmd_update_project(const EngineContext& ctx, const Json& args) {
  auto id = json_arg_id(args);
  if (!id) return api_from_arg(id.error());
  ProjectChanges changes{str_opt(args, "name"), str_opt(args, "description"), bool_opt(args, "hidden"),
                         int64_field(args, "priority")};
  if (changes.name && text_has_control(text_trim(*changes.name))) return api_from_arg(arg_name(args, "name").error());
  if (auto r = project_update(*ctx.db, *id, changes); !r) return api_failed(r.error());
  return api_answer_null();
}

ApiOutcome cmd_projects_archived(const EngineContext& ctx, const Json& args) {
  const bool with_hidden = flag(args, "with_hidden");
  std::vector<ProjectRowItem> rows;
  {
    auto conn = ctx.db->lock();
    auto archived =
        project_rows_read(*conn, "SELECT id, name, path FROM projects WHERE archived=1 ORDER BY name COLLATE NOCASE",
                          false, rows);
    if (!archived) return api_failed(archived.error());
    if (with_hidden) {
      auto hidden = project_rows_read(
          *conn,
          "SELECT id, name, path FROM projects WHERE owner_hidden=1 AND hidden=1 AND archived=0 "
          "ORDER BY name COLLATE NOCASE",
          true, rows);
      if (!hidden) return api_failed(hidden.error());
    }
  }
  Json out = Json::array();
  for (const auto& r : rows) {
    Json o = Json::object();
    o["id"] = r.id;
    o["name"] = r.name;
    o["path"] = r.path;
    if (r.hidden) o["hidden"] = true;
    out.push_back(std::move(o));
  }
  return api_answer_json(out);
}

/// A change of every row in one state, checked under the same lock: rows still in that
/// state afterwards are refused with their count (the changed rows stay changed).
ApiOutcome bulk_command(const EngineContext& ctx, std::string_view update, std::string_view left,
                        std::string_view left_words, const char* key) {
  int changed = 0;
  {
    auto conn = ctx.db->lock();
    auto r = conn->run(update);
    if (!r) return api_failed(r.error());
    changed = *r;
    auto still = count_of(*conn, left);
    if (!still) return api_failed(still.error());
    if (*still > 0) return api_bad_request(std::to_string(*still) + std::string(left_words));
  }
  sessions_changed(ctx);
  Json out = Json::object();
  out[key] = changed;
  return api_answer_json(out);
}

ApiOutcome cmd_projects_show_hidden(const EngineContext& ctx, const Json&) {
  return bulk_command(ctx, "UPDATE projects SET hidden=0, owner_hidden=0 WHERE owner_hidden=1 AND archived=0",
                      "SELECT count(*) FROM projects WHERE owner_hidden=1 AND hidden=1 AND archived=0",
                      " hidden projects were not shown", "shown");
}

ApiOutcome cmd_projects_unarchive_all(const EngineContext& ctx, const Json&) {
  return bulk_command(ctx, "UPDATE projects SET archived=0, hidden=0, owner_hidden=0 WHERE archived=1",
                      "SELECT count(*) FROM projects WHERE archived=1", " archived projects were not brought back",
                      "back");
}

ApiOutcome cmd_projects_tidy(const EngineContext& ctx, const Json& args) {
  auto by = arg_str_required(args, "by");
  if (!by) return api_from_arg(by.error());
  int64_t before_ms = 0;
  if (*by == "date") {
    auto before = int_required(args, "before_ms");
    if (!before) return api_from_arg(before.error());
    before_ms = *before;
  } else if (*by != "unpinned") {
    return api_bad_request("no such way to tidy: " + *by);
  }
  const bool by_date = *by == "date";
  auto act = arg_str_required(args, "act");
  if (!act) return api_from_arg(act.error());
  TidyResult result;
  if (*act == "hide" || *act == "archive") {
    auto applied = projects_tidy_apply(*ctx.db, by_date, before_ms, *act == "archive", now_ms());
    if (!applied) return api_failed(applied.error());
    result = *applied;
  } else if (*act == "count") {
    auto pick = projects_tidy_count(*ctx.db, by_date, before_ms, now_ms());
    if (!pick) return api_failed(pick.error());
    result = TidyResult{static_cast<int64_t>(pick->candidates.size()), 0, pick->pinned, pick->busy};
  } else {
    return api_bad_request("no such tidy: " + *act);
  }
  if (result.done > 0) sessions_changed(ctx);
  Json out = Json::object();
  out["asked"] = result.asked;
  out["done"] = result.done;
  out["pinned"] = result.pinned;
  out["busy"] = result.busy;
  return api_answer_json(out);
}

ApiOutcome cmd_folder_list(const EngineContext&, const Json& args) {
  auto listing = folder_list_read(str_opt(args, "path"));
  if (!listing) return api_failed(listing.error());
  return api_answer_json(*listing);
}

ApiOutcome cmd_folder_make(const EngineContext&, const Json& args) {
  auto path = arg_folder(args, "path");
  if (!path) return api_from_arg(path.error());
  auto name = arg_str_required(args, "name");
  if (!name) return api_from_arg(name.error());
  auto made = folder_make_in(*path, *name);
  if (!made) return api_failed(made.error());
  return api_answer_text(std::move(*made));
}

constexpr Operation kProjectsOperations[] = {
    {.name = "projects", .handler = cmd_projects, .callers = kStudioPhone},
    {.name = "counts", .handler = cmd_counts, .callers = kStudioPhone},
    {.name = "project_add", .handler = cmd_project_add, .callers = kStudioPhone},
    {.name = "project_hide", .handler = cmd_project_hide},
    {.name = "project_archive", .handler = cmd_project_archive, .callers = kStudioPhone},
    {.name = "pin_project", .handler = cmd_pin_project, .callers = kStudioPhone},
    {.name = "rename_project", .handler = cmd_rename_project, .callers = kStudioPhone},
    {.name = "update_project", .handler = cmd_update_project},
    {.name = "projects_archived", .handler = cmd_projects_archived, .callers = kStudioPhone},
    {.name = "projects_show_hidden", .handler = cmd_projects_show_hidden},
    {.name = "projects_unarchive_all", .handler = cmd_projects_unarchive_all},
    {.name = "projects_tidy", .handler = cmd_projects_tidy},
    {.name = "folder_list", .handler = cmd_folder_list, .callers = kStudioPhone},
    {.name = "folder_make", .handler = cmd_folder_make, .callers = kStudioPhone},
};

}  // namespace

Result<std::vector<ProjectOverview>> projects_overview(Db& db, bool include_hidden, int64_t now) {
  const auto claude_dir = db.claude_dir();
  auto conn = db.lock();

  std::vector<ProjectOverview> all;
  std::map<int64_t, size_t> index;
  {
    auto read = conn->each(
        "SELECT id, name, description, path, kind, hidden, priority, account_id, added, pinned FROM projects",
        [&](const Stmt& row) {
          ProjectOverview p;
          p.id = row.int64(0);
          p.name = row.text(1);
          p.description = row.text(2);
          p.path = row.text(3);
          p.kind = row.text(4);
          p.hidden = row.int64(5) != 0;
          p.priority = row.int64(6);
          p.account_id = row.int64(7);
          p.added = row.int64(8) != 0;
          p.pinned = row.int64(9) != 0;
          index[p.id] = all.size();
          all.push_back(std::move(p));
        });
    if (!read) return std::unexpected(read.error());
  }

  auto shown = shown_program_runs(*conn);
  if (!shown) return std::unexpected(shown.error());

  std::vector<bool> counted(all.size(), false);
  auto read = conn->each(
      "SELECT id, project_id, automated, last_activity, provider, native_id, open_tools, file_mtime, seen_mtime, "
      "tail, archived FROM sessions ORDER BY rowid",
      [&](const Stmt& row) {
        auto at = index.find(row.int64(1));
        if (at == index.end()) return;
        ProjectOverview& p = all[at->second];
        SessionRow s;
        s.id = row.text(0);
        s.automated = row.int64(2) != 0;
        s.provider = row.text(4);
        s.native_id = row.text(5);
        s.open_tools = row.text(6);
        s.file_mtime = row.int64(7);
        s.seen_mtime = row.int64(8);
        s.tail = row.text(9);
        s.archived = row.int64(10) != 0;
        if (s.automated) ++p.automated_sessions;
        if (s.automated && !shown->contains(s.id)) return;
        // The newest log gives the project's time; on equal times the later row wins.
        if (!counted[at->second] || s.file_mtime >= p.newest_session_ms) {
          p.newest_session_ms = s.file_mtime;
          p.last_activity = row.is_null(3) ? std::nullopt : std::optional<std::string>(row.text(3));
        }
        counted[at->second] = true;
        if (s.archived) return;
        ++p.sessions;
        if (s.file_mtime > now - kStateWindowMs)
          count_state(p, session_state_from_row(*conn, claude_dir, s, now).status);
      });
  if (!read) return std::unexpected(read.error());

  std::vector<ProjectOverview> out;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].hidden && !include_hidden) continue;
    if (!all[i].added && !counted[i]) continue;
    out.push_back(std::move(all[i]));
  }
  std::stable_sort(out.begin(), out.end(), [](const ProjectOverview& a, const ProjectOverview& b) {
    return a.newest_session_ms > b.newest_session_ms;
  });
  return out;
}

std::span<const Operation> api_projects_operations() { return kProjectsOperations; }

ApiOutcome api_projects_dispatch(const EngineContext& ctx, std::string_view name, const Json& args) {
  return api_serve(kProjectsOperations, ctx, name, args);
}

}  // namespace tv
