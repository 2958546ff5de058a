// The studio's first page: the state of the link to the engine, this computer's projects
// and alerts, and the latest events the studio sent. It reads everything through ipc.ts.
import { useEffect, useState } from "preact/hooks";
import { ask, listen, refusalOf } from "./ipc";

interface Project {
  id: number;
  name: string;
  path: string;
}

/// Events after which the lists are read again.
export const REFRESH_EVENTS = ["alerts-changed", "run-changed", "sessions-changed", "far-changed"];
const SHOWN_EVENTS = [...REFRESH_EVENTS, "window-visible", "setup-changed", "needs-changed", "ask-quit"];

/// The words for the engine's state: its process id, or why it cannot be reached.
export function engineWords(answer: unknown, failure: unknown): string {
  if (failure !== undefined) {
    // Any refusal but engine_gone came from an engine that answered.
    const r = refusalOf(failure);
    if (r.code !== "engine_gone" && r.code !== "other") return "Engine linked";
    return "Engine not linked: " + (r.reason ?? r.code);
  }
  const pid = answer && typeof answer === "object" ? (answer as { pid?: unknown }).pid : undefined;
  return typeof pid === "number" ? `Engine linked (process ${pid})` : "Engine linked";
}

export function App() {
  const [engine, setEngine] = useState("Linking to the engine…");
  const [projects, setProjects] = useState<Project[] | null>(null);
  const [alerts, setAlerts] = useState<number | null>(null);
  const [events, setEvents] = useState<string[]>([]);

  useEffect(() => {
    let pending: ReturnType<typeof setTimeout> | null = null;
    const refresh = () => {
      ask<Project[]>("projects")
        .then((list) => setProjects(Array.isArray(list) ? list : []))
        .catch(() => setProjects([]));
      ask<unknown[]>("alerts_list")
        .then((list) => setAlerts(Array.isArray(list) ? list.length : 0))
        .catch(() => setAlerts(0));
    };
    const asked = () => {
      if (pending === null) pending = setTimeout(() => ((pending = null), refresh()), 300);
    };
    ask("ping").then(
      (a) => setEngine(engineWords(a, undefined)),
      (e) => setEngine(engineWords(undefined, e)),
    );
    refresh();
    const stops = SHOWN_EVENTS.map((name) =>
      listen(name, (payload) => {
        setEvents((old) => [`${name} ${JSON.stringify(payload ?? null)}`, ...old].slice(0, 8));
        if (REFRESH_EVENTS.includes(name) || (name === "window-visible" && payload === true)) asked();
      }),
    );
    return () => stops.forEach((s) => s());
  }, []);

  return (
    <main class="studio">
      <header class="bar" data-part="title">
        <span class="name">Tollivane</span>
        <span class="engine" data-part="engine">{engine}</span>
      </header>
      <section class="column" data-part="projects">
        <h2>Projects</h2>
        {projects === null ? (
          <p class="quiet">Reading…</p>
        ) : projects.length === 0 ? (
          <p class="quiet">No projects yet.</p>
        ) : (
          <ul>
            {projects.map((p) => (
              <li key={p.id} title={p.path}>
                {p.name}
              </li>
            ))}
          </ul>
        )}
        <p class="quiet" data-part="alerts">
          {alerts === null ? "" : alerts === 1 ? "1 alert" : `${alerts} alerts`}
        </p>
      </section>
      <section class="column" data-part="events">
        <h2>Events</h2>
        {events.length === 0 ? <p class="quiet">None yet.</p> : <ol>{events.map((e, i) => <li key={i}>{e}</li>)}</ol>}
      </section>
    </main>
  );
}
