// The session view: the sheet (title, pin, facts) and the conversation, which merges the
// messages of the session file with the live feed of the studio's run, folds the work of
// each turn, draws step lists and notes, and holds the permission cards and the composer.
import { useCallback, useContext, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ClientContext } from "./client";
import { listen } from "./ipc";
import { Markdown } from "./markdown";
import { foldTurns, itemsOfFeed, mergeTalk, stepSummary, textDirection, type RunFeed, type Shown, type Step, type StoredMessage, type TalkItem } from "./feed";
import { Icon, Spinner, useWords } from "./shared";
import { agentName, formatAgo, formatSpan, statusClass } from "./texts";
import type { Project, SessionRecord } from "./lists";
import { AskCard } from "./ask";
import { RunPanel } from "./composer";

/// A run started from the page, shown before (and until) its session is known.
export interface Pending {
  runId: number;
  name: string;
  /// The agent program's session id, once the feed names it.
  nativeId?: string;
}

/// The run id in an answer of `start`, `resume` or `run_of_session`.
export function runIdOf(answer: unknown): number | null {
  if (typeof answer === "number") return answer;
  if (answer && typeof answer === "object") {
    const a = answer as Record<string, unknown>;
    for (const k of ["run", "run_id", "id"]) if (typeof a[k] === "number") return a[k] as number;
    if (a.run && typeof a.run === "object" && typeof (a.run as any).id === "number") return (a.run as any).id;
  }
  return null;
}

const LIVE_STATES = ["working", "waiting_input", "starting"];

/// The feed of one run: reads never overlap, a read asked meanwhile loops once more.
export function useRunFeed(runId: number | null) {
  const client = useContext(ClientContext);
  const [feed, setFeed] = useState<RunFeed | null>(null);
  const state = useRef({ cursor: 0, since: undefined as string | undefined, busy: false, again: false, run: runId, feed: null as RunFeed | null });
  const read = useCallback(async () => {
    const s = state.current;
    if (s.run === null) return;
    if (s.busy) {
      s.again = true;
      return;
    }
    s.busy = true;
    try {
      do {
        s.again = false;
        const asked: number = s.run;
        let got: RunFeed;
        try {
          got = await client.sessionFeed(asked, s.cursor, s.since);
        } catch {
          break;
        }
        if (!got || asked !== s.run) break;
        const sameRun = s.feed && got.view?.run?.id === s.feed.view?.run?.id;
        let next: RunFeed;
        if (!sameRun || !s.feed) next = { ...got, events: got.events ?? [], prompts: got.prompts ?? [] };
        else {
          const prompts = new Map(s.feed.prompts.map((p) => [p.id, p]));
          for (const p of got.prompts ?? []) prompts.set(p.id, p);
          next = {
            ...got,
            events: [...s.feed.events, ...(got.events ?? []).filter((e) => e.id > s.cursor)],
            prompts: [...prompts.values()].sort((a, b) => Date.parse(a.created_at) - Date.parse(b.created_at)),
          };
        }
        const last = next.events[next.events.length - 1];
        s.cursor = last ? last.id : 0;
        s.since = got.prompts_at ?? s.since;
        s.feed = next;
        setFeed(next);
      } while (s.again);
    } finally {
      s.busy = false;
    }
  }, [client]);
  useEffect(() => {
    state.current = { cursor: 0, since: undefined, busy: false, again: false, run: runId, feed: null };
    setFeed(null);
    if (runId === null) return;
    read();
    const stops = [
      listen("run-changed", (p) => Number(p) === runId && read()),
      listen("computers-changed", () => read()),
      listen("window-visible", (p) => p === true && read()),
    ];
    const tick = setInterval(() => {
      const v = state.current.feed?.view;
      if (v?.alive && LIVE_STATES.includes(v.run?.state) && document.visibilityState !== "hidden") read();
    }, 2000);
    return () => {
      stops.forEach((s) => s());
      clearInterval(tick);
    };
  }, [runId]);
  return { feed, read };
}

function messagesOf(answer: unknown): StoredMessage[] {
  const list = Array.isArray(answer) ? answer : Array.isArray((answer as any)?.messages) ? (answer as any).messages : [];
  return list as StoredMessage[];
}

