import { describe, expect, it } from "vitest";
import { rangeFraction } from "../controls";
import type { Config } from "../types";
import {
  MEMORY_STEP,
  checkPackListAddress,
  memorySlider,
  parseWindowSide,
  tuningLine,
} from "./settingsRules";

describe("the memory slider", () => {
  it.each<[number, number, { min: number; max: number; value: number }, number]>([
    // memory_mb, ceiling, range, fraction of the track filled
    [4096, 8192, { min: 1024, max: 8192, value: 4096 }, 3 / 7],
    [1024, 8192, { min: 1024, max: 8192, value: 1024 }, 0],
    [16384, 8192, { min: 1024, max: 8192, value: 8192 }, 1],
    [512, 8192, { min: 1024, max: 8192, value: 1024 }, 0],
    // A computer with little memory: one position, nothing divided by zero.
    [4096, 1024, { min: 1024, max: 1024, value: 1024 }, 1],
    [1024, 1024, { min: 1024, max: 1024, value: 1024 }, 1],
    [0, 1024, { min: 1024, max: 1024, value: 1024 }, 1],
  ])("memory %i under ceiling %i", (memory, ceiling, range, fraction) => {
    const r = memorySlider(memory, ceiling);
    expect(r).toEqual(range);
    expect(rangeFraction(r.value, r.min, r.max)).toBeCloseTo(fraction);
    expect(Number.isFinite(rangeFraction(r.value, r.min, r.max))).toBe(true);
  });

  it("offers 15 positions from 1 to 8 GB", () => {
    const { min, max } = memorySlider(4096, 8192);
    expect((max - min) / MEMORY_STEP + 1).toBe(15);
  });
});

describe("the window size fields", () => {
  it.each<[string, number | null]>([
    ["1920", 1920],
    [" 1080 ", 1080],
    ["640", 640],
    ["7680", 7680],
    ["639", null],
    ["500", null],
    ["7681", null],
    ["", null],
    ["12.5", null],
    ["1e3", null],
    ["-800", null],
    ["abc", null],
  ])("%j gives %s", (text, side) => {
    expect(parseWindowSide(text)).toBe(side);
  });
});

describe("the pack list address", () => {
  const stored = "https://files.example/packs.json";
  it.each<[string, { value: string; changed: boolean; valid: boolean }]>([
    [stored, { value: stored, changed: false, valid: true }],
    [`  ${stored} `, { value: stored, changed: false, valid: true }],
    [" https://other.example/p.json ", { value: "https://other.example/p.json", changed: true, valid: true }],
    ["http://127.0.0.1:8080/packs.json", { value: "http://127.0.0.1:8080/packs.json", changed: true, valid: true }],
    ["ftp://other.example/p.json", { value: "ftp://other.example/p.json", changed: true, valid: false }],
    ["https://", { value: "https://", changed: true, valid: false }],
    ["https://a b", { value: "https://a b", changed: true, valid: false }],
    ["other.example/p.json", { value: "other.example/p.json", changed: true, valid: false }],
    ["", { value: "", changed: true, valid: false }],
  ])("%j", (text, check) => {
    expect(checkPackListAddress(text, stored)).toEqual(check);
  });
});

describe("the tuning line", () => {
  const base = { tuning: {} } as unknown as Config;
  const pack = { id: "vanilla", name: "Ванилла" };
  it.each<[Config["tuning"], typeof pack | null, string]>([
    [{}, pack, "Настройки сборки Ванилла: ещё не подбирались, лаунчер предложит их перед запуском"],
    [{ vanilla: { tier: "medium", quiet: false } }, pack, "Настройки сборки Ванилла: уровень «средний»"],
    [{ vanilla: { tier: null, quiet: true } }, pack, "Настройки сборки Ванилла: свои"],
    [{}, null, "Настройки: ещё не подбирались, лаунчер предложит их перед запуском"],
  ])("%o", (tuning, p, line) => {
    expect(tuningLine({ ...base, tuning }, p)).toBe(line);
  });
});
