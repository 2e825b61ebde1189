// The game log screen: the live records of this run, or the pack's last game log read back,
// with a problems filter, a search, following the end, copying and a bug report.
import { ArrowDownToLine, Bug, Check, Copy, Search, TriangleAlert } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { invoke, showLogRecords } from "../bridge";
import { TechLabel, cx } from "../controls";
import { packStateOf, selectedPack } from "../store/derived";
import { errorText } from "../store/deps";
import { pageStore } from "../store/pageStore";
import type { LogRecord } from "../types";
import { LogList } from "./LogList";
import {
  capLog,
  copyLabel,
  formatLogLine,
  matchMore,
  problemCount,
  type Matched,
} from "./logText";

let readBackRuns = 0;

const NO_RECORDS: LogRecord[] = [];

/** The packs the screen offers: the list's, then any other that wrote live records. */
function packTabs(packIds: string[], liveIds: string[]): string[] {
  const tabs = [...packIds];
  for (const id of liveIds) if (!tabs.includes(id)) tabs.push(id);
  return tabs;
}

function HeaderSwitch({
  on,
  onClick,
  title,
  children,
}: {
  on: boolean;
  onClick: () => void;
  title: string;
  children: ReactNode;
}) {
  return (
    <button
      type="button"
      title={title}
      aria-label={title}
      aria-pressed={on}
      onClick={onClick}
      className={cx(
        "flex shrink-0 items-center gap-1.5 border px-2 py-1 text-[11px] transition-colors duration-150",
        on
          ? "border-ember/50 bg-ember/10 text-ember"
          : "border-line bg-raised text-ink-dim hover:border-line-bright hover:text-ink",
      )}
    >
      {children}
    </button>
  );
}

