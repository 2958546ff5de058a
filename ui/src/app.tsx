// The studio's page: reads the interface settings, lays out the window (title bar, icon
// bar, projects, main and side columns, dialogs, notice line), keeps the lists of projects,
// waiting sessions and alerts current from the studio's events, and holds the choice of
// project and session that the other views show.
import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { ClientContext, localClient, failureText } from "./client";
import { ask, listen, refusalOf } from "./ipc";
import { RefreshScheduler } from "./refresh";
import { wordsOf, WordsContext, Dialog, Icon, Splitter, useSignal, useWords } from "./shared";
import { probeBegin } from "./probe";
import { SettingsDialog, SIZES, THEMES } from "./settings";
import { FilesColumn } from "./files";
import { columnLayout, DEFAULT_WIDTHS, widthsRead, type Col } from "./layout";
import { DICTS, fillText, formatAgo, type Lang } from "./texts";
import { ProjectSettings, ProjectsColumn, SessionList, WaitingList, type Project, type SessionRecord } from "./lists";
import { SessionView, type Pending } from "./session";
import { NewSessionForm } from "./composer";
import { AddProjectDialog, PermitChip, PermitDialog } from "./dialogs";


export interface LiveRun {
  id: number;
  name?: string;
  title?: string;
  state: string;
  cwd?: string;
  folder?: string;
}

/// The words for the engine's state: its process id, or why it cannot be reached.
export function engineWords(answer: unknown, failure: unknown, lang: Lang = "en"): string {
  const t = DICTS[lang];
  if (failure !== undefined) {
    // Any refusal but engine_gone came from an engine that answered.
    const r = refusalOf(failure);
    if (r.code !== "engine_gone" && r.code !== "other") return t.engineLinked;
    return fillText(lang, t.engineNotLinked, { e: r.reason ?? r.code });
  }
  const pid = answer && typeof answer === "object" ? (answer as { pid?: unknown }).pid : undefined;
  return typeof pid === "number" ? fillText(lang, t.engineLinkedPid, { p: String(pid) }) : t.engineLinked;
}

/// The settings the page starts with; unknown values give the defaults.
export interface Look {
  lang: Lang;
  theme: string;
  size: string;
  sendKey: "enter" | "ctrl";
}

const asText = (v: unknown) => (typeof v === "string" ? v : "");

/// Reads the interface settings; a stored `fa` keeps answers in Persian and shows English.
export async function lookRead(): Promise<{ look: Look; project: number | null; session: string | null; computer: string }> {
  const get = (key: string) => localClient.getSetting(key).then(asText, () => "");
  const [lang, theme, size, project, session, sendKey, computer] = await Promise.all(
    ["lang", "theme", "size", "last_project", "last_session", "send_key", "last_computer"].map(get),
  );
  let shownLang: Lang = "en";
  if (lang === "en" || lang === "ja") shownLang = lang;
  else if (lang) {
    if (lang === "fa" && !(await get("lang.reply"))) localClient.setSetting("lang.reply", "fa").catch(() => {});
    localClient.setSetting("lang", "en").catch(() => {});
  }
  return {
    look: {
      lang: shownLang,
      theme: THEMES.includes(theme) ? theme : "studio-light",
      size: SIZES.includes(size) ? size : "small",
      sendKey: sendKey === "ctrl" ? "ctrl" : "enter",
    },
    project: /^\d+$/.test(project) ? Number(project) : null,
    session: session || null,
    computer,
  };
}

