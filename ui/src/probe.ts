// The probe mode of the page: when the studio's `probe` command answers a non-empty text,
// the page walks itself through the scene that text names (a form name, then fields split
// by "|", lists inside a field split by ";;") and tells the studio what it saw with
// `probe_report`. Whoever runs the studio so reads the report from its data folder. The
// page's other probe signals (`probe-lang`, `probe-attach`) are taken by the views.
import { localClient } from "./client";
import { signal } from "./shared";

export interface ProbeText {
  form: string;
  fields: string[];
}

export function probeParse(text: string): ProbeText {
  const [form, ...fields] = text.split("|");
  return { form, fields };
}

/// The steps of a field: its ";;"-separated entries, blanks left out.
export const probeSteps = (field: string | undefined): string[] => (field ?? "").split(";;").filter((s) => s.trim() !== "");

const box = (el: Element | null) => {
  if (!el) return null;
  const r = el.getBoundingClientRect();
  return { x: Math.round(r.x), y: Math.round(r.y), width: Math.round(r.width), height: Math.round(r.height) };
};

/// The view report: what the window shows now, its whole visible text among it.
export function viewReport(view: string): Record<string, unknown> {
  const root = document.documentElement;
  const lights = document.querySelector(".titlebar .lights");
  return {
    view,
    language: root.getAttribute("lang"),
    platform: root.getAttribute("data-platform"),
    theme: root.getAttribute("data-theme"),
    width: window.innerWidth,
    height: window.innerHeight,
    lights: lights ? { ...box(lights), visibility: getComputedStyle(lights).visibility } : null,
    // The dialog sections of the shown veils (a fixed veil has no offset parent, so its boxes decide).
    dialogs: [...document.querySelectorAll("[role=dialog] > .dialog")].filter((d) => d.getClientRects().length > 0).map(box),
    text: document.body.innerText,
  };
}

// Sets a value as the person would: the element's own setter, then the event the views listen to.
function valueSet(el: HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement, value: string) {
  const proto = Object.getPrototypeOf(el);
  const setter = Object.getOwnPropertyDescriptor(proto, "value")?.set;
  if (setter) setter.call(el, value);
  else el.value = value;
  el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
}

/// One step of a `click` walk: "selector=>value" sets a select or a text field, anything
/// else clicks its selector; text fields then take the focus. False when nothing matched.
export function probeStep(step: string): boolean {
  const at = step.indexOf("=>");
  const selector = at >= 0 ? step.slice(0, at) : step;
  let el: Element | null = null;
  try {
    el = document.querySelector(selector);
  } catch {
    return false;
  }
  if (!el) return false;
  const field = el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement;
  if (at >= 0 && field) valueSet(el as HTMLInputElement, step.slice(at + 2));
  else (el as HTMLElement).click();
  if (el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement) el.focus();
  el.scrollIntoView?.({ block: "nearest" });
  return true;
}

const report = (body: unknown) => localClient.probeReport(JSON.stringify(body, null, 1)).catch(() => {});

/// How long the `click` walk keeps reporting after its last step, and how often.
export const WATCH_MS = 120_000;
export const WATCH_EVERY_MS = 2_000;

/// Runs the probe text's form once; timers count from now.
export function probeRun(text: string): void {
  const { form, fields } = probeParse(text);
  if (form === "click") {
    const steps = probeSteps(fields[0]);
    if (fields[1]) signal("probe-lang", fields[1]);
    const done: boolean[] = [];
    steps.forEach((s, i) => setTimeout(() => done.push(probeStep(s)), 5000 + 2000 * i));
    // After the last step the view report follows the scene while it goes on, so that a
    // run the steps started can be watched to its end; `steps` says which steps matched.
    const start = 5000 + 2000 * steps.length;
    for (let t = 0; t <= WATCH_MS; t += WATCH_EVERY_MS)
      setTimeout(() => report({ ...viewReport("click"), steps: done, seconds: Math.round((start + t) / 1000) }), start + t);
    return;
  }
  document.documentElement.setAttribute("data-spin", text);
}

/// Asks the studio for the probe text and runs it when there is one.
export function probeBegin(): void {
  localClient.probe().then(
    (text: unknown) => {
      if (typeof text === "string" && text !== "") probeRun(text);
    },
    () => {},
  );
}
