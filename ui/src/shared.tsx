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

/// A random id for a prompt (the engine uses it to make sending idempotent).
export function newId(): string {
  if (typeof crypto !== "undefined" && "randomUUID" in crypto) return crypto.randomUUID();
  return "p-" + Math.random().toString(16).slice(2) + Date.now().toString(16);
}