function rootMark(name: string, value: string | null) {
  const root = document.documentElement;
  if (value === null) root.removeAttribute(name);
  else root.setAttribute(name, value);
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export function App() {
  const [look, setLook] = useState<Look>({ lang: "en", theme: "studio-light", size: "small", sendKey: "enter" });
  const [now, setNow] = useState(Date.now());
  const [projects, setProjects] = useState<Project[] | null>(null);
  const [archived, setArchived] = useState<Project[]>([]);
  const [waiting, setWaiting] = useState<SessionRecord[]>([]);
  const [sessions, setSessions] = useState<SessionRecord[] | null>(null);
  const [projectId, setProjectId] = useState<number | null>(null);
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [pending, setPending] = useState<Pending | null>(null);
  const [notice, setNotice] = useState("");
  const [quitRuns, setQuitRuns] = useState<LiveRun[] | null>(null);
  const [newSession, setNewSession] = useState(false);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [studioSettings, setStudioSettings] = useState(false);
  // The project whose files column is open; kept in `files.project` across starts.
  const [filesProject, setFilesProject] = useState<number | null>(null);
  const filesAsked = useRef(false);
  // Column widths: read from `columns`, laid out again on every resize and drag.
  const [widths, setWidths] = useState<Partial<Record<Col, number>>>({});
  const widthsNow = useRef(widths);
  widthsNow.current = widths;
  const [windowWidth, setWindowWidth] = useState(window.innerWidth);
  const colsEl = useRef<HTMLElement>(null);
  useEffect(() => {
    localClient.getSetting("columns").then((v: unknown) => setWidths(widthsRead(v)), () => {});
    let frame = 0;
    const resized = () => {
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => setWindowWidth(window.innerWidth));
    };
    window.addEventListener("resize", resized);
    return () => window.removeEventListener("resize", resized);
  }, []);
  const layoutOf = (drag?: { col: Col; width: number }) =>
    columnLayout({ width: windowWidth, iconBar: 48, folded: new Set(), filesOpen: filesProject !== null, mail: false, widths: widthsNow.current, drag });
  const layout = layoutOf();
  const colsStyle = {
    "--w-projects": layout.widths.projects + "px",
    "--w-files": layout.widths.files + "px",
    "--w-side": layout.widths.side + "px",
    "--w-list": layout.widths.list + "px",
    "--cols": layout.cols,
  } as Record<string, string>;
  const splitter = (col: Col, side: "end" | "start", edge: () => number) => (
    <Splitter
      col={col}
      side={side}
      edge={edge}
      width={layout.widths[col]}
      onSize={(width) => {
        const next = layoutOf({ col, width }).widths;
        widthsNow.current = next;
        setWidths(next);
      }}
      onReset={() => {
        const next = { ...widthsNow.current, [col]: DEFAULT_WIDTHS[col] };
        widthsNow.current = next;
        setWidths(next);
        localClient.setSetting("columns", JSON.stringify(next)).catch(() => {});
      }}
      onDone={() => localClient.setSetting("columns", JSON.stringify(widthsNow.current)).catch(() => {})}
    />
  );
  const [dialog, setDialog] = useState<"add-project" | "permissions" | null>(null);
  const [search, setSearch] = useState("");
  const [hits, setHits] = useState<any[] | null>(null);
  const words = useMemo(() => wordsOf(look.lang, now), [look.lang, now]);
  const chosen = useRef<{ project: number | null }>({ project: null });
  const langNow = useRef<Lang>("en");
  langNow.current = look.lang;
  chosen.current.project = projectId;

  const showNotice = useCallback((text: string) => setNotice(text), []);
  useEffect(() => {
    if (!notice || notice === words.t.reading) return;
    const id = setTimeout(() => setNotice(""), 8000);
    return () => clearTimeout(id);
  }, [notice]);

  const readSessions = useCallback((project: number) => {
    localClient
      .sessions(project)
      .then((list: SessionRecord[]) => {
        if (chosen.current.project === project) setSessions((old) => (same(old, list) ? old : Array.isArray(list) ? list : []));
      })
      .catch(() => {});
  }, []);

  const refresh = useCallback((tick = false) => {
    const c = localClient;
    c.projects().then(
      (l: unknown) => {
        const list = Array.isArray(l) ? (l as Project[]) : [];
        setProjects((old) => (same(old, list) ? old : list));
      },
      () => setProjects((old) => old ?? []),
    );
    c.attention().then(
      (l: SessionRecord[]) => setWaiting((old) => (same(old, waitingOrder(l)) ? old : waitingOrder(l))),
      () => {},
    );
    // Read with the lists; the alerts, computers and instruction changes have views of their own.
    c.alertsList().catch(() => []);
    c.computers().catch(() => []);
    c.instrChanges(false).catch(() => []);
    c.projectsArchived(true).then(
      (l: Project[]) => setArchived((old) => (same(old, l) ? old : Array.isArray(l) ? l : [])),
      () => setArchived([]),
    );
    if (chosen.current.project !== null) readSessions(chosen.current.project);
    if (tick) setNow(Date.now());
  }, []);

  const scheduler = useMemo(() => new RefreshScheduler(() => refresh(false)), []);

  // Page start: the settings, the first scan, the lists, then the events and timers.
  useEffect(() => {
    let stopped = false;
    lookRead().then(({ look, project, session }) => {
      setLook(look);
      if (project !== null) {
        setProjectId(project);
        chosen.current.project = project;
        readSessions(project);
      }
      if (session) setSessionId(session);
      // After the settings, so that the probe's language is not overwritten by them.
      probeBegin();
    });
    const scan = (waited: boolean) => {
      localClient.firstScan().then(
        (a: any) => {
          if (stopped) return;
          if (!a || a.done !== true) {
            setNotice(wordsOf(langNow.current, 0).t.reading);
            setTimeout(() => scan(true), 1000);
          } else if (a.error) {
            const w = wordsOf(langNow.current, 0);
            setNotice(w.f(w.t.readFailed, { e: a.error }));
          }
          else {
            setNotice((n) => (n === wordsOf("en", 0).t.reading || n === wordsOf("ja", 0).t.reading ? "" : n));
            if (waited) scheduler.ask();
          }
        },
        () => {},
      );
    };
    scan(false);
    scheduler.begin();
    localClient.getSetting("open.session").then(
      (ref: unknown) => {
        if (typeof ref === "string" && ref) {
          localClient.setSetting("open.session", "").catch(() => {});
          openReference(ref);
        }
      },
      () => {},
    );
    const stops = [
      ...["sessions-changed", "run-changed", "alerts-changed", "computers-changed", "far-changed"].map((n) => listen(n, () => scheduler.ask())),
      listen("window-visible", (shown) => {
        rootMark("data-hidden", shown === true ? "no" : "yes");
        scheduler.hidden = shown !== true;
        if (shown === true) scheduler.ask();
      }),
      listen("scan-done", (p: any) => {
        const w = wordsOf(langNow.current, 0);
        if (p && Number(p.files_parsed) > 0) setNotice(w.f(w.t.readDone, { n: Number(p.files_parsed), s: (Number(p.millis) / 1000).toFixed(1) }));
        else setNotice("");
        scheduler.ask();
      }),
      listen("scan-failed", (p) => {
        const w = wordsOf(langNow.current, 0);
        setNotice(w.f(w.t.readFailed, { e: String(p ?? "") }));
      }),
      listen("ask-quit", (p) => askQuit(Array.isArray(p) ? (p as LiveRun[]) : undefined)),
      listen("open-session", (p) => typeof p === "string" && openReference(p)),
    ];
    const tick = setInterval(() => {
      if (!scheduler.hidden && document.visibilityState !== "hidden") {
        scheduler.begin();
        setNow(Date.now());
      }
    }, 30_000);
    return () => {
      stopped = true;
      stops.forEach((s) => s());
      clearInterval(tick);
    };
  }, []);

  useSignal("picture-settings", () => {
    setStudioSettings(true);
    setTimeout(() => document.querySelector("[data-part=group-writing]")?.scrollIntoView({ block: "start" }), 100);
  });

  // The probe mode's language signal: a language code or a theme name.
  useSignal("probe-lang", (code) => {
    if (code === "en" || code === "ja") setLook((l) => ({ ...l, lang: code }));
    else if (typeof code === "string" && THEMES.includes(code)) setLook((l) => ({ ...l, theme: code }));
  });

  // The root element follows the look; resting and focus markers follow the person.
  useEffect(() => {
    rootMark("data-theme", look.theme);
    rootMark("data-size", look.size);
    rootMark("lang", look.lang);
    rootMark("dir", "ltr");
    rootMark("data-platform", /Linux/i.test(navigator.userAgent) ? "linux" : "windows");
  }, [look]);
  useEffect(() => {
    rootMark("data-focus", document.hasFocus() ? "yes" : "no");
    rootMark("data-rest", "no");
    let rest: ReturnType<typeof setTimeout> | undefined;
    const moved = () => {
      rootMark("data-rest", "no");
      clearTimeout(rest);
      rest = setTimeout(() => rootMark("data-rest", "yes"), 20_000);
    };
    const focus = () => rootMark("data-focus", "yes");
    const blur = () => rootMark("data-focus", "no");
    const names = ["pointermove", "keydown", "wheel"];
    names.forEach((n) => window.addEventListener(n, moved, { passive: true }));
    window.addEventListener("focus", focus);
    window.addEventListener("blur", blur);
    moved();
    return () => {
      names.forEach((n) => window.removeEventListener(n, moved));
      window.removeEventListener("focus", focus);
      window.removeEventListener("blur", blur);
      clearTimeout(rest);
    };
  }, []);

  // Search: two characters at least, 180 ms after the last key.
  useEffect(() => {
    const q = search.trim();
    if (q.length < 2) {
      setHits(null);
      return;
    }
    const id = setTimeout(() => {
      localClient.search(q).then(
        (h: any) => setHits(Array.isArray(h) ? h : Array.isArray(h?.hits) ? h.hits : []),
        () => setHits([]),
      );
    }, 180);
    return () => clearTimeout(id);
  }, [search]);

  const chooseProject = (id: number | null) => {
    setProjectId(id);
    chosen.current.project = id;
    setSessionId(null);
    setPending(null);
    setSessions(id === null ? null : []);
    localClient.setSetting("last_project", id === null ? "" : String(id)).catch(() => {});
    localClient.setSetting("last_computer", "").catch(() => {});
    localClient.setSetting("last_session", "").catch(() => {});
    if (id !== null) readSessions(id);
  };

  const openSession = (s: { id: string; project_id: number }) => {
    if (s.project_id !== chosen.current.project) {
      setProjectId(s.project_id);
      chosen.current.project = s.project_id;
      setSessions([]);
      localClient.setSetting("last_project", String(s.project_id)).catch(() => {});
    }
    setSessionId(s.id);
    setPending(null);
    setSearch("");
    localClient.setSetting("last_session", s.id).catch(() => {});
    localClient.markSeen(s.id).catch(() => {});
    refresh();
  };

  function openReference(ref: string) {
    localClient.session(ref).then(
      (s: any) => s && s.id && openSession(s),
      () => {},
    );
  }

  async function askQuit(given?: LiveRun[]) {
    let runs = given;
    if (!runs) runs = await localClient.liveSessions().catch(() => []);
    const busy = (runs ?? []).filter((r) => r.state === "working" || r.state === "waiting_input");
    if (busy.length) setQuitRuns(busy);
    else localClient.quit(false).catch(() => {});
  }

  const project = projects?.find((p) => p.id === projectId) ?? null;
  const filesOf = projects?.find((p) => p.id === filesProject) ?? null;
  const filesShow = (id: number | null) => {
    setFilesProject(id);
    localClient.setSetting("files.project", id === null ? "" : JSON.stringify({ id, computer: null })).catch(() => {});
  };
  // When the first list of projects has arrived, the column open at the last start opens again.
  useEffect(() => {
    if (!projects || filesAsked.current) return;
    filesAsked.current = true;
    localClient.getSetting("files.project").then(
      (v: unknown) => {
        try {
          const kept = typeof v === "string" && v ? JSON.parse(v) : null;
          if (kept && typeof kept.id === "number" && !kept.computer && projects.some((p) => p.id === kept.id)) setFilesProject(kept.id);
        } catch {
          // An unreadable setting leaves the column closed.
        }
      },
      () => {},
    );
  }, [projects]);
  const session = sessions?.find((s) => s.id === sessionId) ?? null;
  const startedRun = (p: Pending) => {
    setPending(p);
    setSessionId(null);
    setNewSession(false);
    refresh();
  };
  // A finished session shown to the person in a focused window counts as seen.
  useEffect(() => {
    if (session?.status !== "finished_unseen" || !document.hasFocus()) return;
    localClient.markSeen(session.id).then(() => refresh(), () => {});
  }, [session?.id, session?.status]);
  // A pending run whose session has appeared opens as that session.
  useEffect(() => {
    if (!pending || !pending.nativeId) return;
    const found = sessions?.find((s) => s.native_id === pending.nativeId);
    if (found) {
      setSessionId(found.id);
      setPending(null);
    }
  }, [pending, sessions]);

  return (
    <WordsContext.Provider value={words}>
      <ClientContext.Provider value={localClient}>
        <div class="shell" data-part="shell">
          <TitleBar search={search} onSearch={setSearch}>
            <PermitChip project={project} onOpen={() => setDialog("permissions")} />
          </TitleBar>
          <nav class="iconbar" aria-label="Tools and plugins">
            <button class="icon-btn" data-act="focus-search" title={words.t.search} onClick={() => document.querySelector<HTMLInputElement>("[data-part=search]")?.focus()}>
              <Icon name="search" size={18} />
            </button>
            <span class="grow" />
            <button class={"icon-btn" + (studioSettings ? " on" : "")} data-act="studio-settings" title={words.t.settingsDialog.open} aria-label={words.t.settingsDialog.open} onClick={() => setStudioSettings(true)}>
              <Icon name="gear" size={18} />
            </button>
          </nav>
          <div class="notice" role="status" data-part="notice">
            {notice}
          </div>
          {hits !== null && <SearchResults hits={hits} projects={projects ?? []} onOpen={openSession} />}
          <main class="cols" ref={colsEl} style={colsStyle}>
            <ProjectsColumn
              projects={projects}
              archived={archived}
              chosen={projectId}
              onChoose={chooseProject}
              onNotice={showNotice}
              onRefresh={() => refresh()}
              onAdd={() => setDialog("add-project")}
            />
            {splitter("projects", "end", () => colsEl.current?.querySelector("[data-part=projects]")?.getBoundingClientRect().left ?? 0)}
            {filesProject !== null && (
              <>
                {filesOf ? <FilesColumn project={filesOf} onClose={() => filesShow(null)} /> : <section class="column files" data-part="files" />}
                {splitter("files", "end", () => colsEl.current?.querySelector("[data-part=files]")?.getBoundingClientRect().left ?? 0)}
              </>
            )}
            <section class="column main" data-part="main">
              {project ? (
                <>
                  <header class="project-head">
                    <div class="grow">
                      <h2 data-part="project-name">{project.name}</h2>
                      <div class="muted mono">{project.path}</div>
                    </div>
                    <button class="btn primary" data-act="new-session" onClick={() => setNewSession(true)}>
                      {words.t.newSession}
                    </button>
                    <button class={"icon-btn" + (filesProject === project.id ? " on" : "")} data-act="files-open" title={words.t.files.open} aria-label={words.t.files.open} aria-pressed={filesProject === project.id} onClick={() => filesShow(filesProject === project.id ? null : project.id)}>
                      <Icon name="folder" />
                    </button>
                    <button class="icon-btn" data-act="open-editor" title={words.t.openEditor} aria-label={words.t.openEditor} onClick={() => localClient.openInEditor(project.path).catch((e: unknown) => showNotice(failureText(e)))}>
                      <Icon name="code" />
                    </button>
                    <button class={"icon-btn" + (settingsOpen ? " on" : "")} data-act="project-settings" aria-pressed={settingsOpen} title={words.t.projectSettings} aria-label={words.t.projectSettings} onClick={() => setSettingsOpen(!settingsOpen)}>
                      <Icon name="gear" />
                    </button>
                  </header>
                  {settingsOpen && (
                    <ProjectSettings
                      project={project}
                      onRefresh={() => refresh()}
                      onArchived={() => {
                        setSettingsOpen(false);
                        chooseProject(null);
                        refresh();
                      }}
                    />
                  )}
                  <div class="main-body">
                    <SessionList sessions={sessions} chosen={sessionId} pending={pending} onOpen={openSession} />
                    {splitter("list", "end", () => colsEl.current?.querySelector("[data-part=sessions]")?.getBoundingClientRect().left ?? 0)}
                    <div class="detail" data-part="detail">
                      {newSession ? (
                        <NewSessionForm project={project} onStarted={startedRun} onCancel={() => setNewSession(false)} />
                      ) : session || pending ? (
                        <SessionView
                          key={session?.id ?? "run:" + pending?.runId}
                          session={session}
                          pending={session ? null : pending}
                          project={project}
                          sendKey={look.sendKey}
                          onRefresh={() => refresh()}
                          onStarted={startedRun}
                        />
                      ) : (
                        <p class="hint">{words.t.empty}</p>
                      )}
                    </div>
                  </div>
                </>
              ) : (
                <p class="hint">{words.t.chooseProject}</p>
              )}
            </section>
            {layout.wide && splitter("side", "start", () => colsEl.current?.querySelector("[data-part=side]")?.getBoundingClientRect().right ?? 0)}
            {layout.wide && (
              <aside class="column side" data-part="side">
                <WaitingList waiting={waiting} projects={projects ?? []} onOpen={openSession} />
              </aside>
            )}
          </main>
          {dialog === "add-project" && (
            <AddProjectDialog
              onClose={() => (setDialog(null), refresh())}
              onAdded={(id) => {
                setDialog(null);
                refresh();
                if (id !== null) chooseProject(id);
              }}
            />
          )}
          {dialog === "permissions" && <PermitDialog project={project} onClose={() => setDialog(null)} />}
          {studioSettings && (
            <SettingsDialog look={look} onLook={(change) => setLook((l) => ({ ...l, ...change }))} onQuit={() => askQuit()} onClose={() => setStudioSettings(false)} />
          )}
          {quitRuns && <QuitDialog runs={quitRuns} onClose={() => setQuitRuns(null)} />}
        </div>
      </ClientContext.Provider>
    </WordsContext.Provider>
  );
}

