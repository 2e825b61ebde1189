// The settings, the pack list and the start of the page: what every screen reads first.
import type { LiveLog } from "../logs/logText";
import type {
  Access,
  Config,
  PackCatalogue,
  PackChoice,
  PackEntry,
  PackState,
  RegionView,
  Screen,
} from "../types";
import { errorText, type Slice } from "./deps";

export interface FrameSlice {
  config: Config | null;
  memoryCeiling: number;
  screen: Screen;
  packs: PackEntry[];
  /**
   * What the back end chose with the list: where the settings name nothing the player may have,
   * the footer shows this, the pack and part Play would take.
   */
  chosen: PackChoice | null;
  packsError: string | null;
  tester: boolean;
  error: string | null;
  /**
   * The access token of an account the back end has forgotten (a ban, a refused session) while
   * the screen still shows it: no save may carry it back into launcher.json.
   */
  revokedToken: string | null;
  /** The player whose account the main frame showed last (its uuid), or null before any. */
  shownPlayer: string | null;

  setScreen: (screen: Screen) => void;
  setError: (error: string | null) => void;
  /** The back end has dropped the account shown now; the screen keeps it until the next `load`. */
  forgetAccount: () => void;
  /**
   * Lays `patch` over the current settings, shows the result at once and saves it. Saves reach
   * the back end in the order they were asked for; the returned promise is this save's.
   */
  patchConfig: (patch: Partial<Config>) => Promise<void>;
  /** Resolves once every settings write asked for so far has been answered. */
  settled: () => Promise<void>;
  /** `logout`, then `load`; rejects with the failure of either. */
  signOut: () => Promise<void>;
  boot: () => Promise<void>;
  load: () => Promise<void>;
  loadPacks: () => Promise<void>;
}

// Boot writes the home slice's region. Spelt out rather than taken from HomeSlice: that slice
// calls into this one, and the two files must not import each other.
type Uses = {
  region: RegionView | null;
  liveLog: Record<string, LiveLog>;
  packStates: Record<string, Exclude<PackState, "idle">>;
};

/**
 * What changes when `config` comes to show another player than the main frame showed last (a
 * sign-in after a ban or a sign-out): that player starts on the home screen and does not see
 * the live records of the last player's games that have ended.
 */
function anotherPlayer(s: FrameSlice & Uses, config: Config): Partial<FrameSlice & Uses> {
  const player = config.account?.uuid ?? null;
  if (player === null || player === s.shownPlayer) return {};
  if (s.shownPlayer === null) return { shownPlayer: player };
  const liveLog: Record<string, LiveLog> = {};
  for (const [pack, log] of Object.entries(s.liveLog)) if (s.packStates[pack]) liveLog[pack] = log;
  return { shownPlayer: player, screen: "home", liveLog };
}

export const frameSlice: Slice<FrameSlice, Uses> = ({ invoke, inOrder }) => (set, get) => {
  // The pack list asked for last; an earlier one that answers after it read an address or an
  // account the settings no longer hold, and is dropped.
  let packsAsked = 0;
  return {
    config: null,
    memoryCeiling: 8192,
    screen: "home",
    packs: [],
    chosen: null,
    packsError: null,
    tester: false,
    error: null,
    revokedToken: null,
    shownPlayer: null,

    setScreen: (screen) => set({ screen }),
    setError: (error) => set({ error }),

    forgetAccount: () => {
      const token = get().config?.account?.access_token;
      if (token !== undefined) set({ revokedToken: token });
    },

    patchConfig: (patch) => {
      const current = get().config;
      if (!current) return Promise.resolve();
      const config: Config = { ...current, ...patch };
      set({ config });
      const revoked = config.account != null && config.account.access_token === get().revokedToken;
      const saved = revoked ? { ...config, account: null } : config;
      return inOrder(() => invoke<null>("save_config", { config: saved })).then(() => undefined);
    },

    // A command that reads the settings from launcher.json waits for this, so that it finds
    // what the screen shows; it does not hold the queue while it runs.
    settled: () => inOrder(() => Promise.resolve()),

    // The back end forgets the account; a save asked for earlier still carries it and must land
    // first, or it would write the account back.
    signOut: async () => {
      await inOrder(() => invoke<null>("logout"));
      await get().load();
    },

    boot: async () => {
      try {
        set({ region: await invoke("settle_region") });
      } catch (e) {
        console.error("не удалось выбрать регион", e);
      }
      try {
        await invoke("session_check");
      } catch (e) {
        console.error("не удалось проверить сессию", e);
      }
      await get().load();
    },

    load: async () => {
      const [config, memoryCeiling] = await Promise.all([
        // After the saves asked for before: an older file would undo them on screen.
        inOrder(() => invoke<Config>("get_config")),
        invoke<number>("max_sensible_memory"),
      ]);
      set({ config, memoryCeiling, ...anotherPlayer(get(), config) });
      // Waited for: the frame drawn after this shows the player's packs from its first frame,
      // not a placeholder and a Play button that jump once the list comes.
      if (config.account) await get().loadPacks();
      else set({ packs: [], chosen: null, packsError: null, tester: false });
    },

    loadPacks: async () => {
      const asked = ++packsAsked;
      const access = invoke<Access>("account_access").then(
        (a) => a.tester,
        (e: unknown) => {
          console.error("не удалось узнать права аккаунта", e);
          return false;
        },
      );
      const before = get().config;
      try {
        const { packs, pack, part } = await invoke<PackCatalogue>("list_packs");
        const tester = await access;
        const fresh = await inOrder(() => invoke<Config>("get_config"));
        if (asked !== packsAsked) return;
        const loaded = { packs, chosen: { pack, part }, packsError: null, tester };
        // The player may have changed a setting meanwhile; that change wins over the fresh read.
        if (get().config === before) set({ ...loaded, config: fresh });
        else set(loaded);
      } catch (e) {
        const tester = await access;
        if (asked !== packsAsked) return;
        set({ packs: [], chosen: null, packsError: errorText(e), tester });
      }
    },
  };
};
