// Page tests of the workbench in headless Chromium against the fake engine: what the page
// asks of the engine (exact operations and arguments), how it shows refusals, how it
// coalesces refreshes, how it draws a recorded feed, and screenshots of the main views.
import { after, before, describe } from "node:test";
import assert from "node:assert/strict";
import { asks, browserStart, commands, eventSend, fixtureSet, it, pageOpen, shot, until } from "./harness.mjs";
import { FEED, FEED_EVENTS, NOW_ISO, PROJECTS, SESSIONS, workbench } from "./fixtures.mjs";

let browser;
before(async () => (browser = await browserStart()));
after(async () => browser?.close());

const opened = async (fixtures = workbench(), setup) => {
  const page = await pageOpen(browser, fixtures, setup);
  await until(() => page.locator("[data-part=session]").count(), "the session view");
  return page;
};

describe("the page start", () => {
  it("reads its settings, scans, reads the lists and opens the last session", async () => {
    const page = await opened();
    const keys = (await asks(page, "get_setting")).map((a) => a.args.key);
    for (const k of ["lang", "theme", "size", "last_project", "last_session", "send_key", "last_computer", "open.session"]) assert.ok(keys.includes(k), k);
    for (const op of ["first_scan", "projects", "attention", "alerts_list", "projects_archived"]) assert.ok((await asks(page, op)).length >= 1, op);
    assert.deepEqual((await asks(page, "projects"))[0], { computer: null, op: "projects", args: { include_hidden: false } });
    assert.deepEqual((await asks(page, "alerts_list"))[0].args, { closed: false });
    assert.deepEqual((await asks(page, "projects_archived"))[0].args, { with_hidden: true });
    assert.deepEqual((await asks(page, "sessions"))[0].args, { project_id: 1, include_automated: false });
    assert.deepEqual((await asks(page, "run_of_session"))[0].args, { native_id: "nat-1" });
    await until(async () => (await asks(page, "session_feed")).length, "the feed");
    assert.deepEqual((await asks(page, "session_feed"))[0].args, { run: 7, after: 0 });
    assert.deepEqual((await asks(page, "messages"))[0].args, { id: "s-1", limit: 60 });
    assert.equal(await page.getAttribute("html", "data-theme"), "studio-light");
    assert.equal(await page.getAttribute("html", "lang"), "en");
    assert.deepEqual(page.errors, []);
  });

  it("a stored Persian language keeps the answers in Persian and shows English", async () => {
    const page = await opened(workbench({ lang: "fa", "lang.reply": "" }));
    await until(async () => (await asks(page, "set_setting")).some((a) => a.args.key === "lang"), "lang written");
    const sets = (await asks(page, "set_setting")).map((a) => a.args);
    assert.ok(sets.some((a) => a.key === "lang.reply" && a.value === "fa"));
    assert.ok(sets.some((a) => a.key === "lang" && a.value === "en"));
    assert.equal(await page.getAttribute("html", "lang"), "en");
  });

  it("the session list groups the sessions, a pinned waiting one under waiting", async () => {
    const page = await opened();
    const groups = await page.locator("[data-part=sessions] .sess-group h4").allInnerTexts();
    assert.deepEqual(groups.map((g) => g.split(/\s/)[0]), ["Working", "Waiting", "Latest", "Pinned", "Started", "Earlier"]);
    assert.equal(await page.locator("[data-part=group-waiting] .sess-title").innerText(), "Fix the parser");
    assert.equal(await page.locator("[data-part=group-earlier] .sess-title").innerText(), "Empty");
  });
});

describe("the shell", () => {
  it("shows the reading notice until the first scan is done, then the scan's numbers", async () => {
    const page = await opened({ ...workbench(), first_scan: { $seq: [{ done: false }, { done: true }] } });
    await until(async () => (await asks(page, "first_scan")).length === 2, "the second scan call");
    await eventSend(page, "scan-done", { files_parsed: 1234, millis: 2500 });
    await until(async () => (await page.locator("[data-part=notice]").innerText()) === "Read 1,234 sessions in 2.5 seconds.", "the scan notice");
  });

  it("a quit with a working run asks first; without one it quits at once", async () => {
    const page = await opened({ ...workbench(), quit: null });
    await eventSend(page, "ask-quit", [
      { id: 7, name: "Fix the parser", state: "working", cwd: "/home/ana/tollivane" },
      { id: 8, name: "Idle one", state: "ready", cwd: "/home/ana/letters" },
    ]);
    await until(() => page.locator("[data-part=quit]").count(), "the quit question");
    assert.equal(await page.locator("[data-part=quit] li").count(), 1);
    await page.click("[data-act=quit-stop]");
    await until(async () => (await commands(page, "quit")).length, "quit");
    assert.deepEqual(await commands(page, "quit"), [{ stop: true }]);
    await eventSend(page, "ask-quit", [{ id: 8, name: "Idle one", state: "ready" }]);
    await until(async () => (await commands(page, "quit")).length === 2, "the second quit");
    assert.deepEqual((await commands(page, "quit"))[1], { stop: false });
  });

  it("searches from two characters, 180 ms after the last key", async () => {
    const page = await opened({ ...workbench(), search: [{ session_id: "s-4", project_id: 1, title: "Older work", snippet: "…tidy the imports…" }] });
    await page.fill("[data-part=search]", "t");
    await page.fill("[data-part=search]", "ti");
    await until(() => page.locator("[data-part=results] .hit").count(), "the hits");
    assert.deepEqual((await asks(page, "search")).map((a) => a.args), [{ query: "ti" }]);
    await page.click("[data-act=open-hit]");
    await until(async () => (await asks(page, "mark_seen")).length, "mark_seen");
    assert.deepEqual((await asks(page, "mark_seen"))[0].args, { id: "s-4" });
    assert.equal(await page.locator("[data-part=results]").count(), 0);
  });
});

describe("columns", () => {
  it("a dragged splitter sizes its column and the widths are kept; a double click gives the default", async () => {
    const page = await opened({ ...workbench({ columns: JSON.stringify({ projects: 260, side: "wide" }) }), set_setting: null });
    const projects = page.locator("[data-part=projects]");
    await until(async () => Math.round((await projects.boundingBox()).width) === 260, "the stored width");
    const box = await page.locator("[data-part=splitter-projects]").boundingBox();
    const left = (await projects.boundingBox()).x;
    await page.mouse.move(box.x + 6, box.y + 200);
    await page.mouse.down();
    await page.mouse.move(left + 406, box.y + 200, { steps: 5 });
    await page.mouse.up();
    await until(async () => Math.round((await projects.boundingBox()).width) === 400, "the dragged width");
    const kept = async () => (await asks(page, "set_setting")).filter((a) => a.args.key === "columns").map((a) => JSON.parse(a.args.value));
    await until(async () => (await kept()).length, "the widths stored");
    assert.equal((await kept()).at(-1).projects, 400);
    // The room of a 1440 pixel window is 984: the side column gave way first.
    assert.equal((await kept()).at(-1).side, 984 - 400 - 340);
    await page.locator("[data-part=splitter-projects]").dblclick();
    await until(async () => Math.round((await projects.boundingBox()).width) === 300, "the default width");
    await page.setViewportSize({ width: 1100, height: 900 });
    await until(async () => (await page.locator("[data-part=side]").count()) === 0, "the side column gone");
  });
});

