import { describe, expect, it } from "vitest";
import { columnLayout, widthsRead } from "./layout";

const ask = (width: number, more: object = {}) => ({ width, iconBar: 48, folded: new Set<string>(), filesOpen: false, mail: false, widths: {}, ...more });

describe("the column layout", () => {
  it("gives the defaults when they fit, and hides the side column from 1180 pixels down", () => {
    const wide = columnLayout(ask(1440));
    expect(wide.wide).toBe(true);
    expect(wide.widths).toMatchObject({ projects: 300, side: 290, list: 340 });
    expect(wide.cols).toBe("var(--w-projects) 12px minmax(0, 1fr) 12px var(--w-side)");
    const narrow = columnLayout(ask(1180));
    expect(narrow.wide).toBe(false);
    expect(narrow.cols).toBe("var(--w-projects) 12px minmax(0, 1fr)");
  });

  it("takes the excess from the side column first, then the list", () => {
    // Room: 1250 less the frame (24 + 3 splitters + 28 + icon bar) less the main column's 320.
    expect(columnLayout(ask(1250)).widths).toMatchObject({ side: 190, list: 304, projects: 300 });
  });

  it("a drag beyond the room stops where every other column is at its least width", () => {
    const l = columnLayout(ask(1440, { drag: { col: "projects", width: 2000 } }));
    expect(l.widths).toMatchObject({ projects: 1440 - 136 - 320 - 190 - 200, side: 190, list: 200 });
    expect(columnLayout(ask(1440, { drag: { col: "projects", width: 20 } })).widths.projects).toBe(190);
  });

  it("a folded column is a 46 pixel strip and the next one takes the rest", () => {
    const l = columnLayout(ask(1440, { folded: new Set(["main"]) }));
    expect(l.flexible).toBe("side");
    expect(l.cols).toBe("var(--w-projects) 12px 46px 12px minmax(0, 1fr)");
  });

  it("reads only the five known widths with finite numbers", () => {
    expect(widthsRead('{"projects": 250, "side": "x", "other": 9, "list": 1e400}')).toEqual({ projects: 250 });
    expect(widthsRead("not json")).toEqual({});
    expect(widthsRead("")).toEqual({});
  });
});
