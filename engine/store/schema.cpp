// The schema: the numbered migration scripts, in order. Script n brings a database from
// version n-1 to version n and runs as one batch inside the runner's transaction (db.cpp).
// Each area owns its tables; a number whose area is not built yet holds a placeholder that
// keeps the numbering, with a comment naming what it will create.
//
// To re-read a session is to set file_size = -1 and parsed_offset to the largest 64-bit value:
// the session-log scan then takes that log up again from its start. "Changed in the last N
// days" compares the session file's last change, sessions.file_mtime (ms), with the clock.
#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/store/db.h"

namespace tv {

namespace {

constexpr std::string_view kReserved = kReservedScript;

// Script n is kScripts[n - 1]. Script 1 is completed by the full-text part below.
constexpr std::string_view kScripts[] = {
    // 1: projects, sessions, messages, settings, app_events (messages_fts: kMessagesSearch)
    R"sql(
CREATE TABLE projects(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL,
  path_key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'real',
  hidden INTEGER NOT NULL DEFAULT 0,
  priority INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE sessions(
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  native_id TEXT NOT NULL,
  project_id INTEGER NOT NULL REFERENCES projects(id),
  file_path TEXT NOT NULL,
  file_key TEXT NOT NULL UNIQUE,
  title_native TEXT NOT NULL DEFAULT '',
  title_user TEXT NOT NULL DEFAULT '',
  first_prompt TEXT NOT NULL DEFAULT '',
  last_prompt TEXT NOT NULL DEFAULT '',
  last_text TEXT NOT NULL DEFAULT '',
  entrypoint TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  started_at TEXT,
  last_activity TEXT,
  msg_count INTEGER NOT NULL DEFAULT 0,
  file_size INTEGER NOT NULL DEFAULT 0,
  file_mtime INTEGER NOT NULL DEFAULT 0,
  parsed_offset INTEGER NOT NULL DEFAULT 0,
  tail TEXT NOT NULL DEFAULT 'none',
  open_tools TEXT NOT NULL DEFAULT '{}',
  bad_lines INTEGER NOT NULL DEFAULT 0,
  unknown_kinds TEXT NOT NULL DEFAULT '{}',
  archived INTEGER NOT NULL DEFAULT 0,
  seen_mtime INTEGER NOT NULL DEFAULT 0,
  automated INTEGER NOT NULL DEFAULT 0,
  title_rank INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX sessions_project ON sessions(project_id, file_mtime DESC);
CREATE TABLE messages(
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL,
  ts TEXT,
  text TEXT NOT NULL
);
CREATE INDEX messages_session ON messages(session_id, seq);
CREATE TABLE settings(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE app_events(
  id INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  kind TEXT NOT NULL,
  body TEXT NOT NULL
);
)sql",

    // 2: runs, run_events, prompts
    R"sql(
CREATE TABLE runs(
  id INTEGER PRIMARY KEY,
  provider TEXT NOT NULL,
  native_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  cwd TEXT NOT NULL,
  mode TEXT NOT NULL,
  cli_path TEXT NOT NULL,
  cli_version TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  permission_mode TEXT NOT NULL DEFAULT '',
  pid INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL,
  exit_code INTEGER,
  error TEXT NOT NULL DEFAULT '',
  started_at TEXT NOT NULL,
  ended_at TEXT
);
CREATE INDEX runs_native ON runs(provider, native_id);
CREATE TABLE run_events(
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  ts TEXT NOT NULL,
  kind TEXT NOT NULL,
  uuid TEXT,
  body TEXT NOT NULL
);
CREATE INDEX run_events_run ON run_events(run_id, id);
CREATE UNIQUE INDEX run_events_once ON run_events(run_id, uuid) WHERE uuid IS NOT NULL;
CREATE TABLE prompts(
  id TEXT PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  stage TEXT NOT NULL,
  note TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX prompts_run ON prompts(run_id, created_at);
)sql",

    // 3: messages.uuid; attachments
    R"sql(
ALTER TABLE messages ADD COLUMN uuid TEXT NOT NULL DEFAULT '';
CREATE TABLE attachments(
  id TEXT PRIMARY KEY,
  prompt_id TEXT,
  folder TEXT NOT NULL,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  path TEXT NOT NULL,
  sent_path TEXT NOT NULL,
  media_type TEXT NOT NULL DEFAULT '',
  bytes INTEGER NOT NULL,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  sent_width INTEGER NOT NULL DEFAULT 0,
  sent_height INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'saved',
  note TEXT NOT NULL DEFAULT '',
  thumb TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE INDEX attachments_prompt ON attachments(prompt_id);
)sql",

    // 4: queue
    R"sql(
CREATE TABLE queue(
  id TEXT PRIMARY KEY,
  run_id INTEGER NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  text TEXT NOT NULL,
  attachments TEXT NOT NULL DEFAULT '[]',
  pos INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX queue_run ON queue(run_id, pos);
)sql",

    // 5: queue.editing
    R"sql(
ALTER TABLE queue ADD COLUMN editing INTEGER NOT NULL DEFAULT 0;
)sql",

    // 6: hook_events, hook_state
    R"sql(
CREATE TABLE hook_events(
  id INTEGER PRIMARY KEY,
  event_id TEXT NOT NULL UNIQUE,
  at_ms INTEGER NOT NULL,
  native_id TEXT NOT NULL DEFAULT '',
  event TEXT NOT NULL,
  tool TEXT NOT NULL DEFAULT '',
  tool_use_id TEXT NOT NULL DEFAULT '',
  cwd TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL
);
CREATE INDEX hook_events_session ON hook_events(native_id, event, at_ms);
CREATE TABLE hook_state(
  native_id TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  since_ms INTEGER NOT NULL,
  what TEXT NOT NULL DEFAULT ''
);
)sql",

    // 7: file_writes; re-reads all sessions
    R"sql(
CREATE TABLE file_writes(
  id INTEGER PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  path_key TEXT NOT NULL,
  tool TEXT NOT NULL,
  ts TEXT
);
CREATE INDEX file_writes_path ON file_writes(path_key, ts);
CREATE INDEX file_writes_session ON file_writes(session_id);
UPDATE sessions SET file_size = -1, parsed_offset = 9223372036854775807;
)sql",

