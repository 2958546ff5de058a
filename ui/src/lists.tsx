// The projects column, the session list of the chosen project and the list of sessions
// waiting for the person. The shell reads and keeps the lists; these views show them and
// carry out the person's actions on them.
import { useEffect, useState } from "preact/hooks";
import { failureText, localClient } from "./client";
import { Icon, Spinner, useWords } from "./shared";
import { agentName, formatAgo, statusClass, outsidePlace } from "./texts";
import type { Pending } from "./session";

export interface Project {
  id: number;
  name: string;
  path: string;
  kind?: string;
  description?: string;
  pinned?: boolean;
  working?: number;
  needs_owner?: number;
  sessions?: number;
  last_activity?: string;
  hidden?: boolean;
  archived?: boolean;
  priority?: number;
}

export interface SessionRecord {
  id: string;
  project_id: number;
  native_id?: string;
  title?: string;
  status?: string;
  provider?: string;
  last_activity?: string;
  last_prompt?: string;
  pinned?: boolean;
  by_program?: boolean;
  outside?: string | null;
  archived?: boolean;
  msg_count?: number;
  model?: string;
  effort?: string;
  [key: string]: unknown;
}

export type Order = "recent" | "waiting" | "sessions" | "usage" | "name";

/// The projects in the chosen order, pinned ones first.
export function orderProjects(list: Project[], order: Order, lang: string): Project[] {
  const out = [...list];
  if (order === "waiting") out.sort((a, b) => (b.needs_owner ?? 0) - (a.needs_owner ?? 0) || (b.working ?? 0) - (a.working ?? 0));
  else if (order === "name") out.sort((a, b) => a.name.localeCompare(b.name, lang));
  else if (order === "sessions") out.sort((a, b) => (b.sessions ?? 0) - (a.sessions ?? 0));
  return out.sort((a, b) => Number(!!b.pinned) - Number(!!a.pinned));
}

