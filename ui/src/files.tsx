// The files column of one project: a tree of its folder read level by level, the git
// marks beside the names, a filter over names, new files and folders, and moving an entry
// to the system Trash after a question. The engine reads and changes the files; links and
// .git are shown and never opened.
import { useContext, useEffect, useRef, useState } from "preact/hooks";
import { ClientContext, asRefusal } from "./client";
import type { Project } from "./lists";
import { Icon, useWords } from "./shared";
import { fillText, formatNumber, type Lang, type Texts } from "./texts";

export interface FileEntry {
  path: string;
  name: string;
  folder: boolean;
  link?: boolean;
  heavy?: boolean;
  bytes?: number;
  media?: string;
}

type Listing = { entries: FileEntry[]; limited: boolean } | "reading" | "failed";

/// The sentence of a refusal: the first file code it holds, else the general one.
export function filesErrorText(t: Texts, e: unknown): string {
  const r = asRefusal(e);
  const text = [r.code, r.reason, r.what].filter((x) => typeof x === "string").join(" ");
  const code = Object.keys(t.files.errors).find((k) => text.includes(k));
  return t.files.errors[code ?? "files_io"];
}

/// The mark shown for an entry: its own, or for a folder the first marked one beneath;
/// nothing under an ignored folder.
export function markOf(marks: Record<string, string>, entry: { path: string; folder: boolean }): string | null {
  const parts = entry.path.split("/");
  for (let i = 1; i <= parts.length; i++) if (marks[parts.slice(0, i).join("/")] === "ignored") return null;
  const own = marks[entry.path];
  if (own) return own;
  if (!entry.folder) return null;
  const below = Object.keys(marks)
    .filter((p) => p.startsWith(entry.path + "/") && marks[p] !== "ignored")
    .sort()[0];
  return below ? marks[below] : null;
}

const parentOf = (path: string) => (path.includes("/") ? path.slice(0, path.lastIndexOf("/")) : "");
const opensHere = (e: FileEntry) => e.folder && !e.link && e.name !== ".git";
const iconOf = (e: FileEntry) => (e.folder ? "folder" : "file");

