// One record of the game log: time, level, source and message, with its stack trace folded.
import { ChevronRight } from "lucide-react";
import { memo } from "react";
import { cx } from "../controls";
import { formatClock } from "../format";
import { FormattedText } from "../FormattedText";
import type { LogLevel, LogRecord } from "../types";
import { LEVEL_LABELS, lineCount, shortLogger, unescapeChat } from "./logText";

interface LevelLook {
  row: string;
  level: string;
  message: string;
}

const quiet = "border-transparent hover:bg-raised/50";

const LOOKS: Record<Exclude<LogLevel, "raw">, LevelLook> = {
  fatal: { row: "border-alarm bg-alarm/8", level: "text-alarm", message: "text-ink" },
  error: { row: "border-alarm bg-alarm/8", level: "text-alarm", message: "text-ink" },
  warn: { row: "border-ember-dim bg-ember/5", level: "text-ember", message: "text-ink" },
  info: { row: quiet, level: "text-ink-faint", message: "text-ink-dim" },
  debug: { row: quiet, level: "text-ink-faint/70", message: "text-ink-faint" },
  trace: { row: quiet, level: "text-ink-faint/70", message: "text-ink-faint" },
};

const rowBase = "border-l-2 px-3 font-mono text-[11px] leading-[1.55]";

/**
 * A row keeps its stack trace open or closed (`open`, turned by `onToggle` with its `rowKey`)
 * in the list, which outlives the rows it draws as they scroll in and out of view.
 */
export const LogRow = memo(function LogRow({
  record,
  rowKey,
  open,
  onToggle,
}: {
  record: LogRecord;
  rowKey: number;
  open: boolean;
  onToggle: (rowKey: number) => void;
}) {
  if (record.level === "raw") {
    return (
      <div
        className={cx(rowBase, "border-ink-faint bg-raised/40 text-ink whitespace-pre-wrap break-words")}
        data-level="raw"
        data-key={rowKey}
        data-testid="log-record"
      >
        {record.message}
      </div>
    );
  }

  const look = LOOKS[record.level];
  return (
    <div
      className={cx(rowBase, "flex gap-2", look.row)}
      data-level={record.level}
      data-key={rowKey}
      data-testid="log-record"
    >
      <span className="tabular w-14 shrink-0 text-[10px] leading-[17px] text-ink-faint">
        {formatClock(record.time)}
      </span>
      <span className={cx("w-10 shrink-0 text-[10px] leading-[17px] font-medium", look.level)}>
        {LEVEL_LABELS[record.level]}
      </span>
      <span className="w-28 shrink-0 truncate text-ink-faint" title={record.logger ?? undefined}>
        {shortLogger(record.logger)}
      </span>
      <div className="min-w-0 flex-1">
        <div className={cx("whitespace-pre-wrap break-words", look.message)}>
          <FormattedText text={unescapeChat(record.message)} />
        </div>
        {record.throwable !== null && (
          <>
            <button
              type="button"
              aria-expanded={open}
              onClick={() => onToggle(rowKey)}
              className="flex items-center gap-1 text-[10px] text-ink-faint transition-colors duration-150 hover:text-ember"
            >
              <ChevronRight
                size={11}
                aria-hidden="true"
                className={cx("transition-transform duration-150", open && "rotate-90")}
              />
              стек вызовов, {lineCount(record.throwable)} строк
            </button>
            {open && (
              <pre className="mt-0.5 mb-1 overflow-x-auto border-l-2 border-line bg-pit/60 px-2 py-1 font-mono text-[10px] text-ink-dim">
                {record.throwable}
              </pre>
            )}
          </>
        )}
      </div>
    </div>
  );
});
