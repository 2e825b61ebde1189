// The graphics tiers as the player reads them.
import type { Tier } from "../types";

export const TIER_NAMES: Record<Tier, string> = {
  low: "Слабый",
  medium: "Средний",
  high: "Мощный",
};

export const TIERS: readonly Tier[] = ["low", "medium", "high"];

/** A tier's name as it stands in running text: lower case inside «». */
export function tierInText(tier: Tier): string {
  return `«${TIER_NAMES[tier].toLowerCase()}»`;
}
