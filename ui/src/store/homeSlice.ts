// The player's choices on the home screen (pack, part, optional mods, region) and the status of
// the chosen pack's game server.
import type { RegionView, ServerStatus } from "../types";
import { requiredClosure, selectedPack } from "./derived";
import { errorText, type Slice } from "./deps";
import type { FrameSlice } from "./frameSlice";

export interface HomeSlice {
  server: ServerStatus | null;
  serverLoading: boolean;
  region: RegionView | null;
  regionBusy: boolean;

  selectPack: (id: string) => Promise<void>;
  selectPart: (id: string) => Promise<void>;
  setOptional: (id: string, on: boolean) => Promise<void>;
  selectRoute: (id: string | null) => Promise<void>;
  refreshServer: () => Promise<void>;
}

export const homeSlice: Slice<HomeSlice, FrameSlice> = ({ invoke, inOrder }) => (set, get) => {
  // Pings overtake each other; only the newest one may write the panel.
  let newestPing = 0;

  // The screen keeps a choice whose save failed; the next save carries it again.
  const quietly = (save: Promise<void>) => save.catch(() => undefined);

  return {
    server: null,
    serverLoading: false,
    region: null,
    regionBusy: false,

    selectPack: async (id) => {
      const { config } = get();
      if (!config || config.pack === id) return;
      await quietly(get().patchConfig({ pack: id }));
      await get().refreshServer();
    },

    selectPart: async (id) => {
      const { config } = get();
      const pack = selectedPack(get());
      if (!config || !pack || config.parts[pack.id] === id) return;
      await quietly(get().patchConfig({ parts: { ...config.parts, [pack.id]: id } }));
    },

    setOptional: async (id, on) => {
      const { config } = get();
      const pack = selectedPack(get());
      if (!config || !pack || !pack.optional.some((m) => m.id === id)) return;
      const choices = { ...(config.optional[pack.id] ?? {}), [id]: on };
      if (on) for (const mod of requiredClosure(pack, id)) choices[mod.id] = true;
      await quietly(get().patchConfig({ optional: { ...config.optional, [pack.id]: choices } }));
    },

    selectRoute: async (id) => {
      const { config } = get();
      if (!config || (config.route ?? null) === id) return;
      set({ config: { ...config, route: id }, regionBusy: true });
      let region: RegionView;
      try {
        // set_region writes the route itself: it must not overtake a save asked for earlier,
        // which carries the route as it was.
        region = await inOrder(() => invoke<RegionView>("set_region", { id }));
      } catch {
        set({ regionBusy: false });
        return;
      }
      set({ region, regionBusy: false });
      await get().refreshServer();
      if (get().config?.account && get().packsError !== null) await get().loadPacks();
    },

    refreshServer: async () => {
      const ticket = ++newestPing;
      set({ serverLoading: true });
      let server: ServerStatus;
      try {
        server = await invoke<ServerStatus>("ping_server");
      } catch (e) {
        server = {
          online: false,
          players: null,
          maxPlayers: null,
          motd: null,
          latencyMs: null,
          version: null,
          error: errorText(e),
          route: null,
        };
      }
      if (ticket === newestPing) set({ server, serverLoading: false });
    },
  };
};
