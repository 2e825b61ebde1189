import { describe, expect, it } from "vitest";
import { createPageStore } from "../store/pageStore";
import type { LogLevel, LogRecord } from "../types";
import type { LiveLog, Matched } from "./logText";
import {
  LOG_CAP,
  appendRecords,
  capLog,
  copyLabel,
  filterLog,
  formatLogLine,
  lineCount,
  matchLog,
  matchMore,
  problemCount,
  shortLogger,
  unescapeChat,
} from "./logText";

function rec(over: Partial<LogRecord> = {}): LogRecord {
  return {
    time: 0,
    level: "info",
    logger: null,
    thread: null,
    message: "",
    throwable: null,
    ...over,
  };
}

describe("shortLogger", () => {
  it.each([
    ["net.minecraft.client.Minecraft", "Minecraft"],
    ["Minecraft", "Minecraft"],
    ["odd.name.", "odd.name."],
    ["", ""],
    [null, ""],
  ])("%s gives %s", (logger, short) => {
    expect(shortLogger(logger)).toBe(short);
  });
});

describe("unescapeChat", () => {
  it.each([
    ["[CHAT] a\\nb", "[CHAT] a\nb"],
    ["[Render thread] [CHAT] a\\r\\nb\\rc", "[Render thread] [CHAT] a\nb\nc"],
    // Without the chat prefix the escapes are the message's own text.
    ["a\\nb", "a\\nb"],
    ["[x] [y] [CHAT] a\\nb", "[x] [y] [CHAT] a\\nb"],
    ["[CHAT]a\\nb", "[CHAT]a\\nb"],
  ])("%s", (message, shown) => {
    expect(unescapeChat(message)).toBe(shown);
  });
});

describe("formatLogLine", () => {
  it.each<[Partial<LogRecord>, string]>([
    [
      { thread: "Render thread", level: "info", logger: "net.minecraft.Main", message: "Hi §cred" },
      "[Render thread/INFO] [Main]: Hi §cred",
    ],
    [{ level: "warn", message: "no thread" }, "[WARN]: no thread"],
    [
      { level: "error", thread: "main", message: "boom", throwable: "E\n\tat x" },
      "[main/ERROR]: boom\nE\n\tat x",
    ],
    [{ level: "raw", thread: "main", logger: "a.b", message: "Picked up _JAVA_OPTIONS" }, "Picked up _JAVA_OPTIONS"],
    [{ level: "fatal", logger: "a.", message: "m" }, "[FATAL] [a.]: m"],
  ])("%o", (over, line) => {
    expect(formatLogLine(rec(over))).toBe(line);
  });
});

describe("filterLog", () => {
  const records = [
    rec({ level: "info", logger: "net.minecraft.Sound", message: "§aЗвук§r готов" }),
    rec({ level: "warn", logger: "FML", message: "slow tick" }),
    rec({ level: "raw", message: "Picked up options" }),
    rec({ level: "debug", logger: "net.Chunk", message: "chunk 3" }),
    rec({ level: "error", logger: "Mixin", message: "failed ЗВУК" }),
  ];
  const messages = (rs: LogRecord[]) => rs.map((r) => r.message);

  it.each<[boolean, string, string[]]>([
    [false, "", records.map((r) => r.message)],
    [true, "", ["slow tick", "Picked up options", "failed ЗВУК"]],
    // Codes are removed before matching, and case does not matter.
    [false, "звук", ["§aЗвук§r готов", "failed ЗВУК"]],
    [false, "  звук готов  ", ["§aЗвук§r готов"]],
    // The logger matches too.
    [false, "CHUNK", ["chunk 3"]],
    [false, "fml", ["slow tick"]],
    [true, "звук", ["failed ЗВУК"]],
    [false, "nothing", []],
  ])("problems %s, query %j", (problems, query, shown) => {
    expect(messages(filterLog(records, problems, query))).toEqual(shown);
  });

  it("counts warnings, errors, fatal and raw output as problems", () => {
    const levels: LogLevel[] = ["trace", "debug", "info", "warn", "error", "fatal", "raw"];
    expect(problemCount(levels.map((level) => rec({ level })))).toBe(4);
  });

  it("shows only the last records past the cap", () => {
    const many = Array.from({ length: LOG_CAP + 5 }, (_, i) => rec({ message: String(i) }));
    const shown = filterLog(many, false, "");
    expect(shown).toHaveLength(LOG_CAP);
    expect(shown[0].message).toBe("5");
    expect(shown[LOG_CAP - 1].message).toBe(String(LOG_CAP + 4));
  });
});

describe("the copy button", () => {
  // Every `warnEvery`-th record is a warning, the others information.
  const log = (n: number, warnEvery: number) =>
    Array.from({ length: n }, (_, i) =>
      rec({ level: i % warnEvery === 0 ? "warn" : "info", message: `line ${i}` }),
    );

  it.each<[string, number, number, boolean, string, string]>([
    ["a short log, no filter", 10, 2, false, "", "Копировать"],
    // The cap alone hides nothing the player asked to hide.
    ["a long log cut to the last 2,000, no filter", LOG_CAP + 500, 2, false, "", "Копировать"],
    ["a filter that hides nothing", 10, 1, true, "", "Копировать"],
    ["the problems switch hides some", 10, 2, true, "", "Копировать 5"],
    ["a search hides some", 30, 2, false, "line 2", "Копировать 11"],
    ["a filter on a long log counts the rows shown", 3 * LOG_CAP, 2, true, "", "Копировать 2000"],
  ])("%s", (_, n, warnEvery, problems, query, label) => {
    const records = log(n, warnEvery);
    const matched = matchLog(records, problems, query);
    expect(copyLabel(capLog(matched).length, matched.length, records.length)).toBe(label);
  });
});

