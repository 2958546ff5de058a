// Pieces every view shares: the language context with the page's clock, the dialog frame,
// the spinner, and the page-internal signals the views send one another.
import { createContext, type ComponentChildren } from "preact";
import { useContext, useEffect } from "preact/hooks";
import { DICTS, fillText, type Lang, type Texts } from "./texts";

export interface Words {
  lang: Lang;
  t: Texts;
  /// The page's "now", advanced by the periodic refresh.
  now: number;
  f(text: string, values?: Record<string, unknown>): string;
}

export function wordsOf(lang: Lang, now: number): Words {
  return { lang, t: DICTS[lang], now, f: (text, values) => fillText(lang, text, values) };
}

export const WordsContext = createContext<Words>(wordsOf("en", Date.now()));
export const useWords = () => useContext(WordsContext);

export function Spinner() {
  return <span class="spin" aria-hidden="true" />;
}

export function Dialog(props: { title: string; onClose: () => void; children: ComponentChildren; part?: string }) {
  const { t } = useWords();
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === "Escape" && props.onClose();
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, [props.onClose]);
  return (
    <div class="veil" role="dialog" aria-modal="true" onClick={(e) => e.target === e.currentTarget && props.onClose()}>
      <section class="dialog" data-part={props.part}>
        <header class="dialog-head">
          <h3>{props.title}</h3>
          <button class="btn small ghost" data-act="close-dialog" onClick={props.onClose}>
            {t.shut}
          </button>
        </header>
        {props.children}
      </section>
    </div>
  );
}

/// Signals among the page's views; they never leave the page.
export function signal(name: string, detail?: unknown): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

export function useSignal(name: string, fn: (detail: unknown) => void, deps: unknown[] = []): void {
  useEffect(() => {
    const h = (e: Event) => fn((e as CustomEvent).detail);
    window.addEventListener(name, h);
    return () => window.removeEventListener(name, h);
  }, deps);
}

/// A random UUID for a prompt (the engine uses it to make sending idempotent). Built from
/// getRandomValues, which the web view offers also where randomUUID is withheld.
export function newId(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const ICONS: Record<string, string> = {
  pin: "M9 3h6l-1 6 3 3v2h-4v6l-1 1-1-1v-6H6v-2l3-3z",
  search: "M10.5 4a6.5 6.5 0 1 1 0 13 6.5 6.5 0 0 1 0-13zM15.5 15.5 20 20",
  shield: "M12 3l7 3v5c0 4.5-3 8-7 10-4-2-7-5.5-7-10V6z",
  plus: "M12 5v14M5 12h14",
  code: "M9 7l-5 5 5 5M15 7l5 5-5 5",
  file: "M7 3h7l5 5v13H7zM14 3v5h5",
  folder: "M3 6h6l2 2h10v11H3z",
  gear: "M12 9a3 3 0 1 1 0 6 3 3 0 0 1 0-6zM12 3v3M12 18v3M3 12h3M18 12h3M5.6 5.6l2.1 2.1M16.3 16.3l2.1 2.1M5.6 18.4l2.1-2.1M16.3 7.7l2.1-2.1",
};

/// A line icon of the page's own (the system's fonts may lack the symbols).
export function Icon({ name, size = 16 }: { name: keyof typeof ICONS; size?: number }) {
  return (
    <svg class="icon" width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round" stroke-linecap="round" aria-hidden="true">
      <path d={ICONS[name]} />
    </svg>
  );
}

/// A column splitter: dragging sets the column's width to the pointer's distance from the
/// column's outer edge less 6 pixels; a double click or Home gives the default back; the
/// arrow keys move it by 16 pixels.
export function Splitter(props: {
  col: string;
  side: "end" | "start";
  /// The outer edge of the column it sizes, in window pixels.
  edge: () => number;
  onSize: (width: number) => void;
  onDone: () => void;
  onReset: () => void;
  width: number;
}) {
  const frame = { pending: 0 };
  const size = (x: number) => {
    const width = props.side === "end" ? x - props.edge() - 6 : props.edge() - x - 6;
    cancelAnimationFrame(frame.pending);
    frame.pending = requestAnimationFrame(() => props.onSize(width));
  };
  return (
    <div
      class="splitter"
      role="separator"
      aria-orientation="vertical"
      tabIndex={0}
      data-part={`splitter-${props.col}`}
      onPointerDown={(e) => {
        if (e.button !== 0) return;
        const el = e.currentTarget as HTMLElement;
        el.setPointerCapture(e.pointerId);
        document.documentElement.setAttribute("data-drag", "yes");
        const move = (m: PointerEvent) => size(m.clientX);
        const up = () => {
          el.removeEventListener("pointermove", move);
          el.removeEventListener("pointerup", up);
          el.removeEventListener("pointercancel", up);
          document.documentElement.setAttribute("data-drag", "no");
          requestAnimationFrame(props.onDone);
        };
        el.addEventListener("pointermove", move);
        el.addEventListener("pointerup", up);
        el.addEventListener("pointercancel", up);
      }}
      onDblClick={props.onReset}
      onKeyDown={(e) => {
        if (e.key === "Home") props.onReset();
        else if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
          const grow = (e.key === "ArrowRight") === (props.side === "end");
          props.onSize(props.width + (grow ? 16 : -16));
          props.onDone();
        }
      }}
    />
  );
}
