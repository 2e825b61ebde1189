// How the game log screen reads the game's records: problem levels, the filters, the cap on
// what stays in memory, and the text that goes to the clipboard.
import { stripColorCodes } from "../colorCodes";
import type { LogLevel, LogRecord } from "../types";

/** At most this many records per pack stay in memory and are drawn. */
export const LOG_CAP = 2000;

/** The logger's last dotted segment; the whole name when it ends with a dot. */
export function shortLogger(logger: string | null): string {
  if (!logger) return "";
  if (logger.endsWith(".")) return logger;
  const dot = logger.lastIndexOf(".");
  return dot < 0 ? logger : logger.slice(dot + 1);
}

const CHAT = /^(\[[^\]]*\] )?\[CHAT\] /;

/** Chat lines carry their line breaks escaped; other messages are shown as they came. */
export function unescapeChat(message: string): string {
  if (!CHAT.test(message)) return message;
  return message.replace(/\\r\\n|\\n|\\r/g, "\n");
}

export const LEVEL_LABELS: Record<Exclude<LogLevel, "raw">, string> = {
  fatal: "FATAL",
  error: "ERROR",
  warn: "WARN",
  info: "INFO",
  debug: "DEBUG",
  trace: "TRACE",
};

/** One record as a line of text, the way the game would have printed it. */
export function formatLogLine(record: LogRecord): string {
  if (record.level === "raw") return record.message;
  const label = LEVEL_LABELS[record.level];
  let line = record.thread !== null ? `[${record.thread}/${label}]` : `[${label}]`;
  if (record.logger) line += ` [${shortLogger(record.logger)}]`;
  line += `: ${record.message}`;
  if (record.throwable !== null) line += `\n${record.throwable}`;
  return line;
}

/** Output that is worth a look: warnings, errors, and lines that were not log events. */
export function isProblem(level: LogLevel): boolean {
  return level === "warn" || level === "error" || level === "fatal" || level === "raw";
}

export function problemCount(records: readonly LogRecord[]): number {
  let n = 0;
  for (const r of records) if (isProblem(r.level)) n++;
  return n;
}

// A record's message without its codes, in lower case, as the search compares it: worked out
// once per record, not once per record and keystroke.
const searchTexts = new WeakMap<LogRecord, string>();
function searchText(r: LogRecord): string {
  let text = searchTexts.get(r);
  if (text === undefined) searchTexts.set(r, (text = stripColorCodes(r.message).toLowerCase()));
  return text;
}

/** Whether the problems switch and the search (already trimmed and in lower case) leave `r`. */
function matches(r: LogRecord, problemsOnly: boolean, query: string): boolean {
  if (problemsOnly && !isProblem(r.level)) return false;
  if (!query) return true;
  return searchText(r).includes(query) || (r.logger ?? "").toLowerCase().includes(query);
}

/** The records left by the problems switch and the search text, all of them. */
export function matchLog(
  records: readonly LogRecord[],
  problemsOnly: boolean,
  search: string,
): LogRecord[] {
  const query = search.trim().toLowerCase();
  return records.filter((r) => matches(r, problemsOnly, query));
}

/**
 * A pack's live records: the latest, oldest first, with how many came before them in this run
 * of the game and how many of them are problems, kept as records come and go.
 */
export interface LiveLog {
  records: LogRecord[];
  /** Records of this run dropped off the front before `records[0]`. */
  dropped: number;
  problems: number;
  /** Tells one live list from the next one of the same pack (after Play cleared it). */
  run: number;
}

/** `log` with `incoming` appended in one step, keeping the newest `cap`. */
export function appendRecords(log: LiveLog, incoming: readonly LogRecord[], cap: number): LiveLog {
  const total = log.records.length + incoming.length;
  const drop = Math.max(0, total - cap);
  const fromOld = Math.min(drop, log.records.length);
  const fromNew = drop - fromOld;
  const kept = fromNew > 0 ? incoming.slice(fromNew) : incoming;
  let problems = log.problems - problemCount(log.records.slice(0, fromOld)) + problemCount(kept);
  const records = fromOld > 0 ? log.records.slice(fromOld) : log.records.slice();
  for (const r of kept) records.push(r);
  if (fromNew > 0) problems = problemCount(records);
  return { records, dropped: log.dropped + drop, problems, run: log.run };
}

/** What the filters left of a list the last time, to go on from when only records came. */
export interface Matched {
  run: number;
  problemsOnly: boolean;
  query: string;
  /** The matching records, and where each stands in the run. */
  records: LogRecord[];
  at: number[];
  /** Where in the run the next record to look at stands. */
  end: number;
}

/**
 * The records of `log` the filters leave, going on from `last` when it is of the same list with
 * the same filters: only the records that came since are looked at, and those that have
 * dropped off the front go.
 */
export function matchMore(
  last: Matched | null,
  log: Pick<LiveLog, "records" | "dropped" | "run">,
  problemsOnly: boolean,
  search: string,
): Matched {
  const query = search.trim().toLowerCase();
  const same =
    last !== null &&
    last.run === log.run &&
    last.problemsOnly === problemsOnly &&
    last.query === query &&
    last.end <= log.dropped + log.records.length;
  let records: LogRecord[] = [];
  let at: number[] = [];
  let from = log.dropped;
  if (same) {
    let first = 0;
    while (first < last.at.length && last.at[first] < log.dropped) first++;
    records = last.records.slice(first);
    at = last.at.slice(first);
    from = Math.max(last.end, log.dropped);
  }
  for (let i = from - log.dropped; i < log.records.length; i++) {
    const r = log.records[i];
    if (matches(r, problemsOnly, query)) {
      records.push(r);
      at.push(log.dropped + i);
    }
  }
  return { run: log.run, problemsOnly, query, records, at, end: log.dropped + log.records.length };
}

/** The last `LOG_CAP` of `records`: no more rows than that are ever drawn. */
export function capLog(records: LogRecord[]): LogRecord[] {
  return records.length > LOG_CAP ? records.slice(records.length - LOG_CAP) : records;
}

/** What the list shows: the records the filters leave, of which only the last `LOG_CAP`. */
export function filterLog(
  records: readonly LogRecord[],
  problemsOnly: boolean,
  search: string,
): LogRecord[] {
  return capLog(matchLog(records, problemsOnly, search));
}

/**
 * The copy button's text. It counts the shown records only when the filters hide some: a long
 * log cut to the last `LOG_CAP` with no filter on is copied as "everything shown".
 */
export function copyLabel(shown: number, matched: number, total: number): string {
  return matched < total ? `Копировать ${shown}` : "Копировать";
}

/** The number of lines of a stack trace. */
export function lineCount(text: string): number {
  return text.split(/\r\n|\n|\r/).length;
}