/// The waiting list's order: permission waits first, then questions, pinned first, newest first.
export function waitingOrder(list: unknown): SessionRecord[] {
  if (!Array.isArray(list)) return [];
  const rank = (s: SessionRecord) =>
    s.status === "waiting_permission" || s.status === "maybe_waiting_permission" ? 0 : s.status === "waiting_answer" ? 1 : 2;
  return (list as SessionRecord[])
    .filter((s) => rank(s) < 2)
    .sort((a, b) => rank(a) - rank(b) || Number(!!b.pinned) - Number(!!a.pinned) || Date.parse(b.last_activity ?? "") - Date.parse(a.last_activity ?? ""));
}

function TitleBar(props: { search: string; onSearch: (s: string) => void; children?: ComponentChildren }) {
  const { t, lang } = useWords();
  const [engine, setEngine] = useState<{ answer?: unknown; failure?: unknown } | null>(null);
  useEffect(() => {
    ask("ping").then(
      (answer) => setEngine({ answer }),
      (failure) => setEngine({ failure }),
    );
  }, []);
  return (
    <header class="titlebar" data-part="titlebar">
      <div class="lights">
        <button class="light close" data-act="hide-window" title={t.closeWindow} aria-label={t.closeWindow} onClick={() => localClient.hideWindow().catch(() => {})} />
      </div>
      <div class="brand">
        <img src="/app-icon.png" alt="" width={20} height={20} />
        <span>{t.appName}</span>
      </div>
      <input
        class="search"
        data-part="search"
        type="search"
        placeholder={t.search}
        value={props.search}
        onInput={(e) => props.onSearch((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => e.key === "Escape" && props.onSearch("")}
      />
      <span class="grow" />
      <span class="state" data-part="engine">
        {engine && engineWords(engine.answer, engine.failure, lang)}
      </span>
      <span class="chips">{props.children}</span>
    </header>
  );
}

function SearchResults(props: { hits: any[]; projects: Project[]; onOpen: (s: { id: string; project_id: number }) => void }) {
  const { t, f, lang, now } = useWords();
  const total = props.projects.reduce((n, p) => n + (p.sessions ?? 0), 0);
  return (
    <div class="results" data-part="results">
      {props.hits.length === 0 ? (
        <p class="hint">
          {t.searchNothing} {f(t.searchWhere, { n: total })}
        </p>
      ) : (
        props.hits.map((h, i) => (
          <button key={i} class="hit" data-act="open-hit" onClick={() => props.onOpen({ id: h.session_id ?? h.id, project_id: h.project_id })}>
            <span class="hit-project">{props.projects.find((p) => p.id === h.project_id)?.name ?? ""}</span>
            <strong>{h.title || t.empty}</strong>
            <span class="time">{formatAgo(lang, h.ts ?? h.last_activity, now)}</span>
            <span class="muted">{h.snippet ?? ""}</span>
          </button>
        ))
      )}
    </div>
  );
}

function QuitDialog({ runs, onClose }: { runs: LiveRun[]; onClose: () => void }) {
  const { t } = useWords();
  const [error, setError] = useState("");
  const quit = (stop: boolean) => localClient.quit(stop).catch((e: unknown) => setError(failureText(e)));
  return (
    <Dialog title={t.quit.title} onClose={onClose} part="quit">
      <p>{t.quit.question}</p>
      <ul class="list">
        {runs.map((r) => (
          <li key={r.id}>
            <strong>{r.name || r.title || t.empty}</strong> ·{" "}
            {r.state === "working" ? t.status.working : r.state === "waiting_input" ? t.status.waiting_answer : t.quit.nextPrompt} ·{" "}
            <span class="mono muted">{r.cwd ?? r.folder ?? ""}</span>
          </li>
        ))}
      </ul>
      <div class="row">
        <button class="btn primary" data-act="quit-background" title={t.quit.backgroundHelp} onClick={() => quit(false)}>
          {t.quit.background}
        </button>
        <button class="btn danger" data-act="quit-stop" title={t.quit.stopAllHelp} onClick={() => quit(true)}>
          {t.quit.stopAll}
        </button>
        <button class="btn ghost" data-act="quit-cancel" onClick={onClose}>
          {t.composer.cancel}
        </button>
      </div>
      {error && <p class="bad-text">{error}</p>}
    </Dialog>
  );
}