describe("refreshes", () => {
  it("a burst of events gives one refresh, and none while the window is hidden", async () => {
    const page = await opened(workbench(), (p) => p.clock.install({ time: new Date(NOW_ISO) }));
    await page.clock.pauseAt(new Date(Date.parse(NOW_ISO) + 5000));
    const base = (await asks(page, "projects")).length;
    for (let i = 0; i < 10; i++) await eventSend(page, i % 2 ? "sessions-changed" : "alerts-changed");
    await page.clock.runFor(5000);
    await until(async () => (await asks(page, "projects")).length === base + 1, "one refresh");
    await page.clock.runFor(5000);
    assert.equal((await asks(page, "projects")).length, base + 1);

    await eventSend(page, "window-visible", false);
    assert.equal(await page.getAttribute("html", "data-hidden"), "yes");
    for (let i = 0; i < 10; i++) await eventSend(page, "run-changed", 99);
    await page.clock.runFor(10000);
    assert.equal((await asks(page, "projects")).length, base + 1);

    await eventSend(page, "window-visible", true);
    await page.clock.runFor(5000);
    await until(async () => (await asks(page, "projects")).length === base + 2, "the refresh on showing");
    assert.equal(await page.getAttribute("html", "data-hidden"), "no");
  });
});

describe("the session view", () => {
  it("draws a recorded feed: the work folded behind one head, steps with their counts", async () => {
    const page = await opened();
    const fold = page.locator("[data-part=fold]");
    await until(() => fold.count(), "the fold");
    const head = await fold.locator(".fold-head").innerText();
    assert.match(head, /2 messages along the way/);
    assert.match(head, /Edited 2 files, ran 2 commands, read a file, searched once/);
    assert.match(head, /1 failed/);
    assert.equal(await fold.locator("[data-part=step]").count(), 0);
    await fold.locator(".fold-head").click();
    const steps = fold.locator("[data-part=step]");
    assert.equal(await steps.count(), 6);
    const edit = fold.locator("[data-part=step][data-kind=edit]").first();
    assert.match(await edit.innerText(), /parser\.ts\s*\+1\s*-1/);
    assert.match(await fold.locator("[data-part=step][data-kind=edit]").nth(1).innerText(), /parser\.test\.ts\s*\+10/);
    assert.equal(await fold.locator(".step.failed").count(), 1);
    // The last answer stands outside the fold, Markdown drawn, raw HTML as text.
    const answer = page.locator("[data-part=said]").last();
    assert.equal(await answer.locator("table tr").count(), 3);
    assert.match(await answer.innerText(), /<img src="x" onerror="window.__pwned=1"> stays text/);
    assert.equal(await answer.locator("img").count(), 0);
    assert.match(await page.locator("[data-part=note]").first().innerText(), /Worked for/);
    // The running turn is not folded: its step runs and its permission card waits.
    assert.equal(await page.locator(".step.running").count(), 1);
    assert.equal(await page.locator("[data-part=ask]").count(), 1);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  it("renames on leaving the field, not on Escape, and pins", async () => {
    const page = await opened({ ...workbench(), rename_session: true, pin_session: true });
    await page.click("[data-act=rename]");
    await page.fill("[data-part=title-field]", "Parser fixed");
    await page.press("[data-part=title-field]", "Escape");
    await page.click("[data-act=rename]");
    await page.fill("[data-part=title-field]", "  Fix the parser ");
    await page.press("[data-part=title-field]", "Enter");
    await page.click("[data-act=rename]");
    await page.fill("[data-part=title-field]", "Parser fixed");
    await page.press("[data-part=title-field]", "Enter");
    await page.click("[data-act=pin-session]");
    await page.click("[data-act=archive-session]");
    await until(async () => (await asks(page, "pin_session")).length && (await asks(page, "archive_session")).length, "pin and archive");
    assert.deepEqual((await asks(page, "archive_session"))[0].args, { id: "s-1", archived: true });
    assert.deepEqual((await asks(page, "rename_session")).map((a) => a.args), [{ id: "s-1", title: "Parser fixed" }]);
    assert.deepEqual((await asks(page, "pin_session"))[0].args, { id: "s-1", pinned: true });
  });

  it("a finished session that is shown counts as seen", async () => {
    const sessions = SESSIONS.map((x) => (x.id === "s-1" ? { ...x, status: "finished_unseen" } : x));
    const page = await opened({ ...workbench(), sessions });
    await page.bringToFront();
    await until(async () => (await asks(page, "mark_seen")).length, "mark_seen");
    assert.deepEqual((await asks(page, "mark_seen"))[0].args, { id: "s-1" });
  });

  it("stored messages are read from the end, earlier ones on request", async () => {
    const msg = (seq, role, text) => ({ seq, uuid: "m" + seq, role, text, ts: new Date(Date.parse(NOW_ISO) - (200 - seq) * 1000).toISOString() });
    const last = Array.from({ length: 60 }, (_, i) => msg(141 + i, i % 2 ? "assistant" : "user", "message " + (141 + i)));
    const page = await opened({ ...workbench(), session_feed: null, run_of_session: null, messages: last });
    await until(() => page.locator("[data-act=show-earlier]").count(), "the earlier button");
    assert.equal(await page.locator("[data-act=show-earlier]").innerText(), "Show 120 earlier messages");
    await fixtureSet(page, "messages", Array.from({ length: 120 }, (_, i) => msg(21 + i, "user", "earlier " + (21 + i))));
    await page.click("[data-act=show-earlier]");
    await until(async () => (await page.locator("[data-act=show-earlier]").innerText()) === "Show 20 earlier messages", "20 left");
    assert.deepEqual((await asks(page, "messages")).at(-1).args, { id: "s-1", limit: 120, before: 141 });
    assert.equal(await page.locator("[data-part=prompt]").first().innerText(), "earlier 21");
  });

  it("only web and mail links go to open_link", async () => {
    const page = await opened();
    const answer = page.locator("[data-part=said]").last();
    await until(() => answer.count(), "the answer");
    await answer.getByText("the notes").click();
    await until(async () => (await commands(page, "open_link")).length, "open_link");
    assert.deepEqual(await commands(page, "open_link"), [{ url: "https://example.org/notes" }]);
    await answer.getByText("this", { exact: true }).click();
    assert.equal(await answer.locator("a").count(), 1);
    assert.deepEqual(await commands(page, "open_link"), [{ url: "https://example.org/notes" }]);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  it("a turn that ended with an error shows the failure, a reconnecting note does not", async () => {
    const failed = (result) => ({
      ...FEED,
      view: { ...FEED.view, alive: false, run: { ...FEED.view.run, state: "failed" } },
      events: [
        FEED_EVENTS[0],
        { id: 90, kind: "said", body: JSON.stringify({ message: { content: [{ type: "text", text: "Trying." }] } }), ts: FEED_EVENTS[1].ts },
        { id: 91, kind: "turn_end", body: JSON.stringify({ type: "result", subtype: "error_during_execution", is_error: true, result }), ts: FEED_EVENTS[2].ts },
      ],
    });
    for (const [result, shown] of [
      ["API Error: overloaded", true],
      ["Reconnecting... 3/10 after a dropped stream", false],
    ]) {
      const page = await opened({ ...workbench(), session_feed: failed(result) });
      await until(() => page.locator("[data-part=said]").count(), "the answer");
      const bad = await page.locator("[data-part=note].bad").allInnerTexts();
      assert.equal(bad.some((t) => t.includes("The turn ended with an error: " + result)), shown, result);
      await page.close();
    }
  });
});

describe("the composer", () => {
  it("sending without a live run resumes the session, then submits", async () => {
    const page = await opened({ ...workbench(), session_feed: { $err: { code: "run_gone" } }, run_of_session: null, resume: { run: 31 }, submit: true });
    await page.fill("[data-part=prompt-box]", "Carry on with the tests");
    await page.press("[data-part=prompt-box]", "Enter");
    await until(async () => (await asks(page, "submit")).length, "submit");
    const ops = (await asks(page)).map((a) => a.op).filter((op) => op === "resume" || op === "submit" || op === "start");
    assert.deepEqual(ops, ["resume", "submit"]);
    assert.deepEqual((await asks(page, "resume"))[0].args, { id: "s-1", take_over: false, options: {} });
    const submit = (await asks(page, "submit"))[0].args;
    assert.match(submit.prompt_id, /^[0-9a-f-]{36}$/);
    assert.deepEqual({ ...submit, prompt_id: "" }, { run: 31, prompt_id: "", text: "Carry on with the tests", attachments: [] });
    await until(async () => (await page.inputValue("[data-part=prompt-box]")) === "", "the box emptied");
  });

  it("with the send key ctrl, Enter makes a new line and Ctrl+Enter sends", async () => {
    const page = await opened({ ...workbench({ send_key: "ctrl" }), submit: true });
    await page.fill("[data-part=prompt-box]", "one");
    await page.press("[data-part=prompt-box]", "End");
    await page.press("[data-part=prompt-box]", "Enter");
    await page.keyboard.type("two");
    assert.equal(await page.inputValue("[data-part=prompt-box]"), "one\ntwo");
    assert.equal((await asks(page, "submit")).length, 0);
    await page.press("[data-part=prompt-box]", "Control+Enter");
    await until(async () => (await asks(page, "submit")).length, "submit");
    assert.equal((await asks(page, "submit"))[0].args.text, "one\ntwo");
  });

  it("a new session starts a run, and its first prompt is submitted to that run", async () => {
    const page = await opened({ ...workbench(), start: { run: 40 }, submit: true, session_feed: { $by: "run", map: { 7: FEED } } });
    await page.click("[data-act=new-session]");
    await page.click("[data-act=start]");
    assert.equal(await page.locator("[data-part=new-session] .bad-text").innerText(), "Give the session a name before it starts.");
    assert.equal((await asks(page, "start")).length, 0);
    await page.fill("[data-part=session-name]", "  Tidy the styles ");
    await page.click("[data-act=start]");
    await until(() => page.locator("[data-part=pending-run]").count(), "the pending run");
    assert.deepEqual((await asks(page, "start"))[0].args, { folder: "/home/ana/tollivane", name: "Tidy the styles", options: {}, name_made: false });
    await page.fill("[data-part=prompt-box]", "Make the chips rounder");
    await page.click("[data-act=send]");
    await until(async () => (await asks(page, "submit")).length, "submit");
    assert.equal((await asks(page, "start")).length, 1);
    assert.equal((await asks(page, "submit"))[0].args.run, 40);
  });

  it("a refusal becomes its sentence and the text stays for another try", async () => {
    const cases = [
      [{ code: "busy" }, "A turn runs. Send again when it has ended."],
      [{ code: "held", by: [{ name: "VS Code", entry: "claude-vscode" }] }, "This session is open in another program right now: VS Code (claude-vscode). Continued from two places at once, its history splits in two."],
      [{ code: "engine_gone", reason: "no answer in 90 s" }, "The engine of the studio did not answer: no answer in 90 s"],
      ["the request does not say `text`", "Not done: the request does not say `text`"],
      [{ code: "strange", what: "a thing" }, "Not done: a thing"],
    ];
    const page = await opened({ ...workbench(), submit: { $err: { code: "busy" } } });
    for (const [refusal, text] of cases) {
      await fixtureSet(page, "submit", { $err: refusal });
      await page.fill("[data-part=prompt-box]", "Again");
      await page.click("[data-act=send]");
      await until(async () => (await page.locator("[data-part=refusal] p").count()) && (await page.locator("[data-part=refusal] p").innerText()) === text, text);
      assert.equal(await page.inputValue("[data-part=prompt-box]"), "Again");
      assert.equal(await page.locator("[data-part=sending]").count(), 0);
    }
    assert.equal((await asks(page, "submit")).length, cases.length);
  });

  it("the line of prompts: send now, edit in the box, move, turn off", async () => {
    const queue = [
      { id: 1, run_id: 7, text: "First waiting prompt", attachments: [], editing: false },
      { id: 2, run_id: 7, text: "Second waiting prompt", attachments: [], editing: false },
    ];
    const working = { ...FEED, queue, view: { ...FEED.view, run: { ...FEED.view.run, state: "working" } } };
    const page = await opened({ ...workbench(), session_feed: working });
    await until(() => page.locator("[data-part=queued]").count(), "the line");
    await page.locator("[data-part=queued]").first().locator("[data-act=steer]").click();
    const second = page.locator("[data-part=queued]").nth(1);
    assert.equal(await page.locator("[data-part=queued]").first().locator("[data-act=queue-more]").count(), 1);
    await second.locator("[data-act=queue-more]").click();
    assert.equal(await second.locator("[data-act=queue-back]").count(), 0);
    await second.locator("[data-act=queue-forward]").click();
    await second.locator("[data-act=queue-more]").click();
    await second.locator("[data-act=queue-edit]").click();
    await until(async () => (await page.inputValue("[data-part=prompt-box]")) === "Second waiting prompt", "the prompt in the box");
    assert.equal(await page.locator("[data-act=send]").innerText(), "Save in the line");
    await page.fill("[data-part=prompt-box]", "Second prompt, better");
    await page.click("[data-act=send]");
    await until(async () => (await asks(page, "queue_editing")).length === 2, "the edit ended");
    await second.locator("[data-act=queue-more]").click();
    await second.locator("[data-act=queue-off]").click();
    await until(async () => (await asks(page, "set_setting")).some((a) => a.args.key === "queue.off"), "the line turned off");
    const by = async (op) => (await asks(page, op)).map((a) => a.args);
    assert.deepEqual(await by("steer"), [{ run: 7, queue_id: 1 }]);
    assert.deepEqual(await by("queue_move"), [{ run: 7, id: 2, up: true }]);
    assert.deepEqual(await by("queue_editing"), [
      { run: 7, queue_id: 2, on: true },
      { run: 7, queue_id: 2, on: false },
    ]);
    assert.deepEqual(await by("queue_update"), [{ run: 7, queue_id: 2, text: "Second prompt, better", attachments: [] }]);
    assert.ok((await by("set_setting")).some((a) => a.key === "queue.off" && a.value === "1"));
    assert.equal((await asks(page, "submit")).length, 0);
    assert.equal(await page.inputValue("[data-part=prompt-box]"), "");
  });

  it("while the run works the stop buttons send their operations", async () => {
    const working = { ...FEED, view: { ...FEED.view, run: { ...FEED.view.run, state: "working" } } };
    const page = await opened({ ...workbench(), session_feed: working });
    await page.click("[data-act=stop-turn]");
    await until(() => page.locator("[data-act=stop-now]").count(), "cut off");
    await page.click("[data-act=stop-now]");
    await until(async () => (await asks(page, "stop_now")).length, "stop_now");
    assert.deepEqual((await asks(page, "stop_turn"))[0].args, { run: 7 });
    assert.deepEqual((await asks(page, "stop_now"))[0].args, { run: 7 });
  });
});

describe("permission cards", () => {
  const answered = async (page) => {
    await until(async () => (await asks(page, "answer")).length, "the answer");
    return (await asks(page, "answer"))[0].args;
  };

  it("Allow sends the request's input unchanged", async () => {
    const page = await opened({ ...workbench(), answer: true });
    await page.click("[data-act=allow]");
    assert.deepEqual(await answered(page), {
      run: 7,
      request_id: "req-9",
      response: { behavior: "allow", updatedInput: { command: "rm -rf dist && npm run build", description: "Rebuild the page" } },
      similar: false,
    });
  });

  it("Do not allow without a reason sends the owner's sentence; with similar cases the similar form", async () => {
    const page = await opened({ ...workbench(), answer: true });
    await page.click("[data-act=similar]");
    await page.click("[data-act=deny]");
    assert.deepEqual(await answered(page), {
      run: 7,
      request_id: "req-9",
      response: { behavior: "deny", message: "The owner did not allow this." },
      similar: true,
    });
  });

  it("Do not allow, and stop sends the reason with interrupt", async () => {
    const page = await opened({ ...workbench(), answer: true });
    await page.fill("[data-part=deny-reason]", "Not the dist folder");
    await page.click("[data-act=deny-stop]");
    assert.deepEqual((await answered(page)).response, { behavior: "deny", message: "Not the dist folder", interrupt: true });
  });

  it("a similar rule that may not allow disables Allow only", async () => {
    const events = FEED_EVENTS.map((e) =>
      e.kind === "ask_about" ? { ...e, body: JSON.stringify({ ...JSON.parse(e.body), similar: { kind: "command_prefix", value: "rm", may_allow: false } }) } : e,
    );
    const page = await opened({ ...workbench(), session_feed: { ...FEED, events } });
    await page.click("[data-act=similar]");
    assert.equal(await page.isDisabled("[data-act=allow]"), true);
    assert.equal(await page.isDisabled("[data-act=deny]"), false);
  });

  it("reading outside for the rest of the session sends the session form", async () => {
    const events = FEED_EVENTS.map((e) =>
      e.kind === "ask_about" ? { ...e, body: JSON.stringify({ request_id: "req-9", group: "read_outside", similar: null, session: { kind: "read_outside" } }) } : e,
    );
    const page = await opened({ ...workbench(), answer: true, session_feed: { ...FEED, events } });
    await page.click("[data-act=until-end]");
    await page.click("[data-act=allow]");
    const a = await answered(page);
    assert.equal(a.similar, false);
    assert.equal(a.session, true);
  });

  it("a question with two multi-select questions waits for both and joins the labels", async () => {
    const input = {
      questions: [
        { question: "Which files?", multiSelect: true, options: [{ label: "parser.ts" }, { label: "lexer.ts" }, { label: "index.ts" }] },
        { question: "Which checks?", multiSelect: true, options: [{ label: "unit" }, { label: "lint" }] },
      ],
    };
    const events = [
      ...FEED_EVENTS.filter((e) => e.kind !== "ask" && e.kind !== "ask_about"),
      { id: 200, kind: "ask", ts: FEED_EVENTS[14].ts, body: JSON.stringify({ request_id: "q-1", request: { subtype: "can_use_tool", tool_name: "AskUserQuestion", input } }) },
    ];
    const page = await opened({ ...workbench(), answer: { $err: { code: "run_gone" } }, session_feed: { ...FEED, events } });
    const card = page.locator("[data-part=ask][data-kind=question]");
    await card.getByText("parser.ts").click();
    await card.getByText("index.ts").click();
    assert.equal(await page.isDisabled("[data-act=send-answer]"), true);
    await card.getByText("lint").click();
    await page.click("[data-act=send-answer]");
    await until(() => page.locator("[data-part=ask-error]").count(), "the refusal");
    assert.equal(await page.locator("[data-part=ask-error]").innerText(), "This session is not running any more.");
    const a = (await asks(page, "answer"))[0].args;
    assert.deepEqual(a.response, { behavior: "allow", updatedInput: { ...input, answers: { "Which files?": "parser.ts, index.ts", "Which checks?": "lint" } } });
    // A refused answer leaves the card open and usable.
    assert.equal(await page.isDisabled("[data-act=send-answer]"), false);
  });
});

describe("projects and permissions", () => {
  it("adds a project from the picked folder and chooses it", async () => {
    const page = await opened({
      ...workbench(),
      pick_folder: "/home/ana/new thing",
      accounts_list: [{ id: 0, provider: "claude" }, { id: 3, provider: "claude", name: "Work" }, { id: 0, provider: "codex" }],
      project_add: { $seq: [{ $err: { code: "folder_missing", reason: "no such folder" } }, { id: 12 }] },
    });
    await page.click("[data-act=add-project]");
    assert.equal(await page.isDisabled("[data-part=add-project] [data-act=add-project]"), true);
    await page.click("[data-act=pick-folder]");
    await until(async () => (await page.locator("[data-part=chosen-folder]").innerText()) === "/home/ana/new thing", "the folder");
    assert.equal(await page.locator("[data-part=account-codex]").count(), 0);
    await page.selectOption("[data-part=account-claude]", "3");
    await page.click("[data-part=add-project] [data-act=add-project]");
    await until(() => page.locator("[data-part=add-error]").count(), "the failure");
    assert.equal(await page.locator("[data-part=add-error]").innerText(), "no such folder");
    await page.click("[data-part=add-project] [data-act=add-project]");
    await until(async () => (await page.locator("[data-part=add-project]").count()) === 0, "the dialog closed");
    assert.deepEqual((await asks(page, "accounts_list"))[0].args, { all: true });
    assert.deepEqual((await asks(page, "project_add")).map((a) => a.args), [
      { path: "/home/ana/new thing", account: 3 },
      { path: "/home/ana/new thing", account: 3 },
    ]);
    await until(async () => (await asks(page, "sessions")).some((a) => a.args.project_id === 12), "the new project's sessions");
  });

  it("tidying counts on every change, then acts and says when fewer were done", async () => {
    const page = await opened({ ...workbench(), projects_tidy: { $by: "act", map: { count: { asked: 3, done: 0, pinned: 1, busy: 1 }, archive: { asked: 3, done: 2, pinned: 1, busy: 1 } } } });
    await page.click("[data-act=tidy]");
    const said = page.locator("[data-part=tidy-count]");
    await until(async () => (await said.innerText()).startsWith("Projects to hide: 3"), "the count");
    assert.equal(await said.innerText(), "Projects to hide: 3 Left as they are: 1 pinned, 1 with a session working or waiting for you.");
    await page.click("[data-act=tidy-archive]");
    assert.equal(await page.locator("[data-act=tidy-run]").innerText(), "Archive 3");
    await page.fill("[data-part=tidy-day]", "2026-01-10");
    const dayMs = await page.evaluate(() => new Date("2026-01-10T00:00:00").getTime());
    await until(async () => (await asks(page, "projects_tidy")).some((a) => a.args.before_ms === dayMs), "the count by date");
    await until(async () => (await said.innerText()).startsWith("Projects to archive: 3"), "the count again");
    await page.click("[data-act=tidy-run]");
    await until(() => page.locator("[data-part=tidy-said]").count(), "the outcome");
    assert.equal(await page.locator("[data-part=tidy-said]").innerText(), "Only 2 of 3 were done. Try again.");
    const args = (await asks(page, "projects_tidy")).map((a) => a.args);
    assert.deepEqual(args[0], { by: "unpinned", before_ms: 0, act: "count" });
    assert.ok(args.some((a) => a.act === "archive" && a.by === "date" && a.before_ms === dayMs));
  });

  it("archiving that the engine confirms but did not take says so; a real one unchooses the project", async () => {
    const page = await opened({ ...workbench(), project_archive: null, update_project: null });
    await page.click("[data-act=project-settings]");
    await page.click("[data-act=important]");
    await until(async () => (await asks(page, "update_project")).length, "update_project");
    assert.deepEqual((await asks(page, "update_project"))[0].args, { id: 1, priority: 1 });
    await page.click("[data-act=archive-project]");
    assert.match(await page.locator("[data-part=project-settings]").innerText(), /Sessions of it working right now: 1\. They will go on\./);
    await page.click("[data-act=archive-yes]");
    await until(() => page.locator("[data-part=archive-error]").count(), "the warning");
    assert.equal(await page.locator("[data-part=archive-error]").innerText(), "The engine said it was done, but the project is still in the list. Try again.");
    assert.equal(await page.locator("[data-part=project-settings]").count(), 1);
    await fixtureSet(page, "projects", PROJECTS.filter((p) => p.id !== 1));
    await fixtureSet(page, "projects_archived", [{ ...PROJECTS[0], archived: true }]);
    await page.click("[data-act=archive-yes]");
    await until(async () => (await page.locator("[data-part=main] .hint").count()) && (await page.locator("[data-part=main] .hint").innerText()) === "Choose a project.", "the project unchosen");
    assert.deepEqual((await asks(page, "project_archive")).map((a) => a.args), [
      { id: 1, archived: true },
      { id: 1, archived: true },
    ]);
  });

  it("the permission chip names the mode; the dialog puts a choice in force", async () => {
    const view = {
      policy: { mode: "medium", chosen: "medium", custom: null, waits_for_acceptance: false },
      project: { mode: "medium", chosen: null, custom: null, waits_for_acceptance: false },
      modes: { safe: ["read_inside"], medium: ["read_inside", "edit_inside", "command_inside"], full: ["read_inside", "edit_inside", "command_inside", "web", "destructive"] },
      groups: ["read_inside", "edit_inside", "command_inside", "web", "destructive"],
    };
    const page = await opened({ ...workbench(), permit_view: view, permit_choose: null });
    await until(() => page.locator("[data-act=permissions]").count(), "the chip");
    assert.equal(await page.locator("[data-act=permissions]").innerText(), "Medium");
    await page.click("[data-act=permissions]");
    await until(() => page.locator("[data-part=permissions] [data-act=put-in-force]").count(), "the dialog");
    const main = page.locator("[data-act=put-in-force]");
    assert.equal(await main.innerText(), "In force now");
    assert.equal(await main.isDisabled(), true);
    await page.click("[data-act=mode-safe]");
    assert.equal(await main.innerText(), "Put in force");
    assert.equal(await page.locator("[data-part=responsibility]").count(), 0);
    await page.click("[data-act=mode-custom]");
    await page.click("[data-act=group-web]");
    assert.equal(await main.innerText(), "I accept, put this in force");
    await main.click();
    await until(async () => (await asks(page, "permit_choose")).length, "permit_choose");
    assert.deepEqual((await asks(page, "permit_choose"))[0].args, { mode: "custom", custom: ["web"] });
    // Read for the computer until the project is known, then for the project.
    assert.deepEqual((await asks(page, "permit_view"))[0].args, {});
    assert.deepEqual((await asks(page, "permit_view")).at(-1).args, { folder: "/home/ana/tollivane" });
    await eventSend(page, "permit-changed", { ...view.policy, mode: "full", chosen: "full" });
    await until(async () => (await page.locator("[data-act=permissions]").innerText()) === "Full access", "the new mode");
  });
});

const OFFERS = {
  models: [
    { value: "default", description: "Default (recommended)" },
    { value: "opus", displayName: "Opus", description: "Opus 4.7 · Most capable for complex work", supportedEffortLevels: ["low", "medium", "high", "max"] },
    { value: "haiku", displayName: "Haiku", description: "Haiku 4.5 · Fastest for quick answers", supportedEffortLevels: [] },
  ],
};

// The composer with no live run: sending resumes the session.
const resting = (extra = {}) => ({ ...workbench(), session_feed: { $err: { code: "run_gone" } }, run_of_session: null, resume: { run: 31 }, submit: true, model_choice: OFFERS, ...extra });

const paste = (page, name, bytes) =>
  page.evaluate(
    ([n, b]) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(b)], n, { type: "image/png" }));
      document.querySelector("[data-part=prompt-box]").dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    },
    [name, bytes],
  );

