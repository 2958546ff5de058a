// The settings dialog: the studio's own settings of this computer in groups (look, how
// sessions work, writing and sending, languages of sessions), the block about this build
// and its update, and the way to quit the studio completely. Every choice is written the
// moment it changes; a failed write is dropped and the dialog keeps showing the choice.
import { useEffect, useState } from "preact/hooks";
import { failureText, localClient } from "./client";
import { listen } from "./ipc";
import { Dialog, signal, useWords } from "./shared";
import { fillText, type Lang } from "./texts";

export const THEMES = ["studio-light", "studio-dark", "light", "green", "calm", "mac"];
export const SIZES = ["small", "medium", "large", "xlarge"];

export interface LookChange {
  lang?: Lang;
  theme?: string;
  size?: string;
  sendKey?: "enter" | "ctrl";
}

/// The settings the dialog reads and writes as stored (the look comes from the page).
export const SESSION_KEYS = ["cli.claude.todo", "prompt.suggest", "permit.explain", "cli.claude.run", "continue.auto", "queue.off", "lang.reply", "lang.code"];

interface LanguageOffer {
  code: string;
  native: string;
}

function Choice(props: { label: string; help?: string; part: string; value: string; options: [string, string][]; onChange: (v: string) => void }) {
  return (
    <label class="setting" title={props.help}>
      <span>{props.label}</span>
      <select class="select" data-part={props.part} value={props.value} onChange={(e) => props.onChange((e.target as HTMLSelectElement).value)}>
        {props.options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
}

export function SettingsDialog(props: { look: { lang: Lang; theme: string; size: string; sendKey: "enter" | "ctrl" }; onLook: (c: LookChange) => void; onQuit: () => void; onClose: () => void }) {
  const { t, lang } = useWords();
  const s = t.settingsDialog;
  const [stored, setStored] = useState<Record<string, string>>({});
  const [languages, setLanguages] = useState<LanguageOffer[]>([]);
  useEffect(() => {
    Promise.all(SESSION_KEYS.map((k) => localClient.getSetting(k).then((v: unknown) => (typeof v === "string" ? v : ""), () => ""))).then((values) =>
      setStored(Object.fromEntries(SESSION_KEYS.map((k, i) => [k, values[i]]))),
    );
    localClient.languages().then(
      (l: unknown) => setLanguages(Array.isArray(l) ? l.filter((x) => x && typeof x.code === "string" && typeof x.native === "string") : []),
      () => {},
    );
    // The line of prompts may be turned off from a queued prompt's menu meanwhile.
    const again = () => localClient.getSetting("queue.off").then((v: unknown) => setStored((o) => ({ ...o, "queue.off": typeof v === "string" ? v : "" })), () => {});
    window.addEventListener("queue-setting", again);
    return () => window.removeEventListener("queue-setting", again);
  }, []);

  const write = (key: string, value: string) => {
    setStored((o) => ({ ...o, [key]: value }));
    localClient.setSetting(key, value).catch(() => {});
    if (key === "queue.off") signal("queue-setting");
  };
  const lookWrite = (key: string, value: string, change: LookChange) => {
    localClient.setSetting(key, value).catch(() => {});
    props.onLook(change);
  };
  // Read as off only when stored as "off".
  const onOff = (key: string) => (stored[key] === "off" ? "off" : "");
  const pairs = (m: Record<string, string>): [string, string][] => Object.entries(m);
  const appLanguage = lang === "en" ? s.englishOnly : languages.find((l) => l.code === lang)?.native ?? lang;

  return (
    <Dialog title={s.title} part="settings" onClose={props.onClose}>
      <div class="settings-body">
        <AboutSection />
        <section class="group" data-part="group-look">
          <h4>{s.look}</h4>
          <Choice label={s.theme} part="set-theme" value={props.look.theme} options={THEMES.map((v) => [v, s.themes[v]])} onChange={(v) => lookWrite("theme", v, { theme: v })} />
          <Choice label={s.size} part="set-size" value={props.look.size} options={SIZES.map((v) => [v, s.sizes[v]])} onChange={(v) => lookWrite("size", v, { size: v })} />
          <Choice label={s.language} part="set-lang" value={props.look.lang} options={[["en", "English"], ["ja", "日本語"]]} onChange={(v) => lookWrite("lang", v, { lang: v as Lang })} />
        </section>
        <section class="group" data-part="group-sessions">
          <h4>{s.sessions}</h4>
          <Choice label={s.todo} help={s.todoHelp} part="set-todo" value={onOff("cli.claude.todo")} options={[["", s.on], ["off", s.off]]} onChange={(v) => write("cli.claude.todo", v)} />
          <Choice label={s.suggest} help={s.suggestHelp} part="set-suggest" value={onOff("prompt.suggest")} options={[["", s.on], ["off", s.off]]} onChange={(v) => write("prompt.suggest", v)} />
          <Choice label={s.explain} help={s.explainHelp} part="set-explain" value={onOff("permit.explain")} options={[["", s.on], ["off", s.off]]} onChange={(v) => write("permit.explain", v)} />
          <Choice label={s.run} help={s.runHelp} part="set-run" value={stored["cli.claude.run"] ?? ""} options={pairs(s.runIn)} onChange={(v) => write("cli.claude.run", v)} />
          <Choice label={s.continueAuto} help={s.continueHelp} part="set-continue" value={stored["continue.auto"] ?? ""} options={pairs(s.continueIn)} onChange={(v) => write("continue.auto", v)} />
        </section>
        <section class="group" data-part="group-writing">
          <h4>{s.writing}</h4>
          <Choice
            label={s.sendKey}
            part="set-send-key"
            value={props.look.sendKey}
            options={[["enter", t.composer.enterSends], ["ctrl", t.composer.ctrlSends]]}
            onChange={(v) => lookWrite("send_key", v, { sendKey: v === "ctrl" ? "ctrl" : "enter" })}
          />
          <Choice label={s.queue} part="set-queue" value={stored["queue.off"] === "1" ? "1" : ""} options={pairs(s.queueIn)} onChange={(v) => write("queue.off", v)} />
        </section>
        <section class="group" data-part="group-languages">
          <h4>{s.languages}</h4>
          <Choice
            label={s.reply}
            help={s.replyHelp}
            part="set-reply"
            value={stored["lang.reply"] ?? ""}
            options={[["", fillText(lang, s.replyAsApp, { l: appLanguage })], ...languages.map((l): [string, string] => [l.code, l.native]), ["none", s.englishOnly]]}
            onChange={(v) => write("lang.reply", v)}
          />
          <Choice label={s.code} help={s.codeHelp} part="set-code" value={stored["lang.code"] ?? ""} options={pairs(s.codeIn)} onChange={(v) => write("lang.code", v)} />
        </section>
        <footer class="row settings-foot">
          <button class="btn danger" data-act="quit-studio" title={s.quitHelp} onClick={() => (props.onClose(), props.onQuit())}>
            {s.quit}
          </button>
          <span class="grow" />
          <button class="btn" data-act="settings-close" ref={(b) => b?.focus()} onClick={props.onClose}>
            {t.shut}
          </button>
        </footer>
      </div>
    </Dialog>
  );
}

interface UpdateState {
  mine?: { version?: string; number?: number; built?: string; commit?: string };
  step?: string;
  found?: { built?: string } | null;
  bytes_done?: number;
  bytes_total?: number;
  busy?: unknown[] | number;
  problem?: string;
}

const BUSY_STEPS = ["looking", "fetching", "ready", "waiting", "restarting"];

/// This build and its update: read at once and on every update or window event while
/// the window is shown.
export function AboutSection() {
  const { t, lang } = useWords();
  const s = t.settingsDialog;
  const [state, setState] = useState<UpdateState | null>(null);
  const [failure, setFailure] = useState("");
  const read = () => {
    if (document.documentElement.getAttribute("data-hidden") === "yes") return;
    localClient.newerState().then((v: UpdateState) => setState(v && typeof v === "object" ? v : null), () => {});
  };
  useEffect(() => {
    read();
    const stops = [listen("newer-changed", read), listen("window-visible", (shown) => shown === true && read())];
    return () => stops.forEach((f) => f());
  }, []);
  const look = () => {
    setFailure("");
    localClient.newerLook().then(read, (e: unknown) => setFailure(failureText(e)));
  };
  const mine = state?.mine ?? {};
  // A build time that reads as a date and time is shown in the page's format, else as stored.
  const when = (v: string | undefined) => {
    const d = v && /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/.test(v) ? new Date(v) : null;
    return d && !isNaN(d.getTime()) ? d.toLocaleString(lang === "ja" ? "ja-JP" : "en-US") : v ?? "";
  };
  const step = state?.step ?? "idle";
  const found = String(state?.found?.built ?? "");
  const total = Number(state?.bytes_total ?? 0);
  const percent = total > 0 ? Math.floor((Number(state?.bytes_done ?? 0) * 100) / total) : 0;
  const busy = Array.isArray(state?.busy) ? state!.busy.length : Number(state?.busy ?? 0);
  const line = s.steps[step] ? fillText(lang, s.steps[step], { b: found, p: step === "failed" ? state?.problem ?? "" : percent, n: busy }) : "";
  return (
    <section class="group about" data-part="about">
      <h4>{s.about}</h4>
      {state && (
        <p>
          {fillText(lang, s.build, { v: String(mine.version ?? "").split(" ")[0], b: when(mine.built) })}{" "}
          {mine.commit && (
            <span class="mono muted" dir="ltr">
              {mine.commit}
            </span>
          )}
        </p>
      )}
      <div class="row">
        <button class="btn small" data-act="newer-look" disabled={BUSY_STEPS.includes(step)} onClick={look}>
          {s.look4}
        </button>
        {line && (
          <span class={step === "failed" ? "bad-text" : "muted"} data-part="update-step">
            {line}
          </span>
        )}
      </div>
      {failure && (
        <p class="bad-text" role="alert">
          {failure}
        </p>
      )}
    </section>
  );
}
