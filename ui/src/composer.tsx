// The desk under a conversation: the card of a refused send, the line of prompts waiting
// for the run, the grant for the rest of the session, the run's stop buttons and the
// composer, whose send starts or resumes a run when none is alive and then submits the
// prompt. Also the form that starts a new session.
import { useContext, useEffect, useRef, useState } from "preact/hooks";
import { ClientContext, asRefusal } from "./client";
import type { RunFeed } from "./feed";
import type { Project, SessionRecord } from "./lists";
import { runIdOf, type Pending } from "./session";
import { Icon, newId, useWords } from "./shared";
import { refusalText } from "./texts";

const KEPT = ["held", "written_just_now", "outside"];

export function RunPanel(props: {
  session: SessionRecord | null;
  project: Project;
  feed: RunFeed | null;
  runId: number | null;
  sendKey: "enter" | "ctrl";
  onRun: (id: number) => void;
  onSending: (b: { id: string; text: string; done?: boolean }) => void;
  onSent: () => void;
  readFeed: () => void;
}) {
  const client = useContext(ClientContext);
  const { t, lang } = useWords();
  const c = t.composer;
  const [text, setText] = useState("");
  const [busy, setBusy] = useState(false);
  const [refusal, setRefusal] = useState<unknown>(null);
  const [stopAsked, setStopAsked] = useState(false);
  const draftKey = props.session ? props.session.id : props.runId !== null ? `run:${props.runId}` : null;
  const view = props.feed?.view;
  const alive = !!view?.alive;
  const state = view?.run?.state ?? "";
  const working = alive && (state === "working" || state === "starting");

  // The draft is read when its key changes and kept 500 ms after each change.
  const loaded = useRef<string | null>(null);
  useEffect(() => {
    if (!draftKey) return;
    loaded.current = null;
    client.getSetting("draft." + draftKey).then(
      (v: unknown) => {
        if (typeof v === "string" && v) setText(v);
        loaded.current = draftKey;
      },
      () => (loaded.current = draftKey),
    );
  }, [draftKey]);
  useEffect(() => {
    if (!draftKey || loaded.current !== draftKey) return;
    const id = setTimeout(() => client.setSetting("draft." + draftKey, text).catch(() => {}), 500);
    return () => clearTimeout(id);
  }, [text]);
  useEffect(() => {
    if (!working) setStopAsked(false);
  }, [working]);

  async function send(takeOver = false) {
    const body = text.trim();
    if (!body || busy) return;
    setBusy(true);
    setRefusal(null);
    const promptId = newId();
    const bubble = !working;
    if (bubble) props.onSending({ id: promptId, text: body });
    // A run just started from the page is used before its feed has been read.
    let run = props.runId !== null && (alive || !props.session) ? props.runId : null;
    const attempt = async (): Promise<unknown> => {
      if (run === null) {
        const answer = props.session
          ? await client.sessionResume(props.session.id, takeOver, {})
          : await client.sessionStart(props.project.path, props.session ?? "", {});
        run = runIdOf(answer);
        if (run === null) throw asRefusal("the engine named no run");
        client.setSetting("runopts." + run, "{}").catch(() => {});
        props.onRun(run);
      }
      return client.sessionSubmit(run, promptId, body, []);
    };
    try {
      try {
        await attempt();
      } catch (e) {
        // The run ended between the feed and the send: once more, without it.
        if (asRefusal(e).code !== "run_gone" || !props.session || run === null) throw e;
        run = null;
        props.readFeed();
        await attempt();
      }
      setText("");
      if (draftKey) client.setSetting("draft." + draftKey, "").catch(() => {});
      props.onSent();
    } catch (e) {
      setRefusal(e);
    } finally {
      if (bubble) props.onSending({ id: promptId, text: body, done: true });
      setBusy(false);
    }
  }

  const keyDown = (e: KeyboardEvent) => {
    if (e.key !== "Enter" || e.isComposing) return;
    const ctrl = e.ctrlKey || e.metaKey;
    if ((props.sendKey === "enter" && !e.shiftKey && !ctrl) || (props.sendKey === "ctrl" && ctrl)) {
      e.preventDefault();
      send();
    }
  };

  const shown = refusal ? refusalText(lang, refusal) : null;
  const kept = refusal ? KEPT.includes(asRefusal(refusal).code) : false;
  const queue = props.feed?.queue ?? [];
  const grants = props.feed?.grants ?? [];
  const run = props.runId;
  const act = (p: Promise<unknown>) => p.then(props.readFeed, (e) => setRefusal(e));
  return (
    <div class="desk" data-part="desk">
      {shown && (
        <div class={"card refusal " + (kept ? "question" : "bad")} data-part="refusal">
          <p>{shown.text}</p>
          {shown.list && (
            <ul class="mono">
              {shown.list.map((p) => (
                <li key={p}>{p}</li>
              ))}
            </ul>
          )}
          {kept && (
            <div class="row">
              <button class="btn" data-act="take-over" onClick={() => send(true)}>
                {lang === "ja" ? "引き継いで続ける" : "Take it over and continue"}
              </button>
              <button class="btn ghost" onClick={() => setRefusal(null)}>
                {c.cancel}
              </button>
            </div>
          )}
        </div>
      )}
      {queue.length > 0 && run !== null && (
        <div class="queue" data-part="queue">
          {props.feed?.queue_paused && (
            <p class="row">
              <span class="grow muted">{c.queueHeld}</span>
              <button class="btn small" data-act="queue-resume" onClick={() => act(client.queueResume(run))}>
                {c.goOn}
              </button>
            </p>
          )}
          {queue.map((q) => (
            <div class="queued row" key={q.id}>
              <span class="grow">{q.text}</span>
              <button class="btn small" data-act="steer" title={c.sendNowHelp} onClick={() => act(client.queueSteer(run, q.id))}>
                {c.sendNow}
              </button>
              <button class="btn small ghost" data-act="queue-take" onClick={() => act(client.queueTake(q.id))}>
                {c.takeOut}
              </button>
            </div>
          ))}
        </div>
      )}
      {grants.some((g) => g.kind === "read_outside") && run !== null && (
        <button class="chip-btn on" data-act="grant-end" title={c.grantEnd} onClick={() => act(client.sessionGrantEnd(run, "read_outside"))}>
          <Icon name="shield" size={14} /> {c.grantEnd.split(". ")[0]}
        </button>
      )}
      {working && run !== null && (
        <div class="row stops" data-part="stops">
          <button class="btn small" data-act="stop-after-step" onClick={() => act(client.sessionStopAfterStep(run).then(() => setStopAsked(true)))}>
            {c.stopAfter}
          </button>
          <button class="btn small" data-act="stop-turn" onClick={() => act(client.sessionStopTurn(run).then(() => setStopAsked(true)))}>
            {c.stopTurn}
          </button>
          {stopAsked && (
            <button class="btn small danger" data-act="stop-now" title={c.stopNowHelp} onClick={() => act(client.sessionStopNow(run))}>
              {c.stopNow}
            </button>
          )}
        </div>
      )}
      <div class="composer" data-part="composer">
        <textarea
          class="field"
          data-part="prompt-box"
          rows={Math.min(15, Math.max(2, text.split("\n").length))}
          placeholder={c.placeholder}
          value={text}
          onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
          onKeyDown={keyDown}
        />
        <button class="btn primary" data-act="send" title={props.sendKey === "ctrl" ? c.ctrlSends : c.enterSends} disabled={busy || !text.trim()} onClick={() => send()}>
          {c.send}
        </button>
      </div>
    </div>
  );
}