export function ProjectsColumn(props: {
  projects: Project[] | null;
  archived: Project[];
  chosen: number | null;
  onChoose: (id: number) => void;
  onNotice: (text: string) => void;
  onRefresh: () => void;
  onAdd: () => void;
}) {
  const w = useWords();
  const { t, f, lang } = w;
  const [order, setOrder] = useState<Order>("recent");
  const [filter, setFilter] = useState("");
  const [open, setOpen] = useState<Record<string, boolean>>({});
  const [tidy, setTidy] = useState(false);
  const all = props.projects ?? [];
  const match = (p: Project) => p.name.toLowerCase().includes(filter.toLowerCase());
  const real = orderProjects(all.filter((p) => p.kind !== "chat" && match(p)), order, lang);
  const chats = all.filter((p) => p.kind === "chat" && match(p));
  const hidden = props.archived.filter((p) => p.hidden && !p.archived && match(p));
  const archived = props.archived.filter((p) => p.archived !== false && !p.hidden && match(p));
  const fold = (name: string, label: string, list: Project[], row: (p: Project) => preact.JSX.Element) =>
    list.length > 0 && (
      <div class="fold-part" data-part={`fold-${name}`}>
        <button class="fold" data-act={`fold-${name}`} aria-expanded={!!open[name] || (!!filter && name === "chats")} onClick={() => setOpen({ ...open, [name]: !open[name] })}>
          {label} ({list.length})
        </button>
        {(open[name] || (filter && name === "chats")) && list.map(row)}
      </div>
    );
  const foldRow = (p: Project, name: string, label: string, onClick: () => void) => (
    <div key={p.id} class="row fold-row">
      <span class="grow">{p.name}</span>
      <button class="btn small" data-act={name} onClick={onClick}>
        {label}
      </button>
    </div>
  );
  const act = (p: Promise<unknown>) => p.then(props.onRefresh, (e) => props.onNotice(failureText(e)));
  return (
    <section class="column projects" data-part="projects">
      <header class="col-head">
        <h2>{t.projects}</h2>
        <button class="icon-btn" data-act="add-project" title={t.addProject} aria-label={t.addProject} onClick={props.onAdd}>
          <Icon name="plus" />
        </button>
        <span class="grow" />
        <select class="select" data-part="order" value={order} onChange={(e) => setOrder((e.target as HTMLSelectElement).value as Order)}>
          {(Object.keys(t.order) as Order[]).map((o) => (
            <option key={o} value={o}>
              {t.order[o]}
            </option>
          ))}
        </select>
      </header>
      <div class="col-filter row">
        <input
          class="field"
          data-part="project-filter"
          placeholder={t.findProject}
          value={filter}
          onInput={(e) => setFilter((e.target as HTMLInputElement).value)}
          onKeyDown={(e) => e.key === "Escape" && setFilter("")}
        />
        <button class={"btn small" + (tidy ? " on" : "")} data-act="tidy" aria-expanded={tidy} onClick={() => setTidy(!tidy)}>
          {t.tidy.open}
        </button>
      </div>
      {tidy && <TidyCard onClose={() => setTidy(false)} onRefresh={props.onRefresh} />}
      <div class="list">
        {props.projects === null ? (
          <p class="hint">
            <Spinner />
          </p>
        ) : filter && real.length + chats.length + hidden.length + archived.length === 0 ? (
          <p class="hint">{t.nothingFound}</p>
        ) : null}
        {real.map((p) => (
          <ProjectCard key={p.id} p={p} chosen={p.id === props.chosen} onChoose={() => props.onChoose(p.id)} onPin={() => act(localClient.pinProject(p.id, !p.pinned))} />
        ))}
        {fold("chats", t.chatsFold, chats, (p) => (
          <ProjectCard key={p.id} p={p} chosen={p.id === props.chosen} onChoose={() => props.onChoose(p.id)} onPin={() => act(localClient.pinProject(p.id, !p.pinned))} />
        ))}
        {fold("hidden", t.hiddenFold, hidden, (p) =>
          foldRow(p, "show-project", lang === "ja" ? "表示" : "Show", () => act(localClient.hideProject(p.id, false))),
        )}
        {fold("archived", t.archivedFold, archived, (p) =>
          foldRow(p, "unarchive-project", lang === "ja" ? "アーカイブから戻す" : "Take out of archive", () => act(localClient.archiveProject(p.id, false))),
        )}
      </div>
    </section>
  );
}

function ProjectCard(props: { p: Project; chosen: boolean; onChoose: () => void; onPin: () => void }) {
  const { t, f } = useWords();
  const p = props.p;
  return (
    <div class={"proj" + (props.chosen ? " chosen" : "")} data-part="project" data-id={p.id}>
      <button class="proj-main" data-act="choose-project" onClick={props.onChoose}>
        <span class="proj-name">{p.name}</span>
        {p.description && <span class="muted proj-desc">{p.description}</span>}
        <span class="row chips">
          {(p.working ?? 0) > 0 && (
            <span class="chip run">
              <Spinner /> {f(t.working, { n: p.working })}
            </span>
          )}
          {(p.needs_owner ?? 0) > 0 && <span class="chip wait">{f(t.waitingForYou, { n: p.needs_owner })}</span>}
          {!p.working && !p.needs_owner && <span class="chip">{t.noActive}</span>}
          <span class="chip">{f(t.sessionCount, { n: p.sessions ?? 0 })}</span>
        </span>
      </button>
      {p.pinned !== undefined && (
        <button class={"icon-btn small pin" + (p.pinned ? " on" : "")} data-act="pin-project" title={p.pinned ? t.unpin : t.pin} aria-label={p.pinned ? t.unpin : t.pin} onClick={props.onPin}>
          <Icon name="pin" />
        </button>
      )}
    </div>
  );
}

const WAITING = ["waiting_permission", "maybe_waiting_permission", "waiting_answer"];

