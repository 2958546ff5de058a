// Dialogs of the workbench: adding a project on this computer, and the permission chip of
// the title bar with the dialog that chooses what sessions may do without asking.
import { useContext, useEffect, useState } from "preact/hooks";
import { ClientContext, failureText, localClient } from "./client";
import { listen } from "./ipc";
import { Dialog, Icon, useWords } from "./shared";
import { agentProgramName } from "./texts";
import type { Project } from "./lists";

interface Account {
  id: number;
  provider?: string;
  name?: string;
}

/// The id of a new project in the answer of `project_add`.
const projectIdOf = (a: unknown): number | null =>
  typeof a === "number" ? a : a && typeof a === "object" && typeof (a as any).id === "number" ? (a as any).id : null;

export function AddProjectDialog(props: { onClose: () => void; onAdded: (id: number | null) => void }) {
  const client = useContext(ClientContext);
  const { t, f } = useWords();
  const d = t.addDialog;
  const [path, setPath] = useState<string | null>(null);
  const [accounts, setAccounts] = useState<Account[]>([]);
  const [chosen, setChosen] = useState<Record<string, number>>({});
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    client.accounts(undefined, true).then((a: unknown) => setAccounts(Array.isArray(a) ? a : []), () => {});
  }, []);
  const byProvider = new Map<string, Account[]>();
  for (const a of accounts) {
    const p = a.provider ?? "claude";
    byProvider.set(p, [...(byProvider.get(p) ?? []), a]);
  }
  const choices = [...byProvider].filter(([, list]) => list.length >= 2);
  const add = () => {
    if (!path) return;
    setBusy(true);
    setError("");
    const extra: Record<string, number> = {};
    if (chosen.codex !== undefined) extra.codex_account = chosen.codex;
    if (chosen.grok !== undefined) extra.grok_account = chosen.grok;
    client.addProject(path, chosen.claude ?? 0, extra).then(
      (a: unknown) => props.onAdded(projectIdOf(a)),
      (e: unknown) => {
        setBusy(false);
        setError(failureText(e));
      },
    );
  };
  return (
    <Dialog title={d.title} onClose={props.onClose} part="add-project">
      <div class="row">
        <span class="grow">
          <strong>{d.folder}</strong>
          <div class={path ? "mono" : "muted"} data-part="chosen-folder">
            {path ?? d.none}
          </div>
        </span>
        <button
          class="btn"
          data-act="pick-folder"
          onClick={() => client.pickFolder().then((p: unknown) => typeof p === "string" && p && setPath(p), (e: unknown) => setError(failureText(e)))}
        >
          {d.choose}
        </button>
      </div>
      {choices.map(([provider, list]) => (
        <label key={provider} class="check" style={{ display: "grid" }}>
          {f(d.whichAccount, { c: agentProgramName(provider) })}
          <select class="select" data-part={`account-${provider}`} onChange={(e) => setChosen({ ...chosen, [provider]: Number((e.target as HTMLSelectElement).value) })}>
            {list.map((a) => (
              <option key={a.id} value={a.id}>
                {a.id === 0 ? f(d.usual, { c: agentProgramName(provider) }) : a.name}
              </option>
            ))}
          </select>
        </label>
      ))}
      <div class="row">
        <button class="btn primary" data-act="add-project" disabled={!path || busy} onClick={add}>
          {d.add}
        </button>
        <button class="btn ghost" onClick={props.onClose}>
          {t.composer.cancel}
        </button>
      </div>
      {error && (
        <p class="bad-text" data-part="add-error">
          {error}
        </p>
      )}
    </Dialog>
  );
}

interface Scope {
  mode: string;
  chosen?: string | null;
  custom?: string[] | null;
  unasked?: string[];
  waits_for_acceptance?: boolean;
}
interface PermitView {
  policy: Scope;
  project?: Scope | null;
  modes: Record<string, string[]>;
  project_modes?: Record<string, string[]>;
  groups: string[];
}

const MODES = ["safe", "medium", "full", "custom"];

/// The groups a choice approves: the mode's own, or for `custom` the ticked ones; reading
/// in the project is always approved.
export function approvedGroups(view: PermitView, projectScope: boolean, mode: string, custom: string[]): string[] {
  const table = projectScope && view.project_modes ? view.project_modes : view.modes;
  const set = new Set(mode === "custom" ? custom : table?.[mode] ?? []);
  set.add("read_inside");
  return view.groups.filter((g) => set.has(g));
}

