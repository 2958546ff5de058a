import { describe, expect, it } from "vitest";
import { foldTurns, itemsOfFeed, lineChanges, mergeTalk, stepsOfTool, stepSummary, textDirection, type RunFeed, type TalkItem } from "./feed";
import { questionAnswers } from "./ask";
import { fillText, formatTokens, refusalText, ruleText, statusClass } from "./texts";
import { parseBlocks } from "./markdown";
import { RefreshScheduler } from "./refresh";

const at = (s: number) => new Date(Date.UTC(2026, 2, 2, 9, 0, s)).toISOString();
let n = 0;
const ev = (kind: string, body: unknown, s: number, uuid: string | null = null) => ({ id: ++n, kind, body: JSON.stringify(body), ts: at(s), uuid });
const said = (text: string, uses: [string, string, object][] = []) => ({
  message: { content: [...(text ? [{ type: "text", text }] : []), ...uses.map(([id, name, input]) => ({ type: "tool_use", id, name, input }))] },
});
const feed = (events: ReturnType<typeof ev>[], alive = false, prompts: RunFeed["prompts"] = []): RunFeed => ({
  view: { run: { id: 1, state: alive ? "working" : "ready" }, alive },
  events,
  prompts,
});

describe("steps of a tool use", () => {
  it("counts lines as multisets and names each kind", () => {
    expect(stepsOfTool("Write", { file_path: "/a.ts", content: "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n" })[0]).toMatchObject({ kind: "edit", added: 10, removed: 0 });
    expect(stepsOfTool("Edit", { file_path: "/a.ts", old_string: "a\nb\nc", new_string: "a\nx\nc" })[0]).toMatchObject({ added: 1, removed: 1 });
    expect(stepsOfTool("MultiEdit", { file_path: "/a", edits: [{ old_string: "a", new_string: "b" }, { old_string: "", new_string: "c\nd" }] })[0]).toMatchObject({ added: 3, removed: 1 });
    expect(stepsOfTool("mcp__mail_box__send", {})[0]).toMatchObject({ kind: "tool", detail: "mail_box: send" });
    expect(stepsOfTool("TodoWrite", { todos: [] })).toEqual([]);
    expect(stepsOfTool("Bash", { command: "  make \n\n  test  " })[0]).toMatchObject({ kind: "command", detail: "make ⏎ test" });
    expect(stepsOfTool("Bash", { command: "x".repeat(400) })[0].detail).toHaveLength(300);
    expect(stepsOfTool("Task", { description: "", prompt: "look around" })[0]).toMatchObject({ kind: "task", detail: "look around" });
    expect(lineChanges("a\na\nb", "a\nb\nb")).toEqual({ added: 1, removed: 1 });
  });

  it("sums them up per kind, files counted once", () => {
    const steps = [
      ...stepsOfTool("Edit", { file_path: "/a", old_string: "", new_string: "x" }),
      ...stepsOfTool("Edit", { file_path: "/a", old_string: "", new_string: "y" }),
      ...stepsOfTool("Bash", { command: "a" }),
      ...stepsOfTool("Bash", { command: "b" }),
      ...stepsOfTool("WebFetch", { url: "https://x" }),
    ];
    expect(stepSummary("en", steps)).toBe("Edited a file, ran 2 commands, looked at the web once");
  });
});