/// The groups of the session list: working, waiting, the latest, pinned, by programs, earlier.
export function sessionGroups(list: SessionRecord[]): { key: keyof ReturnType<typeof groupNames>; items: SessionRecord[] }[] {
  const live = list.filter((s) => !s.archived && s.status !== "archived");
  const newest = (a: SessionRecord, b: SessionRecord) => Date.parse(b.last_activity ?? "") - Date.parse(a.last_activity ?? "");
  const working = live.filter((s) => s.status === "working");
  const waiting = live.filter((s) => WAITING.includes(s.status ?? "")).sort((a, b) => WAITING.indexOf(a.status!) - WAITING.indexOf(b.status!) || newest(a, b));
  const rest = live.filter((s) => s.status !== "working" && !WAITING.includes(s.status ?? ""));
  const latest = rest.filter((s) => !s.pinned && !s.by_program).sort(newest).slice(0, 1);
  const pinned = rest.filter((s) => s.pinned);
  const programs = rest.filter((s) => !s.pinned && s.by_program);
  const earlier = rest.filter((s) => !latest.includes(s) && !s.pinned && !s.by_program).sort(newest);
  return (
    [
      { key: "working", items: working },
      { key: "waiting", items: waiting },
      { key: "latest", items: latest },
      { key: "pinned", items: pinned },
      { key: "programs", items: programs },
      { key: "earlier", items: earlier },
    ] as const
  ).filter((g) => g.items.length > 0) as any;
}
const groupNames = () => ({ working: 0, waiting: 0, latest: 0, pinned: 0, programs: 0, earlier: 0 });

export function SessionList(props: { sessions: SessionRecord[] | null; chosen: string | null; pending: Pending | null; onOpen: (s: SessionRecord) => void }) {
  const { t, f } = useWords();
  const [filter, setFilter] = useState("");
  const [showArchived, setShowArchived] = useState(false);
  const all = props.sessions ?? [];
  const match = (s: SessionRecord) => (s.title || t.empty).toLowerCase().includes(filter.toLowerCase());
  const shown = all.filter(match);
  const archived = shown.filter((s) => s.archived || s.status === "archived");
  const groups = sessionGroups(shown);
  return (
    <section class="session-list" data-part="sessions">
      {all.length > 0 && (
        <input class="field" data-part="session-filter" placeholder={t.findSession} value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
      )}
      {props.pending && (
        <div class="sess big chosen" data-part="pending-run">
          <span class="sess-title">{props.pending.name}</span>
          <span class="muted">{t.newSession}</span>
        </div>
      )}
      {props.sessions === null ? null : filter && !shown.length ? <p class="hint">{t.nothingFound}</p> : null}
      {groups.map((g, gi) => (
        <div class="sess-group" key={g.key} data-part={`group-${g.key}`}>
          <h4>
            {t.groups[g.key]} <span class="muted">{g.items.length}</span>
          </h4>
          {g.items.map((s) => (
            <SessionEntry key={s.id} s={s} big={gi < 4 && g.key !== "programs" && g.key !== "earlier"} chosen={s.id === props.chosen} onOpen={() => props.onOpen(s)} />
          ))}
        </div>
      ))}
      {archived.length > 0 && (
        <div class="sess-group">
          <button class="fold" data-act="fold-archived-sessions" onClick={() => setShowArchived(!showArchived)}>
            {f(t.archivedSessions, { n: archived.length })}
          </button>
          {(showArchived || filter) && archived.map((s) => <SessionEntry key={s.id} s={s} big={false} chosen={s.id === props.chosen} onOpen={() => props.onOpen(s)} />)}
        </div>
      )}
    </section>
  );
}

