import { afterEach, describe, expect, it } from "vitest";
import { askCounts, clientFor, linkAllowed, localClient, METHODS, type StudioClient } from "./client";
import { transportSet } from "./ipc";

interface Sent {
  cmd: string;
  args: any;
}

function recording(answer: (s: Sent) => string = () => JSON.stringify({ ok: null })): Sent[] {
  const sent: Sent[] = [];
  transportSet({
    post: async (cmd, args) => {
      const s = { cmd, args: JSON.parse(JSON.stringify(args)) };
      sent.push(s);
      return answer(s);
    },
  });
  return sent;
}

afterEach(() => transportSet(null));

// Each row: the call, then the operation and arguments the engine must receive.
const CASES: [(c: StudioClient) => Promise<unknown>, string, object][] = [
  [(c) => c.projects(), "projects", { include_hidden: false }],
  [(c) => c.sessions(3), "sessions", { project_id: 3, include_automated: false }],
  [(c) => c.messages("s", 60), "messages", { id: "s", limit: 60 }],
  [(c) => c.messages("s", 120, 40), "messages", { id: "s", limit: 120, before: 40 }],
  [(c) => c.messagesFrom("s", 7), "messages", { id: "s", from: 7 }],
  [(c) => c.attention(), "attention", {}],
  [(c) => c.projectsArchived(), "projects_archived", {}],
  [(c) => c.projectsArchived(true), "projects_archived", { with_hidden: true }],
  [(c) => c.updateProject(4, { priority: 1 }), "update_project", { id: 4, priority: 1 }],
  [(c) => c.sessionStart("/p", "Fix it", {}), "start", { folder: "/p", name: "Fix it", options: {}, name_made: false }],
  [(c) => c.sessionResume("s", true, { model: "opus" }), "resume", { id: "s", take_over: true, options: { model: "opus" } }],
  [(c) => c.sessionSubmit(5, "u", "hi", []), "submit", { run: 5, prompt_id: "u", text: "hi", attachments: [] }],
  [(c) => c.sessionAnswer(5, "r", { behavior: "allow" }), "answer", { run: 5, request_id: "r", response: { behavior: "allow" }, similar: false }],
  [(c) => c.sessionAnswerSimilar(5, "r", {}), "answer", { run: 5, request_id: "r", response: {}, similar: true }],
  [(c) => c.sessionAnswerUntilEnd(5, "r", {}), "answer", { run: 5, request_id: "r", response: {}, similar: false, session: true }],
  [(c) => c.sessionHandoff(5), "handoff", { run: 5, to: null }],
  [(c) => c.sessionMove("s", "codex", {}, null), "session_move", { id: "s", to: "codex", options: {}, text: null, attachments: [] }],
  [(c) => c.sessionFeed(5, 0), "session_feed", { run: 5, after: 0 }],
  [(c) => c.sessionFeed(5, 9, "2026-01-01T00:00:00Z"), "session_feed", { run: 5, after: 9, prompts_since: "2026-01-01T00:00:00Z" }],
  [(c) => c.sessionFeedPiece(5, 50), "session_feed", { run: 5, last: 50 }],
  [(c) => c.runModel(5, "opus", null), "run_model", { run: 5, model: "opus", effort: null }],
  [(c) => c.runModel(5, "default", "high", "priority"), "run_model", { run: 5, model: "default", effort: "high", speed: "priority" }],
  [(c) => c.sessionSteps("s", 0), "steps", { id: "s", from: 0 }],
  [(c) => c.alertsList(), "alerts_list", { closed: false }],
  [(c) => c.accounts(), "accounts_list", {}],
  [(c) => c.accounts("codex"), "accounts_list", { provider: "codex" }],
  [(c) => c.accounts("grok", true), "accounts_list", { provider: "grok", all: true }],
  [(c) => c.setProjectAccount(2, 0), "project_account_set", { project_id: 2, account: 0 }],
  [(c) => c.addProject("/p", 0, { codex_account: 3 }), "project_add", { path: "/p", account: 0, codex_account: 3 }],
  [(c) => c.projectFiles(1), "project_files", { project: 1, path: "", filter: "" }],
  [(c) => c.permitView(), "permit_view", {}],
  [(c) => c.permitView("/p"), "permit_view", { folder: "/p" }],
  [(c) => c.phonePairOpen(), "pair_open", { kind: "phone" }],
  [(c) => c.studioPairOpen(), "pair_open", { kind: "studio" }],
  [(c) => c.carryChangesStart(1, "c2"), "carry_start", { project: 1, computer: "c2", place: "", changes: true }],
  [(c) => c.subagentMessages("s", "a"), "subagent_messages", { id: "s", agent: "a", limit: 200 }],
  [(c) => c.commands("/p", "claude"), "commands", { folder: "/p", provider: "claude", refresh: false }],
  [(c) => c.attachPaths("/p", ["a"]), "attach_paths", { folder: "/p", paths: ["a"], project_paths: false }],
  [(c) => c.projectNeedsModules("/p", ["m"], true), "project_needs_modules", { path: "/p", modules: ["m"], accept_eula: true }],
  [(c) => c.projectNeedsTools("/p", ["t"]), "project_needs_tools", { path: "/p", tools: ["t"] }],
  [(c) => c.sessionGrantEnd(5, "read_outside"), "session_grant_end", { run: 5, kind: "read_outside" }],
  [(c) => c.queueMove(5, 2, true), "queue_move", { run: 5, id: 2, up: true }],
  [(c) => c.attachBytes("/p", "pasted.png", "iVBO"), "attach_bytes", { folder: "/p", name: "pasted.png", data: "iVBO" }],
  [(c) => c.attachUrl("/p", "https://example.org/a"), "attach_url", { folder: "/p", url: "https://example.org/a" }],
  [(c) => c.attachDiscard("a-1"), "attach_discard", { id: "a-1" }],
  [(c) => c.modelChoice(false), "model_choice", { refresh: false }],
  [(c) => c.runMode(5, "plan"), "run_mode", { run: 5, mode: "plan" }],
];

