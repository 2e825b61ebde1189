import { describe, expect, it } from "vitest";
import { rangeFraction } from "./controls";

describe("rangeFraction", () => {
  it.each([
    [1024, 1024, 8192, 0],
    [4608, 1024, 8192, 0.5],
    [8192, 1024, 8192, 1],
    // A value outside the range is drawn at its end.
    [16384, 1024, 8192, 1],
    [0, 1024, 8192, 0],
    // A computer whose ceiling is the floor: one position, no division by zero.
    [4096, 1024, 1024, 1],
    [1024, 1024, 1024, 1],
  ])("%d in %d..%d", (value, min, max, fraction) =>
    expect(rangeFraction(value, min, max)).toBe(fraction),
  );
});