function SessionEntry(props: { s: SessionRecord; big: boolean; chosen: boolean; onOpen: () => void }) {
  const { t, lang, now } = useWords();
  const s = props.s;
  const cls = statusClass(s.status);
  return (
    <button class={"sess" + (props.big ? " big" : "") + (props.chosen ? " chosen" : "")} data-act="open-session" data-id={s.id} onClick={props.onOpen}>
      <span class="row">
        {s.status === "working" ? <Spinner /> : <span class={"dot " + cls} />}
        <span class="sess-title grow">{s.title || t.empty}</span>
        {s.pinned && (
          <span class="muted" title={t.pin}>
            <Icon name="pin" size={12} />
          </span>
        )}
        <span class="time">{formatAgo(lang, s.last_activity, now)}</span>
      </span>
      <span class="row sess-facts">
        <span class={"state " + cls}>{t.status[s.status ?? "idle"] ?? s.status}</span>
        <span class="muted">{agentName(s.provider)}</span>
        {s.outside && <span class="muted">in {outsidePlace(lang, s.outside)}</span>}
        {s.by_program && <span class="muted">{t.byProgram}</span>}
      </span>
      {props.big && s.last_prompt && <span class="sess-prompt muted">{s.last_prompt}</span>}
    </button>
  );
}

export function WaitingList(props: { waiting: SessionRecord[]; projects: Project[]; onOpen: (s: SessionRecord) => void }) {
  const { t, lang, now } = useWords();
  return (
    <>
      <h2>
        {t.waitingTitle} <span class="muted">{props.waiting.length || ""}</span>
      </h2>
      <div class="list" data-part="waiting">
        {props.waiting.length === 0 ? (
          <p class="hint">{t.noneWaiting}</p>
        ) : (
          props.waiting.map((s) => (
            <button key={s.id} class="wait-item" data-act="open-waiting" onClick={() => props.onOpen(s)}>
              <span class="sess-title">
                {s.pinned && <Icon name="pin" size={12} />}
                {s.title || t.empty}
              </span>
              <span class="muted">{props.projects.find((p) => p.id === s.project_id)?.name ?? ""}</span>
              <span class="row">
                <span class={"chip " + statusClass(s.status)}>{t.status[s.status ?? "idle"]}</span>
                <span class="time">{formatAgo(lang, s.last_activity, now)}</span>
              </span>
            </button>
          ))
        )}
      </div>
    </>
  );
}

export { failureText };

/// The settings of the chosen project: its importance and archiving it. Archiving is
/// checked against the lists afterwards, so an answer of success that did not take is told.
export function ProjectSettings(props: { project: Project; onArchived: () => void; onRefresh: () => void }) {
  const { t, f } = useWords();
  const p = props.project;
  const [asking, setAsking] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const archive = async () => {
    setBusy(true);
    setError("");
    try {
      await localClient.archiveProject(p.id, true);
      const [listed, archived] = await Promise.all([localClient.projects(), localClient.projectsArchived()]);
      const still = Array.isArray(listed) && listed.some((x: Project) => x.id === p.id);
      const stored = Array.isArray(archived) && archived.some((x: Project) => x.id === p.id);
      if (still || !stored) setError(t.archiveStill);
      else props.onArchived();
    } catch (e) {
      setError(f(t.archiveFailed, { e: failureText(e) }));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div class="card project-settings" data-part="project-settings">
      <label class="check">
        <input
          type="checkbox"
          data-act="important"
          checked={p.priority === 1}
          onChange={(e) => localClient.updateProject(p.id, { priority: (e.target as HTMLInputElement).checked ? 1 : 0 }).then(props.onRefresh, () => {})}
        />
        {t.important}
      </label>
      {!asking ? (
        <div>
          <button class="btn small danger" data-act="archive-project" onClick={() => setAsking(true)}>
            {t.archiveThis}
          </button>
        </div>
      ) : (
        <div class="card refusal question">
          <p>
            {f(t.archiveAsk, { p: p.name })}
            {(p.working ?? 0) > 0 && " " + f(t.archiveWorking, { n: p.working })}
          </p>
          <div class="row">
            <button class="btn danger" data-act="archive-yes" disabled={busy} onClick={archive}>
              {t.archiveYes}
            </button>
            <button class="btn ghost" onClick={() => setAsking(false)}>
              {t.composer.cancel}
            </button>
          </div>
        </div>
      )}
      {error && (
        <p class="bad-text" data-part="archive-error">
          {error}
        </p>
      )}
    </div>
  );
}

interface TidyCount {
  asked: number;
  done: number;
  pinned: number;
  busy: number;
}

const dayText = (ms: number) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
};

