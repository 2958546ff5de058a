// A recorded workbench for the page tests: projects, sessions, and the feed of a run of
// Claude Code as the engine stores it (each event's body is the program's own line).

const T0 = Date.parse("2026-03-02T09:00:00Z");
const at = (s) => new Date(T0 + s * 1000).toISOString();
export const NOW_ISO = at(0);

const said = (text, uses = []) =>
  JSON.stringify({
    type: "assistant",
    message: {
      role: "assistant",
      content: [...(text ? [{ type: "text", text }] : []), ...uses.map(([id, name, input]) => ({ type: "tool_use", id, name, input }))],
    },
  });
const result = (...ids) =>
  JSON.stringify({
    type: "user",
    message: { role: "user", content: ids.map(([id, err]) => ({ type: "tool_result", tool_use_id: id, is_error: !!err, content: "…" })) },
  });
const prompt = (text) => JSON.stringify({ type: "user", isReplay: true, message: { role: "user", content: text } });

export const FINAL_ANSWER = [
  "The parser test passes again. **What changed:**",
  "",
  "| File | Change |",
  "| --- | --- |",
  "| `src/parser.ts` | keeps the trailing quote |",
  "| `src/parser.test.ts` | a case for it |",
  "",
  "```sh",
  "npm test -- parser",
  "```",
  "",
  "See [the notes](https://example.org/notes) and [this](javascript:window.__pwned=1).",
  '<img src="x" onerror="window.__pwned=1"> stays text.',
].join("\n");

let id = 0;
const ev = (kind, body, s, uuid = null) => ({ id: ++id, kind, body, ts: at(s), uuid });

export const FEED_EVENTS = [
  ev("prompt", prompt("Fix the failing parser test"), 1, "p-1"),
  ev("said", said("I'll look at the parser first.", [["t1", "Read", { file_path: "/home/ana/tollivane/src/parser.ts" }]]), 3),
  ev("tool_result", result(["t1"]), 4),
  ev("said", said("", [["t2", "Grep", { pattern: "trailing" }], ["t3", "Bash", { command: "npm test -- parser" }]]), 5),
  ev("tool_result", result(["t2"], ["t3", true]), 8),
  ev("said", said("Found it: the tokenizer drops a trailing quote.", [["t4", "Edit", { file_path: "/home/ana/tollivane/src/parser.ts", old_string: "a\nb\nc", new_string: "a\nB\nc" }]]), 10),
  ev("tool_result", result(["t4"]), 11),
  ev("said", said("", [["t5", "Write", { file_path: "/home/ana/tollivane/src/parser.test.ts", content: "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n" }], ["t6", "Bash", { command: "npm test -- parser" }]]), 12),
  ev("tool_result", result(["t5"], ["t6"]), 20),
  ev("said", said(FINAL_ANSWER), 22),
  ev("turn_end", JSON.stringify({ type: "result", subtype: "success", is_error: false, result: "done" }), 23),
  ev("prompt", prompt("Now rebuild the dist folder"), 60, "p-2"),
  ev("said", said("", [["t7", "Bash", { command: "rm -rf dist && npm run build", description: "Rebuild the page" }]]), 62),
  ev(
    "ask",
    JSON.stringify({
      type: "control_request",
      request_id: "req-9",
      request: { subtype: "can_use_tool", tool_name: "Bash", input: { command: "rm -rf dist && npm run build", description: "Rebuild the page" } },
    }),
    62,
  ),
  ev("ask_about", JSON.stringify({ request_id: "req-9", group: "destructive", similar: { kind: "command_prefix", value: "rm -rf dist", may_allow: true }, session: null }), 62),
];

export const FEED = {
  view: { run: { id: 7, native_id: "nat-1", provider: "claude", state: "waiting_input" }, alive: true, partial: "" },
  events: FEED_EVENTS,
  prompts: [
    { id: "p-1", text: "Fix the failing parser test", stage: "confirmed", created_at: at(1) },
    { id: "p-2", text: "Now rebuild the dist folder", stage: "confirmed", created_at: at(60) },
  ],
  attachments: [],
  queue: [],
  queue_paused: false,
  grants: [],
  prompts_at: at(60),
};

export const PROJECTS = [
  { id: 1, name: "tollivane", path: "/home/ana/tollivane", kind: "real", description: "The studio itself", pinned: true, working: 1, needs_owner: 1, sessions: 5, last_activity: at(62) },
  { id: 2, name: "garden-planner", path: "/home/ana/garden-planner", kind: "real", pinned: false, working: 0, needs_owner: 0, sessions: 12, last_activity: at(-86400) },
  { id: 3, name: "letters", path: "/home/ana/letters", kind: "real", pinned: false, working: 0, needs_owner: 0, sessions: 1, last_activity: at(-86400 * 3) },
  { id: 4, name: "Chats", path: "/home/ana/.chats", kind: "chat", pinned: false, working: 0, needs_owner: 0, sessions: 2, last_activity: at(-3600) },
];

export const SESSIONS = [
  { id: "s-1", project_id: 1, native_id: "nat-1", title: "Fix the parser", status: "waiting_permission", provider: "claude", last_activity: at(62), last_prompt: "Now rebuild the dist folder", pinned: false, msg_count: 4, model: "opus", effort: "high" },
  { id: "s-2", project_id: 1, native_id: "nat-2", title: "Write the docs", status: "working", provider: "claude", last_activity: at(50), last_prompt: "Document the settings", pinned: false },
  { id: "s-3", project_id: 1, native_id: "nat-3", title: "Release checklist", status: "idle", provider: "codex", last_activity: at(-7200), pinned: true },
  { id: "s-4", project_id: 1, native_id: "nat-4", title: "Older work", status: "idle", provider: "claude", last_activity: at(-86400 * 2), pinned: false, last_prompt: "Tidy the imports" },
  { id: "s-5", project_id: 1, native_id: "nat-5", title: "Nightly check", status: "idle", provider: "claude", last_activity: at(-3600), by_program: true },
  { id: "s-6", project_id: 1, native_id: "nat-6", title: "", status: "stopped", provider: "grok", last_activity: at(-86400 * 5) },
];

/// The fixtures of a workbench; `settings` are the stored settings by key.
export function workbench(settings = {}) {
  return {
    ping: { pid: 4242 },
    first_scan: { done: true },
    get_setting: { $by: "key", map: { last_project: "1", last_session: "s-1", ...settings } },
    projects: PROJECTS,
    attention: [SESSIONS[0]],
    alerts_list: [],
    projects_archived: [{ id: 9, name: "old-site", path: "/home/ana/old-site", archived: true }],
    sessions: SESSIONS,
    messages: [],
    run_of_session: { $by: "native_id", map: { "nat-1": 7 } },
    session_feed: FEED,
    permit_view: {
      policy: { mode: "medium", chosen: "medium", custom: null, waits_for_acceptance: false },
      project: null,
      modes: { safe: ["read_inside"], medium: ["read_inside", "edit_inside"], full: ["read_inside", "edit_inside", "web"] },
      groups: ["read_inside", "edit_inside", "web"],
    },
  };
}
