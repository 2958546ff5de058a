import { describe, expect, it } from "vitest";
import { offersOf, optionsRead, shortName } from "./pickers";

describe("the run options", () => {
  it("keep only set text fields, and anything unreadable gives none", () => {
    const table: [unknown, object][] = [
      ['{"model":"opus","effort":"high","permission_mode":"plan"}', { model: "opus", effort: "high", permission_mode: "plan" }],
      ['{"model":"","effort":3,"speed":"priority","other":"x"}', { speed: "priority" }],
      ["not JSON", {}],
      ["", {}],
      [null, {}],
      [{ model: "sonnet" }, { model: "sonnet" }],
    ];
    for (const [v, want] of table) expect(optionsRead(v), String(v)).toEqual(want);
  });
});

describe("the model offers", () => {
  it("name a model by its description's first part, else its display name, and show a 1M window short", () => {
    const table: [string, string, string][] = [
      ["Opus 4.7 · Most capable for complex work", "Opus", "Opus 4.7"],
      ["Sonnet 4.6 with 1M context · For long sessions", "Sonnet", "Sonnet 4.6 (1M)"],
      ["Newer version of Haiku · fast", "Haiku 5", "Haiku 5"],
      ["", "Custom", "Custom"],
    ];
    for (const [description, display, want] of table) expect(shortName(description, display), description).toBe(want);
  });

  it("leave out the default entry and entries without a value; no list gives null", () => {
    const answer = {
      models: [
        { value: "default", description: "Default (recommended)" },
        { value: "opus", description: "Opus 4.7 · Most capable", supportedEffortLevels: ["low", 3, "max"] },
        { description: "no value" },
        { value: "haiku", displayName: "Haiku" },
      ],
    };
    expect(offersOf(answer)).toEqual([
      { value: "opus", name: "Opus 4.7", description: "Opus 4.7 · Most capable", efforts: ["low", "max"] },
      { value: "haiku", name: "Haiku", description: "", efforts: [] },
    ]);
    expect(offersOf(answer.models)?.length).toBe(2);
    expect(offersOf({ models: null })).toBeNull();
    expect(offersOf(null)).toBeNull();
  });
});
