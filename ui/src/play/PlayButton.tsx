// The footer's Play button; its text follows the selected pack's state.
import { cx } from "../controls";
import { anyPreparing, packStateOf, selectedPack } from "../store/derived";
import { pageStore } from "../store/pageStore";

const labels = { idle: "Играть", preparing: "Подготовка…", running: "Игра запущена" } as const;

export function PlayButton({ busy, onPlay }: { busy: boolean; onPlay: () => void }) {
  const state = pageStore((s) => packStateOf(s, selectedPack(s)?.id));
  const preparing = pageStore(anyPreparing);
  const launching = pageStore((s) => s.launching);
  const enabled = state === "idle" && !preparing && !launching && !busy;
  return (
    <button
      disabled={!enabled}
      onClick={onPlay}
      data-testid="play"
      className={cx(
        "play-button group relative h-[46px] w-[210px] flex-none border font-mono text-[15px] font-semibold tracking-[0.14em] uppercase transition-colors duration-150",
        enabled
          ? "border-ember bg-ember text-pit hover:border-ember-hot hover:bg-ember-hot active:translate-y-px"
          : "cursor-default border-line bg-raised text-ink-faint",
      )}
    >
      {enabled && (
        <>
          <span className="hazard pointer-events-none absolute inset-0 opacity-0 transition-opacity duration-200 group-hover:opacity-100" />
          <span className="pointer-events-none absolute inset-[2px] border border-pit/25 opacity-0 transition-opacity duration-200 group-hover:opacity-100" />
        </>
      )}
      <span className="relative">{labels[state]}</span>
    </button>
  );
}
