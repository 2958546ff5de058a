// The composer's attachments: the "Attach" menu (a file or picture read here and stored by
// the engine, or a web page the engine fetches), pasted files, and the chips of the files
// that go with the next prompt.
import { useContext, useRef, useState } from "preact/hooks";
import { ClientContext, asRefusal, failureText } from "./client";
import { Icon, useWords } from "./shared";
import { fillText, formatNumber, type Lang } from "./texts";

/// An attachment as the engine answers it; the composer uses these fields.
export interface Attachment {
  id: string;
  name: string;
  kind?: string;
  bytes?: number;
  thumb?: string;
  state?: string;
  note?: string;
}

/// "{n} KB" (at least 1) below a megabyte, else "{n} MB" with one decimal.
export function sizeText(lang: Lang, bytes: number, words: { sizeKb: string; sizeMb: string }): string {
  const mb = 1024 * 1024;
  if (bytes >= mb) return fillText(lang, words.sizeMb, { n: (bytes / mb).toFixed(1) });
  return fillText(lang, words.sizeKb, { n: formatNumber(lang, Math.max(1, Math.round(bytes / 1024))) });
}

/// The file's bytes in standard Base64 with padding.
export async function base64Of(file: Blob): Promise<string> {
  const bytes = new Uint8Array(await file.arrayBuffer());
  let text = "";
  // In slices: one call with a whole large file would pass too many arguments.
  for (let at = 0; at < bytes.length; at += 0x8000) text += String.fromCharCode(...bytes.subarray(at, at + 0x8000));
  return btoa(text);
}

/// Only a web address without blanks is fetched.
export const pageAddressOk = (url: string) => /^https?:\/\/[^\s]+$/i.test(url);

export function AttachmentChip(props: { a: Attachment; onRemove?: () => void }) {
  const { t, lang } = useWords();
  const c = t.composer;
  const a = props.a;
  // Only a picture the engine drew as data is shown; any other thumb text is never a source.
  const thumb = typeof a.thumb === "string" && /^data:image\/(png|jpeg|gif|webp);base64,/.test(a.thumb) ? a.thumb : null;
  return (
    <span class={"chip attachment" + (a.state === "refused" ? " bad" : "")} data-part="attachment" data-id={a.id}>
      {thumb ? <img class="thumb" src={thumb} alt="" /> : <Icon name="file" size={14} />}
      <span class="name">{a.name}</span>
      {typeof a.bytes === "number" && <span class="muted">{sizeText(lang, a.bytes, c)}</span>}
      {a.note && <span class="muted"> · {a.note}</span>}
      {props.onRemove && (
        <button class="icon-btn small" data-act="attachment-remove" title={c.remove} aria-label={c.remove} onClick={props.onRemove}>
          ×
        </button>
      )}
    </span>
  );
}

/// The "Attach" button with its menu; every stored file goes to `onAdd`, every failure's
/// sentence to `onFailure`.
export function AttachMenu(props: { folder: string; onAdd: (a: Attachment) => void; onFailure: (text: string) => void }) {
  const client = useContext(ClientContext);
  const { t, lang } = useWords();
  const c = t.composer;
  const [open, setOpen] = useState(false);
  const [page, setPage] = useState<string | null>(null);
  const [fetching, setFetching] = useState(false);
  const picker = useRef<HTMLInputElement>(null);
  const fail = (name: string, e: unknown) => props.onFailure(fillText(lang, c.notAttached, { n: name, e: failureText(e) }));

  const picked = async (files: FileList | null) => {
    for (const file of Array.from(files ?? [])) await filesAttach(client, props.folder, [file], props.onAdd, fail);
    if (picker.current) picker.current.value = "";
  };
  const fetchPage = async () => {
    const url = (page ?? "").trim();
    if (!pageAddressOk(url)) return props.onFailure(fillText(lang, c.notAttached, { n: url, e: c.notAnAddress }));
    setFetching(true);
    try {
      props.onAdd(await client.attachUrl(props.folder, url));
      setPage(null);
    } catch (e) {
      const r = asRefusal(e);
      const why = String(r.reason ?? r.what ?? r.code);
      const text = r.code === "blocked" ? fillText(lang, c.pageBlocked, { r: why }) + " " + c.pageBlockedHelp : fillText(lang, c.pageNotBrought, { r: why });
      props.onFailure(fillText(lang, c.notAttached, { n: url, e: text }));
    } finally {
      setFetching(false);
    }
  };
  return (
    <span class="menu-box attach">
      <button class="btn small ghost" data-act="attach" aria-expanded={open} onClick={() => setOpen(!open)}>
        {c.attach}
      </button>
      {open && (
        <span class="menu" role="menu">
          <button class="menu-item" data-act="attach-file" onClick={() => (setOpen(false), picker.current?.click())}>
            {c.attachFile}
          </button>
          <button class="menu-item" data-act="attach-page" onClick={() => (setOpen(false), setPage(""))}>
            {c.attachPage}
          </button>
        </span>
      )}
      <input ref={picker} type="file" multiple hidden data-part="attach-picker" onChange={(e) => picked((e.target as HTMLInputElement).files)} />
      {page !== null && (
        <span class="row page-field">
          <input class="field" data-part="page-address" placeholder={c.pageAddress} value={page} onInput={(e) => setPage((e.target as HTMLInputElement).value)} onKeyDown={(e) => e.key === "Enter" && fetchPage()} />
          <button class="btn small" data-act="fetch-page" disabled={fetching} onClick={fetchPage}>
            {fetching ? c.fetching : c.fetch}
          </button>
          <button class="btn small ghost" data-act="page-cancel" onClick={() => setPage(null)}>
            {c.cancel}
          </button>
        </span>
      )}
    </span>
  );
}

/// Stores each file through the engine (`attach_bytes` with the folder, the name and the
/// bytes in Base64); a file without a name is a pasted picture.
export async function filesAttach(
  client: { attachBytes: (folder: string, name: string, data: string) => Promise<any> },
  folder: string,
  files: File[],
  onAdd: (a: Attachment) => void,
  onFail: (name: string, e: unknown) => void,
): Promise<void> {
  for (const file of files) {
    const name = file.name || "pasted.png";
    try {
      onAdd(await client.attachBytes(folder, name, await base64Of(file)));
    } catch (e) {
      onFail(name, e);
    }
  }
}