export function NewSessionForm(props: { project: Project; onStarted: (p: Pending) => void; onCancel: () => void }) {
  const client = useContext(ClientContext);
  const { t, lang } = useWords();
  const c = t.composer;
  const [name, setName] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const start = () => {
    const trimmed = name.trim();
    if (!trimmed) {
      setError(refusalText(lang, { code: "name_needed" }).text);
      return;
    }
    setBusy(true);
    setError("");
    client.sessionStart(props.project.path, trimmed, {}).then(
      (a: unknown) => {
        setBusy(false);
        const run = runIdOf(a);
        if (run === null) setError(refusalText(lang, "the engine named no run").text);
        else props.onStarted({ runId: run, name: trimmed });
      },
      (e: unknown) => {
        setBusy(false);
        setError(refusalText(lang, e).text);
      },
    );
  };
  return (
    <div class="card new-session" data-part="new-session">
      <h3>{t.newSession}</h3>
      <label>
        {c.sessionName}
        <input class="field" data-part="session-name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} onKeyDown={(e) => e.key === "Enter" && start()} />
      </label>
      <div class="row">
        <button class="btn primary" data-act="start" disabled={busy} onClick={start}>
          {busy ? c.starting : c.start}
        </button>
        <button class="btn ghost" data-act="cancel" onClick={props.onCancel}>
          {c.cancel}
        </button>
      </div>
      {error && <p class="bad-text">{error}</p>}
    </div>
  );
}
