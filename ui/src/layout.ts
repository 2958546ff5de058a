// The widths of the window's columns: defaults and least widths, the flexible column that
// takes the rest, and the room that a dragged splitter may claim before the others give way.

export type Col = "projects" | "files" | "side" | "list" | "mail";
export const DEFAULT_WIDTHS: Record<Col, number> = { projects: 300, files: 250, side: 290, list: 340, mail: 400 };
export const LEAST_WIDTHS: Record<Col, number> = { projects: 190, files: 180, side: 190, list: 200, mail: 260 };
const MAIN_LEAST = 320;
const FOLDED = 46;
const SPLIT = 12;
/// Wider than this, the window shows the mail and side columns.
export const WIDE_FROM = 1180;

export interface LayoutAsk {
  width: number;
  /// Width of the icon bar.
  iconBar: number;
  folded: ReadonlySet<string>;
  filesOpen: boolean;
  /// Whether the page has a mail column at all.
  mail: boolean;
  widths: Partial<Record<Col, number>>;
  drag?: { col: Col; width: number };
}

export interface Layout {
  wide: boolean;
  flexible: string;
  filesNarrow: boolean;
  widths: Record<Col, number>;
  /// The grid template of the columns.
  cols: string;
}

export function columnLayout(a: LayoutAsk): Layout {
  const wide = a.width > WIDE_FROM;
  const mail = wide && a.mail;
  const folded = (c: string) => a.folded.has(c);
  const present = (c: string) => c === "main" || c === "projects" || (c === "files" && a.filesOpen) || (c === "mail" && mail) || (c === "side" && wide);
  const flexible = ["main", "mail", "side", "projects", "files"].find((c) => present(c) && !folded(c)) ?? "main";
  const splits = wide ? (mail ? 4 : 3) : 2;
  const frame = 24 + SPLIT * splits + 28 + (a.filesOpen ? SPLIT : 0) + a.iconBar;
  const room = a.width - frame - (flexible === "main" ? MAIN_LEAST : LEAST_WIDTHS[flexible as Col]);

  const w = {} as Record<Col, number>;
  for (const c of Object.keys(DEFAULT_WIDTHS) as Col[]) {
    const given = a.widths[c];
    w[c] = Math.max(LEAST_WIDTHS[c], Math.round(Number.isFinite(given) ? (given as number) : DEFAULT_WIDTHS[c]));
  }
  const filesNarrow =
    a.filesOpen &&
    a.width <
      (folded("projects") ? FOLDED : LEAST_WIDTHS.projects) +
        LEAST_WIDTHS.files +
        (folded("main") ? FOLDED : MAIN_LEAST + LEAST_WIDTHS.list) +
        (mail ? (folded("mail") ? FOLDED : LEAST_WIDTHS.mail) : 0) +
        (wide ? (folded("side") ? FOLDED : LEAST_WIDTHS.side) : 0) +
        frame;

  const part = (c: Col): number => {
    if (c === "list") return flexible === "main" ? w.list : 0;
    if (!present(c)) return 0;
    if (c === "files" && filesNarrow) return FOLDED;
    if (folded(c)) return FOLDED;
    return flexible === c ? 0 : w[c];
  };
  const used = () => (["files", "projects", "mail", "side", "list"] as Col[]).reduce((n, c) => n + part(c), 0) + (folded("main") ? FOLDED : 0);
  const resizable = (c: Col) =>
    c === "list" ? flexible === "main" : present(c) && !folded(c) && flexible !== c && !(c === "files" && filesNarrow);

  // A dragged column may take all the room the others leave at their least widths; they
  // give way below.
  if (a.drag && resizable(a.drag.col)) {
    const c = a.drag.col;
    const others = (["files", "projects", "mail", "side", "list"] as Col[])
      .filter((o) => o !== c)
      .reduce((n, o) => n + (resizable(o) ? LEAST_WIDTHS[o] : part(o)), folded("main") ? FOLDED : 0);
    w[c] = Math.round(Math.max(LEAST_WIDTHS[c], Math.min(a.drag.width, room - others)));
  }
  let excess = used() - room;
  for (const c of ["side", "mail", "files", "list", "projects"] as Col[]) {
    if (excess <= 0) break;
    if (c === a.drag?.col || !resizable(c)) continue;
    const give = Math.min(excess, w[c] - LEAST_WIDTHS[c]);
    w[c] -= give;
    excess -= give;
  }

  const track = (c: string, v: string) => (folded(c) ? `${FOLDED}px` : flexible === c || c === "main" ? "minmax(0, 1fr)" : v);
  const cols = [
    track("projects", "var(--w-projects)"),
    `${SPLIT}px`,
    ...(a.filesOpen ? [filesNarrow ? `${FOLDED}px` : track("files", "var(--w-files)"), `${SPLIT}px`] : []),
    track("main", ""),
    ...(mail ? [`${SPLIT}px`, track("mail", "var(--w-mail)")] : []),
    ...(wide ? [`${SPLIT}px`, track("side", "var(--w-side)")] : []),
  ].join(" ");
  return { wide, flexible, filesNarrow, widths: w, cols };
}

/// The widths kept in the setting `columns`: only the five names with finite numbers count.
export function widthsRead(text: unknown): Partial<Record<Col, number>> {
  const out: Partial<Record<Col, number>> = {};
  try {
    const v = JSON.parse(String(text || "{}"));
    if (!v || typeof v !== "object") return out;
    for (const c of Object.keys(DEFAULT_WIDTHS) as Col[]) if (typeof v[c] === "number" && Number.isFinite(v[c])) out[c] = v[c];
  } catch {
    // An unreadable setting gives the defaults.
  }
  return out;
}