export function SessionView(props: {
  session: SessionRecord | null;
  pending: Pending | null;
  project: Project;
  sendKey: "enter" | "ctrl";
  onRefresh: () => void;
  onStarted: (p: Pending) => void;
}) {
  const client = useContext(ClientContext);
  const { t, f, lang, now } = useWords();
  const s = props.session;
  const [runId, setRunId] = useState<number | null>(props.pending?.runId ?? null);
  const [stored, setStored] = useState<StoredMessage[]>([]);
  const [sending, setSending] = useState<{ id: string; text: string }[]>([]);
  const { feed, read } = useRunFeed(runId);

  // The run of a session that the studio runs, found by the agent program's session id.
  useEffect(() => {
    if (!s?.native_id || runId !== null) return;
    client.runOfSession(s.native_id).then(
      (a: unknown) => {
        const id = runIdOf(a);
        if (id !== null) setRunId(id);
      },
      () => {},
    );
  }, [s?.id]);
  // The stored messages, read again when the count changes.
  useEffect(() => {
    if (!s) return;
    client.messages(s.id, 60).then((a: unknown) => setStored(messagesOf(a)), () => {});
  }, [s?.id, s?.msg_count, feed?.view?.run?.state]);
  // A pending run tells the shell its session id once the feed knows it.
  useEffect(() => {
    const native = feed?.view?.run?.native_id;
    if (props.pending && native && props.pending.nativeId !== native) props.onStarted({ ...props.pending, nativeId: native });
  }, [feed?.view?.run?.native_id]);

  const alive = !!feed?.view?.alive;
  const runState = feed?.view?.run?.state ?? "";
  const working = alive && (runState === "working" || runState === "starting");
  const items = useMemo(() => {
    const uuids = new Set(stored.map((m) => m.uuid).filter(Boolean) as string[]);
    const live = feed ? itemsOfFeed(feed, lang, uuids) : [];
    return mergeTalk(stored, live);
  }, [feed, stored, lang]);
  const shownSending = sending.filter((b) => !items.some((i) => i.t === "prompt" && (i.id === b.id || i.text === b.text)));
  const shown = useMemo(() => foldTurns(items, working), [items, working]);

  // The conversation sticks to its end while the person has not scrolled up.
  const talk = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  useEffect(() => {
    const el = talk.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  });

  const title = s ? s.title || t.empty : props.pending?.name ?? t.empty;
  return (
    <div class="session" data-part="session">
      <header class="sheet">
        <div class="row">
          {s ? <TitleField session={s} onSaved={props.onRefresh} /> : <h3 class="sess-head" data-part="session-title">{title}</h3>}
          {s && (
            <button
              class={"icon-btn small" + (s.pinned ? " on" : "")}
              data-act="pin-session"
              title={s.pinned ? t.unpin : t.pin}
              aria-label={s.pinned ? t.unpin : t.pin}
              onClick={() => client.pinSession(s.id, !s.pinned).then(props.onRefresh, () => {})}
            >
              <Icon name="pin" />
            </button>
          )}
          <span class="grow" />
          {s && (
            <button
              class="btn small ghost"
              data-act="archive-session"
              onClick={() => client.archiveSession(s.id, !(s.archived || s.status === "archived")).then(props.onRefresh, () => {})}
            >
              {s.archived || s.status === "archived" ? t.unarchiveSession : t.archiveSession}
            </button>
          )}
        </div>
        <div class="row chips">
          {s && <span class={"chip " + statusClass(s.status)}>{t.status[s.status ?? "idle"] ?? s.status}</span>}
          <span class="chip">{agentName(s?.provider ?? feed?.view?.run?.provider)}</span>
          {s?.model && <span class="chip">{[s.model, s.effort].filter(Boolean).join(" · ")}</span>}
          {s?.msg_count !== undefined && <span class="chip">{f(t.messagesCount, { n: s.msg_count })}</span>}
          {s?.last_activity && <span class="time">{formatAgo(lang, s.last_activity, now)}</span>}
        </div>
      </header>
      <div
        class="talk"
        ref={talk}
        data-part="talk"
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 8;
        }}
      >
        {s && stored.length > 0 && stored[0].seq > 1 && (
          <button
            class="fold"
            data-act="show-earlier"
            onClick={() =>
              client.messages(s.id, 120, stored[0].seq).then((a: unknown) => setStored((old) => [...messagesOf(a).filter((m) => m.seq < old[0].seq), ...old]), () => {})
            }
          >
            {f(t.showEarlier, { n: Math.min(120, stored[0].seq - 1) })}
          </button>
        )}
        {shown.length === 0 && !shownSending.length && !working && <p class="hint">{t.empty}</p>}
        {shown.map((it, i) => (
          <ShownItem key={i} it={it} runId={runId} onAnswered={read} />
        ))}
        {shownSending.map((b) => (
          <div class="msg person sending" key={b.id} data-part="sending">
            <div class="bubble" dir={textDirection(b.text)}>
              {b.text}
            </div>
            <span class="time">{t.sending}</span>
          </div>
        ))}
        {working && <WorkLine partial={String(feed?.view?.partial ?? "")} since={turnStart(items)} tool={String(feed?.view?.busy_tool ?? "")} />}
      </div>
      <RunPanel
        session={s}
        project={props.project}
        feed={feed}
        runId={runId}
        sendKey={props.sendKey}
        onRun={(id) => setRunId(id)}
        onSending={(b) => setSending((old) => (b.done ? old.filter((x) => x.id !== b.id) : [...old, { id: b.id, text: b.text }]))}
        onSent={() => {
          stick.current = true;
          read();
          props.onRefresh();
        }}
        readFeed={read}
      />
    </div>
  );
}

