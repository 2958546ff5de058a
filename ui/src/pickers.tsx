// The composer's run options for Claude Code: the model and effort picker over the models
// Claude Code offers (`model_choice`), and the plan-mode switch. The options of a draft are
// one JSON object with `model`, `effort`, `speed` and `permission_mode`, each present only
// when set.
import { useContext, useEffect, useState } from "preact/hooks";
import { ClientContext } from "./client";
import { useSignal, useWords } from "./shared";

export interface RunOptions {
  model?: string;
  effort?: string;
  speed?: string;
  permission_mode?: string;
}

export interface ModelOffer {
  value: string;
  name: string;
  description: string;
  efforts: string[];
}

export const DEFAULT_EFFORTS = ["low", "medium", "high", "xhigh", "max"];

/// The options as stored: unset and empty fields left out; anything else gives none.
export function optionsRead(v: unknown): RunOptions {
  let o: unknown = v;
  if (typeof v === "string") {
    try {
      o = v ? JSON.parse(v) : {};
    } catch {
      o = {};
    }
  }
  const out: RunOptions = {};
  if (!o || typeof o !== "object") return out;
  for (const k of ["model", "effort", "speed", "permission_mode"] as const) {
    const x = (o as Record<string, unknown>)[k];
    if (typeof x === "string" && x) out[k] = x;
  }
  return out;
}

/// A model's short name: the description up to " · " unless it begins "newer version",
/// else the display name; " with 1M context" is shown as " (1M)".
export function shortName(description: string, displayName: string): string {
  const first = description.split(" · ")[0].trim();
  const name = first && !/^newer version/i.test(first) ? first : displayName;
  return name.replace(/ with 1M context/i, " (1M)");
}

/// The offers of a `model_choice` answer (an object with `models`, or the list itself);
/// the `default` entry is the box's own first line.
export function offersOf(answer: unknown): ModelOffer[] | null {
  const list = Array.isArray(answer) ? answer : answer && typeof answer === "object" ? (answer as { models?: unknown }).models : null;
  if (!Array.isArray(list)) return null;
  const out: ModelOffer[] = [];
  for (const m of list) {
    if (!m || typeof m !== "object" || typeof m.value !== "string" || m.value === "default") continue;
    const description = typeof m.description === "string" ? m.description : "";
    const display = typeof m.displayName === "string" ? m.displayName : m.value;
    const efforts = Array.isArray(m.supportedEffortLevels) ? m.supportedEffortLevels.filter((e: unknown) => typeof e === "string") : [];
    out.push({ value: m.value, name: shortName(description, display), description, efforts });
  }
  return out;
}

// What the description says beyond the model's name.
const aboutOf = (m: ModelOffer) => {
  const at = m.description.indexOf(" · ");
  return at >= 0 ? m.description.slice(at + 3) : m.description === m.name ? "" : m.description;
};

// Read once per computer; an answer without a list is asked again with refresh.
const offersByComputer = new Map<string, Promise<ModelOffer[]>>();

function offersRead(client: { computer: string | null; modelChoice: (refresh: boolean) => Promise<any> }): Promise<ModelOffer[]> {
  const key = client.computer ?? "";
  let p = offersByComputer.get(key);
  if (!p) {
    p = client
      .modelChoice(false)
      .then((a: unknown) => offersOf(a) ?? client.modelChoice(true).then((b: unknown) => offersOf(b) ?? []))
      .catch(() => {
        offersByComputer.delete(key);
        return [];
      });
    offersByComputer.set(key, p);
  }
  return p;
}

/// The model chip and its sheet; `onChange` gets the whole new options.
export function ModelPicker(props: { options: RunOptions; onChange: (o: RunOptions) => void }) {
  const client = useContext(ClientContext);
  const { t } = useWords();
  const c = t.composer;
  const [open, setOpen] = useState(false);
  const [offers, setOffers] = useState<ModelOffer[] | null>(null);
  useEffect(() => {
    if (open && offers === null) offersRead(client).then(setOffers);
  }, [open]);
  // The conversation may pick a model for the next message (a larger window).
  useSignal("pick-model", (v) => typeof v === "string" && v && props.onChange({ ...props.options, model: v }), [props.options]);

  const o = props.options;
  const chosen = offers?.find((m) => m.value === o.model);
  const efforts = chosen && chosen.efforts.length ? chosen.efforts : DEFAULT_EFFORTS;
  const label = (chosen?.name ?? o.model ?? c.defaultModel) + (o.effort ? " · " + (c.efforts[o.effort] ?? o.effort) : "");
  const set = (change: RunOptions) => {
    const next: RunOptions = { ...o, ...change };
    for (const k of Object.keys(next) as (keyof RunOptions)[]) if (!next[k]) delete next[k];
    props.onChange(next);
  };
  return (
    <span class="menu-box picker">
      <button class="chip-btn" data-act="model-picker" aria-expanded={open} onClick={() => setOpen(!open)}>
        {label}
      </button>
      {open && (
        <div class="menu sheet" role="dialog" aria-label={c.selectModel} data-part="model-sheet">
          <h4>{c.selectModel}</h4>
          <button class={"menu-item" + (!o.model ? " on" : "")} data-act="model" data-value="" onClick={() => set({ model: undefined })}>
            {c.defaultModel}
          </button>
          {offers?.map((m) => (
            <button key={m.value} class={"menu-item" + (o.model === m.value ? " on" : "")} data-act="model" data-value={m.value} onClick={() => set({ model: m.value, effort: m.efforts.length && o.effort && !m.efforts.includes(o.effort) ? undefined : o.effort })}>
              <span>{m.name}</span>
              {aboutOf(m) && <span class="muted small">{aboutOf(m)}</span>}
            </button>
          ))}
          {offers !== null && offers.length === 0 && <p class="muted">{c.noModels}</p>}
          <h4>{c.effort}</h4>
          <div class="row wrap">
            {efforts.map((e) => (
              <button key={e} class={"btn small" + (o.effort === e ? " on" : " ghost")} data-act="effort" data-value={e} aria-pressed={o.effort === e} onClick={() => set({ effort: o.effort === e ? undefined : e })}>
                {c.efforts[e] ?? e}
              </button>
            ))}
          </div>
        </div>
      )}
    </span>
  );
}

/// The plan-mode switch: on a live run it changes the run's mode at once, otherwise the
/// next start takes it from the options.
export function PlanSwitch(props: { options: RunOptions; live: boolean; onChange: (o: RunOptions) => void; onMode: (mode: "plan" | "manual") => void }) {
  const { t } = useWords();
  const c = t.composer;
  const on = props.options.permission_mode === "plan";
  const flip = () => {
    const next = { ...props.options };
    if (on) delete next.permission_mode;
    else next.permission_mode = "plan";
    props.onChange(next);
    if (props.live) props.onMode(on ? "manual" : "plan");
  };
  return (
    <button class={"chip-btn" + (on ? " on" : "")} data-act="plan-mode" aria-pressed={on} title={c.planHelp + (props.live ? "" : " " + c.planNext)} onClick={flip}>
      {c.plan}
    </button>
  );
}
