// The rules of the settings screen that decide what a typed or dragged value means.
import { tierInText } from "../tuning/tiers";
import type { Config } from "../types";

export const MEMORY_MIN = 1024;
export const MEMORY_STEP = 512;

export interface SliderRange {
  min: number;
  max: number;
  /** The position the slider shows: the stored value held inside the range. */
  value: number;
}

/**
 * The memory slider's range. On a computer with little memory the ceiling is the minimum
 * itself; the slider then has one position and must still draw and answer sensibly.
 */
export function memorySlider(memoryMb: number, ceiling: number): SliderRange {
  const max = Math.max(MEMORY_MIN, ceiling);
  return { min: MEMORY_MIN, max, value: Math.min(max, Math.max(MEMORY_MIN, memoryMb)) };
}

export const WINDOW_MIN = 640;
export const WINDOW_MAX = 7680;

/** A typed window side in pixels, or null when it is not a whole number within the range. */
export function parseWindowSide(text: string): number | null {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n >= WINDOW_MIN && n <= WINDOW_MAX ? n : null;
}

export interface AddressCheck {
  /** The text without surrounding blanks: what would be saved. */
  value: string;
  changed: boolean;
  valid: boolean;
}

/** Whether the typed pack list address differs from the stored one and could be saved. */
export function checkPackListAddress(text: string, stored: string): AddressCheck {
  const value = text.trim();
  return { value, changed: value !== stored, valid: /^https?:\/\/\S+$/.test(value) };
}

/** The tuning line of the settings screen for the selected pack (or none). */
export function tuningLine(config: Config, pack: { id: string; name: string } | null): string {
  let line = "Настройки";
  if (pack) line += ` сборки ${pack.name}`;
  const entry = pack ? config.tuning[pack.id] : undefined;
  if (!entry) return `${line}: ещё не подбирались, лаунчер предложит их перед запуском`;
  if (entry.tier) return `${line}: уровень ${tierInText(entry.tier)}`;
  return `${line}: свои`;
}
