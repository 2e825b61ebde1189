import { describe, expect, it } from "vitest";
import { createPageStore } from "../store/pageStore";
import type { LogLevel, LogRecord } from "../types";
import {
  LOG_CAP,
  appendCapped,
  capLog,
  copyLabel,
  filterLog,
  formatLogLine,
  lineCount,
  matchLog,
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
  it.each<[number, number, number]>([
    // existing records, kept after one more, first message kept
    [0, 1, 0],
    [LOG_CAP - 1, LOG_CAP, 0],
    [LOG_CAP, LOG_CAP, 1],
    [LOG_CAP + 10, LOG_CAP, 11],
  ])("%i records plus one keep %i", (before, after, first) => {
    const list = Array.from({ length: before }, (_, i) => i);
    const next = appendCapped(list, before);
    expect(next).toHaveLength(after);
    expect(next[0]).toBe(first);
    expect(next[next.length - 1]).toBe(before);
    expect(list).toHaveLength(before); // the old list is left as it was
  });

  it("drops a pack's oldest record at the 2,001st and keeps packs apart", () => {
    const store = createPageStore({ invoke: () => Promise.reject("none"), now: () => 0 });
    const { pushLog } = store.getState();
    for (let i = 0; i < LOG_CAP + 1; i++) pushLog({ pack: "a", record: rec({ message: `a${i}` }) });
    pushLog({ pack: "b", record: rec({ message: "b0" }) });
    const { liveLog } = store.getState();
    expect(liveLog.a).toHaveLength(LOG_CAP);
    expect(liveLog.a[0].message).toBe("a1");
    expect(liveLog.a[LOG_CAP - 1].message).toBe(`a${LOG_CAP}`);
    expect(liveLog.b.map((r) => r.message)).toEqual(["b0"]);
    store.getState().clearLog("a");
    expect(Object.keys(store.getState().liveLog)).toEqual(["b"]);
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