describe("the client", () => {
  it("sends each operation with its exact arguments through the ask command", async () => {
    for (const [call, op, args] of CASES) {
      const sent = recording();
      await call(localClient);
      expect(sent, op).toEqual([{ cmd: "ask", args: { computer: null, op, args } }]);
    }
  });

  it("has a method for every operation of its table", () => {
    for (const name of Object.keys(METHODS)) expect(typeof (localClient as any)[name], name).toBe("function");
  });

  it("counts calls by operation, those of another computer under far:", async () => {
    recording();
    askCounts.clear();
    const far = clientFor("c-2");
    await far.projects();
    await far.projects();
    await localClient.projects();
    expect(clientFor("c-2")).toBe(far);
    expect(clientFor(null)).toBe(localClient);
    expect(Object.fromEntries(askCounts)).toEqual({ "far:projects": 2, projects: 1 });
  });

  it("sends voice operations of another computer's client to this computer", async () => {
    const sent = recording();
    askCounts.clear();
    await clientFor("c-2").voiceState(4);
    await clientFor("c-2").sessions(1);
    expect(sent.map((s) => s.args.computer)).toEqual([null, "c-2"]);
    expect(Object.fromEntries(askCounts)).toEqual({ voice_state: 1, "far:sessions": 1 });
  });

  it("turns a plain-text refusal into a refusal of kind other", async () => {
    recording(() => JSON.stringify({ err: "the request does not say `text`" }));
    await expect(localClient.sessionSubmit(1, "u", "", [])).rejects.toEqual({ code: "other", reason: "the request does not say `text`" });
    recording(() => JSON.stringify({ err: { code: "busy" } }));
    await expect(localClient.sessionSubmit(1, "u", "x", [])).rejects.toEqual({ code: "busy" });
  });

  it("studio commands go out under their own names", async () => {
    const sent = recording();
    await localClient.quit(true);
    await localClient.accountLogin(3);
    await localClient.openLink("https://example.org/a?b=1");
    await localClient.probeReport('{"view":"click"}');
    expect(sent).toEqual([
      { cmd: "quit", args: { stop: true } },
      { cmd: "account_login", args: { id: 3, provider: "claude" } },
      { cmd: "open_link", args: { url: "https://example.org/a?b=1" } },
      { cmd: "probe_report", args: { text: '{"view":"click"}' } },
    ]);
  });

  it("opens only web and mail addresses", async () => {
    const table: [string, boolean][] = [
      ["https://example.org", true],
      ["http://127.0.0.1:8080/x", true],
      ["mailto:ana@example.org", true],
      ["javascript:alert(1)", false],
      ["JavaScript:alert(1)", false],
      ["file:///etc/passwd", false],
      ["data:text/html,<b>x</b>", false],
      ["vscode://open?x", false],
      ["src/parser.ts", false],
      ["", false],
    ];
    for (const [url, ok] of table) expect(linkAllowed(url), url).toBe(ok);
    const sent = recording();
    await expect(localClient.openLink("javascript:alert(1)")).rejects.toMatchObject({ code: "other" });
    expect(sent).toEqual([]);
  });
});