    // 8: file_writes.tool_use_id; instr_snapshots, instr_changes
    R"sql(
ALTER TABLE file_writes ADD COLUMN tool_use_id TEXT NOT NULL DEFAULT '';
CREATE INDEX file_writes_tool ON file_writes(tool_use_id) WHERE tool_use_id <> '';
CREATE TABLE instr_snapshots(
  path_key TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  content BLOB NOT NULL,
  taken_at TEXT NOT NULL
);
CREATE TABLE instr_changes(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL,
  path_key TEXT NOT NULL,
  native_id TEXT NOT NULL DEFAULT '',
  tool TEXT NOT NULL,
  tool_use_id TEXT NOT NULL,
  at TEXT NOT NULL,
  existed INTEGER,
  before BLOB,
  after BLOB,
  state TEXT NOT NULL DEFAULT 'new'
);
CREATE UNIQUE INDEX instr_changes_call ON instr_changes(tool_use_id);
)sql",

    // 9: one change per file per tool call, not per tool call
    R"sql(
DROP INDEX instr_changes_call;
CREATE UNIQUE INDEX instr_changes_call ON instr_changes(tool_use_id, path_key);
)sql",

    // 10: re-reads the sessions that ended on an assistant turn and changed in the last 7 days
    R"sql(
UPDATE sessions SET file_size = -1, parsed_offset = 9223372036854775807
WHERE tail = 'assistant_end' AND file_mtime >= unixepoch() * 1000 - 7 * 86400000;
)sql",

    // 11: accounts; projects.account_id, projects.added
    R"sql(
CREATE TABLE accounts(
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  folder TEXT NOT NULL,
  folder_key TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL
);
ALTER TABLE projects ADD COLUMN account_id INTEGER NOT NULL DEFAULT 0;
ALTER TABLE projects ADD COLUMN added INTEGER NOT NULL DEFAULT 0;
)sql",

    // 12: sessions.context_tokens; re-reads the sessions that changed in the last 14 days
    R"sql(
ALTER TABLE sessions ADD COLUMN context_tokens INTEGER NOT NULL DEFAULT 0;
UPDATE sessions SET file_size = -1, parsed_offset = 9223372036854775807
WHERE file_mtime >= unixepoch() * 1000 - 14 * 86400000;
)sql",

    // 13: usage_rows, usage_files, usage_quarantine, prices
    R"sql(
CREATE TABLE usage_rows(
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  provider TEXT NOT NULL,
  account_id INTEGER NOT NULL DEFAULT 0,
  project_id INTEGER NOT NULL DEFAULT 0,
  session_id TEXT NOT NULL,
  agent_id TEXT NOT NULL DEFAULT '',
  iteration TEXT NOT NULL DEFAULT 'message',
  origin TEXT NOT NULL DEFAULT 'seen',
  entrypoint TEXT NOT NULL DEFAULT '',
  trigger TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL,
  speed TEXT NOT NULL DEFAULT '',
  tier TEXT NOT NULL DEFAULT '',
  at_ms INTEGER NOT NULL,
  device_id TEXT NOT NULL DEFAULT '',
  input_uncached INTEGER NOT NULL DEFAULT 0 CHECK(input_uncached >= 0),
  cache_read INTEGER NOT NULL DEFAULT 0 CHECK(cache_read >= 0),
  cache_write_5m INTEGER NOT NULL DEFAULT 0 CHECK(cache_write_5m >= 0),
  cache_write_1h INTEGER NOT NULL DEFAULT 0 CHECK(cache_write_1h >= 0),
  output INTEGER NOT NULL DEFAULT 0 CHECK(output >= 0),
  reasoning INTEGER NOT NULL DEFAULT 0 CHECK(reasoning >= 0),
  cost_micro INTEGER CHECK(cost_micro IS NULL OR cost_micro >= 0),
  currency TEXT NOT NULL DEFAULT '',
  price_id INTEGER
);
CREATE INDEX usage_rows_time ON usage_rows(at_ms);
CREATE INDEX usage_rows_session ON usage_rows(session_id, at_ms);
CREATE INDEX usage_rows_project ON usage_rows(project_id, at_ms);
CREATE TABLE usage_files(
  file_key TEXT PRIMARY KEY,
  path TEXT NOT NULL,
  provider TEXT NOT NULL,
  session_id TEXT NOT NULL,
  session_key TEXT NOT NULL DEFAULT '',
  agent_id TEXT NOT NULL DEFAULT '',
  offset INTEGER NOT NULL DEFAULT 0,
  size INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'null'
);
CREATE TABLE usage_quarantine(
  id INTEGER PRIMARY KEY,
  file_path TEXT NOT NULL,
  at TEXT NOT NULL,
  why TEXT NOT NULL,
  line TEXT NOT NULL
);
CREATE TABLE prices(
  id INTEGER PRIMARY KEY,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  speed TEXT NOT NULL DEFAULT '',
  currency TEXT NOT NULL,
  input INTEGER NOT NULL CHECK(input >= 0),
  output INTEGER NOT NULL CHECK(output >= 0),
  cache_read INTEGER NOT NULL CHECK(cache_read >= 0),
  cache_write_5m INTEGER NOT NULL CHECK(cache_write_5m >= 0),
  cache_write_1h INTEGER NOT NULL CHECK(cache_write_1h >= 0),
  valid_from_ms INTEGER NOT NULL DEFAULT 0,
  valid_to_ms INTEGER,
  source TEXT NOT NULL DEFAULT '',
  UNIQUE(provider, model, speed, valid_from_ms)
);
)sql",

    // 14: limit_readings (index limit_readings_window), limit_events, limit_told (usage limits)
    R"sql(
