// Markdown of agents' answers and project files, drawn as elements and never as an HTML
// string: raw HTML in the text shows as the text it is, and only web and mail links are
// made clickable (they open in the person's browser through the studio).
import type { ComponentChildren, VNode } from "preact";
import { useState } from "preact/hooks";
import { linkAllowed, openLink } from "./client";
import { useWords } from "./shared";

export type Block =
  | { t: "p"; text: string }
  | { t: "h"; level: number; text: string }
  | { t: "code"; lang: string; text: string }
  | { t: "quote"; blocks: Block[] }
  | { t: "list"; ordered: boolean; start: number; items: Block[][] }
  | { t: "table"; head: string[]; align: ("left" | "right" | "center" | "")[]; rows: string[][] }
  | { t: "hr" };

const FENCE = /^\s{0,3}(`{3,}|~{3,})\s*([^`\s]*)/;
const HEADING = /^\s{0,3}(#{1,6})\s+(.*?)\s*#*\s*$/;
const BULLET = /^(\s*)([-*+]|\d{1,9}[.)])\s+(.*)$/;
const RULE = /^\s{0,3}([-*_])(\s*\1){2,}\s*$/;
const TABLE_SEP = /^\s*\|?\s*:?-{1,}:?\s*(\|\s*:?-{1,}:?\s*)*\|?\s*$/;

function cells(line: string): string[] {
  let s = line.trim();
  if (s.startsWith("|")) s = s.slice(1);
  if (s.endsWith("|") && !s.endsWith("\\|")) s = s.slice(0, -1);
  const out: string[] = [];
  let cur = "";
  for (let i = 0; i < s.length; i++) {
    if (s[i] === "\\" && s[i + 1] === "|") {
      cur += "|";
      i++;
    } else if (s[i] === "|") {
      out.push(cur.trim());
      cur = "";
    } else cur += s[i];
  }
  out.push(cur.trim());
  return out;
}

/// Splits Markdown text into blocks.
export function parseBlocks(src: string): Block[] {
  const lines = src.replace(/\r\n?/g, "\n").split("\n");
  const blocks: Block[] = [];
  let i = 0;
  const startsBlock = (l: string) => FENCE.test(l) || HEADING.test(l) || BULLET.test(l) || RULE.test(l) || /^\s{0,3}>/.test(l);
  while (i < lines.length) {
    const line = lines[i];
    if (!line.trim()) {
      i++;
      continue;
    }
    const fence = FENCE.exec(line);
    if (fence) {
      const close = fence[1];
      const body: string[] = [];
      i++;
      while (i < lines.length && !lines[i].trim().startsWith(close)) body.push(lines[i++]);
      i++;
      blocks.push({ t: "code", lang: fence[2], text: body.join("\n") });
      continue;
    }
    const h = HEADING.exec(line);
    if (h) {
      blocks.push({ t: "h", level: h[1].length, text: h[2] });
      i++;
      continue;
    }
    if (RULE.test(line)) {
      blocks.push({ t: "hr" });
      i++;
      continue;
    }
    if (/^\s{0,3}>/.test(line)) {
      const inner: string[] = [];
      while (i < lines.length && /^\s{0,3}>/.test(lines[i])) inner.push(lines[i++].replace(/^\s{0,3}>\s?/, ""));
      blocks.push({ t: "quote", blocks: parseBlocks(inner.join("\n")) });
      continue;
    }
    if (line.includes("|") && i + 1 < lines.length && TABLE_SEP.test(lines[i + 1]) && lines[i + 1].includes("-")) {
      const head = cells(line);
      const align = cells(lines[i + 1]).map((c) =>
        c.startsWith(":") && c.endsWith(":") ? "center" : c.endsWith(":") ? "right" : c.startsWith(":") ? "left" : "",
      ) as ("left" | "right" | "center" | "")[];
      i += 2;
      const rows: string[][] = [];
      while (i < lines.length && lines[i].trim() && lines[i].includes("|")) rows.push(cells(lines[i++]));
      blocks.push({ t: "table", head, align, rows });
      continue;
    }
    const b = BULLET.exec(line);
    if (b) {
      const ordered = /\d/.test(b[2]);
      const indent = b[1].length;
      const items: string[][] = [];
      while (i < lines.length) {
        const m = BULLET.exec(lines[i]);
        if (m && m[1].length === indent && /\d/.test(m[2]) === ordered) {
          items.push([m[3]]);
          i++;
        } else if (lines[i].trim() && (/^\s/.test(lines[i]) || !startsBlock(lines[i])) && items.length) {
          // A deeper line belongs to the item; a plain line continues its text.
          items[items.length - 1].push(lines[i].replace(new RegExp(`^\\s{0,${indent + 4}}`), ""));
          i++;
        } else if (!lines[i].trim() && i + 1 < lines.length && /^\s+\S/.test(lines[i + 1]) && items.length) {
          items[items.length - 1].push("");
          i++;
        } else break;
      }
      blocks.push({ t: "list", ordered, start: ordered ? parseInt(b[2], 10) : 1, items: items.map((it) => parseBlocks(it.join("\n"))) });
      continue;
    }
    const para: string[] = [];
    while (i < lines.length && lines[i].trim() && !(para.length && startsBlock(lines[i]))) para.push(lines[i++]);
    blocks.push({ t: "p", text: para.join("\n") });
  }
  return blocks;
}

