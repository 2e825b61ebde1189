// Small records for the store's tests.
import type { Config, OptionalMod, PackCatalogue, PackEntry } from "../types";

export function config(patch: Partial<Config> = {}): Config {
  return {
    schema: 1,
    packs_url: "https://files.example/packs.json",
    pack: null,
    parts: {},
    optional: {},
    route: null,
    auth_url: "https://api.example",
    account: { username: "Steve", uuid: "0123456789abcdef", access_token: "a", client_token: "c" },
    memory_mb: 4096,
    window: { width: 1280, height: 720, fullscreen: false },
    java_override: null,
    extra_jvm_args: [],
    hide_on_launch: true,
    button_sound: "click",
    tuning: {},
    ...patch,
  };
}

export function mod(id: string, requires: string[] = [], on = false): OptionalMod {
  return { id, name: `Mod ${id}`, about: null, default: on, requires };
}

export function pack(id: string, patch: Partial<PackEntry> = {}): PackEntry {
  return {
    id,
    name: `Pack ${id}`,
    minecraft: "1.20.1",
    loader: { type: "fabric", version: "0.15.0" },
    testers: false,
    parts: [],
    optional: [],
    ...patch,
  };
}

/** A list_packs answer: the packs, and the back end's choice (by default the first pack). */
export function catalogue(
  packs: PackEntry[],
  chosen: { pack?: string | null; part?: string | null } = {},
): PackCatalogue {
  const first = packs[0]?.id ?? null;
  return { packs, pack: chosen.pack === undefined ? first : chosen.pack, part: chosen.part ?? null };
}