describe("items of a feed", () => {
  it("a turn's error shows, a reconnecting result does not, and a stop asked hides it", () => {
    const end = (result: string) => ev("turn_end", { is_error: true, subtype: "error", result }, 5);
    const bad = (f: RunFeed) => itemsOfFeed(f, "en").filter((i) => i.t === "note" && i.tone === "bad").map((i) => (i as any).text);
    expect(bad(feed([ev("prompt", {}, 1), end("API Error: 529")]))).toEqual(["The turn ended with an error: API Error: 529"]);
    expect(bad(feed([ev("prompt", {}, 1), end("Reconnecting... 2/10 soon")]))).toEqual([]);
    expect(bad(feed([ev("prompt", {}, 1), ev("stop_asked", {}, 2), end("interrupted")]))).toEqual([]);
  });

  it("only events from the last clear count, and prompts are not shown twice", () => {
    const items = itemsOfFeed(
      feed(
        [ev("said", said("before"), 1), ev("cleared", {}, 2), ev("prompt", { isReplay: true, message: { content: "again" } }, 3, "p-2"), ev("said", said("after"), 4)],
        false,
        [
          { id: "p-1", text: "old", stage: "confirmed", created_at: at(0) },
          { id: "p-2", text: "again", stage: "confirmed", created_at: at(3) },
          { id: "p-3", text: "queued", stage: "accepted", created_at: at(9) },
        ],
      ),
      "en",
    );
    expect(items.map((i) => i.t + ":" + ((i as any).text ?? ""))).toEqual([
      "note:The conversation was cleared, and a new session begins here. The session before it stays in the list with all its messages.",
      "prompt:again",
      "said:after",
      "prompt:queued",
    ]);
  });

  it("an ask shows while the run is alive and unanswered", () => {
    const ask = ev("ask", { request_id: "r1", request: { subtype: "can_use_tool", tool_name: "Bash", input: { command: "ls" } } }, 2);
    const about = ev("ask_about", { request_id: "r1", group: "command_inside", similar: null, session: { kind: "read_outside" } }, 2);
    const asks = (f: RunFeed) => itemsOfFeed(f, "en").filter((i) => i.t === "ask");
    expect(asks(feed([ask, about], true))).toHaveLength(1);
    expect((asks(feed([ask, about], true))[0] as any).ask).toMatchObject({ requestId: "r1", tool: "Bash", group: "command_inside", untilEnd: "read_outside" });
    expect(asks(feed([ask, about], false))).toHaveLength(0);
    expect(asks(feed([ask, about, ev("host_answer", { request_id: "r1" }, 3)], true))).toHaveLength(0);
  });

  it("folds the work before a turn's last answer, not the running turn", () => {
    const events = [
      ev("prompt", {}, 1),
      ev("said", said("first look", [["a", "Read", { file_path: "/x" }]]), 2),
      ev("tool_result", { message: { content: [{ tool_use_id: "a", is_error: true }] } }, 3),
      ev("said", said("then this", [["b", "Bash", { command: "make" }]]), 4),
      ev("said", said("Done."), 5),
      ev("turn_end", { is_error: false, subtype: "success" }, 6),
    ];
    const items = itemsOfFeed(feed(events), "en");
    const shown = foldTurns(items, false);
    const fold = shown.find((s) => s.t === "fold") as any;
    expect(fold.count).toBe(2);
    expect(fold.failed).toBe(1);
    expect(stepSummary("en", fold.steps)).toBe("Ran a command, read a file");
    expect(shown.filter((s) => s.t === "said").map((s: any) => s.text)).toEqual(["Done."]);
    expect(foldTurns(items, true).some((s) => s.t === "fold")).toBe(false);
  });

  it("merging drops live items already stored and places older ones in time", () => {
    const stored = [
      { seq: 1, uuid: "u1", role: "user" as const, text: "hello", ts: at(0) },
      { seq: 2, uuid: "u2", role: "assistant" as const, text: "hi  there", ts: at(10) },
    ];
    const live: TalkItem[] = [
      { t: "said", text: "hi there", at: at(11) },
      { t: "note", tone: "plain", text: "between", at: at(5) },
      { t: "said", text: "new", at: at(20) },
    ];
    expect(mergeTalk(stored, live).map((i) => (i as any).text)).toEqual(["hello", "between", "hi  there", "new"]);
  });
});