export interface InlineOptions {
  /// Called for a link or code span that names a file in the project.
  onFile?: (path: string) => void;
}

const FILE_EXT =
  "md|markdown|txt|log|csv|tsv|json|toml|yaml|yml|xml|ini|htm|html|css|js|jsx|ts|tsx|rs|py|cs|swift|sh|ps1|sql|png|jpg|jpeg|gif|webp|bmp|heic|svg|ico|pdf|docx|xlsx|xls|ods|mp3|wav|m4a|aac|ogg|flac|mp4|m4v|mov|webm|exe";
const FILE_RE = new RegExp(`\\.(${FILE_EXT})(:\\d+(:\\d+)?)?$`, "i");

/// Whether a link target or a code span looks like a file path of the project.
export function looksLikeFile(s: string): boolean {
  return !s.includes("://") && !s.startsWith("-") && !s.includes(" --") && FILE_RE.test(s);
}

// No href: a middle click or a drag could otherwise take the web view itself to the address.
function WebLink({ href, children }: { href: string; children: ComponentChildren }) {
  const open = () => openLink(href).catch(() => {});
  return (
    <a
      class="link"
      role="link"
      tabIndex={0}
      title={href}
      data-act="open-link"
      onClick={(e) => {
        e.preventDefault();
        open();
      }}
      onKeyDown={(e) => e.key === "Enter" && open()}
    >
      {children}
    </a>
  );
}