CREATE TABLE limit_readings(
  id INTEGER PRIMARY KEY,
  provider TEXT NOT NULL,
  account_id INTEGER NOT NULL DEFAULT 0,
  limit_id TEXT NOT NULL DEFAULT '',
  window TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  window_minutes INTEGER,
  used_bp INTEGER NOT NULL CHECK(used_bp >= 0),
  resets_at_ms INTEGER,
  status TEXT NOT NULL DEFAULT '',
  source TEXT NOT NULL,
  session_id TEXT NOT NULL DEFAULT '',
  first_seen_ms INTEGER NOT NULL,
  last_seen_ms INTEGER NOT NULL
);
CREATE INDEX limit_readings_window ON limit_readings(provider, account_id, limit_id, window, last_seen_ms);
CREATE TABLE limit_events(
  id INTEGER PRIMARY KEY,
  at_ms INTEGER NOT NULL,
  provider TEXT NOT NULL,
  account_id INTEGER NOT NULL DEFAULT 0,
  limit_id TEXT NOT NULL DEFAULT '',
  window TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  body TEXT NOT NULL
);
CREATE TABLE limit_told(
  provider TEXT NOT NULL,
  account_id INTEGER NOT NULL,
  limit_id TEXT NOT NULL,
  window TEXT NOT NULL,
  mark INTEGER NOT NULL,
  at_ms INTEGER NOT NULL,
  closed INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(provider, account_id, limit_id, window, mark)
);
)sql",

    // 15: sessions.effort; re-reads the Claude Code sessions that changed in the last 14 days
    R"sql(
ALTER TABLE sessions ADD COLUMN effort TEXT NOT NULL DEFAULT '';
UPDATE sessions SET file_size = -1, parsed_offset = 9223372036854775807
WHERE provider = 'claude' AND file_mtime >= unixepoch() * 1000 - 14 * 86400000;
)sql",

    // 16: alerts
    R"sql(
CREATE TABLE alerts(
  id INTEGER PRIMARY KEY,
  key TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  severity TEXT NOT NULL,
  project_id INTEGER NOT NULL DEFAULT 0,
  session_id TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '{}',
  at_ms INTEGER NOT NULL,
  last_ms INTEGER NOT NULL,
  times INTEGER NOT NULL DEFAULT 1,
  state TEXT NOT NULL DEFAULT 'new'
);
CREATE INDEX alerts_open ON alerts(state, last_ms);
CREATE INDEX alerts_session ON alerts(session_id, kind);
)sql",

    // 17: usage_rows.key_id, task, run.
    // Still to come here: paid_keys, budgets, paid_holds, budget_told (paid keys and budgets).
    R"sql(
ALTER TABLE usage_rows ADD COLUMN key_id INTEGER NOT NULL DEFAULT 0;
ALTER TABLE usage_rows ADD COLUMN task TEXT NOT NULL DEFAULT '';
ALTER TABLE usage_rows ADD COLUMN run TEXT NOT NULL DEFAULT '';
CREATE INDEX usage_rows_direct ON usage_rows(origin, key_id, at_ms);
)sql",

    // 18: computers
    R"sql(
CREATE TABLE computers(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  name_user TEXT NOT NULL DEFAULT '',
  colour TEXT NOT NULL DEFAULT '',
  address TEXT NOT NULL,
  added_ms INTEGER NOT NULL,
  last_seen_ms INTEGER
);
)sql",

    // 19: computers.key; paired
    R"sql(
ALTER TABLE computers ADD COLUMN key TEXT NOT NULL DEFAULT '';
CREATE TABLE paired(
  key TEXT PRIMARY KEY,
  computer_id TEXT NOT NULL,
  name TEXT NOT NULL,
  added_ms INTEGER NOT NULL,
  last_seen_ms INTEGER
);
)sql",

    // 20: re-reads all Codex sessions
    R"sql(
