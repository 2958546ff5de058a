import { describe, expect, it } from "vitest";
import { base64Of, filesAttach, pageAddressOk, sizeText } from "./attach";

const words = { sizeKb: "{n} KB", sizeMb: "{n} MB" };

describe("attachments", () => {
  it("show sizes in KB (at least 1) below a megabyte, else in MB with one decimal", () => {
    const table: [number, string][] = [
      [0, "1 KB"],
      [300, "1 KB"],
      [1536, "2 KB"],
      [1024 * 1023, "1,023 KB"],
      [1024 * 1024, "1.0 MB"],
      [5.26 * 1024 * 1024, "5.3 MB"],
    ];
    for (const [n, want] of table) expect(sizeText("en", n, words), String(n)).toBe(want);
  });

  it("fetch only web addresses without blanks", () => {
    const table: [string, boolean][] = [
      ["https://example.org/a?b=1", true],
      ["http://127.0.0.1:8080/", true],
      ["https://example.org/a b", false],
      ["ftp://example.org/", false],
      ["javascript:alert(1)", false],
      ["example.org", false],
    ];
    for (const [url, ok] of table) expect(pageAddressOk(url), url).toBe(ok);
  });

  it("send each file's bytes in Base64, a nameless one as pasted.png, and report each failure by name", async () => {
    const bytes = new Uint8Array(70_000).map((_, i) => (i * 7) % 256);
    expect(await base64Of(new Blob([bytes]))).toBe(btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join("")));
    const sent: [string, string, string][] = [];
    const client = {
      attachBytes: async (folder: string, name: string, data: string) => {
        sent.push([folder, name, data]);
        if (name === "bad.txt") throw { code: "other", reason: "disk full" };
        return { id: "a-" + sent.length, name };
      },
    };
    const added: unknown[] = [];
    const failed: [string, unknown][] = [];
    const files = [new File(["hi"], "note.txt"), new File([new Uint8Array([137, 80])], ""), new File(["x"], "bad.txt")];
    await filesAttach(client, "/p", files, (a) => added.push(a), (n, e) => failed.push([n, e]));
    expect(sent).toEqual([
      ["/p", "note.txt", "aGk="],
      ["/p", "pasted.png", "iVA="],
      ["/p", "bad.txt", "eA=="],
    ]);
    expect(added).toEqual([
      { id: "a-1", name: "note.txt" },
      { id: "a-2", name: "pasted.png" },
    ]);
    expect(failed).toEqual([["bad.txt", { code: "other", reason: "disk full" }]]);
  });
});
