// A game's life as the back end reports it: pack states, installation progress with its rate,
// the settings-files question and the server's notices.
import type {
  DefaultsAnswer,
  PackState,
  PackStatePayload,
  PlayOutcome,
  ProgressPayload,
  RemoteNotice,
} from "../types";
import { selectedPack } from "./derived";
import { errorText, type Slice } from "./deps";
import type { FrameSlice } from "./frameSlice";
import type { LogSlice } from "./logSlice";

export interface Speed {
  bytesPerSecond: number;
  lastDone: number;
  /** When the last rate sample was taken; 0 before the first. */
  lastAt: number;
}

export const initialSpeed: Speed = { bytesPerSecond: 0, lastDone: 0, lastAt: 0 };

export interface PlaySlice {
  packStates: Record<string, Exclude<PackState, "idle">>;
  progress: ProgressPayload | null;
  speed: Speed;
  defaultsPrompt: string[] | null;
  notice: RemoteNotice | null;
  /** From Play's click until the back end's answer: the pack is not "preparing" yet. */
  launching: boolean;

  /**
   * Starts the selected pack's game; `answer` is the player's word on changed settings files.
   * A call while another start awaits its answer does nothing, so a double click is one launch.
   */
  startGame: (answer: DefaultsAnswer | null) => Promise<void>;
  setPackState: (payload: PackStatePayload) => void;
  setProgress: (payload: ProgressPayload) => void;
  setDefaultsPrompt: (files: string[] | null) => void;
  setNotice: (notice: RemoteNotice | null) => void;
}

/** Samples closer together than this say more about the event throttle than about the rate. */
const SAMPLE_MS = 350;

/** The rate after one more progress report, smoothed so the figure does not jump. */
export function nextSpeed(
  previous: ProgressPayload | null,
  speed: Speed,
  next: ProgressPayload,
  now: number,
): Speed {
  if (!previous || previous.stage !== next.stage || speed.lastAt === 0)
    return { bytesPerSecond: 0, lastDone: next.done, lastAt: now };
  if (now - speed.lastAt < SAMPLE_MS) return speed;
  const made = next.done - speed.lastDone;
  const bytesPerSecond =
    made > 0
      ? 0.6 * speed.bytesPerSecond + 0.4 * (made / ((now - speed.lastAt) / 1000))
      : 0.6 * speed.bytesPerSecond;
  return { bytesPerSecond, lastDone: next.done, lastAt: now };
}

/** Whether a notice arriving now takes the place of the one on screen. */
export function noticeReplaces(shown: RemoteNotice | null, next: RemoteNotice | null): boolean {
  if (next === null || shown === null) return true;
  return shown.kind !== next.kind && shown.kind !== "banned";
}

type Uses = FrameSlice & LogSlice;

export const playSlice: Slice<PlaySlice, Uses> = ({ invoke, now }) => (set, get) => ({
  packStates: {},
  progress: null,
  speed: initialSpeed,
  defaultsPrompt: null,
  notice: null,
  launching: false,

  startGame: async (answer) => {
    if (get().launching) return;
    set({ launching: true });
    const s = get();
    s.setError(null);
    s.setDefaultsPrompt(null);
    const pack = selectedPack(s);
    if (pack) s.clearLog(pack.id);
    try {
      // The back end prepares the pack the settings file names, with its memory and mods.
      await s.settled();
      const outcome = await invoke<PlayOutcome>("play", { defaults: answer });
      if (outcome.kind === "askDefaults") get().setDefaultsPrompt(outcome.files);
    } catch (e) {
      get().setError(errorText(e));
      get().setScreen("home");
    } finally {
      set({ launching: false });
    }
  },

  setPackState: ({ pack, state }) => {
    const before = get().packStates;
    const packStates = { ...before };
    if (state === "idle") delete packStates[pack];
    else packStates[pack] = state;
    if (before[pack] === "preparing" && state !== "preparing")
      set({ packStates, progress: null, speed: initialSpeed });
    else set({ packStates });
  },

  setProgress: (payload) => {
    const { progress, speed } = get();
    set({ progress: payload, speed: nextSpeed(progress, speed, payload, now()) });
  },

  setDefaultsPrompt: (defaultsPrompt) => set({ defaultsPrompt }),

  setNotice: (notice) => {
    // The back end has already forgotten a banned or refused session; the next settings save
    // must not write the revoked tokens back. The screen keeps the account (the log, a running
    // game, an update under way) until closing the notice reads the settings again.
    if (notice && (notice.kind === "banned" || notice.kind === "signedOut")) get().forgetAccount();
    if (noticeReplaces(get().notice, notice)) set({ notice });
  },
});