describe("the composer's attachments and options", () => {
  it("attaches a picked file and a pasted picture, drops a removed one and sends the rest with the chosen options", async () => {
    const attach_bytes = { $seq: [{ id: "a-1", name: "notes.txt", bytes: 2048 }, { id: "a-2", name: "pasted.png", bytes: 3 * 1024 * 1024 }] };
    const page = await opened(resting({ attach_bytes }));
    await page.setInputFiles("[data-part=attach-picker]", { name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("hello") });
    await until(() => page.locator("[data-part=attachment]").count(), "the first chip");
    await paste(page, "", [137, 80, 78, 71]);
    await until(async () => (await page.locator("[data-part=attachment]").count()) === 2, "the pasted chip");
    assert.deepEqual((await asks(page, "attach_bytes")).map((a) => a.args), [
      { folder: "/home/ana/tollivane", name: "notes.txt", data: Buffer.from("hello").toString("base64") },
      { folder: "/home/ana/tollivane", name: "pasted.png", data: Buffer.from([137, 80, 78, 71]).toString("base64") },
    ]);
    assert.deepEqual(await page.locator("[data-part=attachment]").allInnerTexts(), ["notes.txt\n2 KB\n×", "pasted.png\n3.0 MB\n×"]);
    await page.click("[data-part=attachment][data-id=a-2] [data-act=attachment-remove]");
    await until(async () => (await asks(page, "attach_discard")).length, "the discard");
    assert.deepEqual((await asks(page, "attach_discard"))[0].args, { id: "a-2" });

    await page.click("[data-act=model-picker]");
    await until(() => page.locator("[data-act=model][data-value=opus]").count(), "the offers");
    assert.deepEqual((await asks(page, "model_choice")).map((a) => a.args), [{ refresh: false }]);
    assert.equal(await page.locator("[data-act=model][data-value=default]").count(), 0);
    await page.click("[data-act=model][data-value=opus]");
    await page.click("[data-act=effort][data-value=high]");
    assert.equal(await page.innerText("[data-act=model-picker]"), "Opus 4.7 · High");
    await page.click("[data-act=plan-mode]");
    assert.equal(await page.getAttribute("[data-act=plan-mode]", "aria-pressed"), "true");
    const stored = async () => (await asks(page, "set_setting")).filter((a) => a.args.key === "opts.s-1").map((a) => JSON.parse(a.args.value));
    assert.deepEqual((await stored()).at(-1), { model: "opus", effort: "high", permission_mode: "plan" });
    assert.equal((await asks(page, "run_mode")).length, 0);

    await page.fill("[data-part=prompt-box]", "Read the notes");
    await page.click("[data-act=send]");
    await until(async () => (await asks(page, "submit")).length, "submit");
    const options = { model: "opus", effort: "high", permission_mode: "plan" };
    assert.deepEqual((await asks(page, "resume"))[0].args, { id: "s-1", take_over: false, options });
    assert.deepEqual((await asks(page, "submit"))[0].args.attachments, ["a-1"]);
    const runopts = (await asks(page, "set_setting")).find((a) => a.args.key === "runopts.31");
    assert.deepEqual(JSON.parse(runopts.args.value), options);
    await until(async () => (await page.locator("[data-part=attachment]").count()) === 0, "the chips gone after the send");
    assert.deepEqual(page.errors, []);
  });

  it("a ready run whose engine cannot change the model is closed, and the session resumed with the new options", async () => {
    const ready = { ...FEED, view: { ...FEED.view, run: { ...FEED.view.run, state: "ready" } } };
    const page = await opened({ ...workbench({ "runopts.7": '{"model":"opus"}' }), session_feed: ready, model_choice: OFFERS, run_model: { $err: { code: "not_yet_built", what: "run_model" } }, close: null, resume: { run: 31 }, submit: true });
    await page.click("[data-act=model-picker]");
    await until(() => page.locator("[data-act=model][data-value=haiku]").count(), "the offers");
    await page.click("[data-act=model][data-value=haiku]");
    await page.fill("[data-part=prompt-box]", "Quicker now");
    await page.click("[data-act=send]");
    await until(async () => (await asks(page, "close")).length, "close");
    assert.deepEqual((await asks(page, "close"))[0].args, { run: 7 });
    await fixtureSet(page, "session_feed", { ...ready, view: { ...ready.view, alive: false } });
    await until(async () => (await asks(page, "submit")).length, "submit");
    const ops = (await asks(page)).map((a) => a.op).filter((op) => ["run_model", "close", "resume", "submit"].includes(op));
    assert.deepEqual(ops, ["run_model", "close", "resume", "submit"]);
    assert.deepEqual((await asks(page, "resume"))[0].args, { id: "s-1", take_over: true, options: { model: "haiku" } });
    assert.equal((await asks(page, "submit"))[0].args.run, 31);
  });

  it("the probe mode's attach signal attaches files by their paths", async () => {
    const page = await opened(resting({ attach_paths: [{ id: "a-7", name: "plan.md", bytes: 10 }] }));
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("probe-attach", { detail: ["/home/ana/tollivane/plan.md"] })));
    await until(() => page.locator("[data-part=attachment]").count(), "the chip");
    assert.deepEqual((await asks(page, "attach_paths"))[0].args, { folder: "/home/ana/tollivane", paths: ["/home/ana/tollivane/plan.md"], project_paths: false });
  });

  it("a refused file, a page that stops the studio and an address that is none are each named above the box", async () => {
    const page = await opened(resting({ attach_bytes: { $err: { code: "other", reason: "the disk is full" } }, attach_url: { $err: { code: "blocked", reason: "403 Forbidden" } } }));
    await page.setInputFiles("[data-part=attach-picker]", { name: "big.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF") });
    await until(() => page.locator("[data-part=attach-failure]").count(), "the file's failure");
    for (const address of ["https://example.org/x", "example.org"]) {
      await page.click("[data-act=attach]");
      await page.click("[data-act=attach-page]");
      await page.fill("[data-part=page-address]", address);
      await page.click("[data-act=fetch-page]");
    }
    await until(async () => (await page.locator("[data-part=attach-failure]").count()) === 3, "three failures");
    assert.deepEqual(await page.locator("[data-part=attach-failure]").allInnerTexts(), [
      '"big.pdf" was not attached: the disk is full',
      '"https://example.org/x" was not attached: This page stopped the studio (403 Forbidden), so its content was not brought. Open it in your browser, save it with Ctrl+S and drop the file here, or paste its text.',
      '"example.org" was not attached: an address begins with http:// or https:// and holds no blanks',
    ]);
    assert.deepEqual((await asks(page, "attach_url")).map((a) => a.args), [{ folder: "/home/ana/tollivane", url: "https://example.org/x" }]);
    assert.equal(await page.locator("[data-part=attachment]").count(), 0);
  });

  it("on a live ready run plan mode changes its mode at once, and a changed model reaches it before the prompt", async () => {
    const ready = { ...FEED, view: { ...FEED.view, run: { ...FEED.view.run, state: "ready" } } };
    const page = await opened({ ...workbench({ "runopts.7": '{"model":"opus","effort":"high"}' }), session_feed: ready, submit: true, model_choice: { $seq: [{ models: null }, OFFERS] }, run_model: null, run_mode: null });
    await page.click("[data-act=plan-mode]");
    await until(async () => (await asks(page, "run_mode")).length, "run_mode");
    assert.deepEqual((await asks(page, "run_mode"))[0].args, { run: 7, mode: "plan" });
    await page.click("[data-act=plan-mode]");
    await until(async () => (await asks(page, "run_mode")).length === 2, "the second run_mode");
    assert.deepEqual((await asks(page, "run_mode"))[1].args, { run: 7, mode: "manual" });
    // An answer without a list is asked again with refresh.
    await page.click("[data-act=model-picker]");
    await until(() => page.locator("[data-act=model][data-value=haiku]").count(), "the offers");
    assert.deepEqual((await asks(page, "model_choice")).map((a) => a.args), [{ refresh: false }, { refresh: true }]);
    await page.click("[data-act=model][data-value=haiku]");
    await page.fill("[data-part=prompt-box]", "Quicker now");
    await page.click("[data-act=send]");
    await until(async () => (await asks(page, "submit")).length, "submit");
    const ops = (await asks(page)).map((a) => a.op).filter((op) => ["run_model", "submit", "resume", "start"].includes(op));
    assert.deepEqual(ops, ["run_model", "submit"]);
    // The effort was not in the options any more: haiku offers none to keep.
    assert.deepEqual((await asks(page, "run_model"))[0].args, { run: 7, model: "haiku", effort: null });
  });
});

