// The button sound presets: each is a press and a release layer of a few short voices,
// synthesized on the spot (no sound files).
import type { ButtonSound } from "../types";

export type VoiceKind = "noise" | "triangle" | "square" | "sine" | "sawtooth";

export interface NoiseVoice {
  kind: "noise";
  /** Centre of the band-pass filter, Hz. */
  band: number;
  q: number;
  /** Seconds. */
  decay: number;
  gain: number;
  /** Seconds after the event. */
  delay?: number;
}

export interface ToneVoice {
  kind: Exclude<VoiceKind, "noise">;
  /** Start and end frequency, Hz. */
  from: number;
  to: number;
  decay: number;
  gain: number;
  delay?: number;
}

export type Voice = NoiseVoice | ToneVoice;
export type Layer = Voice[];

export interface Preset {
  press: Layer;
  release: Layer;
}

const ms = (n: number) => n / 1000;
const noise = (band: number, q: number, decay: number, gain: number, delay = 0): NoiseVoice => ({
  kind: "noise",
  band,
  q,
  decay: ms(decay),
  gain,
  delay: ms(delay),
});
const tone = (
  kind: ToneVoice["kind"],
  from: number,
  to: number,
  decay: number,
  gain: number,
): ToneVoice => ({ kind, from, to, decay: ms(decay), gain, delay: 0 });

export const PRESETS: Record<Exclude<ButtonSound, "off">, Preset> = {
  click: {
    press: [noise(4800, 2.5, 12, 0.22), tone("triangle", 2000, 1400, 18, 0.04), noise(1600, 1.5, 30, 0.1, 14)],
    release: [noise(5600, 2.5, 10, 0.16), tone("triangle", 2400, 1800, 14, 0.03)],
  },
  soft: {
    press: [noise(1800, 1.2, 28, 0.14), tone("triangle", 420, 210, 70, 0.11)],
    release: [noise(3400, 1.2, 18, 0.08), tone("triangle", 760, 380, 45, 0.06)],
  },
  typewriter: {
    press: [noise(3200, 1, 20, 0.24), tone("square", 2900, 2700, 12, 0.02), noise(900, 1.5, 35, 0.14, 9)],
    release: [noise(4200, 1.5, 8, 0.09)],
  },
  switch: {
    press: [noise(900, 4, 9, 0.3), tone("triangle", 300, 150, 22, 0.1)],
    release: [noise(1300, 4, 8, 0.22), tone("triangle", 420, 210, 16, 0.06)],
  },
  wood: {
    press: [tone("sine", 880, 800, 50, 0.2), noise(1400, 3, 12, 0.14)],
    release: [tone("sine", 1300, 1220, 35, 0.11), noise(2600, 3, 10, 0.08)],
  },
  stone: {
    press: [noise(500, 0.8, 50, 0.32), tone("sine", 140, 80, 70, 0.2)],
    release: [noise(800, 0.8, 30, 0.15)],
  },
  pop: {
    press: [tone("sine", 260, 560, 60, 0.22)],
    release: [tone("sine", 520, 980, 45, 0.13)],
  },
  drop: {
    press: [tone("sine", 700, 1800, 35, 0.2)],
    release: [tone("sine", 1100, 2400, 28, 0.1)],
  },
  glass: {
    press: [tone("sine", 2100, 2100, 140, 0.1), tone("sine", 5250, 5250, 70, 0.04), noise(6000, 2, 6, 0.08)],
    release: [tone("sine", 2800, 2800, 90, 0.05)],
  },
  bell: {
    press: [tone("sine", 1320, 1320, 300, 0.1), tone("sine", 3640, 3640, 120, 0.04)],
    release: [tone("sine", 1980, 1980, 150, 0.035)],
  },
  drum: {
    press: [tone("sine", 170, 60, 120, 0.35), noise(2000, 1, 10, 0.08)],
    release: [noise(5000, 1, 20, 0.05)],
  },
  retro: {
    press: [tone("square", 520, 260, 60, 0.045)],
    release: [tone("square", 780, 1040, 45, 0.035)],
  },
  coin: {
    press: [tone("square", 1047, 1047, 50, 0.035)],
    release: [tone("square", 1568, 1568, 120, 0.03)],
  },
  laser: {
    press: [tone("sawtooth", 1600, 180, 90, 0.04)],
    release: [tone("sawtooth", 900, 300, 50, 0.02)],
  },
};

/** The presets in the order the settings screen lists them, with their names. */
export const SOUND_CHOICES: ReadonlyArray<{ id: ButtonSound; name: string }> = [
  { id: "click", name: "Клавиша" },
  { id: "soft", name: "Мягкий" },
  { id: "typewriter", name: "Машинка" },
  { id: "switch", name: "Тумблер" },
  { id: "wood", name: "Дерево" },
  { id: "stone", name: "Камень" },
  { id: "pop", name: "Пузырь" },
  { id: "drop", name: "Капля" },
  { id: "glass", name: "Стекло" },
  { id: "bell", name: "Колокольчик" },
  { id: "drum", name: "Барабан" },
  { id: "retro", name: "Ретро" },
  { id: "coin", name: "Монетка" },
  { id: "laser", name: "Лазер" },
  { id: "off", name: "Без звука" },
];

/** The preset an id names; none for "off" and for an id that names no preset. */
export function presetOf(id: string | null | undefined): Preset | null {
  if (!id || !Object.prototype.hasOwnProperty.call(PRESETS, id)) return null;
  return PRESETS[id as keyof typeof PRESETS];
}
