// Values every screen derives from the store in the same way. Each is a pure function of the
// fields it names, so a component can select those fields and a test can call it on a literal.
import type { Config, OptionalMod, PackChoice, PackEntry, PackState, PartInfo } from "../types";

type States = { packStates: Record<string, Exclude<PackState, "idle">> };

/** Some pack is being prepared: nothing may change the choice of pack while it is. */
export function anyPreparing({ packStates }: States): boolean {
  return Object.values(packStates).includes("preparing");
}

/** Some pack is preparing or running. */
export function anyActive({ packStates }: States): boolean {
  return Object.keys(packStates).length > 0;
}

export function packStateOf({ packStates }: States, pack: string | null | undefined): PackState {
  return (pack && packStates[pack]) || "idle";
}

type Catalogue = { packs: PackEntry[]; tester: boolean };

/** The packs the player may see, in list order. */
export function visiblePacks({ packs, tester }: Catalogue): PackEntry[] {
  return tester ? packs : packs.filter((p) => !p.testers);
}

/** The pack's parts the player may see, in order. */
export function visibleParts(
  { tester }: { tester: boolean },
  pack: PackEntry | null | undefined,
): PartInfo[] {
  if (!pack) return [];
  return tester ? pack.parts : pack.parts.filter((p) => !p.testers);
}

type Choice = Catalogue & { config: Config | null; chosen?: PackChoice | null };

/**
 * The pack the settings name when the player may see it; else the one the back end chose for
 * these settings with the list, which is the pack Play starts; else the first one the player may
 * see.
 */
export function selectedPack(s: Choice): PackEntry | null {
  const visible = visiblePacks(s);
  if (visible.length === 0) return null;
  return (
    visible.find((p) => p.id === s.config?.pack) ??
    visible.find((p) => p.id === s.chosen?.pack) ??
    visible[0]
  );
}

/**
 * The chosen part, by the pack's rule: the settings' part when the player may see it, else the
 * back end's for this pack, else the first visible one that is open to everyone (the launch
 * asks for no access to fall back on a part), else the first visible; none when the pack offers
 * fewer than two parts to choose from.
 */
export function selectedPart(s: Choice): PartInfo | null {
  const pack = selectedPack(s);
  const parts = visibleParts(s, pack);
  if (!pack || parts.length < 2) return null;
  const wanted = s.config?.parts[pack.id];
  const fallback = s.chosen?.pack === pack.id ? s.chosen.part : null;
  return (
    parts.find((p) => p.id === wanted) ??
    parts.find((p) => p.id === fallback) ??
    parts.find((p) => !p.testers) ??
    parts[0]
  );
}

/**
 * The pack's optional mods that are on: the player's choice, else the mod's default; then a mod
 * whose requirement is off is off too, until nothing changes (the back end applies the same
 * rule when it prepares the pack).
 */
export function enabledOptional(
  pack: PackEntry,
  choices: Record<string, boolean> | undefined,
): Set<string> {
  const on = new Set(
    pack.optional.filter((m) => choices?.[m.id] ?? m.default).map((m) => m.id),
  );
  for (let changed = true; changed; ) {
    changed = false;
    for (const mod of pack.optional)
      if (on.has(mod.id) && mod.requires.some((r) => !on.has(r))) {
        on.delete(mod.id);
        changed = true;
      }
  }
  return on;
}

/** The optional mods that `modId` needs, directly or through others, each once, depth first. */
export function requiredClosure(pack: PackEntry, modId: string): OptionalMod[] {
  const byId = new Map(pack.optional.map((m) => [m.id, m]));
  const found: OptionalMod[] = [];
  const seen = new Set<string>([modId]);
  const visit = (id: string) => {
    for (const r of byId.get(id)?.requires ?? []) {
      const mod = byId.get(r);
      if (!mod || seen.has(r)) continue;
      seen.add(r);
      found.push(mod);
      visit(r);
    }
  };
  visit(modId);
  return found;
}