/// Hiding or archiving many projects at once: counts on every change, then acts.
export function TidyCard(props: { onClose: () => void; onRefresh: () => void }) {
  const { t, f } = useWords();
  const d = t.tidy;
  const [act, setAct] = useState<"hide" | "archive">("hide");
  const [by, setBy] = useState<"unpinned" | "date">("unpinned");
  const [day, setDay] = useState(() => dayText(Date.now() - 30 * 86400_000));
  const [count, setCount] = useState<TidyCount | null>(null);
  const [said, setSaid] = useState("");
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);
  // The chosen day at 00:00 local time.
  const beforeMs = by === "date" ? new Date(day + "T00:00:00").getTime() : 0;
  const recount = () => {
    setCount(null);
    localClient.tidyProjects(by, beforeMs, "count").then(
      (c: TidyCount) => setCount(c),
      (e: unknown) => setSaid(f(d.failed, { e: failureText(e) })),
    );
  };
  useEffect(recount, [by, beforeMs]);
  const run = () => {
    if (!count) return;
    setBusy(true);
    localClient.tidyProjects(by, beforeMs, act).then(
      (c: TidyCount) => {
        setBusy(false);
        props.onRefresh();
        if (c.done < c.asked) setSaid(f(d.partly, { d: c.done, n: c.asked }));
        else {
          setSaid(f(act === "hide" ? d.hidden : d.archived, { n: c.done }));
          setDone(true);
        }
        recount();
      },
      (e: unknown) => {
        setBusy(false);
        setSaid(f(d.failed, { e: failureText(e) }));
      },
    );
  };
  const n = count?.asked ?? 0;
  return (
    <div class="card tidy" data-part="tidy">
      <div class="row" role="radiogroup">
        {(["hide", "archive"] as const).map((a) => (
          <button key={a} class={"chip-btn" + (act === a ? " on" : "")} data-act={`tidy-${a}`} title={a === "hide" ? d.hideHelp : d.archiveHelp} onClick={() => setAct(a)}>
            {d[a]}
          </button>
        ))}
      </div>
      <label class="check">
        <input type="radio" name="tidy-by" data-act="tidy-unpinned" checked={by === "unpinned"} onChange={() => setBy("unpinned")} />
        {d.unpinned}
      </label>
      <label class="check">
        <input type="radio" name="tidy-by" data-act="tidy-date" checked={by === "date"} onChange={() => setBy("date")} />
        {d.before}
        <input type="date" class="field" data-part="tidy-day" value={day} max={dayText(Date.now() + 86400_000)} onChange={(e) => (setBy("date"), setDay((e.target as HTMLInputElement).value))} />
      </label>
      <p data-part="tidy-count">
        {count === null ? d.counting : n === 0 ? d.none : f(act === "hide" ? d.toHide : d.toArchive, { n })}
        {count && (count.pinned > 0 || count.busy > 0) && " " + f(d.left, { p: count.pinned, b: count.busy })}
      </p>
      <div class="row">
        <button class={"btn" + (act === "archive" ? " danger" : " primary")} data-act="tidy-run" disabled={!n || busy} onClick={run}>
          {f(act === "hide" ? d.hideN : d.archiveN, { n })}
        </button>
        <button class="btn ghost" data-act="tidy-close" onClick={props.onClose}>
          {done ? t.shut : t.composer.cancel}
        </button>
      </div>
      {said && (
        <p class="muted" data-part="tidy-said">
          {said}
        </p>
      )}
    </div>
  );
}
