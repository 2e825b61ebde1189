// The tuning offer: what the launcher found in the computer, and what each tier would change.
import { useState, type ReactNode } from "react";
import { Button, Dialog, InfoRow, TechLabel, cx } from "../controls";
import { formatGb, pluralRu, roundGb } from "../format";
import { enabledOptional, selectedPack } from "../store/derived";
import { pageStore } from "../store/pageStore";
import type { TuningRequest } from "../store/tuningSlice";
import type { Assessment, Config, PackEntry, Tier } from "../types";
import { TIERS, TIER_NAMES } from "./tiers";

/** The text of a change as `Change` draws it. */
function changeText(from: string, to: string): string {
  return from === to ? to : `${from} → ${to}`;
}

/** A value that the plan changes: the old one struck through, then the new one. */
function Change({ from, to }: { from: string; to: string }) {
  if (from === to) return <>{to}</>;
  return (
    <>
      <s className="text-ink-faint">{from}</s> → <span className="text-ember">{to}</span>
    </>
  );
}

/** The facts line under the adapter's name; empty when nothing is known. */
export function hardwareLine(a: Assessment): string {
  const parts: string[] = [];
  if (a.gpu && !a.gpu.integrated && a.gpu.vramMb !== null)
    parts.push(`${roundGb(a.gpu.vramMb)} ГБ видеопамяти`);
  if (a.memoryMb !== null) parts.push(`${roundGb(a.memoryMb)} ГБ памяти`);
  if (a.threads !== null)
    parts.push(`${a.threads} ${pluralRu(a.threads, "поток", "потока", "потоков")}`);
  return parts.join(" · ");
}

const onOff = (on: boolean) => (on ? "вкл" : "выкл");

/** `onAnswer` is the frame's: it applies the answer and, when asked to, starts the game. */
export function TuningDialog({ onAnswer }: { onAnswer: (tier: Tier | null) => Promise<void> }) {
  const tuning = pageStore((s) => s.tuning);
  const config = pageStore((s) => s.config);
  const pack = pageStore(selectedPack);
  const closeTuning = pageStore((s) => s.closeTuning);
  if (!tuning || !config) return null;
  return (
    <TuningOfferView
      tuning={tuning}
      config={config}
      pack={pack}
      onAnswer={onAnswer}
      onCancel={closeTuning}
    />
  );
}

/** The dialog itself, drawn from what it is given. */
export function TuningOfferView({
  tuning,
  config,
  pack,
  onAnswer,
  onCancel,
}: {
  tuning: TuningRequest;
  config: Config;
  pack: PackEntry | null;
  onAnswer: (tier: Tier | null) => Promise<void>;
  onCancel: () => void;
}) {
  const [chosen, setChosen] = useState<Tier | null>(null);
  const [answering, setAnswering] = useState(false);
  const { offer, thenPlay, preselect } = tuning;
  const { assessment } = offer;
  const tier = chosen ?? preselect ?? assessment.tier;
  const plan = offer.plans.find((p) => p.tier === tier) ?? offer.plans[0];
  const enabled = pack ? enabledOptional(pack, config.optional[pack.id]) : new Set<string>();

  const answer = (t: Tier | null) => {
    setAnswering(true);
    onAnswer(t).finally(() => setAnswering(false));
  };

  const rows: Array<{ label: string; value: ReactNode; text: string }> = [];
  const change = (label: string, from: string, to: string) =>
    rows.push({ label, value: <Change from={from} to={to} />, text: changeText(from, to) });
  if (plan) {
    change("Память для игры", formatGb(config.memory_mb), formatGb(plan.memoryMb));
    for (const [id, on] of Object.entries(plan.optional)) {
      const name = pack?.optional.find((m) => m.id === id)?.name ?? id;
      change(name, onOff(enabled.has(id)), onOff(on));
    }
    for (const setting of plan.game)
      rows.push({ label: setting.label, value: setting.value, text: setting.value });
  }
  const facts = hardwareLine(assessment);

  return (
    <Dialog
      wide
      title="Настройки под ваш компьютер"
      onCancel={answering ? () => undefined : onCancel}
      actions={
        <>
          <Button disabled={answering} onClick={() => answer(null)}>
            {thenPlay ? "Играть как есть" : "Оставить свои"}
          </Button>
          <Button variant="primary" disabled={answering} onClick={() => answer(tier)}>
            {thenPlay ? "Применить и играть" : "Применить"}
          </Button>
        </>
      }
    >
      <div className="flex flex-col gap-3">
        <div>
          <div className="text-[13px] text-ink">
            {assessment.gpu ? assessment.gpu.name : "Видеокарта не распознана"}
            {assessment.gpu?.integrated && <span className="text-ink-faint"> · встроенная</span>}
          </div>
          {facts && <div className="tabular text-[12px] text-ink-faint">{facts}</div>}
          <p className="mt-1">
            Рекомендуем уровень{" "}
            <span className="text-ember">«{TIER_NAMES[assessment.tier].toLowerCase()}»</span>
            {assessment.limits.length > 0 ? `: ${assessment.limits.join(", ")}.` : "."}
          </p>
        </div>
        {assessment.driverWarning !== null && (
          <p className="border border-alarm/50 bg-alarm/10 px-3 py-2 text-[12px] text-alarm">
            {assessment.driverWarning}
          </p>
        )}
        <div className="grid grid-cols-3 gap-2">
          {TIERS.map((t) => (
            <button
              key={t}
              type="button"
              disabled={answering}
              aria-pressed={t === tier}
              onClick={() => setChosen(t)}
              className={cx(
                "flex flex-col items-center gap-0.5 border px-3 py-2 transition-colors duration-150 disabled:opacity-60",
                t === tier
                  ? "border-ember bg-ember/10 text-ink"
                  : "border-line bg-raised text-ink-dim enabled:hover:border-line-bright",
              )}
            >
              <span className="text-[13px] font-medium">{TIER_NAMES[t]}</span>
              <TechLabel>{t === assessment.tier ? "рекомендуем" : "\u00a0"}</TechLabel>
            </button>
          ))}
        </div>
        <div className="grid grid-cols-2 gap-x-6 border-t border-line pt-2">
          {rows.map((row, i) => (
            <InfoRow
              key={i}
              label={row.label}
              title={row.text}
              // The last of an odd count has the grid's row to itself: its value takes that
              // room before it is cut.
              className={i % 2 === 0 && i === rows.length - 1 ? "col-span-2" : undefined}
            >
              {row.value}
            </InfoRow>
          ))}
        </div>
        <p className="text-[11px] text-ink-faint">
          {plan && plan.game.length > 0 &&
            "Настройки игры запишутся перед запуском, дальше их можно менять в игре как обычно. "}
          Подобрать заново можно в настройках лаунчера.
        </p>
      </div>
    </Dialog>
  );
}
