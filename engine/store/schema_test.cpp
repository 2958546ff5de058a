// The migration scripts on real database files: the schema they build, its constraints, the
// message search index, the data migrations that mark sessions for another reading, and
// migrating from every older version.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "engine/store/db.h"
#include "tests/support/temp_dir.h"

namespace tv {
namespace {

constexpr int64_t kMaxOffset = 9223372036854775807;

std::shared_ptr<Db> open_at(const std::string& path, int version) {
  auto db = db_open_with(path, version, &db_migration_script);
  EXPECT_TRUE(db) << db.error().display();
  return db ? *db : nullptr;
}

void exec(Db& db, const std::string& sql) {
  auto c = db.lock();
  auto r = c->exec(sql);
  ASSERT_TRUE(r) << r.error().display() << "\n" << sql;
}

// The first column of every row, as text.
std::vector<std::string> texts(Db& db, const std::string& sql) {
  auto c = db.lock();
  auto st = c->prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().display()) << "\n" << sql;
  std::vector<std::string> out;
  if (!st) return out;
  while (true) {
    auto row = st->step();
    EXPECT_TRUE(row) << row.error().display();
    if (!row || !*row) break;
    out.push_back(st->text(0));
  }
  return out;
}

int64_t number(Db& db, const std::string& sql) {
  auto c = db.lock();
  auto st = c->prepare(sql);
  EXPECT_TRUE(st) << (st ? "" : st.error().display()) << "\n" << sql;
  if (!st) return -1;
  auto row = st->step();
  EXPECT_TRUE(row && *row) << sql;
  return row && *row ? st->int64(0) : -1;
}

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

// A session row of project 1 as the log scan leaves it after a full read (size = offset = 100).
std::string session_row(const std::string& provider, const std::string& native,
                        const std::string& tail = "none", int64_t mtime = 0) {
  std::string id = provider + ":" + native;
  return "INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key, file_size, "
         "parsed_offset, tail, file_mtime) VALUES('" + id + "', '" + provider + "', '" + native +
         "', 1, '/logs/" + id + "', '" + id + "', 100, 100, '" + tail + "', " + std::to_string(mtime) + ");\n";
}

const char* kProject =
    "INSERT INTO projects(id, path, path_key, name, created_at) "
    "VALUES(1, '/work/p', '/work/p', 'p', 't');\n";

// One row in every table that exists at the version, with only the columns it has then.
std::string seed_for(int version) {
  std::string s = kProject;
  s += session_row("claude", "s1");
  s += "INSERT INTO messages(id, session_id, seq, role, text) VALUES(1, 'claude:s1', 1, 'user', 'seeded words');\n"
       "INSERT INTO settings(key, value) VALUES('device.id', '0011223344556677');\n"
       "INSERT INTO app_events(ts, kind, body) VALUES('t', 'first_run_done', '{}');\n";
  if (version >= 2) {
    s += "INSERT INTO runs(id, provider, native_id, cwd, mode, cli_path, state, started_at) "
         "VALUES(1, 'claude', 's1', '/work/p', 'stream', '/bin/claude', 'ready', 't');\n"
         "INSERT INTO run_events(run_id, ts, kind, uuid, body) VALUES(1, 't', 'prompt', 'u1', '{}');\n"
         "INSERT INTO prompts(id, run_id, text, stage, created_at, updated_at) "
         "VALUES('p1', 1, 'hello', 'accepted', 't', 't');\n";
  }
  if (version >= 3) {
    s += "INSERT INTO attachments(id, prompt_id, folder, name, kind, path, sent_path, bytes, created_at) "
         "VALUES('a1', 'p1', '/work/p', 'x.png', 'image', '/att/x.png', '/att/x.png', 10, 't');\n";
  }
  if (version >= 4) {
    s += "INSERT INTO queue(id, run_id, text, pos, created_at) VALUES('q1', 1, 'later', 1, 't');\n";
  }
  if (version >= 6) {
    s += "INSERT INTO hook_events(event_id, at_ms, native_id, event, body) VALUES('e1', 5, 's1', 'Stop', '{}');\n"
         "INSERT INTO hook_state(native_id, state, since_ms) VALUES('s1', 'turn_ended', 5);\n";
  }
  if (version >= 7) {
    s += "INSERT INTO file_writes(session_id, path, path_key, tool)"
         " VALUES('claude:s1', 'a.txt', '/work/p/a.txt', 'Write');\n";
  }
  if (version >= 8) {
    s += "INSERT INTO instr_snapshots(path_key, path, content, taken_at) "
         "VALUES('/work/p/claude.md', '/work/p/CLAUDE.md', x'41', 't');\n"
         "INSERT INTO instr_changes(path, path_key, tool, tool_use_id, at) "
         "VALUES('/work/p/CLAUDE.md', '/work/p/claude.md', 'Edit', 't1', 't');\n";
  }
  if (version >= 11) {
    s += "INSERT INTO accounts(id, name, folder, folder_key, created_at) "
         "VALUES(1, 'Work', '/home/a', '/home/a', 't');\n";
  }
  if (version >= 13) {
    s += "INSERT INTO usage_rows(key, provider, session_id, model, at_ms, output) "
         "VALUES('claude:r1', 'claude', 'claude:s1', 'm', 5, 7);\n"
         "INSERT INTO usage_files(file_key, path, provider, session_id)"
         " VALUES('/logs/a', '/logs/a', 'claude', 'claude:s1');\n"
         "INSERT INTO usage_quarantine(file_path, at, why, line) VALUES('/logs/a', 't', 'bad', '{');\n"
         "INSERT INTO prices(provider, model, currency, input, output, cache_read, cache_write_5m, cache_write_1h) "
         "VALUES('claude', 'm', 'USD', 1, 2, 3, 4, 5);\n";
  }
  if (version >= 16) {
    s += "INSERT INTO alerts(key, kind, severity, at_ms, last_ms)"
         " VALUES('telegram_down', 'telegram_down', 'warning', 5, 5);\n";
  }
  if (version >= 18) {
    s += "INSERT INTO computers(id, name, address, added_ms) VALUES('c1', 'desk', 'net:127.0.0.1:1', 5);\n";
  }
  if (version >= 19) {
    s += "INSERT INTO paired(key, computer_id, name, added_ms) VALUES('k1', 'c1', 'desk', 5);\n";
  }
  if (version >= 22) {
    s += "INSERT INTO steps(session_id, after_seq, kind, name, detail)"
         " VALUES('claude:s1', 1, 'edit', 'Edit', 'a.txt');\n";
  }
  if (version >= 38) {
    s += "INSERT INTO phone_push(phone_key, token, env, secret, added_ms) VALUES('k1', 'ab', 'sandbox', 'cd', 5);\n";
  }
  if (version >= 46) {
    s += "INSERT INTO helpers(parent_run, parent_provider, parent_native, provider, name, brief, created_ms) "
         "VALUES(1, 'claude', 's1', 'codex', 'tests', 'write tests', 5);\n"
         "INSERT INTO subagents(session_id, agent_id, provider) VALUES('claude:s1', 'ag1', 'claude');\n";
  }
  if (version >= 50) {
    s += "INSERT INTO session_grants(provider, native_id, kind, at) VALUES('claude', 's1', 'read_outside', 't');\n";
  }
  if (version >= 52) {
    s += "INSERT INTO project_facts(project_id, kind, value, at_ms) VALUES(1, 'site', 'https://example.org/', 5);\n";
  }
  return s;
}

// The tables the seed fills, with the version that creates each.
struct SeededTable {
  int since;
  const char* table;
};
constexpr SeededTable kSeeded[] = {
    {1, "projects"},         {1, "sessions"},        {1, "messages"},      {1, "settings"},
    {1, "app_events"},       {2, "runs"},            {2, "run_events"},    {2, "prompts"},
    {3, "attachments"},      {4, "queue"},           {6, "hook_events"},   {6, "hook_state"},
    {7, "file_writes"},      {8, "instr_snapshots"}, {8, "instr_changes"}, {11, "accounts"},
    {13, "usage_rows"},      {13, "usage_files"},    {13, "usage_quarantine"}, {13, "prices"},
    {16, "alerts"},          {18, "computers"},      {19, "paired"},       {22, "steps"},
    {38, "phone_push"},      {46, "helpers"},        {46, "subagents"},    {50, "session_grants"},
    {52, "project_facts"},
};

TEST(DbSchema, FreshDatabaseHasEveryTableIndexAndTrigger) {
  test::TempDir dir;
  auto db = open_at(dir.file("tollivane.db"), kSchemaVersion);
  ASSERT_TRUE(db);
  EXPECT_EQ(number(*db, "PRAGMA user_version"), 84);
  // Every named object, leaving out SQLite's own and the full-text index's shadow tables.
  auto names = texts(*db,
                     "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT GLOB 'sqlite_*' "
                     "AND NOT (type = 'table' AND name GLOB 'messages_fts_*') ORDER BY type, name");
  std::vector<std::string> expected = {
      "index alerts_open",         "index alerts_session",       "index attachments_prompt",
      "index attachments_sha",     "index file_writes_path",     "index file_writes_session",
      "index file_writes_tool",    "index helpers_child",        "index helpers_parent",
      "index helpers_waiting",     "index hook_events_session",  "index instr_changes_call",
      "index limit_readings_window",
      "index messages_session",    "index prompts_run",          "index queue_run",
      "index run_events_kind",     "index run_events_once",      "index run_events_pays",      "index run_events_run",
      "index runs_native",         "index sessions_project",     "index steps_by_session",
      "index subagents_child",     "index usage_rows_direct",    "index usage_rows_project",
      "index usage_rows_session",  "index usage_rows_time",      "table accounts",
      "table alerts",              "table app_events",           "table attachments",
      "table computers",           "table file_writes",          "table helpers",
      "table hook_events",         "table hook_state",           "table instr_changes",
      "table instr_snapshots",     "table limit_events",         "table limit_readings",
      "table limit_told",          "table messages",             "table messages_fts",
      "table paired",              "table phone_push",           "table prices",
      "table project_facts",       "table projects",             "table prompts",
      "table queue",               "table run_events",           "table runs",
      "table schema_reserved",
      "table session_grants",      "table sessions",             "table settings",
      "table steps",               "table subagents",            "table usage_files",
      "table usage_quarantine",    "table usage_rows",           "trigger messages_fts_delete",
      "trigger messages_fts_insert", "trigger messages_fts_update", "view messages_search_text",
  };
  EXPECT_EQ(names, expected);
}

TEST(DbSchema, ColumnsInTableOrder) {
  test::TempDir dir;
  auto db = open_at(dir.file("tollivane.db"), kSchemaVersion);
  ASSERT_TRUE(db);
  struct Case {
    const char* table;
    const char* columns;
  };
  const Case cases[] = {
      {"projects", "id,path,path_key,name,description,kind,hidden,priority,created_at,account_id,added,"
                   "archived,codex_account,grok_account,pinned,owner_hidden"},
      {"sessions", "id,provider,native_id,project_id,file_path,file_key,title_native,title_user,first_prompt,"
                   "last_prompt,last_text,entrypoint,model,started_at,last_activity,msg_count,file_size,"
                   "file_mtime,parsed_offset,tail,open_tools,bad_lines,unknown_kinds,archived,seen_mtime,"
                   "automated,title_rank,context_tokens,effort,pinned,codex_user"},
      {"messages", "id,session_id,seq,role,ts,text,uuid,pictures"},
      {"runs", "id,provider,native_id,name,cwd,mode,cli_path,cli_version,model,permission_mode,pid,state,"
               "exit_code,error,started_at,ended_at,name_made"},
      {"queue", "id,run_id,text,attachments,pos,created_at,editing"},
      {"file_writes", "id,session_id,path,path_key,tool,ts,tool_use_id"},
      {"attachments", "id,prompt_id,folder,name,kind,path,sent_path,media_type,bytes,width,height,sent_width,"
                      "sent_height,state,note,thumb,created_at,text_path,about,conv,report,sha256"},
      {"accounts", "id,name,folder,folder_key,created_at,provider"},
      {"usage_rows", "id,key,provider,account_id,project_id,session_id,agent_id,iteration,origin,entrypoint,"
                     "trigger,model,speed,tier,at_ms,device_id,input_uncached,cache_read,cache_write_5m,"
                     "cache_write_1h,output,reasoning,cost_micro,currency,price_id,key_id,task,run"},
      {"computers", "id,name,name_user,colour,address,added_ms,last_seen_ms,key"},
      {"phone_push", "phone_key,token,env,secret,title,body,added_ms,ok_ms,problem,live_token,start_token,glance"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(join(texts(*db, std::string("SELECT name FROM pragma_table_info('") + c.table + "')")), c.columns)
        << c.table;
  }
}

TEST(DbSchema, ConstraintsAndKeysHold) {
  test::TempDir dir;
  auto db = open_at(dir.file("tollivane.db"), kSchemaVersion);
  ASSERT_TRUE(db);
  exec(*db, seed_for(kSchemaVersion));
  EXPECT_TRUE(texts(*db, "PRAGMA foreign_key_check").empty());

  struct Case {
    const char* what;
    const char* sql;
    bool ok;
  };
  const Case cases[] = {
      {"message of an unknown session",
       "INSERT INTO messages(session_id, seq, role, text) VALUES('claude:none', 1, 'user', 'x')", false},
      {"session of an unknown project",
       "INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key) "
       "VALUES('claude:s9', 'claude', 's9', 9, '/l', '/l9')", false},
      {"second session file with the same key",
       "INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key) "
       "VALUES('claude:s2', 'claude', 's2', 1, '/l', 'claude:s1')", false},
      {"event uuid twice in one run",
       "INSERT INTO run_events(run_id, ts, kind, uuid, body) VALUES(1, 't', 'prompt', 'u1', '{}')", false},
      {"events without uuid repeat freely",
       "INSERT INTO run_events(run_id, ts, kind, body) VALUES(1, 't', 'x', '{}');"
       "INSERT INTO run_events(run_id, ts, kind, body) VALUES(1, 't', 'x', '{}')", true},
      {"event of an unknown run", "INSERT INTO run_events(run_id, ts, kind, body) VALUES(9, 't', 'x', '{}')", false},
      {"one tool call changing a second file",
       "INSERT INTO instr_changes(path, path_key, tool, tool_use_id, at) VALUES('b', 'b', 'Bash', 't1', 't')", true},
      {"one tool call changing the same file twice",
       "INSERT INTO instr_changes(path, path_key, tool, tool_use_id, at) "
       "VALUES('x', '/work/p/claude.md', 'Bash', 't1', 't')", false},
      {"negative token count",
       "INSERT INTO usage_rows(key, provider, session_id, model, at_ms, output)"
       " VALUES('k2', 'claude', 's', 'm', 1, -1)",
       false},
      {"negative cost", "INSERT INTO usage_rows(key, provider, session_id, model, at_ms, cost_micro) "
                        "VALUES('k3', 'claude', 's', 'm', 1, -1)", false},
      {"unpriced call", "INSERT INTO usage_rows(key, provider, session_id, model, at_ms, cost_micro) "
                        "VALUES('k4', 'claude', 's', 'm', 1, NULL)", true},
      {"same usage key twice",
       "INSERT INTO usage_rows(key, provider, session_id, model, at_ms) VALUES('claude:r1', 'claude', 's', 'm', 1)",
       false},
      {"same price start twice", "INSERT INTO prices(provider, model, currency, input, output, cache_read, "
                                 "cache_write_5m, cache_write_1h)"
                                 " VALUES('claude', 'm', 'EUR', 1, 1, 1, 1, 1)", false},
      {"negative price", "INSERT INTO prices(provider, model, speed, currency, input, output, cache_read, "
                         "cache_write_5m, cache_write_1h)"
                         " VALUES('claude', 'm', 'fast', 'USD', -1, 1, 1, 1, 1)", false},
      {"push of an unpaired phone",
       "INSERT INTO phone_push(phone_key, token, env, secret, added_ms)"
       " VALUES('k9', 'ab', 'sandbox', 'cd', 5)", false},
      {"same hook event twice", "INSERT INTO hook_events(event_id, at_ms, event, body) VALUES('e1', 6, 'Stop', '{}')",
       false},
      {"two accounts in one folder", "INSERT INTO accounts(name, folder, folder_key, created_at) "
                                     "VALUES('Other', '/home/a', '/home/a', 't')", false},
      {"same fact twice", "INSERT INTO project_facts(project_id, kind, value, at_ms)"
       " VALUES(1, 'site', 'x', 6)", false},
      {"same alert key twice", "INSERT INTO alerts(key, kind, severity, at_ms, last_ms) "
                               "VALUES('telegram_down', 'x', 'note', 1, 1)", false},
      {"same grant twice", "INSERT INTO session_grants(provider, native_id, kind, at) "
                           "VALUES('claude', 's1', 'read_outside', 't')", false},
      {"same subagent twice", "INSERT INTO subagents(session_id, agent_id, provider) "
                              "VALUES('claude:s1', 'ag1', 'claude')", false},
  };
  for (const auto& c : cases) {
    auto conn = db->lock();
    EXPECT_EQ(conn->exec(c.sql).has_value(), c.ok) << c.what;
  }
  // The usage writers insert with OR IGNORE: a row that breaks a check is skipped, not an error.
  exec(*db, "INSERT OR IGNORE INTO usage_rows(key, provider, session_id, model, at_ms, output) "
            "VALUES('k5', 'claude', 's', 'm', 1, -5)");
  EXPECT_EQ(number(*db, "SELECT count(*) FROM usage_rows WHERE key = 'k5'"), 0);
  // Defaults of a fresh row.
  EXPECT_EQ(join(texts(*db, "SELECT tail || '|' || open_tools || '|' || unknown_kinds || '|' || codex_user "
                            "|| '|' || effort || '|' || pinned FROM sessions")),
            "none|{}|{}|{}||0");

  // Deleting an owner takes its dependants with it.
  exec(*db, "DELETE FROM sessions WHERE id = 'claude:s1'");
  EXPECT_EQ(number(*db, "SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(number(*db, "SELECT count(*) FROM file_writes"), 0);
  exec(*db, "DELETE FROM runs WHERE id = 1");
  EXPECT_EQ(number(*db, "SELECT (SELECT count(*) FROM run_events) + (SELECT count(*) FROM prompts) + "
                        "(SELECT count(*) FROM queue)"),
            0);
  exec(*db, "DELETE FROM paired WHERE key = 'k1'");
  EXPECT_EQ(number(*db, "SELECT count(*) FROM phone_push"), 0);
  EXPECT_TRUE(texts(*db, "PRAGMA foreign_key_check").empty());
}

// Queries fold their words before MATCH the way the index folds the texts; these are folded.
std::string hits(Db& db, const std::string& query) {
  return join(texts(db, "SELECT m.id FROM messages_fts f JOIN messages m ON m.id = f.rowid "
                        "WHERE messages_fts MATCH '" + query + "' ORDER BY m.id"));
}

void expect_index_sound(Db& db) {
  auto c = db.lock();
  auto r = c->exec("INSERT INTO messages_fts(messages_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_TRUE(r) << r.error().display();
}

TEST(DbSchema, MessageSearchFollowsMessages) {
  test::TempDir dir;
  auto db = open_at(dir.file("tollivane.db"), kSchemaVersion);
  ASSERT_TRUE(db);
  exec(*db, std::string(kProject) + session_row("claude", "a") + session_row("codex", "b"));
  exec(*db,
       "INSERT INTO messages(id, session_id, seq, role, text) VALUES"
       "(1, 'claude:a', 1, 'user', 'Fix the Parser crash'),"
       "(2, 'claude:a', 2, 'assistant', 'The parser is fixed'),"
       "(3, 'codex:b', 1, 'user', 'Rename the window'),"
       // Arabic yeh and kaf with a tatweel, Arabic-Indic digits, a capital with a two-letter lower case.
       "(4, 'codex:b', 2, 'user', 'كـتاب ي ٣٤٥ İstanbul'),"
       // A zero-width non-joiner inside one Persian word, and marks on an Arabic one.
       "(5, 'codex:b', 3, 'user', 'می\u200Cخواهم مُحَمَّد')");
  EXPECT_EQ(hits(*db, "parser"), "1,2");
  EXPECT_EQ(hits(*db, "\"pars\"*"), "1,2");
  EXPECT_EQ(hits(*db, "window"), "3");
  EXPECT_EQ(hits(*db, "\"کتاب\""), "4");   // keheh and the Persian letters, no tatweel
  EXPECT_EQ(hits(*db, "\"ی\""), "4");
  EXPECT_EQ(hits(*db, "345"), "4");
  EXPECT_EQ(hits(*db, "\"i\u0307stanbul\""), "4");
  EXPECT_EQ(hits(*db, "\"میخواهم\""), "5");
  EXPECT_EQ(hits(*db, "\"محمد\""), "5");
  expect_index_sound(*db);

  // A changed text is found by its new words only.
  exec(*db, "UPDATE messages SET text = 'Rename the dialog' WHERE id = 3");
  EXPECT_EQ(hits(*db, "window"), "");
  EXPECT_EQ(hits(*db, "dialog"), "3");
  // A change of another column leaves the entry as it was.
  exec(*db, "UPDATE messages SET uuid = 'u', pictures = 2 WHERE id = 3");
  EXPECT_EQ(hits(*db, "dialog"), "3");
  expect_index_sound(*db);

  // A deleted message is gone from the index, alone or with its session.
  exec(*db, "DELETE FROM messages WHERE id = 1");
  EXPECT_EQ(hits(*db, "parser"), "2");
  exec(*db, "DELETE FROM sessions WHERE id = 'codex:b'");
  EXPECT_EQ(hits(*db, "dialog"), "");
  EXPECT_EQ(hits(*db, "345"), "");
  EXPECT_EQ(number(*db, "SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'the'"), 1);
  expect_index_sound(*db);

  // A reused row id carries only the new message's words.
  exec(*db, "INSERT INTO messages(id, session_id, seq, role, text) VALUES(5, 'claude:a', 3, 'user', 'fresh words')");
  EXPECT_EQ(hits(*db, "\"محمد\""), "");
  EXPECT_EQ(hits(*db, "fresh"), "5");
  // Rebuilding from the messages gives the same index.
  exec(*db, "INSERT INTO messages_fts(messages_fts) VALUES('rebuild')");
  EXPECT_EQ(hits(*db, "fresh"), "5");
  EXPECT_EQ(hits(*db, "parser"), "2");
  expect_index_sound(*db);
}

// A data migration on a database one version older, seeded with sessions.
struct RereadCase {
  int version;
  std::string seed;
  std::string expected;  // the sessions marked, by id
  bool from_start = false;
};

std::vector<RereadCase> reread_cases() {
  const int64_t now = now_ms();
  const int64_t day = 86400000;
  const std::string all = session_row("claude", "a") + session_row("codex", "b") + session_row("grok", "c");
  std::vector<RereadCase> cases = {
      {7, all, "claude:a,codex:b,grok:c"},
      {10,
       session_row("claude", "a", "assistant_end", now - day) +
           session_row("claude", "b", "assistant_end", now - 10 * day) +
           session_row("claude", "c", "tool_result", now - day),
       "claude:a"},
      {12,
       session_row("claude", "a", "none", now - day) + session_row("codex", "b", "none", now - 10 * day) +
           session_row("claude", "c", "none", now - 30 * day),
       "claude:a,codex:b"},
      {15,
       session_row("claude", "a", "none", now - 10 * day) + session_row("codex", "b", "none", now - day) +
           session_row("claude", "c", "none", now - 30 * day),
       "claude:a"},
      {20, all, "codex:b"},
      {21, all, "codex:b"},
      {22, all, "claude:a,codex:b,grok:c"},
      {30, all, "codex:b"},
      {36, all, "codex:b"},
      {41,
       session_row("claude", "a") + session_row("codex", "a") + session_row("grok", "c") + session_row("grok", "") +
           "INSERT INTO runs(provider, native_id, cwd, mode, cli_path, state, started_at) VALUES"
           "('claude', 'a', '/p', 'stream', '/c', 'ended', 't'), ('grok', '', '/p', 'acp', '/g', 'ended', 't');\n",
       "claude:a"},
      {46, all, "codex:b"},
      {47,
       session_row("codex", "a") + session_row("codex", "b") + session_row("codex", "c") + session_row("codex", "d") +
           "INSERT INTO messages(session_id, seq, role, text) VALUES"
           "('codex:a', 1, 'user', '<environment_context>\n<cwd>/p</cwd>'),"
           "('codex:b', 1, 'assistant', '<environment_context>'),"
           "('codex:c', 1, 'user', 'see <environment_context>'),"
           "('codex:d', 1, 'user', '# AGENTS.md instructions for /p');\n",
       "codex:a,codex:d"},
      {48,
       session_row("claude", "a") + session_row("claude", "b") + session_row("codex", "c") +
           session_row("codex", "d") + session_row("claude", "e") +
           "INSERT INTO messages(session_id, seq, role, text) VALUES"
           "('claude:a', 1, 'user', 'look <pasted_content id=1>x</pasted_content n=1>'),"
           "('claude:b', 1, 'assistant', 'Attached files, read them from these paths: /x');\n"
           "INSERT INTO steps(session_id, after_seq, kind, name, detail) VALUES"
           "('codex:c', 1, 'edit', 'apply_patch', 'a.txt'), ('codex:d', 1, 'edit', 'apply_patch', 'a.txt'),"
           "('claude:e', 1, 'edit', 'Edit', 'a.txt');\n"
           "INSERT INTO file_writes(session_id, path, path_key, tool)"
           " VALUES('codex:d', 'a.txt', 'a.txt', 'apply_patch');\n",
       "claude:a,codex:c"},
      {55,
       session_row("claude", "a") + session_row("claude", "b") + session_row("claude", "c") +
           "INSERT INTO runs(id, provider, native_id, cwd, mode, cli_path, state, started_at) VALUES"
           "(1, 'claude', 'a', '/p', 'stream', '/c', 'ended', 't'),"
           "(2, 'claude', 'b', '/p', 'stream', '/c', 'ended', 't'),"
           "(3, 'claude', 'c', '/p', 'stream', '/c', 'ended', 't');\n"
           "INSERT INTO prompts(id, run_id, text, stage, created_at, updated_at) VALUES"
           "('p1', 1, ' ', 'sent', 't', 't'),"
           "('p2', 2, 'what is this', 'sent', 't', 't'), ('p3', 3, '', 'sent', 't', 't');\n"
           "INSERT INTO attachments(id, prompt_id, folder, name, kind, path, sent_path, bytes, created_at) VALUES"
           "('a1', 'p1', '/p', 'x.png', 'image', '/x', '/x', 1, 't'),"
           "('a2', 'p2', '/p', 'x.png', 'image', '/x', '/x', 1, 't'),"
           "('a3', 'p3', '/p', 'x.pdf', 'file', '/x', '/x', 1, 't');\n",
       "claude:a"},
      {66,
       session_row("codex", "a") + session_row("claude", "b") + session_row("codex", "c") +
           "INSERT INTO messages(session_id, seq, role, text) VALUES"
           "('codex:a', 1, 'user', '<heartbeat>tick</heartbeat>'), ('claude:b', 1, 'user', '<heartbeat>'),"
           "('codex:c', 1, 'user', 'a <heartbeat>');\n",
       "codex:a"},
      {78, all, "codex:b", true},
  };
  for (auto& c : cases) c.seed = kProject + c.seed;
  return cases;
}

TEST(DbSchema, DataMigrationsMarkTheRightSessions) {
  for (const auto& c : reread_cases()) {
    SCOPED_TRACE("migration " + std::to_string(c.version));
    test::TempDir dir;
    std::string path = dir.file("tollivane.db");
    {
      auto before = open_at(path, c.version - 1);
      ASSERT_TRUE(before);
      exec(*before, c.seed);
      if (c.from_start) exec(*before, "UPDATE sessions SET open_tools = '{\"t1\":{\"name\":\"Bash\"}}'");
    }
    auto db = open_at(path, c.version);
    ASSERT_TRUE(db);
    if (c.from_start) {
      EXPECT_EQ(join(texts(*db, "SELECT id FROM sessions WHERE file_size = -1 AND parsed_offset = 0 "
                                "AND open_tools = '{}' ORDER BY id")),
                c.expected);
      EXPECT_EQ(number(*db, "SELECT count(*) FROM sessions WHERE open_tools = '{}'"), 1);
    } else {
      EXPECT_EQ(join(texts(*db, "SELECT id FROM sessions WHERE file_size = -1 AND parsed_offset = " +
                                    std::to_string(kMaxOffset) + " ORDER BY id")),
                c.expected);
    }
    // Every other session is left as the scan left it.
    auto marked = number(*db, "SELECT count(*) FROM sessions WHERE file_size = -1");
    auto untouched = number(*db, "SELECT count(*) FROM sessions WHERE file_size = 100 AND parsed_offset = 100");
    EXPECT_EQ(marked + untouched, number(*db, "SELECT count(*) FROM sessions"));
  }
}

TEST(DbSchema, RunNamesMadeByTheProgramAreMarked) {
  test::TempDir dir;
  std::string path = dir.file("tollivane.db");
  {
    auto before = open_at(path, 47);
    ASSERT_TRUE(before);
    std::string over200(210, 'x');
    exec(*before,
         "INSERT INTO runs(id, provider, native_id, name, cwd, mode, cli_path, state, started_at) VALUES"
         "(1, 'claude', 'a', 'helper one', '/p', 'stream', '/c', 'ended', 't'),"
         "(2, 'claude', 'b', '', '/p', 'stream', '/c', 'ended', 't'),"
         "(3, 'claude', 'c', 'Continued', '/p', 'stream', '/c', 'ended', 't'),"
         "(4, 'claude', 'd', 'Named', '/p', 'stream', '/c', 'ended', 't'),"
         "(5, 'claude', 'e', 'Late mark', '/p', 'stream', '/c', 'ended', 't'),"
         "(6, 'claude', 'f', 'Second prompt', '/p', 'stream', '/c', 'ended', 't'),"
         "(7, 'claude', 'g', 'Own name', '/p', 'stream', '/c', 'ended', 't');\n"
         "INSERT INTO helpers(parent_run, parent_provider, parent_native, child_run, provider, name, brief, "
         "created_ms) "
         "VALUES(9, 'claude', 'z', 1, 'claude', 'helper one', 'b', 1),"
         "(9, 'claude', 'z', 2, 'claude', 'h', 'b', 1);\n"
         "INSERT INTO prompts(id, run_id, text, stage, created_at, updated_at) VALUES"
         "('p3', 3, '[Tollivane] This session continues the session \"Old\" from here', 's', 't1', 't1'),"
         "('p4', 4, '[Tollivane] Work on «Named» now', 's', 't1', 't1'),"
         "('p5', 5, '[Tollivane] " + over200 + " «late»', 's', 't1', 't1'),"
         "('p6b', 6, 'plain first prompt', 's', 't1', 't1'),"
         "('p6a', 6, '[Tollivane] about «x»', 's', 't2', 't2'),"
         "('p7', 7, 'Tollivane «x»', 's', 't1', 't1');\n");
  }
  auto db = open_at(path, 48);
  ASSERT_TRUE(db);
  EXPECT_EQ(join(texts(*db, "SELECT id FROM runs WHERE name_made = 1 ORDER BY id")), "1,3,4");
}

// Keys made by lower-casing are made again from the paths, exactly: folders that differ
// only in case become two projects, rows found by key are found by the new key, and two
// projects whose new keys meet keep the key on the older row.
TEST(DbSchema, PathKeysAreMadeAgainWithoutLowerCasing) {
  test::TempDir dir;
  const std::string path = dir.file("tollivane.db");
  {
    auto old = open_at(path, 83);
    ASSERT_TRUE(old);
    exec(*old,
         "INSERT INTO projects(id, path, path_key, name, created_at) VALUES"
         "(1, '/srv/TvProj', '\\srv\\tvproj', 'TvProj', 't1'),"
         "(2, '/srv/Dup/', '\\srv\\dup-old', 'Dup', 't1'),"
         "(3, '/srv/Dup', '\\srv\\dup', 'Dup', 't2'),"
         "(4, '/', '\\', '', 't3'),"
         "(5, '/srv/low', '\\srv\\low', 'low', 't3');\n"
         "INSERT INTO sessions(id, provider, native_id, project_id, file_path, file_key) VALUES"
         "('claude:s1', 'claude', 's1', 1, '/Logs/S1.jsonl', '\\logs\\s1.jsonl');\n"
         "INSERT INTO usage_files(file_key, path, provider, session_id, session_key) VALUES"
         "('\\logs\\s1.jsonl', '/Logs/S1.jsonl', 'claude', 's1', '\\logs\\s1.jsonl');\n"
         "INSERT INTO file_writes(session_id, path, path_key, tool) VALUES"
         "('claude:s1', '/srv/TvProj/A.txt', '\\srv\\tvproj\\a.txt', 'Write');\n"
         "INSERT INTO settings(key, value) VALUES"
         "('retry.project.\\srv\\tvproj', 'on'), ('keywords.account:\\srv\\tvproj', '7'),"
         "('permit.projects', '{\"srv/tvproj\":{\"mode\":\"safe\"},\"srv/low\":{\"mode\":\"full\"}}');\n");
  }
  auto opened = db_open(path);
  ASSERT_TRUE(opened) << opened.error().display();
  Db& db = **opened;
  EXPECT_EQ(join(texts(db, "SELECT id || '=' || replace(path_key, char(10), '|') FROM projects ORDER BY id")),
            "1=\\srv\\TvProj,2=\\srv\\Dup,3=\\srv\\Dup|newer duplicate 3,4=\\,5=\\srv\\low");
  EXPECT_EQ(join(texts(db, "SELECT file_key FROM sessions")), "\\Logs\\S1.jsonl");
  EXPECT_EQ(join(texts(db, "SELECT file_key || ' ' || session_key FROM usage_files")),
            "\\Logs\\S1.jsonl \\Logs\\S1.jsonl");
  EXPECT_EQ(join(texts(db, "SELECT path_key FROM file_writes")), "\\srv\\TvProj\\A.txt");
  EXPECT_EQ(join(texts(db, "SELECT key FROM settings WHERE key GLOB '*project*' OR key GLOB 'keywords*' ORDER BY key")),
            "keywords.account:\\srv\\TvProj,permit.projects,retry.project.\\srv\\TvProj");
  EXPECT_EQ(join(texts(db, "SELECT value FROM settings WHERE key = 'permit.projects'")),
            "{\"srv/TvProj\":{\"mode\":\"safe\"},\"srv/low\":{\"mode\":\"full\"}}");
}

TEST(DbSchema, EveryOlderVersionMigratesToTheNewest) {
  for (int v = 1; v < kSchemaVersion; ++v) {
    // A placeholder leaves the database as the version before it left it.
    if (db_migration_script(v) == "SELECT 1;") continue;
    SCOPED_TRACE("from version " + std::to_string(v));
    test::TempDir dir;
    std::string path = dir.file("tollivane.db");
    {
      auto old = open_at(path, v);
      ASSERT_TRUE(old);
      exec(*old, seed_for(v));
    }
    auto opened = db_open(path);
    ASSERT_TRUE(opened) << opened.error().display();
    Db& db = **opened;
    EXPECT_EQ(number(db, "PRAGMA user_version"), kSchemaVersion);
    for (const auto& t : kSeeded) {
      if (t.since <= v) {
        EXPECT_EQ(number(db, std::string("SELECT count(*) FROM ") + t.table), 1) << t.table;
      }
    }
    EXPECT_TRUE(texts(db, "PRAGMA foreign_key_check").empty());
    EXPECT_EQ(hits(db, "seeded"), "1");
    expect_index_sound(db);
    // Columns added after the seed read their defaults.
    EXPECT_EQ(join(texts(db, "SELECT account_id || archived || codex_account || grok_account || pinned || "
                             "owner_hidden FROM projects")),
              "000000");
    EXPECT_EQ(join(texts(db, "SELECT uuid || '|' || pictures FROM messages")), "|0");
    if (v >= 2) {
      EXPECT_EQ(number(db, "SELECT name_made FROM runs"), 0);
    }
  }
}

}  // namespace
}  // namespace tv
