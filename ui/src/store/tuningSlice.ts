// Filled in with the tuning offer and post-game hint dialogs.
import type { Config, Tier, TuningHint, TuningOffer } from "../types";
import type { Slice } from "./deps";
import type { FrameSlice } from "./frameSlice";

export interface TuningRequest {
  offer: TuningOffer;
  /** The game starts once the player has answered. */
  thenPlay: boolean;
  preselect: Tier | null;
}

export interface TuningSlice {
  tuning: TuningRequest | null;
  hint: TuningHint | null;
  /** Opens the dialog when the pack has something to tune; true when it did. */
  offerTuning: (thenPlay: boolean, preselect?: Tier | null) => Promise<boolean>;
  answerTuning: (tier: Tier | null) => Promise<void>;
  closeTuning: () => void;
  setHint: (hint: TuningHint | null) => void;
  quietHint: (pack: string) => Promise<void>;
}

// apply_tuning and quiet_tuning rewrite launcher.json from the file as it stands: a save asked
// for earlier must land first, or it would arrive afterwards and undo the tuning record.
export const tuningSlice: Slice<TuningSlice, FrameSlice> = ({ invoke, inOrder }) => (set, get) => ({
  tuning: null,
  hint: null,

  offerTuning: async (thenPlay, preselect = null) => {
    // The offer is for the pack the settings name: the latest choice must be in the file.
    await get().settled();
    const offer = await invoke<TuningOffer | null>("tuning_offer");
    if (!offer) return false;
    set({ tuning: { offer, thenPlay, preselect } });
    return true;
  },

  answerTuning: async (tier) => {
    const config = await inOrder(() => invoke<Config>("apply_tuning", { tier }));
    set({ config, tuning: null });
  },

  closeTuning: () => set({ tuning: null }),

  setHint: (hint) => set({ hint }),

  quietHint: async (pack) => {
    const config = await inOrder(() => invoke<Config>("quiet_tuning", { pack }));
    set({ config, hint: null });
  },
});