describe("the probe mode", () => {
  const walk = ["[data-act=new-session]", "[data-part=session-name]=>Probe run", "[data-act=start]", "[data-part=prompt-box]=>Say hello.", "[data-act=send]", "[data-act=nothing-here]"];
  it("a click walk starts a run from the composer, submits and reports what the page shows", async () => {
    const fixtures = { ...workbench({ last_session: "" }), probe: "click|" + walk.join(";;") + "|ja", start: { run: 42 }, session_feed: { run: { id: 42, state: "ready" }, alive: true, events: [] } };
    const page = await pageOpen(browser, fixtures, (p) => p.clock.install({ time: new Date(NOW_ISO) }));
    await until(() => page.locator("[data-part=project-name]").count(), "the project");
    // The language signal comes at once, before the first step.
    await until(async () => (await page.getAttribute("html", "lang")) === "ja", "the probe's language");
    assert.equal(await page.locator("[data-part=new-session]").count(), 0);
    await page.clock.runFor(5000 + 2000 * walk.length);
    await until(async () => (await asks(page, "submit")).length, "the submit");
    assert.deepEqual((await asks(page, "start"))[0].args, { folder: "/home/ana/tollivane", name: "Probe run", options: {}, name_made: false });
    const submit = (await asks(page, "submit"))[0].args;
    assert.deepEqual({ ...submit, prompt_id: typeof submit.prompt_id }, { run: 42, prompt_id: "string", text: "Say hello.", attachments: [] });
    await until(async () => (await commands(page, "probe_report")).length, "the first report");
    const report = JSON.parse((await commands(page, "probe_report"))[0].text);
    assert.deepEqual(report.steps, [true, true, true, true, true, false]);
    assert.equal(report.view, "click");
    assert.equal(report.language, "ja");
    assert.equal(report.width, 1440);
    assert.match(report.text, /tollivane/);
    // Reports go on while the scene goes on, then stop.
    await page.clock.runFor(130_000);
    const count = (await commands(page, "probe_report")).length;
    assert.equal(count, 61);
    await page.clock.runFor(10_000);
    assert.equal((await commands(page, "probe_report")).length, count);
    assert.deepEqual(page.errors, []);
  });

  it("a walk that opens the settings reports the dialog's box and the theme it chose", async () => {
    const fixtures = { ...workbench(), probe: "click|[data-act=studio-settings];;[data-part=set-theme]=>studio-dark", newer_state: { step: "idle" } };
    const page = await opened(fixtures, (p) => p.clock.install({ time: new Date(NOW_ISO) }));
    await page.clock.runFor(5000 + 2000 * 2);
    await until(async () => (await commands(page, "probe_report")).length, "the report");
    const report = JSON.parse((await commands(page, "probe_report"))[0].text);
    assert.deepEqual(report.steps, [true, true]);
    assert.equal(report.theme, "studio-dark");
    assert.equal(report.dialogs.length, 1);
    assert.ok(report.dialogs[0].width > 300 && report.dialogs[0].height > 200, JSON.stringify(report.dialogs));
    assert.deepEqual(report.lights.visibility, "visible");
    assert.ok((await asks(page, "set_setting")).some((a) => a.args.key === "theme" && a.args.value === "studio-dark"));
  });

  it("another form marks the root element and reports nothing; no probe text walks nothing", async () => {
    const page = await opened({ ...workbench(), probe: "spin-7|x" });
    await until(async () => (await page.getAttribute("html", "data-spin")) === "spin-7|x", "the marker");
    const plain = await opened();
    await until(async () => (await commands(plain, "probe")).length, "the probe asked");
    assert.equal(await plain.getAttribute("html", "data-spin"), null);
    for (const p of [page, plain]) assert.equal((await commands(p, "probe_report")).length, 0);
  });
});

