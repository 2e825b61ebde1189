import { describe, expect, it } from "vitest";
import { eventRuns, settle, transportKind } from "./bridge";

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

  it("cuts a batch into runs of one event, in order, so a run can be applied at once", () => {
    const e = (event: string, n: number) => ({ event, payload: { n } });
    expect(
      eventRuns([e("log", 1), e("log", 2), e("state", 3), e("log", 4), e("log", 5), e("log", 6)]),
    ).toEqual([
      { event: "log", payloads: [{ n: 1 }, { n: 2 }] },
      { event: "state", payloads: [{ n: 3 }] },
      { event: "log", payloads: [{ n: 4 }, { n: 5 }, { n: 6 }] },
    ]);
    expect(eventRuns([])).toEqual([]);
  });
});
