// The conversation of a run: its feed's events turned into items (prompts, answers, step
// lists, thoughts, notes and permission asks), merged with the messages stored in the
// session file, and the work of a turn folded behind one head. Pure functions; the
// session view draws what they give.
import { DICTS, fillText, listSep, type Lang } from "./texts";

export interface RunEvent {
  id: number;
  kind: string;
  body: string;
  ts: string;
  uuid?: string | null;
}
export interface PromptRecord {
  id: string;
  text: string;
  stage: string;
  note?: string | null;
  created_at: string;
  kept?: boolean;
}
export interface RunView {
  id: number;
  native_id?: string | null;
  provider?: string;
  state: string;
  [key: string]: unknown;
}
export interface RunFeed {
  view: { run: RunView; alive: boolean; partial?: string; [key: string]: unknown } | null;
  events: RunEvent[];
  prompts: PromptRecord[];
  attachments?: unknown[];
  queue?: { id: number; run_id: number; text: string; attachments: unknown[]; editing: boolean }[];
  queue_paused?: boolean;
  grants?: { kind: string }[];
  prompts_at?: string;
}
export interface StoredMessage {
  seq: number;
  uuid?: string | null;
  role: "user" | "assistant" | "note";
  text: string;
  ts: string;
}

export type StepKind = "edit" | "command" | "read" | "search" | "web" | "task" | "tool" | "image";
export interface Step {
  kind: StepKind;
  name: string;
  detail: string;
  added?: number;
  removed?: number;
  failed?: boolean;
  running?: boolean;
  useId?: string;
  ts?: string;
}
export interface AskItem {
  requestId: string;
  subtype: string;
  tool: string;
  request: { input?: any; description?: string; display_name?: string; [k: string]: unknown };
  group?: string;
  similar?: { kind: string; value: string; may_allow: boolean } | null;
  untilEnd?: string | null;
  whySingle?: string | null;
  /// The agent program's own reason for marking the request as dangerous.
  programMark?: string | null;
  /// The request touches the repository's controls or the studio's own data.
  guarded?: boolean;
  parts?: { text: string; group: string }[];
  explain?: { facts?: string[]; state?: string; text?: string; by?: string } | null;
}
export type TalkItem =
  | { t: "prompt"; id: string; text: string; stage: string; at: string; sending?: boolean }
  | { t: "said"; text: string; at: string; uuid?: string | null }
  | { t: "steps"; steps: Step[]; at: string }
  | { t: "thought"; ms: number; tokens: number | null; at: string }
  | { t: "note"; tone: "plain" | "bad"; text: string; raw?: string; at: string }
  | { t: "ask"; ask: AskItem; at: string };

const NO_STEP = new Set([
  "TodoWrite", "TodoRead", "TaskCreate", "TaskUpdate", "TaskList", "TaskGet", "AskUserQuestion", "ExitPlanMode",
  "EnterPlanMode", "BashOutput", "KillShell", "KillBash", "ToolSearch", "Monitor", "TaskOutput", "TaskStop",
]);

/// A step's detail: the trimmed non-empty lines joined with " ⏎ ", at most 300 characters.
export function stepDetail(text: unknown): string {
  const s = String(text ?? "")
    .split("\n")
    .map((l) => l.trim())
    .filter(Boolean)
    .join(" ⏎ ");
  return s.length > 300 ? s.slice(0, 299) + "…" : s;
}

/// Lines of `now` not matched in `before`, and lines of `before` not matched in `now`.
export function lineChanges(before: string, now: string): { added: number; removed: number } {
  const split = (s: string) => (s === "" ? [] : s.split("\n"));
  const left = new Map<string, number>();
  for (const l of split(before)) left.set(l, (left.get(l) ?? 0) + 1);
  let added = 0;
  for (const l of split(now)) {
    const n = left.get(l) ?? 0;
    if (n > 0) left.set(l, n - 1);
    else added++;
  }
  let removed = 0;
  for (const n of left.values()) removed += n;
  return { added, removed };
}

