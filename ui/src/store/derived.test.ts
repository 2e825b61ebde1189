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
