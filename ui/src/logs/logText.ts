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

/** The records left by the problems switch and the search text, all of them. */
export function matchLog(
  records: readonly LogRecord[],
  problemsOnly: boolean,
  search: string,
): LogRecord[] {
  const query = search.trim().toLowerCase();
  return records.filter((r) => {
    if (problemsOnly && !isProblem(r.level)) return false;
    if (!query) return true;
    return (
      stripColorCodes(r.message).toLowerCase().includes(query) ||
      (r.logger ?? "").toLowerCase().includes(query)
    );
  });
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

/** The list with `record` appended, keeping the newest `LOG_CAP`. */
export function appendCapped<T>(list: readonly T[] | undefined, record: T): T[] {
  const base = list ?? [];
  const keep = base.length >= LOG_CAP ? base.slice(base.length - LOG_CAP + 1) : base.slice();
  keep.push(record);
  return keep;
}

/** The number of lines of a stack trace. */
export function lineCount(text: string): number {
  return text.split(/\r\n|\n|\r/).length;
}