/// The steps one tool use stands for (none for bookkeeping tools).
export function stepsOfTool(name: string, input: any): Step[] {
  const i = input && typeof input === "object" ? input : {};
  if (NO_STEP.has(name)) return [];
  const one = (kind: StepKind, detail: unknown, extra: Partial<Step> = {}): Step[] => [{ kind, name, detail: stepDetail(detail), ...extra }];
  switch (name) {
    case "Bash":
    case "PowerShell":
      return one("command", i.command);
    case "Edit":
      return one("edit", i.file_path, lineChanges(String(i.old_string ?? ""), String(i.new_string ?? "")));
    case "MultiEdit": {
      let added = 0;
      let removed = 0;
      for (const e of Array.isArray(i.edits) ? i.edits : []) {
        const c = lineChanges(String(e?.old_string ?? ""), String(e?.new_string ?? ""));
        added += c.added;
        removed += c.removed;
      }
      return one("edit", i.file_path, { added, removed });
    }
    case "Write": {
      const content = String(i.content ?? "");
      const lines = content === "" ? 0 : content.replace(/\n$/, "").split("\n").length;
      return one("edit", i.file_path, { added: lines, removed: 0 });
    }
    case "NotebookEdit":
      return one("edit", i.notebook_path ?? i.file_path);
    case "Read":
      return one("read", i.file_path);
    case "LS":
      return one("read", i.path);
    case "Grep":
    case "Glob":
      return one("search", i.pattern);
    case "WebFetch":
      return one("web", i.url);
    case "WebSearch":
      return one("web", i.query);
    case "Task":
    case "Agent":
      return one("task", i.description || i.prompt);
    case "Skill":
      return one("tool", i.skill ?? i.name);
    default: {
      const mcp = /^mcp__(.+?)__(.+)$/.exec(name);
      return one("tool", mcp ? `${mcp[1]}: ${mcp[2]}` : name);
    }
  }
}

function parse(body: string): any {
  try {
    return JSON.parse(body);
  } catch {
    return {};
  }
}

function contentOf(body: any): any[] {
  const c = body?.message?.content ?? body?.content;
  return Array.isArray(c) ? c : typeof c === "string" ? [{ type: "text", text: c }] : [];
}

const ATTACHED = "Attached files, read them from these paths:";
export const promptShown = (text: string) => {
  const at = text.indexOf(ATTACHED);
  return (at >= 0 ? text.slice(0, at) : text).trimEnd();
};

const RECONNECTING = /^Reconnecting\.\.\. \d+\/\d+/;

