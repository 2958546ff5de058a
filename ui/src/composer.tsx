// The desk under a conversation: the card of a refused send, the line of prompts waiting
// for the run, the grant for the rest of the session, the run's stop buttons and the
// composer, whose send starts or resumes a run when none is alive and then submits the
// prompt with its attachments and the chosen model, effort and plan mode. Also the form
// that starts a new session.
import { useContext, useEffect, useRef, useState } from "preact/hooks";
import { ClientContext, asRefusal } from "./client";
import type { RunFeed } from "./feed";
import type { Project, SessionRecord } from "./lists";
import { runIdOf, type Pending } from "./session";
import { Icon, newId, signal, useSignal, useWords } from "./shared";
import { fillText, refusalText } from "./texts";
import { AttachMenu, AttachmentChip, filesAttach, type Attachment } from "./attach";
import { ModelPicker, PlanSwitch, optionsRead, type RunOptions } from "./pickers";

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
  // The queued prompt being edited in the box, and the draft it replaced.
  const [editing, setEditing] = useState<{ id: number; draft: string } | null>(null);
  const [attached, setAttached] = useState<Attachment[]>([]);
  const [attachFailures, setAttachFailures] = useState<string[]>([]);
  const [options, setOptions] = useState<RunOptions>({});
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
    if (!draftKey) return;
    setOptions({});
    client.getSetting("opts." + draftKey).then((v: unknown) => setOptions(optionsRead(v)), () => {});
  }, [draftKey]);
  const optionsSet = (o: RunOptions) => {
    setOptions(o);
    if (draftKey) client.setSetting("opts." + draftKey, JSON.stringify(o)).catch(() => {});
  };
  const attachAdd = (a: Attachment) => a && typeof a.id === "string" && setAttached((l) => [...l, a]);
  const attachFailed = (text: string) => setAttachFailures((l) => [...l, text]);
  const attachRemove = (a: Attachment) => {
    setAttached((l) => l.filter((x) => x.id !== a.id));
    client.attachDiscard(a.id).catch(() => {});
  };
  // The probe mode attaches files of the computer by their paths.
  useSignal(
    "probe-attach",
    (paths) => {
      if (!Array.isArray(paths) || !paths.length) return;
      client.attachPaths(props.project.path, paths).then(
        (a: unknown) => (Array.isArray(a) ? a : [a]).forEach((x) => attachAdd(x as Attachment)),
        (err: unknown) => attachFailed(fillText(lang, c.notAttached, { n: paths.join(", "), e: refusalText(lang, err).text })),
      );
    },
    [props.project.path, lang],
  );
  const pasted = (e: ClipboardEvent) => {
    const files = Array.from(e.clipboardData?.files ?? []);
    if (!files.length) return;
    e.preventDefault();
    filesAttach(client, props.project.path, files, attachAdd, (n, err) => attachFailed(fillText(lang, c.notAttached, { n, e: refusalText(lang, err).text })));
  };
  useEffect(() => {
    if (!draftKey || loaded.current !== draftKey || editing) return;
    const id = setTimeout(() => client.setSetting("draft." + draftKey, text).catch(() => {}), 500);
    return () => clearTimeout(id);
  }, [text]);
  useEffect(() => {
    if (!working) setStopAsked(false);
  }, [working]);

  const editStart = async (q: { id: number; text: string }) => {
    if (props.runId === null) return;
    const run = props.runId;
    try {
      if (editing && editing.id !== q.id) await client.queueEditing(run, editing.id, false);
      await client.queueEditing(run, q.id, true);
      setEditing({ id: q.id, draft: editing?.draft ?? text });
      setText(q.text);
    } catch (e) {
      setRefusal(e);
    }
  };
  const editEnd = async (save: boolean) => {
    if (!editing || props.runId === null) return;
    const run = props.runId;
    try {
      if (save) await client.queueUpdate(run, editing.id, text.trim(), []);
      await client.queueEditing(run, editing.id, false);
      setText(editing.draft);
      setEditing(null);
      props.readFeed();
    } catch (e) {
      setRefusal(e);
    }
  };
  // A prompt that left the line while it was edited ends the editing.
  useEffect(() => {
    if (editing && props.feed && !(props.feed.queue ?? []).some((q) => q.id === editing.id)) {
      setText(editing.draft);
      setEditing(null);
    }
  }, [props.feed]);

  async function send(takeOver = false) {
    if (editing) return void editEnd(true);
    const body = text.trim();
    if (!body || busy) return;
    setBusy(true);
    setRefusal(null);
    const promptId = newId();
    const bubble = !working;
    if (bubble) props.onSending({ id: promptId, text: body });
    // A run just started from the page is used before its feed has been read.
    let run = props.runId !== null && (alive || !props.session) ? props.runId : null;
    const opts = options;
    const ids = attached.map((a) => a.id);
    const attempt = async (): Promise<unknown> => {
      // A ready run that cannot take the new options is closed and the session resumed with them.
      if (run !== null && state === "ready" && props.session && !(await optionsApply(run, opts))) {
        await runClose(run);
        run = null;
        takeOver = true;
      }
      if (run === null) {
        const answer = props.session
          ? await client.sessionResume(props.session.id, takeOver, opts)
          : await client.sessionStart(props.project.path, props.session ?? "", opts);
        run = runIdOf(answer);
        if (run === null) throw asRefusal("the engine named no run");
        client.setSetting("runopts." + run, JSON.stringify(opts)).catch(() => {});
        props.onRun(run);
      }
      return client.sessionSubmit(run, promptId, body, ids);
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
      setAttached([]);
      setAttachFailures([]);
      if (draftKey) client.setSetting("draft." + draftKey, "").catch(() => {});
      props.onSent();
    } catch (e) {
      setRefusal(e);
    } finally {
      if (bubble) props.onSending({ id: promptId, text: body, done: true });
      setBusy(false);
    }
  }

  // A ready run started with other options takes the changed ones before the prompt:
  // the model (or "default" when emptied), the effort (null when unchanged), the speed.
  // False when the run's engine cannot change them.
  async function optionsApply(run: number, opts: RunOptions): Promise<boolean> {
    const before = optionsRead(await client.getSetting("runopts." + run).catch(() => ""));
    const changed = (k: keyof RunOptions) => (before[k] ?? "") !== (opts[k] ?? "");
    if (!changed("model") && !changed("effort") && !changed("speed")) return true;
    try {
      await client.runModel(run, opts.model || "default", changed("effort") ? opts.effort ?? null : null, changed("speed") ? opts.speed || "default" : undefined);
      client.setSetting("runopts." + run, JSON.stringify(opts)).catch(() => {});
      return true;
    } catch (e) {
      if (asRefusal(e).code !== "not_yet_built") throw e;
      return false;
    }
  }
  // Closes the run and reads its feed up to 50 times, 100 ms apart, until it is gone.
  async function runClose(run: number) {
    await client.sessionClose(run);
    for (let i = 0; i < 50; i++) {
      const feed = await client.sessionFeed(run, 0).catch(() => null);
      if (!feed?.view?.alive) return;
      await new Promise((r) => setTimeout(r, 100));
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
          {queue.map((q, i) => (
            <div class={"queued row" + (q.editing ? " editing" : "")} key={q.id} data-part="queued">
              <span class="grow">
                {q.text}
                {q.editing && <span class="muted"> · {c.beingEdited}</span>}
              </span>
              <button class="btn small" data-act="steer" title={c.sendNowHelp} onClick={() => act(client.queueSteer(run, q.id))}>
                {c.sendNow}
              </button>
              <button class="btn small ghost" data-act="queue-take" onClick={() => act(client.queueTake(q.id))}>
                {c.takeOut}
              </button>
              <QueueMenu
                first={i === 0}
                last={i === queue.length - 1}
                onEdit={() => editStart(q)}
                onMove={(up) => act(client.queueMove(run, q.id, up))}
                onLineOff={() => {
                  client.setSetting("queue.off", "1").catch(() => {});
                  signal("queue-setting");
                }}
              />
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
      {editing && (
        <p class="row muted" data-part="editing">
          <span class="grow">{c.editing}</span>
          <button class="btn small ghost" data-act="edit-cancel" onClick={() => editEnd(false)}>
            {c.cancel}
          </button>
        </p>
      )}
      {attachFailures.map((f, i) => (
        <p class="bad-text" key={i} data-part="attach-failure">
          {f}
        </p>
      ))}
      {attached.length > 0 && (
        <div class="row wrap attachments" data-part="attachments">
          {attached.map((a) => (
            <AttachmentChip key={a.id} a={a} onRemove={() => attachRemove(a)} />
          ))}
        </div>
      )}
      <div class="row composer-tools" data-part="composer-tools">
        <AttachMenu folder={props.project.path} onAdd={attachAdd} onFailure={attachFailed} />
        {(props.session?.provider ?? "claude") === "claude" && (
          <>
            <ModelPicker options={options} onChange={optionsSet} />
            <PlanSwitch
              options={options}
              live={alive && run !== null}
              onChange={optionsSet}
              onMode={(mode) => run !== null && act(client.runMode(run, mode))}
            />
          </>
        )}
      </div>
      <div class="composer" data-part="composer">
        <textarea
          class="field"
          data-part="prompt-box"
          rows={Math.min(15, Math.max(2, text.split("\n").length))}
          placeholder={c.placeholder}
          value={text}
          onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
          onKeyDown={keyDown}
          onPaste={pasted}
        />
        <button class="btn primary" data-act="send" title={props.sendKey === "ctrl" ? c.ctrlSends : c.enterSends} disabled={busy || !text.trim()} onClick={() => send()}>
          {editing ? c.saveInLine : c.send}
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

/// The "More" menu of a queued prompt; it closes on a click elsewhere or Escape.
function QueueMenu(props: { first: boolean; last: boolean; onEdit: () => void; onMove: (up: boolean) => void; onLineOff: () => void }) {
  const { t } = useWords();
  const c = t.composer;
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLSpanElement>(null);
  useEffect(() => {
    if (!open) return;
    const click = (e: MouseEvent) => !box.current?.contains(e.target as Node) && setOpen(false);
    const key = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    window.addEventListener("mousedown", click);
    window.addEventListener("keydown", key);
    return () => {
      window.removeEventListener("mousedown", click);
      window.removeEventListener("keydown", key);
    };
  }, [open]);
  const item = (act: string, label: string, fn: () => void) => (
    <button class="menu-item" data-act={act} onClick={() => (setOpen(false), fn())}>
      {label}
    </button>
  );
  return (
    <span class="menu-box" ref={box}>
      <button class="btn small ghost" data-act="queue-more" aria-expanded={open} onClick={() => setOpen(!open)}>
        {c.more}
      </button>
      {open && (
        <span class="menu" role="menu">
          {item("queue-edit", c.edit, props.onEdit)}
          {!props.first && item("queue-forward", c.forward, () => props.onMove(true))}
          {!props.last && item("queue-back", c.back, () => props.onMove(false))}
          {item("queue-off", c.lineOff, props.onLineOff)}
        </span>
      )}
    </span>
  );
}