UPDATE sessions SET file_size = -1, parsed_offset = 9223372036854775807 WHERE provider = 'codex';
)sql",

    // 21: re-reads all Codex sessions
    R"sql(
UPDATE sessions SET file_size = -1, parsed_offset = 9223372036854775807 WHERE provider = 'codex';
)sql",

    // 22: steps; re-reads all sessions
    R"sql(
CREATE TABLE steps(
  session_id TEXT NOT NULL,
  after_seq INTEGER NOT NULL,
  ts TEXT,
  uuid TEXT NOT NULL DEFAULT '',
  call_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  name TEXT NOT NULL,
  detail TEXT NOT NULL,
  added INTEGER NOT NULL DEFAULT 0,
  removed INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX steps_by_session ON steps(session_id, after_seq);
UPDATE sessions SET file_size = -1, parsed_offset = 9223372036854775807;
)sql",

    // 23: reminders (reminders)
    kReserved,

    // 24: telegram_out (Telegram messages)
    kReserved,

    // 25: index run_events_pays
    R"sql(
CREATE INDEX run_events_pays ON run_events(run_id, id) WHERE kind = 'pays';
)sql",

    // 26: sessions.pinned
    R"sql(
ALTER TABLE sessions ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
)sql",

    // 27: announcements (announcements)
    kReserved,

    // 28: attachments.text_path, about, conv, report, sha256
    R"sql(
ALTER TABLE attachments ADD COLUMN text_path TEXT NOT NULL DEFAULT '';
ALTER TABLE attachments ADD COLUMN about TEXT NOT NULL DEFAULT '';
ALTER TABLE attachments ADD COLUMN conv TEXT NOT NULL DEFAULT '';
ALTER TABLE attachments ADD COLUMN report TEXT NOT NULL DEFAULT '';
ALTER TABLE attachments ADD COLUMN sha256 TEXT NOT NULL DEFAULT '';
CREATE INDEX attachments_sha ON attachments(sha256);
)sql",

    // 29: voice_takes (voice)
    kReserved,

    // 30: re-reads all Codex sessions
    R"sql(
UPDATE sessions SET file_size = -1, parsed_offset = 9223372036854775807 WHERE provider = 'codex';
)sql",

    // 31: mailboxes (unique index mailboxes_address), mails, mail_ops, mail_ai, mail_trust (mail)
    kReserved,

    // 32: mailboxes.move_away, away_folder; mails.folder; mails_uid becomes mails_uid_in (mail)
    kReserved,

    // 33: mailboxes.computer (mail)
    kReserved,

    // 34: mails.words, draft, draft_json, draft_ms; mailboxes.drafts_on (mail)
    kReserved,

    // 35: mails.matter; clears draft_ms of incoming waiting mails without a draft (mail)
    kReserved,

    // 36: re-reads all Codex sessions
    R"sql(
UPDATE sessions SET file_size = -1, parsed_offset = 9223372036854775807 WHERE provider = 'codex';
)sql",

    // 37: projects.archived
    R"sql(
ALTER TABLE projects ADD COLUMN archived INTEGER NOT NULL DEFAULT 0;
)sql",

    // 38: phone_push
    R"sql(
CREATE TABLE phone_push(
  phone_key TEXT PRIMARY KEY REFERENCES paired(key) ON DELETE CASCADE,
  token TEXT NOT NULL,
  env TEXT NOT NULL,
  secret TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  body TEXT NOT NULL DEFAULT '',
  added_ms INTEGER NOT NULL,
  ok_ms INTEGER,
  problem TEXT NOT NULL DEFAULT ''
);
)sql",

    // 39: phone_push.live_token, start_token, glance
    R"sql(
ALTER TABLE phone_push ADD COLUMN live_token TEXT NOT NULL DEFAULT '';
ALTER TABLE phone_push ADD COLUMN start_token TEXT NOT NULL DEFAULT '';
ALTER TABLE phone_push ADD COLUMN glance TEXT NOT NULL DEFAULT '';
)sql",

    // 40: accounts.provider; projects.codex_account, grok_account
    R"sql(
ALTER TABLE accounts ADD COLUMN provider TEXT NOT NULL DEFAULT 'claude';
ALTER TABLE projects ADD COLUMN codex_account INTEGER NOT NULL DEFAULT 0;
ALTER TABLE projects ADD COLUMN grok_account INTEGER NOT NULL DEFAULT 0;
)sql",

    // 41: re-reads the sessions of runs that this program started
    R"sql(
UPDATE sessions SET file_size = -1, parsed_offset = 9223372036854775807
WHERE native_id <> ''
  AND EXISTS (SELECT 1 FROM runs r
              WHERE r.provider = sessions.provider AND r.native_id = sessions.native_id);
)sql",

    // 42: mails.lang, translation, trans_lang, trans_ms; clears draft_ms of waiting mails (mail)
    kReserved,

    // 43: clears translations of incoming mails and drafts in other languages (mail)
    kReserved,

    // 44: mails.bug, bug_by, hidden; support_groups, support_reports (support)
    kReserved,

    // 45: social_brands, social_knowledge, social_items, social_revisions, social_jobs,
    //     social_accounts, social_approvals, social_policies, social_slots, social_pubs,
    //     social_attempts, social_audit (social)
    kReserved,

    // 46: helpers, subagents; re-reads all Codex sessions
    R"sql(
