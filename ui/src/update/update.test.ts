import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DownloadEvent } from "../bridge";
import type { UpdateMetadata } from "../types";
import { createUpdater, FOCUS_RECHECK_MS } from "./update";

const meta = (rid: number, version: string): UpdateMetadata => ({
  rid,
  currentVersion: "0.12.0",
  version,
  date: null,
  body: `notes ${version}`,
  rawJson: {},
});

function shell() {
  let clock = 0;
  let focus: ((focused: boolean) => void) | null = null;
  const answers: Array<UpdateMetadata | null | string | Promise<UpdateMetadata | null>> = [];
  const s = {
    checks: 0,
    released: [] as number[],
    installed: [] as Array<[number, number]>,
    restarts: 0,
    downloadEvents: [] as DownloadEvent[],
    answer: (a: UpdateMetadata | null | string | Promise<UpdateMetadata | null>) => answers.push(a),
    advance: (ms: number) => {
      clock += ms;
    },
    focus: (f: boolean) => focus?.(f),
    updater: createUpdater({
      invoke: async <T,>(name: string) => {
        if (name !== "check_update") throw `unexpected ${name}`;
        s.checks++;
        const a = await (answers.shift() ?? null);
        if (typeof a === "string") throw a;
        return a as T;
      },
      download: async (rid, onEvent) => {
        for (const e of s.downloadEvents) onEvent(e);
        return rid + 100;
      },
      install: async (rid, packageRid) => {
        s.installed.push([rid, packageRid]);
      },
      release: async (rid) => {
        s.released.push(rid);
      },
      restart: async () => {
        s.restarts++;
      },
      onFocusChanged: (h) => {
        focus = h;
        return () => {
          focus = null;
        };
      },
      now: () => clock,
    }),
  };
  return s;
}

describe("checkForUpdate", () => {
  it("releases the previous handle before keeping a new one, and when forgetting it", async () => {
    const s = shell();
    s.answer(meta(1, "0.13.0"));
    s.answer(meta(2, "0.13.1"));
    s.answer(null);
    expect(await s.updater.checkForUpdate()).toEqual({ version: "0.13.0", notes: "notes 0.13.0", date: null });
    expect(s.released).toEqual([]);
    expect((await s.updater.checkForUpdate())?.version).toBe("0.13.1");
    expect(s.released).toEqual([1]);
    expect(await s.updater.checkForUpdate()).toBeNull();
    expect(s.released).toEqual([1, 2]);
  });

  it("treats a failed check as nothing found", async () => {
    const s = shell();
    s.answer(meta(1, "0.13.0"));
    s.answer("no endpoint answered");
    await s.updater.checkForUpdate();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(await s.updater.checkForUpdate()).toBeNull();
    expect(s.released).toEqual([1]);
  });

  it("sends no check during a download and keeps answering the update it found", async () => {
    const s = shell();
    s.answer(meta(1, "0.13.0"));
    await s.updater.checkForUpdate();
    s.downloadEvents = [
      { event: "Started", data: {} },
      { event: "Progress", data: { chunkLength: 700 } },
      { event: "Progress", data: { chunkLength: 300 } },
      { event: "Finished", data: {} },
    ];
    const seen: Array<[number, number]> = [];
    await s.updater.downloadUpdate((d, t) => seen.push([d, t]));
    // No total announced: the figures count up with no total and stay at the end.
    expect(seen).toEqual([[0, 0], [700, 0], [1000, 0], [1000, 0]]);
    expect((await s.updater.checkForUpdate())?.version).toBe("0.13.0");
    expect(s.checks).toBe(1);
    await s.updater.installUpdate();
    expect(s.installed).toEqual([[1, 101]]);
    expect(s.restarts).toBe(1);
  });

  it.each<[string, UpdateMetadata | null | string]>([
    ["another update", meta(2, "0.13.1")],
    ["nothing", null],
    ["a failure", "no endpoint answered"],
  ])("keeps the update it downloads when a check sent before answers %s", async (_, late) => {
    const s = shell();
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    s.answer(meta(1, "0.13.0"));
    await s.updater.checkForUpdate();
    let answer!: (a: UpdateMetadata | null) => void;
    let fail!: (e: string) => void;
    s.answer(new Promise((resolve, reject) => ((answer = resolve), (fail = reject))));
    const check = s.updater.checkForUpdate();
    await s.updater.downloadUpdate(() => undefined);
    if (typeof late === "string") fail(late);
    else answer(late);
    expect((await check)?.version).toBe("0.13.0");
    // The late answer's own handle is let go; the downloaded update's is not.
    expect(s.released).toEqual(late && typeof late !== "string" ? [2] : []);
    await s.updater.installUpdate();
    expect(s.installed).toEqual([[1, 101]]);
  });

  it("refuses to download or install without an update", async () => {
    const s = shell();
    await expect(s.updater.downloadUpdate(() => undefined)).rejects.toBe(
      "нечего скачивать: обновление не найдено",
    );
    await expect(s.updater.installUpdate()).rejects.toBe("нечего устанавливать: обновление не скачано");
  });
});

describe("watchUpdates", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("checks at once, every 30 minutes, and on focus only when the last check is 5 minutes old", async () => {
    const s = shell();
    const results: Array<string | null> = [];
    const stop = s.updater.watchUpdates((info) => results.push(info?.version ?? null));
    await vi.advanceTimersByTimeAsync(0);
    expect(s.checks).toBe(1);

    s.advance(4 * 60 * 1000);
    s.focus(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.checks).toBe(1);

    s.advance(2 * 60 * 1000);
    s.focus(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.checks).toBe(1);
    s.answer(meta(7, "0.14.0"));
    s.focus(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(s.checks).toBe(2);
    expect(results).toEqual([null, "0.14.0"]);

    await vi.advanceTimersByTimeAsync(30 * 60 * 1000);
    expect(s.checks).toBe(3);

    stop();
    s.advance(FOCUS_RECHECK_MS);
    s.focus(true);
    await vi.advanceTimersByTimeAsync(30 * 60 * 1000);
    expect(s.checks).toBe(3);
    expect(results).toHaveLength(3);
  });
});
