import { describe, expect, it } from "vitest";
import { settle, transportKind } from "./bridge";

describe("bridge", () => {
  it("picks the window transport only on the shell's own scheme", () => {
    expect(transportKind({ protocol: "pellomire:" })).toBe("window");
    expect(transportKind({ protocol: "http:" })).toBe("http");
    expect(transportKind({ protocol: "https:" })).toBe("http");
  });

  it("resolves with the value and rejects with the error text unchanged", () => {
    expect(settle({ ok: { a: 1 } })).toEqual({ a: 1 });
    expect(settle({ ok: null })).toBeNull();
    expect(() => settle({ error: "Command play  not found" })).toThrow("Command play  not found");
    try {
      settle({ error: "текст" });
    } catch (e) {
      expect(e).toBe("текст");
    }
  });
});