/// The title bar's chip: the mode in force of the chosen project when it has its own, else of this computer.
export function PermitChip(props: { project: Project | null; onOpen: () => void }) {
  const { t, f } = useWords();
  const [view, setView] = useState<PermitView | null>(null);
  const folder = props.project?.kind === "real" ? props.project.path : undefined;
  useEffect(() => {
    const read = () => localClient.permitView(folder).then((v: PermitView) => v && setView(v), () => {});
    read();
    const stops = [
      // The event carries this computer's policy; only the project's part is read again.
      listen("permit-changed", (policy) => {
        if (!policy || typeof policy !== "object") return void read();
        setView((v) => (v ? { ...v, policy: policy as Scope } : v));
        if (folder)
          localClient.permitView(folder).then(
            (v: PermitView) => v && setView((old) => (old ? { ...old, project: v.project } : v)),
            () => {},
          );
      }),
      listen("permit-project-changed", read),
    ];
    return () => stops.forEach((s) => s());
  }, [folder]);
  if (!view?.policy) return null;
  const scope = view.project?.chosen ? view.project : view.policy;
  const name = t.permit.modes[scope.mode] ?? scope.mode;
  const waits = !!scope.waits_for_acceptance;
  return (
    <button class={"chip-btn permit-chip" + (scope.mode === "full" ? " danger" : "") + (waits ? " wait" : "")} data-act="permissions" title={f(t.permit.chip, { m: name })} onClick={props.onOpen}>
      <Icon name="shield" size={14} /> {name}
    </button>
  );
}

export function PermitDialog(props: { project: Project | null; onClose: () => void }) {
  const { t, f } = useWords();
  const p = t.permit;
  const folder = props.project?.kind === "real" ? props.project.path : undefined;
  const [view, setView] = useState<PermitView | null>(null);
  const [error, setError] = useState("");
  const [projectScope, setProjectScope] = useState(false);
  const [mode, setMode] = useState("safe");
  const [custom, setCustom] = useState<string[]>([]);
  const start = (v: PermitView, inProject: boolean) => {
    const s = (inProject ? v.project : v.policy) ?? v.policy;
    setMode(s.chosen ?? s.mode);
    setCustom(s.custom ?? []);
  };
  useEffect(() => {
    localClient.permitView(folder).then(
      (v: PermitView) => {
        setView(v);
        const inProject = !!(v.project?.chosen && v.project_modes);
        setProjectScope(inProject);
        start(v, inProject);
      },
      (e: unknown) => setError(failureText(e)),
    );
  }, []);
  if (!view)
    return (
      <Dialog title={p.title} onClose={props.onClose} part="permissions">
        {error && <p class="bad-text">{error}</p>}
      </Dialog>
    );
  const scope = (projectScope ? view.project : view.policy) ?? view.policy;
  const approved = approvedGroups(view, projectScope, mode, custom);
  const inForce = approvedGroups(view, projectScope, scope.mode, scope.custom ?? []);
  const same = !scope.waits_for_acceptance && scope.mode === mode && approved.join() === inForce.join();
  const risky = approved.some((g) => g !== "read_inside");
  const put = () => {
    const groups = mode === "custom" ? custom : null;
    const call = projectScope && folder ? localClient.permitChooseProject(folder, mode, groups) : localClient.permitChoose(mode, groups);
    call.then(props.onClose, (e: unknown) => setError(failureText(e)));
  };
  return (
    <Dialog title={p.title} onClose={props.onClose} part="permissions">
      {folder && view.project_modes && (
        <div class="row">
          {[false, true].map((inProject) => (
            <button
              key={String(inProject)}
              class={"chip-btn" + (projectScope === inProject ? " on" : "")}
              data-act={inProject ? "scope-project" : "scope-computer"}
              onClick={() => (setProjectScope(inProject), start(view, inProject))}
            >
              {inProject ? f(p.onlyProject, { p: props.project!.name }) : p.allProjects}
            </button>
          ))}
        </div>
      )}
      {scope.waits_for_acceptance && <p class="muted">{p.waits}</p>}
      <div class="row" role="radiogroup">
        {MODES.map((m) => (
          <button key={m} class={"chip-btn" + (mode === m ? " on" : "") + (m === "full" ? " danger" : "")} data-act={`mode-${m}`} aria-checked={mode === m} role="radio" title={p.modeHelp[m]} onClick={() => setMode(m)}>
            {p.modes[m]}
          </button>
        ))}
      </div>
      <p class="muted">{p.modeHelp[mode]}</p>
      <ul class="groups">
        {view.groups.map((g) => {
          const on = approved.includes(g);
          return (
            <li key={g} class="row">
              <span class="grow">{t.permitGroups[g] ?? g}</span>
              {mode === "custom" && g !== "read_inside" ? (
                <label class="check">
                  <input
                    type="checkbox"
                    data-act={`group-${g}`}
                    checked={on}
                    onChange={(e) => setCustom((e.target as HTMLInputElement).checked ? [...custom, g] : custom.filter((x) => x !== g))}
                  />
                  {on ? p.approved : p.asks}
                </label>
              ) : (
                <span class={"chip" + (on ? " run" : "")}>{on ? p.approved : p.asks}</span>
              )}
            </li>
          );
        })}
      </ul>
      {risky && (
        <div class="card refusal question" data-part="responsibility">
          <strong>{p.yours}</strong>
          <p>{p.yoursText}</p>
        </div>
      )}
      <div class="row">
        <button class="btn primary" data-act="put-in-force" disabled={same} onClick={put}>
          {same ? p.inForce : risky ? p.accept : p.put}
        </button>
        <button class="btn ghost" onClick={props.onClose}>
          {t.shut}
        </button>
      </div>
      {error && <p class="bad-text">{error}</p>}
    </Dialog>
  );
}
