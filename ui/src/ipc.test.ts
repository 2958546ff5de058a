import { afterEach, describe, expect, it } from "vitest";
import { ask, eventDeliver, invoke, listen, refusalOf, transportSet } from "./ipc";
import { engineWords } from "./app";

afterEach(() => transportSet(null));

describe("invoke", () => {
  const cases: { name: string; reply: string; ok?: unknown; refusal?: unknown }[] = [
    { name: "answer", reply: '{"ok":[1,2]}', ok: [1, 2] },
    { name: "null answer", reply: '{"ok":null}', ok: null },
    { name: "refusal object", reply: '{"err":{"code":"engine_gone","reason":"no answer"}}', refusal: { code: "engine_gone", reason: "no answer" } },
    { name: "refusal sentence", reply: '{"err":"the request does not say `id`"}', refusal: { code: "other", reason: "the request does not say `id`" } },
    { name: "unreadable envelope", reply: "{", refusal: { code: "other", reason: "the answer could not be read: {" } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      transportSet({ post: async () => c.reply });
      const p = invoke("probe");
      if (c.refusal === undefined) await expect(p).resolves.toEqual(c.ok);
      else await expect(p).rejects.toEqual(c.refusal);
    });
  }

  it("sends ask with computer, op and args", async () => {
    const sent: unknown[] = [];
    transportSet({ post: async (cmd, args) => (sent.push([cmd, args]), '{"ok":[]}') });
    await ask("projects", { hidden: true }, "c1");
    expect(sent).toEqual([["ask", { computer: "c1", op: "projects", args: { hidden: true } }]]);
  });

  it("a transport failure is a refusal of kind other", async () => {
    transportSet({ post: async () => Promise.reject(new Error("gone")) });
    await expect(invoke("quit")).rejects.toEqual({ code: "other", reason: "gone" });
  });
});

describe("events", () => {
  it("reach listeners until they stop", () => {
    const got: unknown[] = [];
    const stop = listen("alerts-changed", (p) => got.push(p));
    eventDeliver("alerts-changed", null);
    eventDeliver("run-changed", 4);
    stop();
    eventDeliver("alerts-changed", 1);
    expect(got).toEqual([null]);
  });
});

describe("words", () => {
  it("tell the engine's state", () => {
    expect(engineWords({ pid: 42 }, undefined)).toBe("Engine linked (process 42)");
    expect(engineWords(undefined, { code: "engine_gone", reason: "no answer" })).toBe("Engine not linked: no answer");
    expect(engineWords(undefined, { code: "not_yet_built", what: "ping" })).toBe("Engine linked");
    expect(refusalOf(5)).toEqual({ code: "other", reason: "5" });
    expect(engineWords({ pid: 42 }, undefined, "ja")).toBe("エンジンに接続しています (プロセス 42)");
  });
});