CREATE TABLE helpers(
  id INTEGER PRIMARY KEY,
  parent_run INTEGER NOT NULL,
  parent_provider TEXT NOT NULL,
  parent_native TEXT NOT NULL,
  parent_name TEXT NOT NULL DEFAULT '',
  child_run INTEGER,
  provider TEXT NOT NULL,
  name TEXT NOT NULL,
  model TEXT NOT NULL DEFAULT '',
  effort TEXT NOT NULL DEFAULT '',
  brief TEXT NOT NULL,
  origin TEXT NOT NULL DEFAULT '',
  request TEXT NOT NULL DEFAULT '',
  depth INTEGER NOT NULL DEFAULT 1,
  state TEXT NOT NULL DEFAULT 'working',
  waiting INTEGER NOT NULL DEFAULT 1,
  awaits TEXT NOT NULL DEFAULT '',
  result TEXT NOT NULL DEFAULT '',
  seen TEXT NOT NULL DEFAULT '',
  kept INTEGER NOT NULL DEFAULT 0,
  created_ms INTEGER NOT NULL,
  returned_ms INTEGER
);
CREATE INDEX helpers_parent ON helpers(parent_provider, parent_native);
CREATE INDEX helpers_child ON helpers(child_run);
CREATE INDEX helpers_waiting ON helpers(waiting) WHERE waiting = 1;
CREATE TABLE subagents(
  session_id TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  provider TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL DEFAULT '',
  effort TEXT NOT NULL DEFAULT '',
  background INTEGER NOT NULL DEFAULT 0,
  depth INTEGER NOT NULL DEFAULT 1,
  parent_agent TEXT NOT NULL DEFAULT '',
  tool_use_id TEXT NOT NULL DEFAULT '',
  child_session TEXT NOT NULL DEFAULT '',
  file_path TEXT NOT NULL DEFAULT '',
  file_size INTEGER NOT NULL DEFAULT 0,
  file_mtime INTEGER NOT NULL DEFAULT 0,
  started_ms INTEGER,
  last_ms INTEGER,
  tail TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(session_id, agent_id)
);
CREATE INDEX subagents_child ON subagents(child_session) WHERE child_session <> '';
UPDATE sessions SET file_size = -1, parsed_offset = 9223372036854775807 WHERE provider = 'codex';
)sql",

    // 47: re-reads the sessions with a user message that begins with an agent program's own
    //     context block
    R"sql(
UPDATE sessions SET file_size = -1, parsed_offset = 9223372036854775807
WHERE id IN (
  SELECT session_id FROM messages
  WHERE role = 'user'
    AND (substr(text, 1, length('# AGENTS.md instructions')) = '# AGENTS.md instructions'
      OR substr(text, 1, length('<environment_context>')) = '<environment_context>'
      OR substr(text, 1, length('<user_instructions>')) = '<user_instructions>'
      OR substr(text, 1, length('<in-app-browser-context')) = '<in-app-browser-context'
      OR substr(text, 1, length('<browser_instruction>')) = '<browser_instruction>'));
)sql",

    // 48: runs.name_made, set on the runs whose name the program made; re-reads the sessions
    //     with pasted content or attached-file notes, and the Codex sessions with edit steps but
    //     no recorded file writes
    R"sql(
ALTER TABLE runs ADD COLUMN name_made INTEGER NOT NULL DEFAULT 0;
UPDATE runs SET name_made = 1
WHERE name <> ''
  AND (id IN (SELECT child_run FROM helpers WHERE child_run IS NOT NULL)
    OR id IN (
      SELECT p.run_id FROM prompts p
      WHERE p.rowid = (SELECT q.rowid FROM prompts q WHERE q.run_id = p.run_id
                       ORDER BY q.created_at, q.rowid LIMIT 1)
        AND (substr(p.text, 1, length('[Tollivane] This session continues the session "'))
               = '[Tollivane] This session continues the session "'
          OR (substr(p.text, 1, length('[Tollivane] ')) = '[Tollivane] '
              AND instr(substr(p.text, 1, 200), '«') > 0))));
UPDATE sessions SET file_size = -1, parsed_offset = 9223372036854775807
WHERE id IN (
    SELECT session_id FROM messages
    WHERE role = 'user'
      AND (instr(text, '</pasted_content ') > 0
        OR instr(text, 'Attached files, read them from these paths:') > 0))
  OR (provider = 'codex'
    AND EXISTS (SELECT 1 FROM steps WHERE steps.session_id = sessions.id AND steps.kind = 'edit')
    AND NOT EXISTS (SELECT 1 FROM file_writes WHERE file_writes.session_id = sessions.id));
)sql",

    // 49: projects.pinned
    R"sql(
ALTER TABLE projects ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;
)sql",

    // 50: session_grants
    R"sql(
CREATE TABLE session_grants(
  provider TEXT NOT NULL,
  native_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  value TEXT NOT NULL DEFAULT '',
  at TEXT NOT NULL,
  run_id INTEGER,
  PRIMARY KEY(provider, native_id, kind, value)
);
)sql",

    // 51: mail_pins (mail)
    kReserved,

    // 52: project_facts
    R"sql(