describe("the live log cap", () => {
  const empty = (): LiveLog => ({ records: [], dropped: 0, problems: 0, run: 1 });
  const numbered = (from: number, n: number) =>
    Array.from({ length: n }, (_, i) =>
      rec({ message: String(from + i), level: (from + i) % 3 === 0 ? "warn" : "info" }),
    );

  it.each<[string, number, number, number]>([
    // existing records, records added at once; what stays is the newest LOG_CAP
    ["one into none", 0, 1, 0],
    ["up to the cap", LOG_CAP - 1, 1, 0],
    ["one past the cap", LOG_CAP, 1, 1],
    ["a batch past the cap", LOG_CAP - 10, 25, 15],
    ["a batch larger than the cap", 5, LOG_CAP + 7, 12],
  ])("%s", (_, before, added, firstKept) => {
    const log = appendRecords(empty(), numbered(0, before), LOG_CAP);
    const next = appendRecords(log, numbered(before, added), LOG_CAP);
    const total = before + added;
    expect(next.records).toHaveLength(Math.min(total, LOG_CAP));
    expect(next.records[0].message).toBe(String(firstKept));
    expect(next.records[next.records.length - 1].message).toBe(String(total - 1));
    expect(next.dropped).toBe(firstKept);
    expect(next.problems).toBe(problemCount(next.records));
    expect(log.records).toHaveLength(before); // the old list is left as it was
  });

  it("applies a batch in one update, drops a pack's oldest past the cap and keeps packs apart", () => {
    const store = createPageStore({ invoke: () => Promise.reject("none"), now: () => 0 });
    let updates = 0;
    store.subscribe(() => updates++);
    const batch = Array.from({ length: LOG_CAP + 1 }, (_, i) => ({
      pack: "a",
      record: rec({ message: `a${i}` }),
    }));
    batch.splice(3, 0, { pack: "b", record: rec({ message: "b0", level: "error" }) });
    store.getState().pushLogs(batch);
    expect(updates).toBe(1);
    const { liveLog } = store.getState();
    expect(liveLog.a.records).toHaveLength(LOG_CAP);
    expect(liveLog.a.records[0].message).toBe("a1");
    expect(liveLog.a.records[LOG_CAP - 1].message).toBe(`a${LOG_CAP}`);
    expect(liveLog.b.records.map((r) => r.message)).toEqual(["b0"]);
    expect(liveLog.b.problems).toBe(1);
    store.getState().pushLog({ pack: "a", record: rec({ message: "last" }) });
    expect(store.getState().liveLog.a.records[0].message).toBe("a2");
    store.getState().clearLog("a");
    expect(Object.keys(store.getState().liveLog)).toEqual(["b"]);
    // A new list of the pack is another run, which the filters do not take for the old one.
    store.getState().pushLog({ pack: "a", record: rec({ message: "again" }) });
    expect(store.getState().liveLog.a.run).not.toBe(liveLog.a.run);
  });
});

describe("the filters kept as records come", () => {
  const levels: LogLevel[] = ["info", "warn", "debug", "error", "raw", "info", "fatal"];
  const record = (i: number) =>
    rec({
      level: levels[i % levels.length],
      logger: i % 5 === 0 ? "net.Sound" : "net.minecraft.Client",
      message: i % 4 === 0 ? `§cзвук ${i}` : `tick ${i}`,
    });

  it.each<[string, boolean, string]>([
    ["no filter", false, ""],
    ["problems only", true, ""],
    ["a search behind colour codes", false, "ЗВУК"],
    ["a search of the logger", false, "sound"],
    ["both", true, "звук"],
  ])("%s: going on from the last match gives what matching anew gives", (_, problems, query) => {
    let log: LiveLog = { records: [], dropped: 0, problems: 0, run: 7 };
    let last: Matched | null = null;
    let n = 0;
    // Batches of many sizes, through the cap and far past it.
    for (const size of [1, 3, 700, 1500, 1, 2500, 40, 0, 999]) {
      log = appendRecords(log, Array.from({ length: size }, () => record(n++)), LOG_CAP);
      last = matchMore(last, log, problems, query);
      expect(last.records).toEqual(matchLog(log.records, problems, query));
      expect(last.records.length).toBeLessThanOrEqual(LOG_CAP);
    }
    // Another filter, or another run of the pack, starts over.
    const other = matchMore(last, log, !problems, query);
    expect(other.records).toEqual(matchLog(log.records, !problems, query));
    const next = { records: [record(1)], dropped: 0, problems: 0, run: 8 };
    expect(matchMore(last, next, problems, query).records).toEqual(
      matchLog(next.records, problems, query),
    );
  });
});

describe("lineCount", () => {
  it.each([
    ["one", 1],
    ["a\n\tat b\n\tat c", 3],
    ["a\r\nb", 2],
  ])("%j has %i lines", (text, n) => {
    expect(lineCount(text)).toBe(n);
  });
});
