import { describe, expect, it } from "vitest";
import type { Config, ServerStatus } from "../types";
import { catalogue, config, mod, pack } from "./fixtures";
import { scriptedBackEnd } from "./testing";

const status = (players: number): ServerStatus => ({
  online: true,
  players,
  maxPlayers: 20,
  motd: null,
  latencyMs: 12,
  version: "1.20.1",
  error: null,
  route: null,
});

describe("refreshServer", () => {
  it("keeps the newest answer when two arrive in the opposite order", async () => {
    const b = scriptedBackEnd();
    const first = b.store.getState().refreshServer();
    const second = b.store.getState().refreshServer();
    const [older, newer] = [b.take("ping_server"), b.take("ping_server")];
    newer.resolve(status(2));
    await second;
    expect(b.store.getState().server?.players).toBe(2);
    expect(b.store.getState().serverLoading).toBe(false);
    older.resolve(status(1));
    await first;
    expect(b.store.getState().server?.players).toBe(2);
  });

  it("leaves the flag to the newer ping when an older one answers first", async () => {
    const b = scriptedBackEnd();
    const first = b.store.getState().refreshServer();
    void b.store.getState().refreshServer();
    b.take("ping_server").resolve(status(1));
    await first;
    expect(b.store.getState().serverLoading).toBe(true);
    expect(b.store.getState().server).toBeNull();
  });

  it("shows a failure as offline with the failure's text", async () => {
    const b = scriptedBackEnd();
    const done = b.store.getState().refreshServer();
    b.take("ping_server").reject("в манифесте сборки не указан сервер");
    await done;
    expect(b.store.getState().server).toMatchObject({
      online: false,
      players: null,
      maxPlayers: null,
      motd: null,
      latencyMs: null,
      error: "в манифесте сборки не указан сервер",
    });
  });
});

describe("setOptional", () => {
  const p = pack("p", { optional: [mod("a", ["b"]), mod("b", ["c"]), mod("c"), mod("x")] });

  it("switches on a mod with everything it needs, in one save", async () => {
    const b = scriptedBackEnd();
    b.store.setState({ config: config({ pack: "p", optional: { q: { z: true } } }), packs: [p] });
    void b.store.getState().setOptional("a", true);
    await b.settle();
    expect(b.pending("save_config")).toBe(1);
    const saved = b.take("save_config").args.config as Config;
    expect(saved.optional).toEqual({ q: { z: true }, p: { a: true, b: true, c: true } });
  });

  it("switches off only the one mod", async () => {
    const b = scriptedBackEnd();
    b.store.setState({ config: config({ pack: "p", optional: { p: { a: true, b: true, c: true } } }), packs: [p] });
    void b.store.getState().setOptional("c", false);
    await b.settle();
    expect((b.take("save_config").args.config as Config).optional.p).toEqual({ a: true, b: true, c: false });
  });

  it("ignores an id that names no optional mod of the pack", async () => {
    const b = scriptedBackEnd();
    b.store.setState({ config: config({ pack: "p" }), packs: [p] });
    await b.store.getState().setOptional("ghost", true);
    expect(b.calls).toHaveLength(0);
  });
});

describe("selectPack and selectRoute", () => {
  it("saves the pack first and then asks for its server", async () => {
    const b = scriptedBackEnd();
    b.store.setState({ config: config({ pack: "a" }), packs: [pack("a"), pack("b")] });
    const done = b.store.getState().selectPack("b");
    await b.settle();
    expect(b.pending("ping_server")).toBe(0);
    b.take("save_config").resolve(null);
    await b.settle();
    b.take("ping_server").resolve(status(3));
    await done;
    expect(b.store.getState().server?.players).toBe(3);
  });

  it("marks the clicked region at once and sends no save", async () => {
    const b = scriptedBackEnd();
    b.store.setState({ config: config({ route: null }), packsError: "нет сети" });
    const done = b.store.getState().selectRoute("ru");
    expect(b.store.getState().config?.route).toBe("ru");
    expect(b.store.getState().regionBusy).toBe(true);
    await b.settle();
    b.take("set_region").resolve({ id: "ru", name: "Россия", auto: false, error: null, regions: [] });
    await b.settle();
    expect(b.store.getState().regionBusy).toBe(false);
    b.take("ping_server").resolve(status(1));
    await b.settle();
    // The pack list failed before: it may load through the new region.
    b.take("account_access").resolve({ tester: false });
    b.take("list_packs").resolve(catalogue([pack("a")]));
    await b.settle();
    b.take("get_config").resolve(config({ route: "ru" }));
    await done;
    expect(b.pending("save_config")).toBe(0);
    expect(b.store.getState().packsError).toBeNull();
  });

  it("keeps the mark and does not refresh when set_region fails", async () => {
    const b = scriptedBackEnd();
    b.store.setState({ config: config({ route: null }) });
    const done = b.store.getState().selectRoute("eu");
    await b.settle();
    b.take("set_region").reject("не удалось записать launcher.json");
    await done;
    expect(b.store.getState().config?.route).toBe("eu");
    expect(b.store.getState().regionBusy).toBe(false);
    expect(b.calls).toHaveLength(0);
  });
});

describe("settings writes in order", () => {
  it("sends set_region only after a save asked for earlier has been answered", async () => {
    const b = scriptedBackEnd();
    const p = pack("p", { optional: [mod("a")] });
    b.store.setState({ config: config({ pack: "p", route: null }), packs: [p] });
    void b.store.getState().setOptional("a", true);
    void b.store.getState().setOptional("a", false);
    const route = b.store.getState().selectRoute("ru");
    await b.settle();
    expect(b.calls.map((c) => c.name)).toEqual(["save_config"]);
    b.take("save_config").resolve(null);
    await b.settle();
    expect(b.calls.map((c) => c.name)).toEqual(["save_config"]);
    // The second save still carries the route as it was when the player flicked the switch.
    expect((b.calls[0].args.config as Config).route).toBeNull();
    b.take("save_config").resolve(null);
    await b.settle();
    b.take("set_region").resolve({ id: "ru", name: "Россия", auto: false, error: null, regions: [] });
    await b.settle();
    b.take("ping_server").resolve(status(1));
    await route;
    expect(b.store.getState().config?.route).toBe("ru");
  });
});