export function FilesColumn(props: { project: Project; onClose: () => void }) {
  const client = useContext(ClientContext);
  const { t, lang } = useWords();
  const w = t.files;
  const id = props.project.id;
  const [levels, setLevels] = useState<Record<string, Listing>>({});
  const [open, setOpen] = useState<string[]>([]);
  const [marks, setMarks] = useState<Record<string, string>>({});
  const [filter, setFilter] = useState("");
  const [matches, setMatches] = useState<Listing | null>(null);
  const [chosen, setChosen] = useState<FileEntry | null>(null);
  const [naming, setNaming] = useState<{ parent: string; folder: boolean; name: string } | null>(null);
  const [asking, setAsking] = useState<FileEntry | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const openNow = useRef(open);
  openNow.current = open;

  const readLevel = (path: string) =>
    client.projectFiles(id, path).then(
      (a: any) => setLevels((l) => ({ ...l, [path]: { entries: Array.isArray(a?.entries) ? a.entries : [], limited: !!a?.limited } })),
      () => setLevels((l) => ({ ...l, [path]: "failed" })),
    );
  const readMarks = () => client.projectFilesGit(id).then((m: unknown) => setMarks(m && typeof m === "object" ? (m as Record<string, string>) : {}), () => {});
  const readAll = () => Promise.all([...["", ...openNow.current].map(readLevel), readMarks()]);

  useEffect(() => {
    setLevels({ "": "reading" });
    setOpen([]);
    setChosen(null);
    readLevel("");
    readMarks();
  }, [id]);

  // The filter asks 250 ms after the last key.
  useEffect(() => {
    const q = filter.trim();
    if (!q) return setMatches(null);
    setMatches("reading");
    const timer = setTimeout(() => {
      client.projectFiles(id, "", q).then(
        (a: any) => setMatches({ entries: Array.isArray(a?.entries) ? a.entries : [], limited: !!a?.limited }),
        () => setMatches("failed"),
      );
    }, 250);
    return () => clearTimeout(timer);
  }, [filter, id]);

  // Read again every 6 s while nothing is in the middle and the window has the focus.
  const quiet = !busy && !filter.trim() && !naming && !asking;
  useEffect(() => {
    if (!quiet) return;
    const timer = setInterval(() => document.hasFocus() && document.visibilityState !== "hidden" && readAll(), 6000);
    return () => clearInterval(timer);
  }, [quiet, id]);

  const toggle = (e: FileEntry) => {
    if (!opensHere(e)) return;
    if (open.includes(e.path)) setOpen(open.filter((p) => p !== e.path && !p.startsWith(e.path + "/")));
    else {
      setOpen([...open, e.path]);
      setLevels((l) => ({ ...l, [e.path]: l[e.path] ?? "reading" }));
      readLevel(e.path);
    }
  };
  const act = async (work: () => Promise<unknown>) => {
    setBusy(true);
    setError("");
    try {
      await work();
    } catch (e) {
      setError(filesErrorText(t, e));
    } finally {
      setBusy(false);
      readAll();
    }
  };
  const target = chosen ? (chosen.folder && opensHere(chosen) ? chosen.path : parentOf(chosen.path)) : "";
  const make = () => {
    const n = naming;
    if (!n || !n.name.trim()) return;
    setNaming(null);
    act(() => client.projectFileMake(id, n.parent, n.name.trim(), n.folder));
  };
  const trash = (e: FileEntry) => {
    setAsking(null);
    setChosen(null);
    act(() => client.projectFileTrash(id, e.path, true));
  };

  const rows: { e: FileEntry; depth: number }[] = [];
  const walk = (path: string, depth: number) => {
    const l = levels[path];
    if (!l || typeof l === "string") return;
    for (const e of l.entries) {
      rows.push({ e, depth });
      if (open.includes(e.path)) walk(e.path, depth + 1);
    }
  };
  const shown = matches ?? levels[""];
  if (matches && typeof matches !== "string") matches.entries.forEach((e) => rows.push({ e, depth: 0 }));
  else walk("", 0);
  const limited = Object.values(levels).some((l) => typeof l !== "string" && l.limited) || (matches && typeof matches !== "string" && matches.limited);

  return (
    <section class="column files" data-part="files">
      <header class="files-head row">
        <h3 class="grow">{w.title}</h3>
        <button class="btn small ghost" data-act="files-close" onClick={props.onClose}>
          {w.close}
        </button>
      </header>
      <div class="muted files-project">{props.project.name}</div>
      <div class="row files-tools">
        <button class="btn small" data-act="file-new" disabled={busy} onClick={() => setNaming({ parent: target, folder: false, name: "" })}>
          {w.newFile}
        </button>
        <button class="btn small" data-act="folder-new" disabled={busy} onClick={() => setNaming({ parent: target, folder: true, name: "" })}>
          {w.newFolder}
        </button>
        <button class="btn small ghost" data-act="files-refresh" disabled={busy} onClick={() => readAll()}>
          {w.refresh}
        </button>
        <button class="btn small ghost" data-act="files-collapse" onClick={() => setOpen([])}>
          {w.collapse}
        </button>
        <button class="btn small ghost" data-act="file-trash" disabled={busy || !chosen} onClick={() => chosen && setAsking(chosen)}>
          {w.trash}
        </button>
      </div>
      <input class="field" data-part="files-filter" placeholder={w.filter} value={filter} onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
      {naming && (
        <div class="row files-naming">
          <span class="muted mono">{naming.parent ? naming.parent + "/" : ""}</span>
          <input
            class="field grow"
            data-part="file-name"
            placeholder={w.nameHere}
            value={naming.name}
            ref={(el) => {
              if (el && document.activeElement !== el) el.focus();
            }}
            onInput={(e) => setNaming({ ...naming, name: (e.target as HTMLInputElement).value })}
            onKeyDown={(e) => (e.key === "Enter" ? make() : e.key === "Escape" && setNaming(null))}
          />
        </div>
      )}
      {asking && (
        <div class="card question" data-part="trash-question">
          <p>{w.trashAsk}</p>
          <ul class="mono">
            <li>{asking.path}</li>
          </ul>
          <div class="row">
            <button class="btn danger" data-act="trash-yes" onClick={() => trash(asking)}>
              {w.trashYes}
            </button>
            <button class="btn ghost" data-act="trash-no" onClick={() => setAsking(null)}>
              {t.composer.cancel}
            </button>
          </div>
        </div>
      )}
      {error && (
        <p class="bad-text" data-part="files-error">
          {error}
        </p>
      )}
      <div class="tree" role="tree" data-part="tree">
        {shown === "reading" && <p class="muted">{w.reading}</p>}
        {shown !== "reading" && rows.length === 0 && <p class="muted">{matches ? w.noMatch : w.empty}</p>}
        {rows.map(({ e, depth }) => (
          <FileRow key={e.path} e={e} depth={depth} lang={lang} mark={markOf(marks, e)} open={open.includes(e.path)} chosen={chosen?.path === e.path} flat={!!matches} onClick={() => (setChosen(e), toggle(e))} />
        ))}
      </div>
      {limited && <p class="muted small">{w.limited}</p>}
      <footer class="muted small" data-part="files-count">
        {fillText(lang, w.items, { n: formatNumber(lang, rows.length) })}
      </footer>
    </section>
  );
}

function FileRow(props: { e: FileEntry; depth: number; lang: Lang; mark: string | null; open: boolean; chosen: boolean; flat: boolean; onClick: () => void }) {
  const { t } = useWords();
  const e = props.e;
  const mark = props.mark && props.mark !== "ignored" ? props.mark : null;
  return (
    <div
      class={"file-row" + (props.chosen ? " chosen" : "") + (e.link ? " linked" : "")}
      role="treeitem"
      aria-expanded={opensHere(e) ? props.open : undefined}
      data-part="file"
      data-path={e.path}
      title={e.link ? t.files.link : e.path}
      style={{ paddingLeft: 6 + props.depth * 14 + "px" }}
      onClick={props.onClick}
    >
      <span class="chevron">{opensHere(e) ? (props.open ? "▾" : "▸") : ""}</span>
      <Icon name={iconOf(e)} size={14} />
      <span class="name grow">{props.flat ? e.path : e.name}</span>
      {e.link && <span class="muted">↗</span>}
      {mark && (
        <span class={"git-mark mark-" + mark} title={t.files.marks[mark] ?? mark} data-part="git-mark">
          {mark}
        </span>
      )}
    </div>
  );
}