function turnStart(items: TalkItem[]): number {
  for (let i = items.length - 1; i >= 0; i--) if (items[i].t === "prompt") return Date.parse(items[i].at);
  return Date.now();
}

const SIGNS = ["✢", "✳", "✶", "✻", "✽", "✻", "✶", "✳"];

function WorkLine(props: { partial: string; since: number; tool: string }) {
  const { t, f, lang } = useWords();
  const [tick, setTick] = useState(0);
  useEffect(() => {
    const id = setInterval(() => document.visibilityState !== "hidden" && setTick((n) => n + 1), 250);
    return () => clearInterval(id);
  }, []);
  const secs = Math.max(0, Math.floor((Date.now() - props.since) / 1000));
  const word = t.workWords[Math.floor(tick / 12) % t.workWords.length];
  return (
    <div class="work" data-part="work">
      {props.partial && (
        <div class="msg agent partial">
          <Markdown text={props.partial} />
        </div>
      )}
      <div class="work-line">
        <span class="work-sign">{SIGNS[tick % SIGNS.length]}</span> <span>{word}…</span>
        {secs >= 1 && <span class="time">{formatSpan(lang, secs)}</span>}
        {props.tool && <span class="muted">{f(t.workingWith, { t: props.tool })}</span>}
      </div>
    </div>
  );
}

function ShownItem({ it, runId, onAnswered }: { it: Shown; runId: number | null; onAnswered: () => void }) {
  const { t, f, lang } = useWords();
  const [open, setOpen] = useState(false);
  if (it.t === "fold")
    return (
      <div class="fold-turn" data-part="fold">
        <button class="fold-head" data-act="unfold" aria-expanded={open} onClick={() => setOpen(!open)}>
          <span>{it.count === 1 ? t.alongTheWayOne : f(t.alongTheWay, { n: it.count })}</span>
          {it.steps.length > 0 && <span class="muted"> · {stepSummary(lang, it.steps)}</span>}
          {it.failed > 0 && <span class="bad-text"> · {f(t.failedCount, { n: it.failed })}</span>}
          <span class="caret">{open ? "▾" : "▸"}</span>
        </button>
        {open && it.items.map((x, i) => <ShownItem key={i} it={x} runId={runId} onAnswered={onAnswered} />)}
      </div>
    );
  return <Item it={it} runId={runId} onAnswered={onAnswered} />;
}