describe("screenshots", () => {
  for (const theme of ["studio-light", "studio-dark"])
    for (const lang of ["en", "ja"])
      it(`the workbench in ${theme}, ${lang}`, async () => {
        const page = await opened(workbench({ theme, lang }), (p) => p.clock.install({ time: new Date(Date.parse(NOW_ISO) + 90_000) }));
        await until(() => page.locator("[data-part=fold]").count(), "the conversation");
        await until(async () => (await page.getAttribute("html", "data-theme")) === theme && (await page.getAttribute("html", "lang")) === lang, "the look");
        await until(() => page.locator("[data-part=ask]").count(), "the permission card");
        const file = await shot(page, `workbench-${theme}-${lang}`);
        assert.ok(file.endsWith(".png"));
        await page.locator("[data-part=fold] .fold-head").click();
        await page.locator("[data-part=talk]").evaluate((el) => (el.scrollTop = 0));
        await shot(page, `conversation-${theme}-${lang}`);
        await page.click("[data-act=new-session]");
        await shot(page, `new-session-${theme}-${lang}`);
        await page.click("[data-act=permissions]");
        await until(() => page.locator("[data-part=permissions] [data-act=put-in-force]").count(), "the permissions dialog");
        await page.click("[data-act=mode-full]");
        await shot(page, `permissions-${theme}-${lang}`);
        assert.deepEqual(page.errors, []);
      });
});