function spanWords(lang: Lang, ms: number): string {
  const s = Math.round(ms / 1000);
  if (lang === "ja") return s < 60 ? `${s} 秒` : `${Math.floor(s / 60)} 分 ${s % 60} 秒`;
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m ${s % 60}s`;
}

/// The items of a feed, in order, for a run that is or is not alive.
export function itemsOfFeed(feed: RunFeed, lang: Lang, storedUuids: Set<string> = new Set()): TalkItem[] {
  const d = DICTS[lang];
  const note = (text: string, at: string, tone: "plain" | "bad" = "plain", raw?: string): TalkItem => ({ t: "note", tone, text, at, raw });
  let events = feed.events;
  const lastClear = events.map((e) => e.kind).lastIndexOf("cleared");
  if (lastClear >= 0) events = events.slice(lastClear);
  const clearedAt = lastClear >= 0 ? Date.parse(events[0].ts) : -Infinity;
  const echoed = new Set<string>();
  for (const e of events) if (e.kind === "prompt" && e.uuid) echoed.add(e.uuid);
  const pending = [...feed.prompts]
    .filter((p) => !echoed.has(p.id) && !storedUuids.has(p.id) && Date.parse(p.created_at) >= clearedAt)
    .sort((a, b) => Date.parse(a.created_at) - Date.parse(b.created_at));
  const byId = new Map(feed.prompts.map((p) => [p.id, p]));

  const items: TalkItem[] = [];
  const steps = new Map<string, Step>();
  let stepsItem: { t: "steps"; steps: Step[]; at: string } | null = null;
  let turnStart: number | null = null;
  let lastTurnEnd = -1;
  let stopAsked = false;
  const answered = new Set<string>();
  const about = new Map<string, any>();
  events.forEach((e, i) => {
    if (e.kind === "turn_end") lastTurnEnd = i;
    const b = e.kind === "host_answer" || e.kind === "auto_answer" || e.kind === "ask_about" ? parse(e.body) : null;
    if (b && e.kind !== "ask_about") answered.add(String(b.request_id ?? ""));
    if (b && e.kind === "ask_about") about.set(String(b.request_id ?? ""), b);
  });
  let grantReads = 0;
  let grantNote: { t: "note"; text: string } | null = null;

  events.forEach((e, index) => {
    const at = Date.parse(e.ts);
    while (pending.length && Date.parse(pending[0].created_at) <= at) {
      const p = pending.shift()!;
      items.push({ t: "prompt", id: p.id, text: promptShown(p.text), stage: p.stage, at: p.created_at });
      stepsItem = null;
    }
    const body = parse(e.body);
    switch (e.kind) {
      case "prompt": {
        if (turnStart === null) turnStart = at;
        stepsItem = null;
        if (body?.isReplay && !(e.uuid && storedUuids.has(e.uuid))) {
          const record = e.uuid ? byId.get(e.uuid) : undefined;
          const text = record ? record.text : contentOf(body).filter((c) => c?.type === "text").map((c) => c.text).join("\n");
          items.push({ t: "prompt", id: e.uuid ?? String(e.id), text: promptShown(text), stage: "confirmed", at: e.ts });
        }
        break;
      }
      case "said": {
        if (e.uuid && storedUuids.has(e.uuid)) break;
        const blocks = contentOf(body);
        const text = blocks.filter((c) => c?.type === "text").map((c) => String(c.text ?? "")).join("\n").trim();
        if (text) {
          items.push({ t: "said", text, at: e.ts, uuid: e.uuid });
          stepsItem = null;
        }
        for (const use of blocks.filter((c) => c?.type === "tool_use")) {
          const made = stepsOfTool(String(use.name ?? ""), use.input).map((s) => ({ ...s, running: true, useId: String(use.id ?? ""), ts: e.ts }));
          if (!made.length) continue;
          if (!stepsItem) {
            stepsItem = { t: "steps", steps: [], at: e.ts };
            items.push(stepsItem);
          }
          for (const s of made) {
            stepsItem.steps.push(s);
            if (s.useId) steps.set(s.useId, s);
          }
        }
        break;
      }
      case "tool_result":
        for (const c of contentOf(body)) {
          const s = steps.get(String(c?.tool_use_id ?? ""));
          if (s) {
            s.running = false;
            s.failed = c?.is_error === true;
          }
        }
        break;
      case "thought": {
        const ms = Number(body?.ms ?? 0);
        if (ms >= 1000) {
          const item: TalkItem = { t: "thought", ms, tokens: body?.tokens ?? null, at: e.ts };
          items.push(item);
          stepsItem = null;
        }
        break;
      }
      case "turn_end": {
        for (const s of steps.values()) s.running = false;
        stepsItem = null;
        const result = String(body?.result ?? "");
        const failed = body?.is_error === true || (body?.subtype && body.subtype !== "success");
        if (turnStart !== null) items.push(note(fillText(lang, d.workedFor, { d: spanWords(lang, at - turnStart) }), e.ts));
        if (failed && !stopAsked && !RECONNECTING.test(result)) {
          const why = body?.why;
          const m = why === "open_elsewhere" ? d.notes.openElsewhere : why === "server_failed" ? d.notes.serverFailed : result || String(body?.subtype ?? "");
          items.push(note(fillText(lang, d.notes.turnError, { m }), e.ts, "bad", result || undefined));
        }
        turnStart = null;
        stopAsked = false;
        break;
      }
      case "denied":
        items.push(note(fillText(lang, d.notes.denied, { t: body?.tool ?? body?.tool_name ?? "" }), e.ts, "bad", body?.message));
        break;
      case "auto_answer":
        if (body?.by === "read_outside" || body?.session === "read_outside") {
          grantReads++;
          const text = fillText(lang, d.notes.autoAnswer, { n: grantReads });
          if (grantNote) grantNote.text = text;
          else {
            grantNote = note(text, e.ts) as { t: "note"; text: string };
            items.push(grantNote as TalkItem);
          }
        }
        break;
      case "session_grant":
        grantReads = 0;
        grantNote = null;
        items.push(note(body?.on === false || body?.ended ? d.notes.grantOff : d.notes.grantOn, e.ts));
        break;
      case "unknown":
        items.push(note(d.notes.unknown, e.ts, "plain", e.body));
        break;
      case "cli_warned":
        items.push(note(fillText(lang, d.notes.cliWarned, { c: body?.cli ?? "Claude Code", m: body?.message ?? "" }), e.ts));
        break;
      case "broken":
        items.push(note(d.notes.broken, e.ts, "bad", e.body));
        break;
      case "stop_asked":
        stopAsked = true;
        items.push(note(d.notes.stopAsked, e.ts));
        break;
      case "stop_after_asked":
        items.push(note(d.notes.stopAfterAsked, e.ts));
        break;
      case "stop_after_reached":
        stopAsked = true;
        items.push(note(d.notes.stopAfterReached, e.ts));
        break;
      case "stopped_by_force":
        items.push(note(d.notes.stoppedByForce, e.ts, "bad"));
        break;
      case "task_started":
        items.push(note(fillText(lang, d.notes.taskStarted, { d: body?.description ?? "" }), e.ts));
        break;
      case "task_done":
        items.push(note(fillText(lang, d.notes.taskDone, { d: body?.description ?? body?.summary ?? "" }), e.ts, body?.status === "completed" ? "plain" : "bad"));
        break;
      case "compacted": {
        const a = body?.pre_tokens ?? body?.compact_metadata?.pre_tokens;
        const c = body?.post_tokens ?? body?.compact_metadata?.post_tokens;
        items.push(note(a != null && c != null ? fillText(lang, d.notes.compacted, { a, b: c }) : d.notes.compactedPlain, e.ts));
        break;
      }
      case "cleared":
        items.push(note(d.notes.cleared, e.ts));
        break;
      case "handoff_asked":
        if (index > lastTurnEnd) items.push(note(d.notes.handoffAsked, e.ts));
        break;
      case "handoff_failed":
        items.push(note(fillText(lang, d.notes.handoffFailed, { w: body?.why ?? body?.reason ?? "" }), e.ts, "bad"));
        break;
      case "ask": {
        const requestId = String(body?.request_id ?? "");
        if (!feed.view?.alive || index < lastTurnEnd || answered.has(requestId)) break;
        const request = body?.request ?? {};
        const ab = about.get(requestId) ?? {};
        items.push({
          t: "ask",
          at: e.ts,
          ask: {
            requestId,
            subtype: String(request.subtype ?? ""),
            tool: String(request.tool_name ?? ""),
            request,
            group: ab.group,
            similar: ab.similar ?? null,
            untilEnd: ab.session?.kind ?? ab.until_end ?? null,
            whySingle: ab.why_single ?? null,
            programMark: typeof ab.program_mark === "string" ? ab.program_mark : null,
            guarded: ab.guarded === true,
            parts: Array.isArray(ab.parts) ? ab.parts : [],
            explain: ab.explain ?? null,
          },
        });
        break;
      }
    }
  });
  for (const p of pending) items.push({ t: "prompt", id: p.id, text: promptShown(p.text), stage: p.stage, at: p.created_at });
  return items;
}

const SUMMARY_ORDER: StepKind[] = ["edit", "command", "read", "search", "web", "task", "tool"];

/// "Edited 2 files, ran 3 commands": per kind, files counted once for edits and reads.
export function stepSummary(lang: Lang, steps: Step[]): string {
  const words = DICTS[lang].stepWords;
  const parts: string[] = [];
  for (const kind of SUMMARY_ORDER) {
    const of = steps.filter((s) => s.kind === kind);
    if (!of.length) continue;
    const n = kind === "edit" || kind === "read" ? new Set(of.map((s) => s.detail)).size : of.length;
    const text = fillText(lang, n === 1 ? words[kind][0] : words[kind][1], { n });
    parts.push(lang === "en" && parts.length ? text[0].toLowerCase() + text.slice(1) : text);
  }
  return parts.join(listSep(lang));
}

export type Shown = TalkItem | { t: "fold"; items: TalkItem[]; count: number; steps: Step[]; failed: number };

const longSaid = (i: TalkItem) => i.t === "said" && (i.text.includes("\n") || i.text.length > 160);

/// Folds the work before each turn's last answer behind one head; the last turn stays open
/// while the run is active or when steps follow its last answer.
export function foldTurns(items: TalkItem[], active: boolean): Shown[] {
  const turns: TalkItem[][] = [];
  let cur: TalkItem[] = [];
  for (const it of items) {
    if (it.t === "prompt") {
      if (cur.length) turns.push(cur);
      turns.push([it]);
      cur = [];
    } else cur.push(it);
  }
  if (cur.length) turns.push(cur);
  const out: Shown[] = [];
  turns.forEach((turn, ti) => {
    const lastSaid = turn.map((i) => i.t).lastIndexOf("said");
    const isLast = ti === turns.length - 1;
    const stepsAfter = turn.slice(lastSaid + 1).some((i) => i.t === "steps");
    if (turn[0].t === "prompt" || lastSaid <= 0 || (isLast && (active || stepsAfter))) {
      out.push(...turn);
      return;
    }
    let group: TalkItem[] = [];
    const flush = () => {
      const foldable = group.filter((i) => i.t === "said" || i.t === "steps" || i.t === "thought");
      if (foldable.length >= 2 && foldable.length === group.length) {
        const steps = group.flatMap((i) => (i.t === "steps" ? i.steps : []));
        out.push({ t: "fold", items: group, count: group.filter((i) => i.t === "said").length, steps, failed: steps.filter((s) => s.failed).length });
      } else out.push(...group);
      group = [];
    };
    turn.forEach((it, i) => {
      if (i >= lastSaid) {
        flush();
        out.push(it);
      } else if (longSaid(it) || !(it.t === "said" || it.t === "steps" || it.t === "thought")) {
        flush();
        out.push(it);
      } else group.push(it);
    });
    flush();
  });
  return out;
}

/// Merges stored messages and live items: live items already stored are dropped, older
/// ones go after the last stored message not newer than them, newer ones at the end.
export function mergeTalk(stored: StoredMessage[], live: TalkItem[]): TalkItem[] {
  const storedItems: TalkItem[] = stored.map((m) =>
    m.role === "user"
      ? { t: "prompt", id: m.uuid ?? `seq-${m.seq}`, text: promptShown(m.text), stage: "confirmed", at: m.ts }
      : m.role === "assistant"
        ? { t: "said", text: m.text, at: m.ts, uuid: m.uuid }
        : { t: "note", tone: "plain", text: m.text, at: m.ts },
  );
  const norm = (s: string) => s.replace(/\s+/g, " ").trim();
  const seen = new Set(stored.map((m) => m.uuid).filter(Boolean) as string[]);
  const out = [...storedItems];
  const newest = stored.length ? Date.parse(stored[stored.length - 1].ts) : -Infinity;
  for (const it of live) {
    if ((it.t === "said" && it.uuid && seen.has(it.uuid)) || (it.t === "prompt" && seen.has(it.id))) continue;
    if (it.t === "said" || it.t === "prompt") {
      const role = it.t === "said" ? "assistant" : "user";
      const same = stored.some((m) => m.role === role && norm(promptShown(m.text)) === norm(it.text) && Math.abs(Date.parse(m.ts) - Date.parse(it.at)) < 600_000);
      if (same) continue;
    }
    const at = Date.parse(it.at);
    if (at < newest) {
      let place = -1;
      for (let i = 0; i < stored.length; i++) if (Date.parse(stored[i].ts) <= at) place = i;
      out.splice(out.indexOf(storedItems[place]) + 1 + countAfter(out, storedItems[place], storedItems), 0, it);
    } else out.push(it);
  }
  return out;
}

function countAfter(out: TalkItem[], anchor: TalkItem | undefined, stored: TalkItem[]): number {
  const start = anchor ? out.indexOf(anchor) + 1 : 0;
  let n = 0;
  while (start + n < out.length && !stored.includes(out[start + n])) n++;
  return n;
}

/// The direction of a text by its letters, as `auto` decides it.
export function textDirection(text: string): "rtl" | "ltr" | "auto" {
  let rtl = 0;
  let ltr = 0;
  let first: "rtl" | "ltr" | null = null;
  let last: "rtl" | "ltr" | null = null;
  for (const ch of text) {
    if (!/\p{L}/u.test(ch)) continue;
    const c = ch.codePointAt(0)!;
    const isRtl = (c >= 0x590 && c <= 0x8ff) || (c >= 0xfb1d && c <= 0xfdff) || (c >= 0xfe70 && c <= 0xfefc);
    const k = isRtl ? "rtl" : "ltr";
    if (isRtl) rtl++;
    else ltr++;
    first ??= k;
    last = k;
  }
  if (!rtl && !ltr) return "auto";
  if (!ltr) return "rtl";
  if (!rtl) return "ltr";
  const share = rtl / (rtl + ltr);
  if (share >= 0.5) return "rtl";
  if (share < 0.15) return "ltr";
  return first === "rtl" || last === "rtl" ? "rtl" : "ltr";
}
