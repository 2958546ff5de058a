// The page's one road to the program: `invoke` calls a command of the studio, `listen`
// receives its events. In the program the transport is the web view's message handler
// `tollivane`, whose reply is an envelope {"ok": value} or {"err": refusal}; tests put a
// transport of their own in its place.

export type Listener = (payload: unknown) => void;

export interface Transport {
  /// Sends one call and resolves with the envelope's JSON text.
  post(cmd: string, args: unknown): Promise<string>;
}

/// A refusal as the page handles it: an object with `code`, or `other` with the text.
export interface Refusal {
  code: string;
  reason?: string;
  [key: string]: unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tollivane?: { postMessage(message: unknown): Promise<unknown> } } };
    __tollivane_event?: (name: string, payload: unknown) => void;
  }
}

const listeners = new Map<string, Set<Listener>>();
let transport: Transport | null = null;

function webkitTransport(): Transport | null {
  const handler = window.webkit?.messageHandlers?.tollivane;
  if (!handler) return null;
  return {
    post: async (cmd, args) => String(await handler.postMessage({ cmd, args: args ?? null })),
  };
}

/// Puts a transport in place (tests); null goes back to the program's own.
export function transportSet(t: Transport | null): void {
  transport = t;
}

/// Any rejection that is not an object with `code` is a refusal of kind `other`.
export function refusalOf(value: unknown): Refusal {
  if (value && typeof value === "object" && typeof (value as Refusal).code === "string") return value as Refusal;
  if (value instanceof Error) return { code: "other", reason: value.message };
  return { code: "other", reason: typeof value === "string" ? value : JSON.stringify(value) };
}

/// Calls a studio command; rejects with a Refusal.
export async function invoke<T = unknown>(cmd: string, args: unknown = {}): Promise<T> {
  const t = transport ?? webkitTransport();
  if (!t) throw refusalOf("the page does not run inside Tollivane");
  let text: string;
  try {
    text = await t.post(cmd, args);
  } catch (e) {
    throw refusalOf(e);
  }
  let envelope: { ok?: unknown; err?: unknown };
  try {
    envelope = JSON.parse(text);
  } catch {
    throw refusalOf("the answer could not be read: " + text);
  }
  if (envelope && "err" in envelope) throw refusalOf(envelope.err);
  return (envelope?.ok ?? null) as T;
}

/// Asks an operation of a computer (this one when `computer` is empty).
export function ask<T = unknown>(op: string, args: unknown = {}, computer = ""): Promise<T> {
  return invoke<T>("ask", { computer, op, args });
}

/// Calls `fn` for every event of that name until the returned function is called.
export function listen(name: string, fn: Listener): () => void {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  return () => set!.delete(fn);
}

/// Hands one event to its listeners; the program calls it through window.__tollivane_event.
export function eventDeliver(name: string, payload: unknown): void {
  for (const fn of listeners.get(name) ?? []) {
    try {
      fn(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

if (typeof window !== "undefined") window.__tollivane_event = eventDeliver;