describe("screenshots of the composer's tools", () => {
  for (const theme of ["studio-light", "studio-dark"])
    for (const lang of ["en", "ja"])
      it(`attachments and the model sheet in ${theme}, ${lang}`, async () => {
        const attach_bytes = { $seq: [{ id: "a-1", name: "design-notes.md", bytes: 14_336 }, { id: "a-2", name: "pasted.png", bytes: 2_400_000 }] };
        const page = await opened({ ...resting({ attach_bytes }), ...{ get_setting: { $by: "key", map: { last_project: "1", last_session: "s-1", theme, lang } } } });
        await until(async () => (await page.getAttribute("html", "data-theme")) === theme && (await page.getAttribute("html", "lang")) === lang, "the look");
        await page.setInputFiles("[data-part=attach-picker]", { name: "design-notes.md", mimeType: "text/markdown", buffer: Buffer.from("# Notes") });
        await paste(page, "", [137, 80, 78, 71]);
        await until(async () => (await page.locator("[data-part=attachment]").count()) === 2, "the chips");
        await page.fill("[data-part=prompt-box]", lang === "ja" ? "メモを読んでください" : "Read the notes and tidy the styles");
        await shot(page, `attachments-${theme}-${lang}`);
        await page.click("[data-act=model-picker]");
        await until(() => page.locator("[data-act=model][data-value=opus]").count(), "the offers");
        await page.click("[data-act=model][data-value=opus]");
        await page.click("[data-act=effort][data-value=high]");
        await shot(page, `composer-${theme}-${lang}`);
        assert.deepEqual(page.errors, []);
      });
});

