// The list of the log screen, drawing only the rows in view (and a screen's height around them):
// a flood of records costs the page a few rows' work, not two thousand.
import { useCallback, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { LogRecord } from "../types";
import { LogRow } from "./LogRow";

// Rows keep their own open stack trace, so a row's key must follow its record when older
// records drop off the front of the list.
const rowKeys = new WeakMap<LogRecord, number>();
let nextRowKey = 0;
function keyOf(record: LogRecord): number {
  let key = rowKeys.get(record);
  if (key === undefined) rowKeys.set(record, (key = nextRowKey++));
  return key;
}

/** A row of one line: 11 px type at a line height of 1.55. */
const LINE = 17;
/** What is drawn beyond the view on either side, in pixels. */
const AROUND = 800;
/**
 * What is drawn above the view while following the end: every batch of a flood brings rows
 * that are all new, each laid out afresh, so a few rows more than the view, enough for the
 * first turn of the wheel until the list draws the rest.
 */
const AROUND_FOLLOWING = 200;
/** Where the list has no height (nothing is laid out), as many rows are drawn. */
const FIRST_ROWS = 80;

export function LogList({
  records,
  follow,
  onUnfollow,
  empty,
}: {
  records: LogRecord[];
  follow: boolean;
  /** The player moved the list away from its end: the wheel, the scroll bar or the keys. */
  onUnfollow: () => void;
  empty: ReactNode;
}) {
  const listRef = useRef<HTMLDivElement>(null);
  const bodyRef = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<number, number>());
  // None until the list's place has been read: its first render draws no row, for rows drawn
  // before the view's height is known would be laid out only to be drawn again.
  const [view, setView] = useState<{ top: number; height: number } | null>(null);
  const [measured, setMeasured] = useState(0);
  const [open, setOpen] = useState<ReadonlySet<number>>(new Set());
  // Where the list last put itself at its end: a scroll that lands anywhere else is the player's.
  const ownTop = useRef<number | null>(null);
  // The record at the top of the view, how far into it the view begins, and the row places that
  // was read from. Records that come and go, or rows measured anew, leave that record where the
  // player sees it.
  const anchor = useRef<{ key: number; into: number; tops: number[] } | null>(null);

  const keys = useMemo(() => records.map(keyOf), [records]);
  // Where each row begins, from the heights drawn rows had and a line for the others.
  const tops = useMemo(() => {
    const out = new Array<number>(keys.length + 1);
    let y = 0;
    for (let i = 0; i < keys.length; i++) {
      out[i] = y;
      y += heights.current.get(keys[i]) ?? LINE;
    }
    out[keys.length] = y;
    return out;
    // `measured` says the heights changed.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [keys, measured]);
  const total = tops[keys.length];

  let first = 0;
  let last = view === null ? 0 : Math.min(keys.length, FIRST_ROWS);
  if (view !== null && view.height > 0) {
    // While following, the view is at the end, wherever the last scroll left it.
    const top = follow ? Math.max(0, total - view.height) : view.top;
    first = rowAt(tops, top - (follow ? AROUND_FOLLOWING : AROUND));
    last = Math.min(keys.length, rowAt(tops, top + view.height + AROUND) + 1);
  } else if (view !== null && follow) {
    first = Math.max(0, keys.length - FIRST_ROWS);
    last = keys.length;
  }

  const toggle = useCallback((key: number) => {
    setOpen((was) => {
      const next = new Set(was);
      if (!next.delete(key)) next.add(key);
      return next;
    });
  }, []);

  useLayoutEffect(() => {
    const list = listRef.current;
    const body = bodyRef.current;
    if (!list) return;
    let changed = false;
    if (body) {
      for (const row of body.children) {
        const key = Number((row as HTMLElement).dataset.key);
        const h = (row as HTMLElement).offsetHeight;
        if (Number.isNaN(key) || h === 0) continue;
        if (heights.current.get(key) !== h) {
          heights.current.set(key, h);
          changed = true;
        }
      }
    }
    if (changed) setMeasured((n) => n + 1);
  });

  // While following, the end comes into view whenever the list, its rows' heights or its own
  // height change; never on the render a scroll causes, which would take the list back from
  // the player.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!follow || !list || view === null) return;
    list.scrollTop = list.scrollHeight;
    ownTop.current = list.scrollTop;
  }, [follow, keys, measured, view?.height]);

  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const held = anchor.current;
    if (!follow && held && held.tops !== tops) {
      const at = keys.indexOf(held.key);
      if (at >= 0 && Math.abs(tops[at] + held.into - list.scrollTop) >= 1) {
        list.scrollTop = tops[at] + held.into;
        setView({ top: list.scrollTop, height: list.clientHeight });
      }
    }
    const i = rowAt(tops, list.scrollTop);
    anchor.current =
      i < keys.length ? { key: keys[i], into: list.scrollTop - tops[i], tops } : null;
  });

  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const read = () => {
      const top = list.scrollTop;
      const height = list.clientHeight;
      setView((was) => (was?.top === top && was.height === height ? was : { top, height }));
    };
    read();
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(read);
    watch.observe(list);
    return () => watch.disconnect();
  }, []);

  // Forget the heights of rows that have left the list.
  useLayoutEffect(() => {
    if (heights.current.size <= 2 * keys.length + 100) return;
    const live = new Set(keys);
    for (const key of heights.current.keys()) if (!live.has(key)) heights.current.delete(key);
  }, [keys]);

  return (
    <div
      ref={listRef}
      onWheel={onUnfollow}
      onScroll={(e) => {
        const list = e.currentTarget;
        setView({ top: list.scrollTop, height: list.clientHeight });
        const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight <= 1;
        if (follow && list.scrollTop !== ownTop.current && !atEnd) onUnfollow();
      }}
      className="selectable min-h-0 flex-1 overflow-auto bg-pit py-1 [overflow-anchor:none]"
      data-testid="log-list"
    >
      {records.length === 0 ? (
        <div className="px-4 py-3 text-[13px] text-ink-faint">{empty}</div>
      ) : (
        <div
          ref={bodyRef}
          style={{ paddingTop: tops[first], paddingBottom: total - tops[last] }}
        >
          {keys.slice(first, last).map((key, i) => (
            <LogRow
              key={key}
              rowKey={key}
              record={records[first + i]}
              open={open.has(key)}
              onToggle={toggle}
            />
          ))}
        </div>
      )}
    </div>
  );
}

/** The row that covers `y` (the first or last row past either end). */
function rowAt(tops: number[], y: number): number {
  const n = tops.length - 1;
  if (n <= 0 || y <= 0) return 0;
  let lo = 0;
  let hi = n - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (tops[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}