CREATE TABLE project_facts(
  computer TEXT NOT NULL DEFAULT '',
  project_id INTEGER NOT NULL,
  kind TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  value TEXT NOT NULL,
  by TEXT NOT NULL DEFAULT 'person',
  via TEXT NOT NULL DEFAULT '',
  at_ms INTEGER NOT NULL,
  PRIMARY KEY(computer, project_id, kind, label)
);
)sql",

    // 53: site_accounts, site_links, site_days, site_pages, site_reviews (sites)
    kReserved,

    // 54: site_accounts.extra; site_pages.google, google_ms (sites)
    kReserved,

    // 55: messages.pictures; re-reads the sessions of runs that had a prompt without text but
    //     with a picture attached
    R"sql(
ALTER TABLE messages ADD COLUMN pictures INTEGER NOT NULL DEFAULT 0;
UPDATE sessions SET file_size = -1, parsed_offset = 9223372036854775807
WHERE native_id <> ''
  AND EXISTS (
    SELECT 1 FROM runs r
    JOIN prompts p ON p.run_id = r.id
    JOIN attachments a ON a.prompt_id = p.id
    WHERE r.provider = sessions.provider AND r.native_id = sessions.native_id
      AND trim(p.text, ' ' || char(9, 10, 13)) = '' AND a.kind = 'image');
)sql",

    // 56: mailboxes.write_on, write_choice; mails.newest (mail)
    kReserved,

    // 57: mail_templates (index mail_templates_project), mail_template_codes
    //     (index mail_template_codes_mail) (mail replies)
    kReserved,

    // 58: mail_template_codes.compose (mail replies)
    kReserved,

    // 59: social_ig_voice, social_ig_writings (index social_ig_writings_project) (creator)
    kReserved,

    // 60: social_ig_threads, social_ig_messages, social_ig_switches (creator inbox)
    kReserved,

    // 61: social_ig_hashtags (index social_ig_hashtags_tag) (creator inbox)
    kReserved,

    // 62: stripe_links, stripe_payments (index stripe_payments_time) (Stripe sales)
    kReserved,

    // 63: msstore_links, msstore_days, msstore_told (Microsoft Store sales)
    kReserved,

    // 64: mails.offer (mail)
    kReserved,

    // 65: mail_outbox (indexes mail_outbox_due, mail_outbox_thread) (outbox)
    kReserved,

    // 66: re-reads the Codex sessions that have a message beginning "<heartbeat>"
    R"sql(
UPDATE sessions SET file_size = -1, parsed_offset = 9223372036854775807
WHERE provider = 'codex'
  AND id IN (SELECT session_id FROM messages
             WHERE substr(text, 1, length('<heartbeat>')) = '<heartbeat>');
)sql",

    // 67: program_runs (program runs)
    kReserved,

    // 68: mail_outbox.template_id (outbox)
    kReserved,

    // 69: mail_awaits, mail_await_links (index mail_await_links_thread) (awaited replies)
    kReserved,

    // 70: mails_search full-text table with its triggers, rebuilt; index mails_search_date (mail)
    kReserved,

    // 71: marketing_plans, marketing_log, marketing_channels, marketing_articles,
    //     marketing_contacts, marketing_blocked, marketing_campaigns, marketing_sends,
    //     marketing_events, marketing_questions, marketing_answers, marketing_pages,
    //     marketing_ads, marketing_ad_days (marketing)
    kReserved,

    // 72: sales_leads, sales_events, sales_drafts, sales_found (sales leads)
    kReserved,

    // 73: mailboxes.history, history_since_ms, history_state, history_got, history_done_ms,
    //     history_told; mails.past (mail)
    kReserved,

    // 74: paddle_links, paddle_sales, paddle_adjustments, paddle_subs, paddle_payouts (Paddle)
    kReserved,

    // 75: stripe_payments.settle_amount, settle_net, settle_currency (Stripe sales)
    kReserved,

    // 76: memory_projects, memory_items, memory_revisions, memory_operations, memory_fts,
    //     memory_deliveries, memory_extract_jobs (project memory)
    kReserved,

    // 77: memory_extract_jobs.reserve_bytes; memory_metadata, filled per item (project memory)
    kReserved,

    // 78: sessions.codex_user; every Codex session is read again from its start
    R"sql(
ALTER TABLE sessions ADD COLUMN codex_user TEXT NOT NULL DEFAULT '{}';
UPDATE sessions SET file_size = -1, parsed_offset = 0, open_tools = '{}' WHERE provider = 'codex';
)sql",

    // 79: marketing_lists, marketing_list_members, marketing_audience, marketing_tracking;
    //     existing contacts go into a list "Imported contacts" (marketing)
    kReserved,

    // 80: paddle_links.products; paddle_sales.product_id, paddle_subs.product_id (Paddle)
    kReserved,

    // 81: marketing_safety_verifications, marketing_safety_attempts,
    //     marketing_safety_reservations, marketing_safety_holds, marketing_safety_senders;
    //     pauses approved and sending campaigns for a safety review (marketing)
    kReserved,

    // 82: projects.owner_hidden
    R"sql(
ALTER TABLE projects ADD COLUMN owner_hidden INTEGER NOT NULL DEFAULT 0;
)sql",

    // 83: index run_events_kind: a run's newest event of a kind is found without reading
    //     every event of the run (a run's feed asks for kinds the run may never have had)
    R"sql(
