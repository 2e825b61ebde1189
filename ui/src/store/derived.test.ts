import { describe, expect, it } from "vitest";
import {
  anyActive,
  anyPreparing,
  enabledOptional,
  packStateOf,
  requiredClosure,
  selectedPack,
  selectedPart,
} from "./derived";
import { config, mod, pack } from "./fixtures";

const chain = pack("p", {
  optional: [mod("a", ["b"]), mod("b", ["c"]), mod("c"), mod("d", ["ghost"]), mod("e", ["a", "c"])],
});

describe("requiredClosure", () => {
  it.each([
    ["a mod without requirements", "c", []],
    ["a chain, depth first", "a", ["b", "c"]],
    ["a shared requirement appears once", "e", ["a", "b", "c"]],
    ["an id that names no mod is skipped", "d", []],
  ])("%s", (_, id, ids) => expect(requiredClosure(chain, id).map((m) => m.id)).toEqual(ids));

  it("ends on a cycle", () => {
    const loop = pack("p", { optional: [mod("x", ["y"]), mod("y", ["x"])] });
    expect(requiredClosure(loop, "x").map((m) => m.id)).toEqual(["y"]);
  });
});

describe("enabledOptional", () => {
  const defaults = pack("p", {
    optional: [mod("a", ["b"], true), mod("b", ["c"], true), mod("c", [], true), mod("d", [], false)],
  });
  it.each<[string, Record<string, boolean> | undefined, string[]]>([
    ["the defaults with no choice made", undefined, ["a", "b", "c"]],
    ["a choice beats the default", { d: true, a: false }, ["b", "c", "d"]],
    ["switching off the end of a chain takes the whole chain off", { c: false }, []],
    ["a requirement that names no mod keeps its mod off", undefined, []],
  ])("%s", (name, choices, ids) => {
    const subject = name.includes("names no mod")
      ? pack("p", { optional: [mod("x", ["ghost"], true)] })
      : defaults;
    expect([...enabledOptional(subject, choices)].sort()).toEqual(ids);
  });
});

describe("the choice of pack and part", () => {
  const parts = [
    { id: "main", name: "Основа", about: null, testers: false },
    { id: "beta", name: "Бета", about: null, testers: true },
    { id: "extra", name: "Доп", about: "ещё", testers: false },
  ];
  const packs = [pack("hidden", { testers: true }), pack("one", { parts }), pack("two")];

  it.each([
    ["the configured pack", "two", false, "two"],
    ["a hidden pack falls back to the first visible", "hidden", false, "one"],
    ["a gone pack falls back to the first visible", "gone", false, "one"],
    ["a tester sees the tester-only pack", "hidden", true, "hidden"],
  ])("%s", (_, chosen, tester, id) =>
    expect(selectedPack({ packs, tester, config: config({ pack: chosen }) })?.id).toBe(id),
  );

  it("has no pack when none is visible", () => {
    expect(selectedPack({ packs: [pack("t", { testers: true })], tester: false, config: null })).toBeNull();
  });

  it.each([
    ["the configured part", { one: "extra" }, false, "extra"],
    ["no choice yet: the first visible part", {}, false, "main"],
    ["a tester-only part for a player: the first visible", { one: "beta" }, false, "main"],
    ["a tester-only part for a tester", { one: "beta" }, true, "beta"],
  ])("%s", (_, chosen, tester, id) =>
    expect(selectedPart({ packs, tester, config: config({ pack: "one", parts: chosen }) })?.id).toBe(id),
  );

  it("offers no part when fewer than two are visible", () => {
    const two = [pack("p", { parts: [parts[0], parts[1]] })];
    expect(selectedPart({ packs: two, tester: false, config: config({ pack: "p" }) })).toBeNull();
    expect(selectedPart({ packs: two, tester: true, config: config({ pack: "p" }) })?.id).toBe("main");
  });
});

// The cases where the pack or part chosen is not the one played, as the back end's table in
// tests/catalogue/catalogue_test.cpp has them: the footer names what the launch takes.
describe("the footer names the pack and part the launch takes", () => {
  const part = (id: string, testers = false) => ({ id, name: id, about: null, testers });
  const packs = [
    pack("beta", { testers: true }),
    pack("open", { parts: [part("early", true), part("main"), part("lite")] }),
    pack("gamma", { testers: true }),
  ];
  type Case = [string, string | null, Record<string, string>, boolean, string, string | null];
  it.each<Case>([
    ["nothing chosen, a tester-only first pack for a player", null, {}, false, "open", "main"],
    ["nothing chosen, a tester-only first pack for a tester", null, {}, true, "beta", null],
    ["the chosen pack gone from the index", "gone", {}, false, "open", "main"],
    ["the chosen pack gone, for a tester", "gone", {}, true, "beta", null],
    ["a tester-only pack chosen by a player", "gamma", {}, false, "open", "main"],
    ["a tester-only pack chosen by a tester", "gamma", {}, true, "gamma", null],
    ["the chosen part gone from the pack", "open", { open: "gone" }, false, "open", "main"],
    ["a tester-only part chosen by a player", "open", { open: "early" }, false, "open", "main"],
    ["a tester-only part chosen by a tester", "open", { open: "early" }, true, "open", "early"],
    ["no part chosen, a tester-only first part for a tester", "open", {}, true, "open", "main"],
    ["a part chosen", "open", { open: "lite" }, false, "open", "lite"],
  ])("%s", (_, chosenPack, parts, tester, id, partId) => {
    const settings = config({ pack: chosenPack, parts });
    // With the back end's answer, and with none yet (the first load still under way).
    for (const chosen of [{ pack: id, part: partId }, null]) {
      const s = { packs, tester, config: settings, chosen };
      expect(selectedPack(s)?.id).toBe(id);
      expect(selectedPart(s)?.id ?? null).toBe(partId);
    }
  });

  it("follows the back end where the page's own view of the player differs", () => {
    // The access check the page made failed (no tester), the launch's own said tester.
    const s = {
      packs,
      tester: false,
      config: config({ pack: "gone", parts: {} }),
      chosen: { pack: "open", part: "lite" },
    };
    expect(selectedPack(s)?.id).toBe("open");
    expect(selectedPart(s)?.id).toBe("lite");
    // A choice the player makes on the page wins at once.
    const clicked = { ...s, config: config({ pack: "open", parts: { open: "main" } }) };
    expect(selectedPart(clicked)?.id).toBe("main");
  });
});

describe("pack states", () => {
  it.each([
    [{}, false, false],
    [{ a: "running" as const }, false, true],
    [{ a: "running" as const, b: "preparing" as const }, true, true],
  ])("%j", (packStates, preparing, active) => {
    expect(anyPreparing({ packStates })).toBe(preparing);
    expect(anyActive({ packStates })).toBe(active);
  });

  it("counts a pack without an entry, and no pack at all, as idle", () => {
    expect(packStateOf({ packStates: { a: "running" } }, "a")).toBe("running");
    expect(packStateOf({ packStates: { a: "running" } }, "b")).toBe("idle");
    expect(packStateOf({ packStates: { a: "running" } }, null)).toBe("idle");
  });
});