const INLINE = /(`+)([\s\S]*?[^`])\1(?!`)|\*\*([\s\S]+?)\*\*|__([\s\S]+?)__|\*([^*\s][^*]*?)\*|_([^_\s][^_]*?)_(?![A-Za-z0-9])|!?\[([^\]]*)\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)|<((?:https?|mailto):[^>\s]+)>|((?:https?:\/\/)[^\s<>()]*[^\s<>().,;:!?'"])|(\n)/g;

/// Inline Markdown of one block as elements.
export function inline(text: string, opt: InlineOptions = {}): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  let last = 0;
  INLINE.lastIndex = 0;
  let m: RegExpExecArray | null;
  const re = new RegExp(INLINE.source, "g");
  while ((m = re.exec(text))) {
    if (m.index > last) out.push(text.slice(last, m.index));
    last = re.lastIndex;
    const key = out.length;
    if (m[1] !== undefined) {
      const code = m[2].trim();
      out.push(
        looksLikeFile(code) && opt.onFile ? (
          <code key={key} class="file-ref" data-act="open-file" onClick={() => opt.onFile!(code)}>
            {code}
          </code>
        ) : (
          <code key={key}>{code}</code>
        ),
      );
    } else if (m[3] !== undefined || m[4] !== undefined) out.push(<strong key={key}>{inline(m[3] ?? m[4], opt)}</strong>);
    else if (m[5] !== undefined || m[6] !== undefined) out.push(<em key={key}>{inline(m[5] ?? m[6], opt)}</em>);
    else if (m[7] !== undefined) {
      const href = m[8];
      const label = inline(m[7] || href, opt);
      if (linkAllowed(href))
        out.push(
          <WebLink key={key} href={href}>
            {label}
          </WebLink>,
        );
      else if (looksLikeFile(href) && opt.onFile)
        out.push(
          <span key={key} class="link file-ref" role="link" data-act="open-file" onClick={() => opt.onFile!(href)}>
            {label}
          </span>,
        );
      else out.push(<span key={key} class="dead-link" title={href}>{label}</span>);
    } else if (m[9] !== undefined || m[10] !== undefined) {
      const href = m[9] ?? m[10];
      out.push(
        <WebLink key={key} href={href}>
          {href}
        </WebLink>,
      );
    } else out.push(<br key={key} />);
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

function CodeBlock({ text, lang }: { text: string; lang: string }) {
  const [copied, setCopied] = useState(false);
  const { t } = useWords();
  return (
    <div class="codeblock">
      <button
        class="btn small ghost copy"
        data-act="copy-code"
        onClick={() => {
          navigator.clipboard?.writeText(text).catch(() => {});
          setCopied(true);
          setTimeout(() => setCopied(false), 2000);
        }}
      >
        {copied ? t.copied : t.copy}
      </button>
      <pre data-lang={lang || undefined}>
        <code>{text}</code>
      </pre>
    </div>
  );
}

function drawBlock(b: Block, key: number, opt: InlineOptions): VNode {
  switch (b.t) {
    case "p":
      return <p key={key} dir="auto">{inline(b.text, opt)}</p>;
    case "h": {
      const H = `h${Math.min(6, b.level + 2)}` as "h3";
      return <H key={key} dir="auto">{inline(b.text, opt)}</H>;
    }
    case "code":
      return <CodeBlock key={key} text={b.text} lang={b.lang} />;
    case "quote":
      return <blockquote key={key}>{b.blocks.map((x, i) => drawBlock(x, i, opt))}</blockquote>;
    case "hr":
      return <hr key={key} />;
    case "list": {
      const items = b.items.map((it, i) => <li key={i}>{it.map((x, j) => (x.t === "p" ? <span key={j}>{inline(x.text, opt)}</span> : drawBlock(x, j, opt)))}</li>);
      return b.ordered ? (
        <ol key={key} start={b.start}>
          {items}
        </ol>
      ) : (
        <ul key={key}>{items}</ul>
      );
    }
    case "table":
      return (
        <div key={key} class="table-wrap">
          <table>
            <thead>
              <tr>{b.head.map((c, i) => <th key={i} style={b.align[i] ? { textAlign: b.align[i] } : undefined}>{inline(c, opt)}</th>)}</tr>
            </thead>
            <tbody>
              {b.rows.map((r, ri) => (
                <tr key={ri}>{b.head.map((_, i) => <td key={i} style={b.align[i] ? { textAlign: b.align[i] } : undefined}>{inline(r[i] ?? "", opt)}</td>)}</tr>
              ))}
            </tbody>
          </table>
        </div>
      );
  }
}

export function Markdown({ text, onFile }: { text: string; onFile?: (path: string) => void }) {
  return <div class="md">{parseBlocks(text).map((b, i) => drawBlock(b, i, { onFile }))}</div>;
}