function Item({ it, runId, onAnswered }: { it: TalkItem; runId: number | null; onAnswered: () => void }) {
  const { t, f } = useWords();
  switch (it.t) {
    case "prompt":
      return (
        <div class={"msg person" + (it.stage === "not_delivered" || it.stage === "failed" ? " lost" : "")} data-part="prompt">
          <div class="bubble" dir={textDirection(it.text)}>
            {it.text}
          </div>
          {t.stage[it.stage] && <span class="time">{t.stage[it.stage]}</span>}
        </div>
      );
    case "said":
      return (
        <div class="msg agent" data-part="said" dir={textDirection(it.text) === "rtl" ? "rtl" : undefined}>
          <Markdown text={it.text} />
        </div>
      );
    case "steps":
      return <StepList steps={it.steps} />;
    case "thought":
      return (
        <div class="note thought muted" data-part="thought">
          {f(t.thoughtFor, { d: `${Math.round(it.ms / 1000)} s` })}
        </div>
      );
    case "note":
      return (
        <div class={"note " + it.tone} data-part="note">
          <span>{it.text}</span>
          {it.raw && (
            <details>
              <summary>{t.details}</summary>
              <pre class="pre">{it.raw}</pre>
            </details>
          )}
        </div>
      );
    case "ask":
      return runId === null ? null : <AskCard ask={it.ask} runId={runId} onAnswered={onAnswered} />;
  }
}

/// A list of steps; more than six show all but the last three behind a head.
export function StepList({ steps }: { steps: Step[] }) {
  const { t, f, lang } = useWords();
  const [open, setOpen] = useState(false);
  const folded = steps.length > 6 ? steps.slice(0, steps.length - 3) : [];
  const rest = steps.length > 6 ? steps.slice(-3) : steps;
  const added = folded.reduce((n, s) => n + (s.added ?? 0), 0);
  const removed = folded.reduce((n, s) => n + (s.removed ?? 0), 0);
  const failed = folded.filter((s) => s.failed).length;
  return (
    <div class="steps" data-part="steps">
      {folded.length > 0 && (
        <button class="steps-head" data-act="unfold-steps" aria-expanded={open} onClick={() => setOpen(!open)}>
          {stepSummary(lang, folded)}
          {added > 0 && <span class="ok-text"> +{added}</span>}
          {removed > 0 && <span class="bad-text"> -{removed}</span>}
          {failed > 0 && <span class="bad-text"> · {f(t.failedCount, { n: failed })}</span>}
          <span class="caret">{open ? "▾" : "▸"}</span>
        </button>
      )}
      {open && folded.map((s, i) => <StepRow key={"f" + i} s={s} />)}
      {rest.map((s, i) => (
        <StepRow key={i} s={s} />
      ))}
    </div>
  );
}

function StepRow({ s }: { s: Step }) {
  const { t } = useWords();
  const file = s.kind === "edit" || s.kind === "read" ? s.detail.split(/[\\/]/).pop() : null;
  return (
    <div class={"step" + (s.failed ? " failed" : "") + (s.running ? " running" : "")} data-part="step" data-kind={s.kind}>
      {s.running ? <Spinner /> : <span class={"dot " + (s.failed ? "bad" : "ok")} />}
      <span class="step-kind">{(s.running ? t.stepNow : t.stepKind)[s.kind]}</span>
      <span class="step-detail mono" title={s.detail}>
        {file || s.detail}
      </span>
      {!!s.added && <span class="ok-text">+{s.added}</span>}
      {!!s.removed && <span class="bad-text">-{s.removed}</span>}
    </div>
  );
}

/// The session's title as a button; a click makes it a field, leaving the field saves a
/// changed, non-empty title (Enter leaves, Escape cancels, nothing while an IME composes).
function TitleField({ session, onSaved }: { session: SessionRecord; onSaved: () => void }) {
  const client = useContext(ClientContext);
  const { t } = useWords();
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(session.title ?? "");
  const cancelled = useRef(false);
  if (!editing)
    return (
      <button class="sess-head link-plain" data-part="session-title" data-act="rename" title={t.rename} onClick={() => (setText(session.title ?? ""), (cancelled.current = false), setEditing(true))}>
        {session.title || t.empty}
      </button>
    );
  const leave = () => {
    setEditing(false);
    const title = text.trim();
    if (!cancelled.current && title && title !== session.title) client.renameSession(session.id, title).then(onSaved, () => {});
  };
  return (
    <input
      class="field sess-head"
      data-part="title-field"
      value={text}
      ref={(el) => el?.focus()}
      onInput={(e) => setText((e.target as HTMLInputElement).value)}
      onBlur={leave}
      onKeyDown={(e) => {
        if (e.isComposing) return;
        if (e.key === "Enter") (e.target as HTMLInputElement).blur();
        if (e.key === "Escape") {
          cancelled.current = true;
          (e.target as HTMLInputElement).blur();
        }
      }}
    />
  );
}
