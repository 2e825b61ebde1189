import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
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

// The page's bridge as it meets a browser (browser mode): the event stream, fetch and frames are
// stand-ins the test drives, on fake timers; the module is loaded afresh for each test.
describe("the bridge in a browser", () => {
  class FakeSource {
    static made: FakeSource[] = [];
    onopen: (() => void) | null = null;
    onmessage: ((e: { data: string }) => void) | null = null;
    constructor(readonly url: string) {
      FakeSource.made.push(this);
    }
  }
  let calls: Array<{ url: string; body: { name?: string; args?: unknown } | null }>;

  async function page() {
    vi.resetModules();
    FakeSource.made = [];
    calls = [];
    vi.stubGlobal("location", { protocol: "http:", search: "?secret=s3" });
    vi.stubGlobal("EventSource", FakeSource);
    vi.stubGlobal("requestAnimationFrame", (frame: () => void) => setTimeout(frame, 16));
    vi.stubGlobal(
      "fetch",
      vi.fn((url: string, init?: { body?: string }) => {
        calls.push({ url, body: init?.body ? JSON.parse(init.body) : null });
        return Promise.resolve({ ok: true, json: () => Promise.resolve({ ok: null }) });
      }),
    );
    return await import("./bridge");
  }
  const acks = () => calls.filter((c) => c.url.startsWith("/__bridge/ack")).length;
  const holds = () =>
    calls.filter((c) => c.body?.name === "shell:hold_log_records").map((c) => c.body?.args);

  beforeEach(() => vi.useFakeTimers());
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("takes the next batch once a frame is drawn no sooner than a batch period after this one", async () => {
    const bridge = await page();
    const seen: unknown[] = [];
    bridge.listenRuns("pellomire://log", (p) => seen.push(p.length));
    const source = FakeSource.made[0];
    const batch = (n: number) =>
      source.onmessage!({
        data: JSON.stringify(
          Array.from({ length: n }, (_, i) => ({ event: "pellomire://log", payload: i })),
        ),
      });
    batch(3);
    expect(seen).toEqual([3]);
    // However fast the game writes, the page does not ask for more within the period.
    await vi.advanceTimersByTimeAsync(bridge.BATCH_PERIOD - 1);
    expect(acks()).toBe(0);
    await vi.advanceTimersByTimeAsync(17);
    expect(acks()).toBe(1);
    // A page that draws no frame (hidden) still asks, a little later.
    vi.stubGlobal("requestAnimationFrame", () => 0);
    batch(1);
    await vi.advanceTimersByTimeAsync(bridge.BATCH_PERIOD + 17);
    expect(acks()).toBe(1);
    await vi.advanceTimersByTimeAsync(bridge.BATCH_PERIOD);
    expect(acks()).toBe(2);
    const stream = new URL(source.url, "http://x").searchParams.get("stream");
    expect(calls.at(-1)!.url).toBe(`/__bridge/ack?stream=${stream}`);
  });

  it("has the records held while no part of the page shows them, and says so to a stream that opens", async () => {
    const bridge = await page();
    bridge.listen("pellomire://state", () => undefined);
    const stream = new URL(FakeSource.made[0].url, "http://x").searchParams.get("stream");
    expect(stream).toMatch(/^[0-9a-z]+$/);
    const held = { hold: true, stream };
    const shown = { hold: false, stream };
    expect(holds()).toEqual([held]);
    const screen = bridge.showLogRecords();
    const other = bridge.showLogRecords();
    screen();
    screen();
    expect(holds()).toEqual([held, shown]);
    other();
    expect(holds()).toEqual([held, shown, held]);
    // The back end knows a stream that opens (again) afresh.
    FakeSource.made[0].onopen!();
    expect(holds()).toEqual([held, shown, held, held]);
    const again = bridge.showLogRecords();
    FakeSource.made[0].onopen!();
    expect(holds()).toEqual([held, shown, held, held, shown]);
    again();
  });
});
