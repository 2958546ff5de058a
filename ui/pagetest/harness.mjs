// Runs the built page (ui/dist) in Debian's headless Chromium with a fake engine in place
// of the studio's message handler: answers come from fixtures per operation, and every
// call the page makes is logged so that a test can check its exact operation and arguments.
import { it as nodeIt } from "node:test";
import { chromium } from "playwright-core";
import { mkdirSync, readFileSync, existsSync } from "node:fs";
import { dirname, extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = join(here, "..", "dist");
export const SHOTS = process.env.TV_PAGE_SHOTS || join(here, "..", "..", "build", "page-shots");
const ORIGIN = "http://tollivane.page";

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png", ".gif": "image/gif", ".svg": "image/svg+xml" };

// The tests are shared among worker processes (pagetest/run.mjs), each with a browser of its
// own: TV_PAGE_WORKER "k/n" runs every n-th test of a file, from the k-th on. The tests of a
// file are declared in the same order in every worker, so each runs in exactly one. A page
// test file takes `it` from here, not from node:test, or every worker runs its tests.
const [workerAt, workerCount] = (process.env.TV_PAGE_WORKER || "0/1").split("/").map(Number);
if (!(workerCount >= 1 && workerAt >= 0 && workerAt < workerCount)) throw new Error("TV_PAGE_WORKER is k/n with k < n: " + process.env.TV_PAGE_WORKER);
let testsDeclared = 0;

/// node:test's `it`, for this worker's share of the tests.
export function it(name, ...rest) {
  if (testsDeclared++ % workerCount !== workerAt) return;
  return nodeIt(name, ...rest);
}

/// One browser for a test file; each page gets a context of its own (its own clock,
/// storage and routes). Playwright gives the browser a fresh user data folder of its own.
export async function browserStart() {
  if (!existsSync(join(DIST, "index.html"))) throw new Error("the page is not built: " + DIST);
  const browser = await chromium.launch({
    executablePath: process.env.TV_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    browser,
    close: () => browser.close(),
  };
}

// The fake engine, run in the page before its own script. A fixture is the answer of an
// operation (or studio command); {"$err": x} refuses with x; {"$seq": [..]} answers in turn
// and repeats the last; {"$by": field, "map": {..}} answers by the value of that argument.
// Unknown operations answer null.
function fakeEngine(fixtures) {
  window.__calls = [];
  window.__fixtures = fixtures;
  const answer = (name, args) => {
    let f = window.__fixtures[name];
    if (f && typeof f === "object" && typeof f.$by === "string") f = f.map[String(args?.[f.$by])];
    if (f && typeof f === "object" && Array.isArray(f.$seq)) {
      const at = (window.__seqAt ??= {})[name] ?? 0;
      window.__seqAt[name] = at + 1;
      f = f.$seq[Math.min(at, f.$seq.length - 1)];
    }
    if (f && typeof f === "object" && "$err" in f) return { err: f.$err };
    return { ok: f === undefined ? null : f };
  };
  window.webkit = {
    messageHandlers: {
      tollivane: {
        postMessage: async (m) => {
          const name = m.cmd === "ask" ? m.args.op : m.cmd;
          window.__calls.push(JSON.parse(JSON.stringify(m)));
          return JSON.stringify(answer(name, m.cmd === "ask" ? m.args.args : m.args));
        },
      },
    },
  };
}

/// Opens the page with these fixtures; `before` may set up the page (a fake clock) first.
export async function pageOpen(browser, fixtures, before) {
  const context = await browser.browser.newContext({ viewport: { width: 1440, height: 900 } });
  const page = await context.newPage();
  page.on("close", () => context.close().catch(() => {}));
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.route(ORIGIN + "/**", (route) => {
    const path = new URL(route.request().url()).pathname;
    const file = normalize(join(DIST, path === "/" ? "index.html" : path));
    if (!file.startsWith(DIST) || !existsSync(file)) return route.fulfill({ status: 404, body: "" });
    return route.fulfill({ status: 200, contentType: TYPES[extname(file)] ?? "application/octet-stream", body: readFileSync(file) });
  });
  // Nothing but the page itself is reachable.
  await page.route((url) => !url.href.startsWith(ORIGIN), (route) => route.abort());
  await page.addInitScript(fakeEngine, fixtures);
  if (before) await before(page);
  await page.goto(ORIGIN + "/");
  page.errors = errors;
  return page;
}

/// The asks the page made (operation and arguments), in order.
export async function asks(page, op) {
  const calls = await page.evaluate(() => window.__calls);
  return calls.filter((c) => c.cmd === "ask" && (!op || c.args.op === op)).map((c) => c.args);
}

export async function commands(page, cmd) {
  const calls = await page.evaluate(() => window.__calls);
  return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
}

/// Waits until `fn` gives a truthy value, up to a deadline.
export async function until(fn, what, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("waited in vain for " + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

export async function fixtureSet(page, op, value) {
  await page.evaluate(([o, v]) => (window.__fixtures[o] = v), [op, value]);
}

export async function eventSend(page, name, payload = null) {
  await page.evaluate(([n, p]) => window.__tollivane_event(n, p), [name, payload]);
}

export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  const file = join(SHOTS, name + ".png");
  await page.screenshot({ path: file });
  return file;
}