CREATE INDEX run_events_kind ON run_events(run_id, kind, id);
)sql",

    // 84: path keys compare exactly (Linux names differ by case): the stored keys of
    //     project folders and session files are made again from their paths without
    //     lower-casing. Two projects whose new keys are equal keep the key on the older
    //     row; the newer one gets a key no folder has. Settings and permission choices
    //     named by a project's key follow it.
    R"sql(
CREATE TEMP TABLE key_moves AS SELECT id, path_key AS old, CASE WHEN length(CAST(replace(path,'/','\') AS BLOB)) <= 3 THEN replace(path,'/','\') WHEN length(CAST(rtrim(replace(path,'/','\'),'\') AS BLOB)) >= 3 THEN rtrim(replace(path,'/','\'),'\') ELSE CAST(substr(CAST(replace(path,'/','\') AS BLOB),1,3) AS TEXT) END AS new FROM projects;
UPDATE projects SET path_key = char(10) || id;
UPDATE projects SET path_key = (SELECT new FROM key_moves m WHERE m.id = projects.id)
WHERE id IN (SELECT min(id) FROM key_moves GROUP BY new);
UPDATE projects SET path_key = (SELECT new FROM key_moves m WHERE m.id = projects.id) || char(10) ||
  'newer duplicate ' || id
WHERE path_key = char(10) || id;
UPDATE OR IGNORE settings SET key = substr(key, 1, instr(key, '.project.') + 8) ||
  (SELECT m.new FROM key_moves m WHERE substr(settings.key, instr(settings.key, '.project.') + 9) = m.old
   ORDER BY m.id LIMIT 1)
WHERE (key GLOB 'retry.project.*' OR key GLOB 'notify.project.*' OR key GLOB 'continue.project.*')
  AND substr(key, instr(key, '.project.') + 9) IN (SELECT old FROM key_moves WHERE old <> new);
UPDATE OR IGNORE settings SET key = 'keywords.account:' ||
  (SELECT m.new FROM key_moves m WHERE substr(settings.key, 18) = m.old ORDER BY m.id LIMIT 1)
WHERE key GLOB 'keywords.account:*' AND substr(key, 18) IN (SELECT old FROM key_moves WHERE old <> new);
UPDATE settings SET value = (
  SELECT json_group_object(
    coalesce((SELECT replace(trim(m.new, '\'), '\', '/') FROM key_moves m
              WHERE lower(replace(trim(m.new, '\'), '\', '/')) = e.key ORDER BY m.id LIMIT 1), e.key),
    json(e.value))
  FROM json_each(settings.value) e)
WHERE key = 'permit.projects' AND json_valid(value) AND json_type(value) = 'object';
DROP TABLE key_moves;
UPDATE OR IGNORE sessions SET file_key = CASE WHEN length(CAST(replace(file_path,'/','\') AS BLOB)) <= 3 THEN replace(file_path,'/','\') WHEN length(CAST(rtrim(replace(file_path,'/','\'),'\') AS BLOB)) >= 3 THEN rtrim(replace(file_path,'/','\'),'\') ELSE CAST(substr(CAST(replace(file_path,'/','\') AS BLOB),1,3) AS TEXT) END;
UPDATE OR IGNORE usage_files SET file_key = CASE WHEN length(CAST(replace(path,'/','\') AS BLOB)) <= 3 THEN replace(path,'/','\') WHEN length(CAST(rtrim(replace(path,'/','\'),'\') AS BLOB)) >= 3 THEN rtrim(replace(path,'/','\'),'\') ELSE CAST(substr(CAST(replace(path,'/','\') AS BLOB),1,3) AS TEXT) END;
UPDATE usage_files SET session_key = coalesce(
  (SELECT s.file_key FROM sessions s WHERE lower(s.file_key) = usage_files.session_key LIMIT 1), session_key)
WHERE session_key <> '';
UPDATE file_writes SET path_key = CASE WHEN length(CAST(replace(path,'/','\') AS BLOB)) <= 3 THEN replace(path,'/','\') WHEN length(CAST(rtrim(replace(path,'/','\'),'\') AS BLOB)) >= 3 THEN rtrim(replace(path,'/','\'),'\') ELSE CAST(substr(CAST(replace(path,'/','\') AS BLOB),1,3) AS TEXT) END;
UPDATE OR IGNORE instr_snapshots SET path_key = CASE WHEN length(CAST(replace(path,'/','\') AS BLOB)) <= 3 THEN replace(path,'/','\') WHEN length(CAST(rtrim(replace(path,'/','\'),'\') AS BLOB)) >= 3 THEN rtrim(replace(path,'/','\'),'\') ELSE CAST(substr(CAST(replace(path,'/','\') AS BLOB),1,3) AS TEXT) END;
UPDATE OR IGNORE instr_changes SET path_key = CASE WHEN length(CAST(replace(path,'/','\') AS BLOB)) <= 3 THEN replace(path,'/','\') WHEN length(CAST(rtrim(replace(path,'/','\'),'\') AS BLOB)) >= 3 THEN rtrim(replace(path,'/','\'),'\') ELSE CAST(substr(CAST(replace(path,'/','\') AS BLOB),1,3) AS TEXT) END;
UPDATE OR IGNORE accounts SET folder_key = CASE WHEN length(CAST(replace(folder,'/','\') AS BLOB)) <= 3 THEN replace(folder,'/','\') WHEN length(CAST(rtrim(replace(folder,'/','\'),'\') AS BLOB)) >= 3 THEN rtrim(replace(folder,'/','\'),'\') ELSE CAST(substr(CAST(replace(folder,'/','\') AS BLOB),1,3) AS TEXT) END;
)sql",
};

static_assert(std::size(kScripts) == kSchemaVersion, "one script per schema version");

// Search folding, as far as it changes what the tokenizer sees: Arabic letter variants made
// one, tatweel, marks and joiners dropped, Arabic-Indic and Persian digits made ASCII, and the
// one capital whose lower case is two characters. The unicode61 tokenizer folds the remaining
// case differences on both sides. Queries are folded the same way in code before MATCH.
// Each pair is (character, replacement) as SQL expressions; char() keeps the stored schema
// free of invisible characters.
std::vector<std::pair<std::string, std::string>> search_fold_pairs() {
  auto ch = [](char32_t c) { return fmt::format("char(0x{:04X})", static_cast<uint32_t>(c)); };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (char32_t c : {0x0623, 0x0625, 0x0671}) pairs.emplace_back(ch(c), ch(0x0627));
  pairs.emplace_back(ch(0x0624), ch(0x0648));
  pairs.emplace_back(ch(0x0629), ch(0x0647));
  pairs.emplace_back(ch(0x0643), ch(0x06A9));
  pairs.emplace_back(ch(0x0649), ch(0x06CC));
  pairs.emplace_back(ch(0x064A), ch(0x06CC));
  for (char32_t c : {0x0640, 0x0670, 0x200C, 0x200D, 0xFEFF}) pairs.emplace_back(ch(c), "''");
  for (char32_t c = 0x064B; c <= 0x065F; ++c) pairs.emplace_back(ch(c), "''");
  for (char32_t d = 0; d < 10; ++d) {
    std::string digit = fmt::format("'{}'", static_cast<uint32_t>(d));
    pairs.emplace_back(ch(0x0660 + d), digit);
    pairs.emplace_back(ch(0x06F0 + d), digit);
  }
  pairs.emplace_back(ch(0x0130), "'i' || " + ch(0x0307));
  return pairs;
}

// An expression that folds the text expression for the index: replace() calls, nested a few
// at a time inside stacked subqueries because SQLite's parser refuses calls nested very deep.
std::string search_fold_sql(const std::string& expr) {
  constexpr size_t kPerLevel = 14;
  const auto pairs = search_fold_pairs();
  std::string select;
  for (size_t i = 0; i < pairs.size(); i += kPerLevel) {
    std::string e = i == 0 ? expr : "t";
    for (size_t j = i; j < std::min(i + kPerLevel, pairs.size()); ++j) {
      e = "replace(" + e + ", " + pairs[j].first + ", " + pairs[j].second + ")";
    }
    select = i == 0 ? "SELECT " + e + " AS t" : "SELECT " + e + " AS t FROM (" + select + ")";
  }
  return "(" + select + ")";
}

// The full-text index of message texts. It holds the folded text, so a query folded the same
// way finds Persian and Arabic words whatever letter forms they were written with. The index
// reads its text from a view that folds messages.text, and three triggers keep it in step with
// the messages: writers of messages never touch messages_fts themselves. FOLD(x) stands for
// search_fold_sql(x).
constexpr std::string_view kMessagesSearch = R"sql(
CREATE VIEW messages_search_text AS SELECT id, FOLD(text) AS text FROM messages;
CREATE VIRTUAL TABLE messages_fts USING fts5(
  text, content='messages_search_text', content_rowid='id', tokenize='unicode61');
CREATE TRIGGER messages_fts_insert AFTER INSERT ON messages BEGIN
  INSERT INTO messages_fts(rowid, text) VALUES (new.id, FOLD(new.text));
END;
CREATE TRIGGER messages_fts_delete AFTER DELETE ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, text) VALUES ('delete', old.id, FOLD(old.text));
END;
CREATE TRIGGER messages_fts_update AFTER UPDATE OF id, text ON messages BEGIN
  INSERT INTO messages_fts(messages_fts, rowid, text) VALUES ('delete', old.id, FOLD(old.text));
  INSERT INTO messages_fts(rowid, text) VALUES (new.id, FOLD(new.text));
END;
)sql";

std::string with_folds(std::string_view sql) {
  constexpr std::string_view kMark = "FOLD(";
  std::string out;
  size_t at = 0;
  for (size_t m; (m = sql.find(kMark, at)) != std::string_view::npos;) {
    size_t close = sql.find(')', m);
    out += sql.substr(at, m - at);
    out += search_fold_sql(std::string(sql.substr(m + kMark.size(), close - m - kMark.size())));
    at = close + 1;
  }
  out += sql.substr(at);
  return out;
}

}  // namespace

std::string_view db_migration_script(int n) {
  if (n < 1 || n > kSchemaVersion) return kReserved;
  if (n == 1) {
    static const std::string first = std::string(kScripts[0]) + with_folds(kMessagesSearch);
    return first;
  }
  return kScripts[n - 1];
}

}  // namespace tv
