// The strip under the screens: Play, the pack and part choice, the game's memory, the error.
import { TechLabel } from "../controls";
import { formatGb } from "../format";
import { PackPicker, PartPicker } from "../home/PackPicker";
import { PlayButton } from "../play/PlayButton";
import { pageStore } from "../store/pageStore";

export function Footer({ playBusy, onPlay }: { playBusy: boolean; onPlay: () => void }) {
  const memory = pageStore((s) => s.config?.memory_mb);
  const error = pageStore((s) => s.error);
  return (
    <footer className="flex h-[72px] flex-none items-center gap-5 border-t border-line bg-panel px-4">
      <PlayButton busy={playBusy} onPlay={onPlay} />
      <div className="flex min-w-0 items-center gap-5 overflow-hidden">
        <PackPicker />
        <PartPicker />
        {memory !== undefined && (
          <div className="flex flex-none flex-col gap-1">
            <TechLabel>Память</TechLabel>
            <span className="tabular text-[13px] leading-7 text-ink">{formatGb(memory)}</span>
          </div>
        )}
      </div>
      {error && (
        <div className="ml-auto min-w-0 max-w-[380px] flex-1 truncate text-right text-[11px] text-alarm" title={error}>
          {error}
        </div>
      )}
    </footer>
  );
}
