import { describe, expect, it } from "vitest";
import { formatClock, formatEta, formatGb, formatSize, formatSpeed, pluralRu, roundGb } from "./format";
import sizes from "./format.sizes.json";

describe("formatSize", () => {
  // The back end writes sizes in its texts from the same table, so the window says them one way.
  it.each(sizes as [number, string][])("%d bytes are %s", (bytes, text) =>
    expect(formatSize(bytes)).toBe(text),
  );
});

describe("formatSpeed", () => {
  it.each([
    [0, null],
    [1023.9, null],
    [1024, "1 КБ/с"],
    [2_621_440, "2.5 МБ/с"],
  ])("%d per second is %s", (rate, text) => expect(formatSpeed(rate)).toBe(text));
});

describe("formatEta", () => {
  const rate = 1_000_000;
  it.each([
    ["a rate below 1 KiB/s", 10_000_000, 1023, null],
    ["nothing left", 0, rate, null],
    ["less than nothing left", -5, rate, null],
    ["4.4 s", 4.4 * rate, rate, "почти готово"],
    ["4.6 s rounds to 5", 4.6 * rate, rate, "≈ 5 с"],
    ["59.4 s", 59.4 * rate, rate, "≈ 59 с"],
    ["59.6 s is a minute", 59.6 * rate, rate, "≈ 1 мин"],
    ["89 s", 89 * rate, rate, "≈ 1 мин"],
    ["90 s", 90 * rate, rate, "≈ 2 мин"],
    ["59 min 40 s is an hour", 3580 * rate, rate, "≈ 1 ч"],
    ["90 minutes", 5400 * rate, rate, "≈ 2 ч"],
  ])("%s", (_, remaining, r, text) => expect(formatEta(remaining, r)).toBe(text));
});

describe("formatGb and roundGb", () => {
  it.each([
    [1024, "1 ГБ", 1],
    [3584, "3.5 ГБ", 4],
    [4096, "4 ГБ", 4],
    [5000, "4.9 ГБ", 5],
    [16384, "16 ГБ", 16],
  ])("%d MB", (mb, text, whole) => {
    expect(formatGb(mb)).toBe(text);
    expect(roundGb(mb)).toBe(whole);
  });
});

describe("pluralRu", () => {
  const forms = ["скриншот", "скриншота", "скриншотов"] as const;
  it.each([
    [[1, 21, 101, 1001], "скриншот"],
    [[2, 3, 4, 23, 104, 1022], "скриншота"],
    [[0, 5, 11, 12, 13, 14, 25, 111, 112, 114, 1000], "скриншотов"],
  ])("%j take %s", (counts, form) => {
    for (const n of counts) expect(pluralRu(n, ...forms), String(n)).toBe(form);
  });
});

describe("formatClock", () => {
  it("shows the local time of day in 24-hour form, and nothing without a time", () => {
    expect(formatClock(new Date(2024, 0, 2, 21, 5, 9).getTime())).toBe("21:05:09");
    expect(formatClock(new Date(2024, 0, 2, 0, 0, 0).getTime())).toBe("00:00:00");
    expect(formatClock(null)).toBe("");
  });
});