describe("words", () => {
  it("fill placeholders, plural markers and numbers", () => {
    expect(fillText("en", "{n} session{s:n}", { n: 1 })).toBe("1 session");
    expect(fillText("en", "{n} session{s:n}", { n: 1200 })).toBe("1,200 sessions");
    expect(fillText("ja", "{n} セッション{s:n}", { n: 3 })).toBe("3 セッション");
    expect(fillText("en", "a {missing} b")).toBe("a  b");
    expect(formatTokens("en", 1_250_000)).toBe("1.3M");
    expect(formatTokens("en", 45_400)).toBe("45k");
    expect(statusClass("limited")).toBe("held");
    expect(statusClass("finished_unseen")).toBe("wait");
    expect(ruleText("en", "folder_read", "//c/Users/ana")).toBe("reading in \u2066C:\\Users\\ana\u2069");
  });

  it("give each refusal its sentence", () => {
    const table: [unknown, string][] = [
      [{ code: "run_gone" }, "This session is not running any more."],
      [{ code: "folder_missing", path: "/x" }, "Folder not found: /x"],
      [{ code: "written_just_now", seconds_ago: 4 }, "The file of this session was written 4 seconds ago. Another program may be working on it."],
      [{ code: "update_needed", side: "caller" }, "This studio is older than the engine it reached. Update the studio."],
      [{ code: "update_needed", side: "engine" }, "The engine the studio reached is old and has to be updated."],
      [{ code: "computer_away", name: "desk" }, "The computer “desk” is out of reach."],
      [{ code: "login_needed", provider: "codex", words: "expired" }, "The sign-in of Codex does not work, so no new session was started with it. Codex itself says: expired"],
      [
        { code: "outside", place: "claude-vscode", by: [{ name: "VS Code", entry: "claude-vscode" }] },
        "This session belongs to VS Code, not to the studio. It is not continued from here until you bring it into the studio. It is open in VS Code (claude-vscode) right now as well. Continued from two places at once, its history splits in two.",
      ],
      [{ code: "outside", place: "cli", by: [] }, "This session belongs to a terminal, not to the studio. It is not continued from here until you bring it into the studio."],
      ["plain words", "Not done: plain words"],
    ];
    for (const [r, text] of table) expect(refusalText("en", r).text).toBe(text);
    expect(refusalText("en", { code: "cli_missing", looked_in: ["/usr/bin/claude"] })).toEqual({
      text: "Claude Code was not found on this machine. These places were looked in:",
      list: ["/usr/bin/claude"],
    });
  });

  it("decide a text's direction by its letters", () => {
    expect(textDirection("سلام دنیا hello")).toBe("rtl");
    expect(textDirection("hello world")).toBe("ltr");
    expect(textDirection("123 !")).toBe("auto");
    // 40 percent Persian, beginning with a Persian letter.
    expect(textDirection("سلامب abcdefg")).toBe("rtl");
    expect(textDirection("abcdefg سلامب")).toBe("rtl");
    expect(textDirection("abcdefg سلامب x")).toBe("ltr");
  });
});

describe("question answers", () => {
  it("join each question's labels by comma and blank; a free answer replaces a single choice", () => {
    const qs = [
      { question: "A?", multiSelect: true, options: [] },
      { question: "B?", multiSelect: false, options: [] },
    ];
    expect(questionAnswers(qs, [["x", "y"], ["z"]], ["", ""])).toEqual({ "A?": "x, y", "B?": "z" });
    expect(questionAnswers(qs, [["x"], ["z"]], ["w", "own"])).toEqual({ "A?": "x, w", "B?": "own" });
  });
});

describe("markdown", () => {
  it("reads tables, fences and lists, leaving raw HTML as text", () => {
    const blocks = parseBlocks("# Title\n\n| a | b |\n|---|--:|\n| 1 | 2 |\n\n```js\n<b>x</b>\n```\n\n- one\n- two\n\n<script>alert(1)</script>");
    expect(blocks.map((b) => b.t)).toEqual(["h", "table", "code", "list", "p"]);
    expect(blocks[1]).toMatchObject({ head: ["a", "b"], align: ["", "right"], rows: [["1", "2"]] });
    expect(blocks[2]).toMatchObject({ text: "<b>x</b>" });
    expect(blocks[4]).toMatchObject({ text: "<script>alert(1)</script>" });
  });
});

describe("refresh coalescing", () => {
  function fakeClock() {
    let now = 0;
    const timers: { at: number; fn: () => void }[] = [];
    return {
      now: () => now,
      setTimeout: (fn: () => void, ms: number) => timers.push({ at: now + ms, fn }),
      advance(ms: number) {
        now += ms;
        for (const t of timers.filter((t) => t.at <= now)) {
          timers.splice(timers.indexOf(t), 1);
          t.fn();
        }
      },
    };
  }

  it("gives one refresh per burst, spaced 2 seconds from the last, none while hidden", () => {
    const clock = fakeClock();
    let runs = 0;
    const s = new RefreshScheduler(() => runs++, clock);
    s.begin();
    for (let i = 0; i < 20; i++) s.ask();
    clock.advance(1999);
    expect(runs).toBe(1);
    clock.advance(1);
    expect(runs).toBe(2);
    clock.advance(5000);
    s.ask();
    clock.advance(299);
    expect(runs).toBe(2);
    clock.advance(1);
    expect(runs).toBe(3);
    s.hidden = true;
    s.ask();
    clock.advance(10000);
    expect(runs).toBe(3);
    // A refresh scheduled before the window hid does not run either.
    s.hidden = false;
    s.ask();
    s.hidden = true;
    clock.advance(10000);
    expect(runs).toBe(3);
  });
});
