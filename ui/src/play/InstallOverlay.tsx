// The preparation of a pack, stage by stage, over the whole main frame.
import { Check } from "lucide-react";
import { cx, Grain, TechLabel, useModalLayer } from "../controls";
import { formatEta, formatSize, formatSpeed } from "../format";
import { pageStore } from "../store/pageStore";
import type { ProgressStage } from "../types";

export const STAGES: Array<{ stage: ProgressStage; label: string }> = [
  { stage: "metadata", label: "Проверка обновлений" },
  { stage: "java", label: "Установка Java" },
  { stage: "minecraft", label: "Загрузка Minecraft" },
  { stage: "loader", label: "Установка загрузчика" },
  { stage: "content", label: "Синхронизация сборки" },
  { stage: "launch", label: "Запуск игры" },
];

type StageState = "done" | "active" | "waiting";

/** Nothing cancels a preparation from the overlay. */
const stay = () => undefined;

function StageRow({ label, state }: { label: string; state: StageState }) {
  return (
    <div
      className={cx(
        "flex items-center gap-3 text-[13px]",
        state === "done" && "text-ink-dim",
        state === "active" && "font-medium text-ember",
        state === "waiting" && "text-ink-faint",
      )}
    >
      <span className="flex w-3 justify-center" aria-hidden="true">
        {state === "done" && <Check size={12} strokeWidth={2.5} />}
        {state === "active" && <span className="animate-stage h-1.5 w-1.5 rounded-full bg-ember" />}
        {state === "waiting" && <span className="h-px w-2 bg-current opacity-40" />}
      </span>
      {label}
    </div>
  );
}

export function InstallOverlay() {
  const progress = pageStore((s) => s.progress);
  const rate = pageStore((s) => s.speed.bytesPerSecond);

  // Before the first report the preparation is at its first stage; an unknown stage shows none.
  const current = progress ? STAGES.findIndex((s) => s.stage === progress.stage) : 0;
  const counted = progress !== null && progress.total > 0;
  const bytes = progress?.unit === "bytes";
  const speed = formatSpeed(rate);
  const eta =
    counted && bytes ? formatEta(Math.max(0, progress.total - progress.done), rate) : null;

  // The frame under it, hidden from the eye, is out of the keyboard's reach too.
  const layer = useModalLayer(stay);

  return (
    <div
      {...layer}
      data-overlay=""
      className="fixed inset-0 z-40 flex items-center justify-center bg-pit/92"
    >
      <div
        className="panel grain rise w-[520px] outline-none"
        role="status"
        aria-label="Установка"
        tabIndex={-1}
        data-modal-panel=""
      >
        <Grain />
        <header className="hazard flex items-center justify-between border-b border-line bg-raised px-5 py-3">
          <TechLabel className="text-ember">Установка</TechLabel>
          <span className="tabular text-[12px] text-ink-faint">
            {current + 1} / {STAGES.length}
          </span>
        </header>
        <div className="flex flex-col gap-4 p-5">
          <div className="flex flex-col gap-1.5">
            {STAGES.map((s, i) => (
              <StageRow
                key={s.stage}
                label={s.label}
                state={current < 0 || i > current ? "waiting" : i < current ? "done" : "active"}
              />
            ))}
          </div>
          <div className="h-2 overflow-hidden bg-line">
            {counted ? (
              <div
                className="h-full bg-ember transition-[width] duration-200"
                style={{ width: `${Math.min(1, progress.done / progress.total) * 100}%` }}
              />
            ) : (
              <div className="crawl h-full w-full" />
            )}
          </div>
          <div className="flex items-baseline justify-between gap-4 text-[12px]">
            <span className="tabular text-ink">
              {counted ? (
                bytes ? (
                  <>
                    {formatSize(progress.done)}
                    <span className="text-ink-faint"> / {formatSize(progress.total)}</span>
                  </>
                ) : (
                  <>
                    {progress.done}
                    <span className="text-ink-faint"> / {progress.total}</span>
                  </>
                )
              ) : (
                <span className="text-ink-faint">подсчёт объёма…</span>
              )}
            </span>
            <span className="tabular flex gap-3 text-ink-faint">
              {speed && <span>{speed}</span>}
              {eta && <span className="text-ember-dim">{eta}</span>}
            </span>
          </div>
        </div>
        <div className="truncate border-t border-line px-5 py-2.5 font-mono text-[11px] text-ink-faint">
          {progress?.detail ?? "…"}
        </div>
      </div>
    </div>
  );
}