const LANGUAGES = [
  { code: "fr", native: "Français" },
  { code: "ja", native: "日本語" },
];
const UP_TO_DATE = { mine: { version: "2026.3.2 10:00", number: 7, built: "2026-03-02T09:00:00Z", commit: "abc1234" }, step: "newest" };

const settingsOpen = async (page) => {
  await page.click("[data-act=studio-settings]");
  await until(() => page.locator("[data-part=settings]").count(), "the settings dialog");
};

describe("the settings dialog", () => {
  it("reads the stored choices, writes each change at once and applies the look to the page", async () => {
    const page = await opened({ ...workbench({ "cli.claude.todo": "off", "prompt.suggest": "yes", "lang.reply": "fr", "queue.off": "1", "cli.claude.run": "window" }), languages: LANGUAGES, newer_state: UP_TO_DATE });
    await settingsOpen(page);
    await until(async () => (await page.inputValue("[data-part=set-reply]")) === "fr", "the stored reply language");
    const values = {};
    for (const part of ["set-todo", "set-suggest", "set-explain", "set-run", "set-continue", "set-queue", "set-code", "set-theme", "set-size", "set-lang", "set-send-key"]) values[part] = await page.inputValue(`[data-part=${part}]`);
    // Only "off" reads as off.
    assert.deepEqual(values, { "set-todo": "off", "set-suggest": "", "set-explain": "", "set-run": "window", "set-continue": "", "set-queue": "1", "set-code": "", "set-theme": "studio-light", "set-size": "small", "set-lang": "en", "set-send-key": "enter" });
    assert.deepEqual(await page.locator("[data-part=set-reply] option").allInnerTexts(), ["As the app: English only", "Français", "日本語", "English only"]);
    assert.equal(await page.innerText("[data-part=update-step]"), "This studio is up to date.");
    assert.match(await page.innerText("[data-part=about]"), /Tollivane 2026\.3\.2, built .*2026.* abc1234/);
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-act")), "settings-close");

    const base = (await asks(page, "set_setting")).length;
    await page.selectOption("[data-part=set-explain]", "off");
    await page.selectOption("[data-part=set-queue]", "");
    await page.selectOption("[data-part=set-reply]", "none");
    await page.selectOption("[data-part=set-send-key]", "ctrl");
    await page.selectOption("[data-part=set-theme]", "studio-dark");
    await page.selectOption("[data-part=set-lang]", "ja");
    await until(async () => (await asks(page, "set_setting")).length === base + 6, "six writes");
    assert.deepEqual((await asks(page, "set_setting")).slice(base).map((a) => a.args), [
      { key: "permit.explain", value: "off" },
      { key: "queue.off", value: "" },
      { key: "lang.reply", value: "none" },
      { key: "send_key", value: "ctrl" },
      { key: "theme", value: "studio-dark" },
      { key: "lang", value: "ja" },
    ]);
    assert.equal(await page.getAttribute("html", "data-theme"), "studio-dark");
    assert.equal(await page.getAttribute("html", "lang"), "ja");
    assert.equal(await page.innerText("[data-part=settings] .dialog-head h3"), "設定");
    // The new send key holds at once in the composer: Enter makes a new line.
    await page.keyboard.press("Escape");
    await until(async () => (await page.locator("[data-part=settings]").count()) === 0, "the dialog closed");
    await page.fill("[data-part=prompt-box]", "one");
    await page.press("[data-part=prompt-box]", "Enter");
    assert.equal((await asks(page, "submit")).length, 0);
    assert.deepEqual(page.errors, []);
  });

  it("follows the update: each step's line, a failed look as an alert, and nothing read while the window is hidden", async () => {
    const newer_state = { $seq: [{ ...UP_TO_DATE, step: "fetching", found: { built: "b-2026-04" }, bytes_done: 427, bytes_total: 1000 }, { ...UP_TO_DATE, step: "waiting", found: { built: "b-2026-04" }, busy: [1, 2] }, { ...UP_TO_DATE, step: "failed", problem: "the disk is full" }] };
    const page = await opened({ ...workbench(), newer_state, newer_look: { $err: { code: "other", reason: "the maker's site did not answer" } } });
    await settingsOpen(page);
    await until(async () => (await page.locator("[data-part=update-step]").count()) === 1, "the step");
    assert.equal(await page.innerText("[data-part=update-step]"), "Downloading build b-2026-04: 42%");
    assert.equal(await page.isDisabled("[data-act=newer-look]"), true);
    await eventSend(page, "newer-changed");
    await until(async () => (await page.innerText("[data-part=update-step]")) === "Build b-2026-04 waits for 2 active sessions or programs.", "the waiting step");
    await eventSend(page, "window-visible", false);
    await eventSend(page, "newer-changed");
    await eventSend(page, "window-visible", true);
    await until(async () => (await page.innerText("[data-part=update-step]")) === "The update failed: the disk is full", "the failed step");
    assert.equal((await asks(page, "newer_state")).length, 3);
    assert.equal(await page.getAttribute("[data-part=update-step]", "class"), "bad-text");
    await page.click("[data-act=newer-look]");
    await until(() => page.locator("[data-part=about] [role=alert]").count(), "the alert");
    assert.equal(await page.innerText("[data-part=about] [role=alert]"), "the maker's site did not answer");
  });

  it("quitting completely quits at once with no working run, and asks first with one", async () => {
    for (const [live, quits] of [[[], true], [[{ id: 7, name: "Fix the parser", state: "working", cwd: "/home/ana/tollivane" }], false]]) {
      const page = await opened({ ...workbench(), live, newer_state: UP_TO_DATE });
      await settingsOpen(page);
      await page.click("[data-act=quit-studio]");
      await until(async () => (await asks(page, "live")).length, "live asked");
      if (quits) {
        await until(async () => (await commands(page, "quit")).length, "quit");
        assert.deepEqual((await commands(page, "quit"))[0], { stop: false });
      } else {
        await until(() => page.locator("[data-part=quit]").count(), "the quit question");
        assert.equal((await commands(page, "quit")).length, 0);
      }
      assert.equal(await page.locator("[data-part=settings]").count(), 0);
    }
  });

  for (const theme of ["studio-light", "studio-dark"])
    for (const lang of ["en", "ja"])
      it(`a screenshot in ${theme}, ${lang}`, async () => {
        const page = await opened({ ...workbench({ theme, lang, "lang.reply": "fr" }), languages: LANGUAGES, newer_state: UP_TO_DATE });
        await until(async () => (await page.getAttribute("html", "data-theme")) === theme && (await page.getAttribute("html", "lang")) === lang, "the look");
        await settingsOpen(page);
        await until(async () => (await page.inputValue("[data-part=set-reply]")) === "fr", "the stored choices");
        await shot(page, `settings-${theme}-${lang}`);
      });
});

