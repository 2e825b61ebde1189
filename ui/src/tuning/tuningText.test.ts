import { describe, expect, it } from "vitest";
import type { Assessment } from "../types";
import { hintVerdict, hintView } from "./HintDialog";
import { hardwareLine } from "./TuningDialog";

const assessment = (over: Partial<Assessment>): Assessment => ({
  gpu: null,
  memoryMb: null,
  threads: null,
  tier: "medium",
  limits: [],
  driverWarning: null,
  ...over,
});

describe("the hardware line of the tuning offer", () => {
  it.each<[Partial<Assessment>, string]>([
    [
      { gpu: { name: "Intel UHD 770", integrated: true, vramMb: 2048 }, memoryMb: 16384, threads: 8 },
      "16 ГБ памяти · 8 потоков",
    ],
    [
      { gpu: { name: "GeForce RTX 3060", integrated: false, vramMb: 12288 }, memoryMb: 32768, threads: 21 },
      "12 ГБ видеопамяти · 32 ГБ памяти · 21 поток",
    ],
    [{ gpu: { name: "Radeon", integrated: false, vramMb: null }, threads: 4 }, "4 потока"],
    [{ memoryMb: 7900 }, "8 ГБ памяти"],
    [{}, ""],
  ])("%o", (over, line) => {
    expect(hardwareLine(assessment(over))).toBe(line);
  });
});

describe("the post-game hint", () => {
  it.each<[boolean, "low" | "medium" | "high" | null, string]>([
    [true, "low", "Для ровной игры этого мало. Уровень «слабый» полегче, попробуйте его."],
    [true, null, "Для ровной игры этого мало. Лаунчер может подобрать настройки под ваш компьютер."],
    [false, "high", "Компьютер справляется с запасом: можно взять настройки побогаче, уровень «мощный»."],
  ])("slow %s, tier %s", (slow, tier, text) => {
    expect(hintVerdict({ slow, tier })).toBe(text);
  });
});

describe("a hint for the pack's own tier", () => {
  type T = "low" | "medium" | "high" | null;
  it.each<[string, { slow: boolean; tier: T; shaders: boolean }, T, string | null, T]>([
    [
      "the lowest tier with shaders on: no lighter tier named, the offer opens on it",
      { slow: true, tier: "low", shaders: true },
      "low",
      "Для ровной игры этого мало.",
      "low",
    ],
    [
      "the same without shaders: the launcher offers to tune",
      { slow: true, tier: "low", shaders: false },
      "low",
      "Для ровной игры этого мало. Лаунчер может подобрать настройки под ваш компьютер.",
      "low",
    ],
    [
      "a lighter tier than the pack's",
      { slow: true, tier: "low", shaders: true },
      "medium",
      "Для ровной игры этого мало. Уровень «слабый» полегче, попробуйте его.",
      "low",
    ],
    [
      "a pack never tuned",
      { slow: true, tier: "low", shaders: false },
      null,
      "Для ровной игры этого мало. Уровень «слабый» полегче, попробуйте его.",
      "low",
    ],
    [
      "no tier suggested",
      { slow: true, tier: null, shaders: true },
      null,
      "Для ровной игры этого мало. Лаунчер может подобрать настройки под ваш компьютер.",
      null,
    ],
    [
      "a richer tier",
      { slow: false, tier: "high", shaders: false },
      "medium",
      "Компьютер справляется с запасом: можно взять настройки побогаче, уровень «мощный».",
      "high",
    ],
  ])("%s", (_name, hint, tuned, verdict, preselect) => {
    expect(hintView(hint, tuned)).toEqual({ verdict, preselect });
  });
});