export function LogsScreen() {
  const packs = pageStore((s) => s.packs);
  const liveLog = pageStore((s) => s.liveLog);
  const packStates = pageStore((s) => s.packStates);
  const selected = pageStore(selectedPack);
  const setBugReport = pageStore((s) => s.setBugReport);

  const [clicked, setClicked] = useState<string | null>(null);
  const [search, setSearch] = useState("");
  const [problemsOnly, setProblemsOnly] = useState(false);
  const [follow, setFollow] = useState(true);
  const [copied, setCopied] = useState(false);
  const [readBack, setReadBack] = useState<LogRecord[] | null>(null);
  const [reading, setReading] = useState(false);
  const [readError, setReadError] = useState<string | null>(null);

  // The game's records come as they are written only while this screen shows them.
  useEffect(() => showLogRecords(), []);

  const tabs = useMemo(
    () => packTabs(packs.map((p) => p.id), Object.keys(liveLog)),
    [packs, liveLog],
  );
  const current =
    (clicked !== null && tabs.includes(clicked) ? clicked : null) ??
    (selected ? selected.id : null) ??
    tabs[0] ??
    null;

  const liveList = current !== null ? liveLog[current] : undefined;
  const live = liveList?.records ?? NO_RECORDS;
  // The saved log is shown only while the screen has no live record of the pack: reading it
  // back during a flood costs a read of the whole file and thousands of records drawn for
  // nothing. It is read once the live records are gone (a new start clears them).
  const showsLive = live.length > 0;

  useEffect(() => {
    setReadBack(null);
    setReadError(null);
    if (current === null || showsLive) {
      setReading(false);
      return;
    }
    let stale = false;
    setReading(true);
    invoke<LogRecord[]>("read_game_log", { pack: current }).then(
      (records) => {
        if (stale) return;
        setReadBack(records);
        setReading(false);
      },
      (e: unknown) => {
        if (stale) return;
        setReadError(errorText(e));
        setReading(false);
      },
    );
    return () => {
      stale = true;
    };
  }, [current, showsLive]);

  // The read-back records as a list of their own, to filter like a live one.
  const readBackLog = useMemo(
    () => ({ records: readBack ?? NO_RECORDS, dropped: 0, run: -++readBackRuns }),
    [readBack],
  );
  const source = live.length > 0 && liveList ? liveList : readBackLog;
  const records = source.records;
  const readBackProblems = useMemo(() => problemCount(readBackLog.records), [readBackLog]);
  const problems = source === liveList ? liveList.problems : readBackProblems;
  // Filtering goes on from what it found the last time: a batch of records costs the batch.
  const lastMatch = useRef<Matched | null>(null);
  const matched = useMemo(() => {
    lastMatch.current = matchMore(lastMatch.current, source, problemsOnly, search);
    return lastMatch.current.records;
  }, [source, problemsOnly, search]);
  const shown = useMemo(() => capLog(matched), [matched]);
  const running = packStateOf({ packStates }, current) === "running";

  useEffect(() => {
    if (!copied) return;
    const t = setTimeout(() => setCopied(false), 1800);
    return () => clearTimeout(t);
  }, [copied]);

  const copy = () => {
    const text = shown.map(formatLogLine).join("\n");
    navigator.clipboard.writeText(text).then(
      () => setCopied(true),
      () => undefined,
    );
  };

  const nameOf = (id: string) => packs.find((p) => p.id === id)?.name ?? id;
  const sourceLabel =
    live.length > 0 ? (running ? "Игра идёт" : "Этот запуск") : "Прошлый запуск";

  let empty: ReactNode = null;
  if (shown.length === 0) {
    if (reading && live.length === 0) empty = "Читаю…";
    else if (records.length > 0) empty = "Под фильтр ничего не подошло";
    else
      empty = (
        <>
          Игра ещё не запускалась
          {readError !== null && (
            <span className="mt-1 block text-[11px] text-alarm" data-testid="log-read-error">
              {readError}
            </span>
          )}
        </>
      );
  }

  return (
    <div className="rise flex h-full min-h-0 flex-col">
      {/* The tabs and the controls wrap onto two rows where one is too narrow for the search box
          to show its whole placeholder. */}
      <header className="flex flex-none flex-wrap items-center gap-3 border-b border-line bg-panel px-3 py-2.5">
        {tabs.length > 1 && (
          <div className="flex shrink-0 gap-1" role="tablist">
            {tabs.map((id) => (
              <button
                key={id}
                type="button"
                role="tab"
                aria-selected={id === current}
                onClick={() => setClicked(id)}
                className={cx(
                  "flex items-center gap-1.5 border px-2 py-1 text-[11px] transition-colors duration-150",
                  id === current
                    ? "border-ember/50 bg-ember/10 text-ember"
                    : "border-line bg-raised text-ink-dim hover:text-ink",
                )}
              >
                {packStateOf({ packStates }, id) === "running" && (
                  <span className="beat h-1.5 w-1.5 rounded-full bg-alive" aria-hidden="true" />
                )}
                {nameOf(id)}
              </button>
            ))}
          </div>
        )}
        <div className="flex min-w-min flex-1 basis-0 items-center gap-3 whitespace-nowrap">
          <div className="flex shrink-0 items-baseline gap-2">
            <TechLabel>{sourceLabel}</TechLabel>
            <span className="tabular text-[10px] text-ink-faint">{records.length}</span>
          </div>
          <HeaderSwitch
            on={problemsOnly}
            onClick={() => setProblemsOnly(!problemsOnly)}
            title="Только предупреждения, ошибки и вывод до запуска журнала"
          >
            <TriangleAlert size={13} aria-hidden="true" />
            <span className="tabular">{problems}</span>
          </HeaderSwitch>
          <label className="flex min-w-66 flex-1 items-center gap-2 border border-line bg-pit px-2 py-1 focus-within:border-ember">
            <Search size={13} className="shrink-0 text-ink-faint" aria-hidden="true" />
            <input
              type="text"
              value={search}
              spellCheck={false}
              autoComplete="off"
              placeholder="поиск по сообщению и источнику"
              onChange={(e) => setSearch(e.target.value)}
              className="selectable w-full min-w-0 bg-transparent text-[12px] text-ellipsis text-ink outline-none placeholder:text-ink-faint"
            />
          </label>
          <HeaderSwitch
            on={follow}
            onClick={() => setFollow(!follow)}
            title="Прокручивать к последней записи"
          >
            <ArrowDownToLine size={13} aria-hidden="true" />
          </HeaderSwitch>
          <button
            type="button"
            onClick={copy}
            className="flex shrink-0 items-center gap-1.5 border border-line bg-raised px-2 py-1 text-[11px] text-ink-dim transition-colors duration-150 hover:border-line-bright hover:text-ink"
          >
            {copied ? (
              <>
                <Check size={13} className="text-alive" aria-hidden="true" />
                Готово
              </>
            ) : (
              <>
                <Copy size={13} aria-hidden="true" />
                {copyLabel(shown.length, matched.length, records.length)}
              </>
            )}
          </button>
          <button
            type="button"
            onClick={() => setBugReport({ pack: current })}
            className="flex shrink-0 items-center gap-1.5 border border-line bg-raised px-2 py-1 text-[11px] text-ink-dim transition-colors duration-150 hover:border-line-bright hover:text-ink"
          >
            <Bug size={13} aria-hidden="true" />
            Сообщить
          </button>
        </div>
      </header>
      <LogList records={shown} follow={follow} onUnfollow={() => setFollow(false)} empty={empty} />
    </div>
  );
}
