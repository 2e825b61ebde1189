// The choice of pack and of its part, in the footer of the main frame.
import { useShallow } from "zustand/react/shallow";
import { cx, TechLabel } from "../controls";
import { anyPreparing, selectedPack, selectedPart, visiblePacks, visibleParts } from "../store/derived";
import { pageStore } from "../store/pageStore";

const chosenLook = "border-ember bg-ember/10 text-ember";
const otherLook = "border-line bg-raised text-ink-dim enabled:hover:border-line-bright enabled:hover:text-ink";

export function PackPicker() {
  const packs = pageStore(useShallow(visiblePacks));
  const chosen = pageStore(selectedPack);
  const partShown = pageStore((s) => selectedPart(s) !== null);
  const packsError = pageStore((s) => s.packsError);
  const packStates = pageStore((s) => s.packStates);
  const locked = pageStore(anyPreparing);
  const selectPack = pageStore((s) => s.selectPack);

  if (packs.length === 0)
    return (
      <div className="flex min-w-0 flex-col gap-1">
        <TechLabel>Сборка</TechLabel>
        <span
          className="truncate text-[13px] text-ink-faint"
          title={packsError ?? undefined}
        >
          {packsError ? "список сборок недоступен" : "…"}
        </span>
      </div>
    );

  return (
    <div className="flex min-w-0 flex-col gap-1">
      <TechLabel>Сборка</TechLabel>
      <div className="flex gap-1.5" role="group" aria-label="Сборка">
        {packs.map((p) => (
          <button
            key={p.id}
            disabled={locked}
            aria-pressed={p.id === chosen?.id}
            title={`${p.name}: Minecraft ${p.minecraft}, ${p.loader.type} ${p.loader.version}`}
            onClick={() => void selectPack(p.id)}
            className={cx(
              "flex h-7 min-w-0 items-center gap-2 border px-2.5 whitespace-nowrap transition-colors duration-150 disabled:cursor-default",
              p.id === chosen?.id ? chosenLook : otherLook,
            )}
          >
            {packStates[p.id] === "running" && (
              <span title="Игра запущена" className="beat h-1.5 w-1.5 shrink-0 rounded-full bg-alive" />
            )}
            <span className="truncate text-[13px] font-medium">{p.name}</span>
            <span
              className={cx(
                "tabular text-[10px] text-ink-faint",
                partShown && "max-[999px]:hidden",
              )}
            >
              {p.minecraft}
            </span>
          </button>
        ))}
      </div>
    </div>
  );
}

export function PartPicker() {
  const pack = pageStore(selectedPack);
  const parts = pageStore(useShallow((s) => visibleParts(s, selectedPack(s))));
  const chosen = pageStore(selectedPart);
  const locked = pageStore(anyPreparing);
  const selectPart = pageStore((s) => s.selectPart);
  if (!pack || !chosen) return null;
  return (
    <div className="flex min-w-0 flex-col gap-1">
      <TechLabel>Часть</TechLabel>
      <div className="flex gap-1.5" role="group" aria-label="Часть">
        {parts.map((p) => (
          <button
            key={p.id}
            disabled={locked}
            aria-pressed={p.id === chosen.id}
            title={p.about ?? p.name}
            onClick={() => void selectPart(p.id)}
            className={cx(
              "flex h-7 items-center border px-2.5 text-[13px] font-medium whitespace-nowrap transition-colors duration-150 disabled:cursor-default",
              p.id === chosen.id ? chosenLook : otherLook,
            )}
          >
            {p.name}
          </button>
        ))}
      </div>
    </div>
  );
}