const TOP = {
  entries: [
    { path: ".git", name: ".git", folder: true },
    { path: "build", name: "build", folder: true },
    { path: "docs-link", name: "docs-link", folder: true, link: true },
    { path: "src", name: "src", folder: true },
    { path: "README.md", name: "README.md", folder: false, bytes: 120, media: "text/markdown" },
  ],
  limited: false,
};
const SRC = { entries: [{ path: "src/parser.ts", name: "parser.ts", folder: false, bytes: 4000 }, { path: "src/parser.test.ts", name: "parser.test.ts", folder: false, bytes: 900 }], limited: false };
const filesFixtures = (settings = {}) => ({
  ...workbench(settings),
  project_files: { $by: "path", map: { "": TOP, src: SRC } },
  project_files_git: { "src/parser.ts": "M", "README.md": "U", build: "ignored", "build/out.js": "M" },
});
const fileRows = (page) => page.locator("[data-part=file]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-path") + (r.querySelector("[data-part=git-mark]") ? " " + r.querySelector("[data-part=git-mark]").textContent : "")));

describe("the files column", () => {
  it("opens from the project head, reads the top folder and the git marks, opens folders but never links or .git, and is kept", async () => {
    const page = await opened(filesFixtures());
    await page.click("[data-act=files-open]");
    await until(async () => (await page.locator("[data-part=file]").count()) === 5, "the top folder");
    assert.deepEqual((await asks(page, "project_files"))[0].args, { project: 1, path: "", filter: "" });
    assert.deepEqual((await asks(page, "project_files_git"))[0].args, { project: 1 });
    assert.ok((await asks(page, "set_setting")).some((a) => a.args.key === "files.project" && a.args.value === '{"id":1,"computer":null}'));
    // A folder shows the first mark beneath it; nothing under an ignored folder is marked.
    assert.deepEqual(await fileRows(page), [".git", "build", "docs-link", "src M", "README.md U"]);
    // The column reads its open folders again every 6 s, which a slow run reaches: the reads
    // are told apart by their path, not counted.
    const readsOf = async (path) => (await asks(page, "project_files")).filter((a) => a.args.path === path).map((a) => a.args);
    for (const path of [".git", "docs-link"]) await page.click(`[data-part=file][data-path="${path}"]`);
    for (const path of [".git", "docs-link"]) assert.deepEqual(await readsOf(path), []);
    assert.equal(await page.getAttribute("[data-part=file][data-path=docs-link]", "title"), "Links are shown but cannot be opened or changed here.");
    await page.click("[data-part=file][data-path=src]");
    await until(async () => (await page.locator("[data-part=file]").count()) === 7, "the src folder");
    assert.deepEqual((await readsOf("src"))[0], { project: 1, path: "src", filter: "" });
    assert.deepEqual(await fileRows(page), [".git", "build", "docs-link", "src M", "src/parser.ts M", "src/parser.test.ts", "README.md U"]);
    assert.equal(await page.innerText("[data-part=files-count]"), "7 items");
    await page.click("[data-act=files-close]");
    await until(async () => (await page.locator("[data-part=files]").count()) === 0, "the column closed");
    assert.equal((await asks(page, "set_setting")).filter((a) => a.args.key === "files.project").at(-1).args.value, "");
    // A column kept open at the last start opens again with the page.
    const again = await opened(filesFixtures({ "files.project": '{"id":1,"computer":null}' }));
    await until(async () => (await again.locator("[data-part=file]").count()) === 5, "the kept column");
  });

  it("makes a folder in the chosen one, says why a refusal happened, and trashes only after the question", async () => {
    const page = await opened({ ...filesFixtures(), project_file_make: { $err: { code: "files_exists" } }, project_file_trash: { done: true } });
    await page.click("[data-act=files-open]");
    await until(async () => (await page.locator("[data-part=file]").count()) === 5, "the top folder");
    await page.click("[data-part=file][data-path=src]");
    await page.click("[data-act=folder-new]");
    await page.fill("[data-part=file-name]", " lib ");
    await page.press("[data-part=file-name]", "Enter");
    await until(() => page.locator("[data-part=files-error]").count(), "the refusal");
    assert.deepEqual((await asks(page, "project_file_make"))[0].args, { project: 1, parent: "src", name: "lib", folder: true });
    assert.equal(await page.innerText("[data-part=files-error]"), "An item with that name already exists. Choose another name.");
    await page.click("[data-part=file][data-path=README\\.md]");
    await page.click("[data-act=file-trash]");
    assert.equal(await page.innerText("[data-part=trash-question] p"), "Move these items and their contents to the system Trash or Recycle Bin?");
    assert.equal((await asks(page, "project_file_trash")).length, 0);
    await page.click("[data-act=trash-yes]");
    await until(async () => (await asks(page, "project_file_trash")).length, "the trash");
    assert.deepEqual((await asks(page, "project_file_trash"))[0].args, { project: 1, path: "README.md", confirmed: true });
    await until(async () => (await page.locator("[data-part=files-error]").count()) === 0, "the error cleared");
  });

  it("filters by name with the engine's search and shows the paths of the matches", async () => {
    const page = await opened(filesFixtures());
    await page.click("[data-act=files-open]");
    await until(async () => (await page.locator("[data-part=file]").count()) === 5, "the top folder");
    await fixtureSet(page, "project_files", { entries: [{ path: "src/parser.ts", name: "parser.ts", folder: false }], limited: true });
    await page.fill("[data-part=files-filter]", "pars");
    await until(async () => (await asks(page, "project_files")).some((a) => a.args.filter === "pars"), "the filtered read");
    assert.deepEqual((await asks(page, "project_files")).at(-1).args, { project: 1, path: "", filter: "pars" });
    await until(async () => (await page.locator("[data-part=file]").count()) === 1, "one match");
    assert.equal(await page.innerText("[data-part=file] .name"), "src/parser.ts");
    assert.ok((await page.innerText("[data-part=files]")).includes("Showing the first results. Narrow the filter to see more."));
    await fixtureSet(page, "project_files", { entries: [], limited: false });
    await page.fill("[data-part=files-filter]", "nothing");
    await until(async () => (await page.innerText("[data-part=tree]")) === "No matching files.", "no match");
  });

  for (const theme of ["studio-light", "studio-dark"])
    for (const lang of ["en", "ja"])
      it(`a screenshot in ${theme}, ${lang}`, async () => {
        const page = await opened(filesFixtures({ theme, lang, "files.project": '{"id":1,"computer":null}' }));
        await until(async () => (await page.getAttribute("html", "data-theme")) === theme && (await page.getAttribute("html", "lang")) === lang, "the look");
        await until(async () => (await page.locator("[data-part=file]").count()) === 5, "the top folder");
        await page.click("[data-part=file][data-path=src]");
        await until(async () => (await page.locator("[data-part=file]").count()) === 7, "the src folder");
        await shot(page, `files-${theme}-${lang}`);
        assert.deepEqual(page.errors, []);
      });
});
