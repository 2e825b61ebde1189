import { describe, expect, it } from "vitest";
import type { Config } from "../types";
import { catalogue, config, pack } from "./fixtures";
import type { PageState } from "./pageStore";
import { scriptedBackEnd, type Call } from "./testing";

describe("loadPacks", () => {
  it("takes the fresh settings when nothing changed meanwhile", async () => {
    const b = scriptedBackEnd();
    b.store.setState({ config: config({ pack: "old" }) });
    const done = b.store.getState().loadPacks();
    b.take("account_access").resolve({ tester: true });
    b.take("list_packs").resolve(catalogue([pack("new")]));
    await b.settle();
    b.take("get_config").resolve(config({ pack: "new" }));
    await done;
    const s = b.store.getState();
    expect(s.packs.map((p) => p.id)).toEqual(["new"]);
    expect(s.tester).toBe(true);
    expect(s.packsError).toBeNull();
    expect(s.config?.pack).toBe("new");
  });

  it("keeps the back end's choice of pack and part, and drops it when the list fails", async () => {
    const b = scriptedBackEnd();
    b.store.setState({ config: config({ pack: "gone" }) });
    let done = b.store.getState().loadPacks();
    b.take("account_access").resolve({ tester: false });
    b.take("list_packs").resolve(catalogue([pack("a"), pack("b")], { pack: "b", part: "lite" }));
    await b.settle();
    b.take("get_config").resolve(config({ pack: "gone" }));
    await done;
    expect(b.store.getState().chosen).toEqual({ pack: "b", part: "lite" });

    done = b.store.getState().loadPacks();
    b.take("account_access").resolve({ tester: false });
    b.take("list_packs").reject("нет сети");
    await done;
    expect(b.store.getState().chosen).toBeNull();
  });

  it("keeps a setting the player changed while the list loaded", async () => {
    const b = scriptedBackEnd();
    b.store.setState({ config: config({ memory_mb: 4096 }) });
    const done = b.store.getState().loadPacks();
    b.take("list_packs").resolve(catalogue([pack("a")]));
    void b.store.getState().patchConfig({ memory_mb: 6144 }).catch(() => undefined);
    b.take("account_access").resolve({ tester: false });
    await b.settle();
    // The fresh read waits for the save; even a file without the change (the save failed)
    // does not undo it on screen.
    expect(b.pending("get_config")).toBe(0);
    b.take("save_config").reject("диск полон");
    await b.settle();
    b.take("get_config").resolve(config({ memory_mb: 4096 }));
    await done;
    expect(b.store.getState().config?.memory_mb).toBe(6144);
    expect(b.store.getState().packs.map((p) => p.id)).toEqual(["a"]);
  });

  it.each([
    ["list_packs", "Подпись списка сборок не сходится"],
    ["get_config", "не удалось прочитать launcher.json"],
  ])("shows a failure of %s and still takes the access answer", async (failing, text) => {
    const b = scriptedBackEnd();
    b.store.setState({ config: config(), packs: [pack("stale")] });
    const done = b.store.getState().loadPacks();
    b.take("account_access").resolve({ tester: true });
    if (failing === "list_packs") b.take("list_packs").reject(text);
    else {
      b.take("list_packs").resolve(catalogue([pack("a")]));
      await b.settle();
      b.take("get_config").reject(text);
    }
    await done;
    const s = b.store.getState();
    expect(s.packs).toEqual([]);
    expect(s.packsError).toBe(text);
    expect(s.tester).toBe(true);
  });

  // Two saves of the list's address in a row: the list asked for first may answer last, and
  // what it says is about an address the settings no longer hold.
  it.each([
    ["fails", (c: Call) => c.reject("подпись списка сборок неверна")],
    ["succeeds", (c: Call) => c.resolve(catalogue([pack("old")]))],
  ])("shows the list asked for last when the one before it %s late", async (_, answer) => {
    const b = scriptedBackEnd();
    b.store.setState({ config: config() });
    const first = b.store.getState().loadPacks();
    const second = b.store.getState().loadPacks();
    const earlier = b.take("list_packs");
    b.take("list_packs").resolve(catalogue([pack("a"), pack("b")]));
    b.take("account_access").resolve({ tester: false });
    b.take("account_access").resolve({ tester: false });
    await b.settle();
    b.take("get_config").resolve(config());
    await second;
    answer(earlier);
    await b.settle();
    if (b.pending("get_config") > 0) b.take("get_config").resolve(config());
    await first;
    const s = b.store.getState();
    expect(s.packs.map((p) => p.id)).toEqual(["a", "b"]);
    expect(s.packsError).toBeNull();
  });

  it("counts a failed access check as not a tester", async () => {
    const b = scriptedBackEnd();
    b.store.setState({ config: config() });
    const done = b.store.getState().loadPacks();
    b.take("account_access").reject("Сессия больше не действительна, войдите заново");
    b.take("list_packs").resolve(catalogue([pack("a"), pack("t", { testers: true })]));
    await b.settle();
    b.take("get_config").resolve(config());
    await done;
    expect(b.store.getState().tester).toBe(false);
    expect(b.store.getState().packs).toHaveLength(2);
  });
});

describe("patchConfig", () => {
  it("shows the change at once and saves in the order asked, one save at a time", async () => {
    const b = scriptedBackEnd();
    b.store.setState({ config: config() });
    const first = b.store.getState().patchConfig({ memory_mb: 5120 });
    const second = b.store.getState().patchConfig({ memory_mb: 5632 });
    expect(b.store.getState().config?.memory_mb).toBe(5632);
    await b.settle();
    expect(b.pending("save_config")).toBe(1);
    const save1 = b.take("save_config");
    expect((save1.args.config as Config).memory_mb).toBe(5120);
    save1.reject("диск полон");
    await expect(first).rejects.toBe("диск полон");
    await b.settle();
    const save2 = b.take("save_config");
    expect((save2.args.config as Config).memory_mb).toBe(5632);
    save2.resolve(null);
    await second;
    // A failed save is not rolled back.
    expect(b.store.getState().config?.memory_mb).toBe(5632);
  });

  it("does nothing before the settings are read", async () => {
    const b = scriptedBackEnd();
    await b.store.getState().patchConfig({ memory_mb: 5120 });
    expect(b.calls).toHaveLength(0);
  });
});

describe("load", () => {
  it("clears the pack list when nobody is signed in", async () => {
    const b = scriptedBackEnd();
    b.store.setState({ packs: [pack("a")], packsError: "x", tester: true });
    const done = b.store.getState().load();
    await b.settle();
    b.take("get_config").resolve(config({ account: null }));
    b.take("max_sensible_memory").resolve(14336);
    await done;
    const s = b.store.getState();
    expect([s.packs, s.packsError, s.tester, s.memoryCeiling]).toEqual([[], null, false, 14336]);
    expect(b.calls).toHaveLength(0);
  });

  it("ends only once a signed-in player's pack list is in", async () => {
    const b = scriptedBackEnd();
    let ended = false;
    const done = b.store.getState().load().then(() => {
      ended = true;
    });
    await b.settle();
    b.take("get_config").resolve(config());
    b.take("max_sensible_memory").resolve(8192);
    await b.settle();
    b.take("account_access").resolve({ tester: false });
    b.take("list_packs").resolve(catalogue([pack("a")]));
    await b.settle();
    expect(ended).toBe(false);
    b.take("get_config").resolve(config({ pack: "a" }));
    await done;
    expect(b.store.getState().packs.map((p) => p.id)).toEqual(["a"]);
    expect(b.store.getState().config?.pack).toBe("a");
  });

  it("rejects with the failure of either command and keeps config as it was", async () => {
    const b = scriptedBackEnd();
    const done = b.store.getState().load();
    b.take("max_sensible_memory").resolve(8192);
    await b.settle();
    b.take("get_config").reject("launcher.json: нет доступа");
    await expect(done).rejects.toBe("launcher.json: нет доступа");
    expect(b.store.getState().config).toBeNull();
  });
});

describe("commands that read or rewrite launcher.json", () => {
  // Each would find or overwrite a file without the change the player made just before:
  // signing out would get the account written back, a tier or the quiet mark would be undone,
  // an offer would be made for the pack chosen before.
  it.each<[string, (s: PageState) => Promise<unknown>, string, boolean]>([
    ["signing out", (s) => s.signOut(), "logout", true],
    ["applying a tier", (s) => s.answerTuning("low"), "apply_tuning", true],
    ["quieting the hints", (s) => s.quietHint("p"), "quiet_tuning", true],
    ["reading the settings again", (s) => s.load(), "get_config", true],
    // Read-only and slow (it surveys the computer): later saves need not wait for it.
    ["asking for a tuning offer", (s) => s.offerTuning(true), "tuning_offer", false],
  ])("%s waits for a save asked for earlier", async (_, start, command, holdsQueue) => {
    const b = scriptedBackEnd();
    b.store.setState({ config: config() });
    void b.store.getState().patchConfig({ memory_mb: 5120 });
    void start(b.store.getState()).catch(() => undefined);
    await b.settle();
    expect(b.pending(command)).toBe(0);
    b.take("save_config").resolve(null);
    await b.settle();
    expect(b.pending(command)).toBe(1);
    void b.store.getState().patchConfig({ memory_mb: 5632 });
    await b.settle();
    expect(b.pending("save_config")).toBe(holdsQueue ? 0 : 1);
  });
});

describe("another player signing in", () => {
  const player = (uuid: string, username: string) =>
    config({ account: { username, uuid, access_token: "t", client_token: "c" } });
  const record = (message: string) => ({
    time: 0,
    level: "info" as const,
    logger: null,
    thread: null,
    message,
    throwable: null,
  });

  it("starts on the home screen without the last player's ended games' records", async () => {
    const b = scriptedBackEnd();
    const s = () => b.store.getState();
    const load = async (c: Config) => {
      const done = s().load();
      await b.settle();
      b.take("get_config").resolve(c);
      b.take("max_sensible_memory").resolve(8192);
      if (c.account) {
        await b.settle();
        b.take("account_access").resolve({ tester: false });
        b.take("list_packs").resolve(catalogue([pack("main"), pack("test")]));
        await b.settle();
        b.take("get_config").resolve(c);
      }
      await done;
    };
    await load(player("aaaa", "Steve"));
    s().pushLogs([
      { pack: "main", record: record("Стив в игре") },
      { pack: "test", record: record("ещё идёт") },
    ]);
    s().setPackState({ pack: "test", state: "running" });
    s().setScreen("logs");
    // The same player again (a notice closed, a settings reload) keeps the screen and the log.
    await load(player("aaaa", "Steve"));
    expect(s().screen).toBe("logs");
    expect(Object.keys(s().liveLog).sort()).toEqual(["main", "test"]);
    // Banned, signed out, and another player signs in.
    await load(config({ account: null }));
    expect(s().screen).toBe("logs");
    await load(player("bbbb", "Alex"));
    expect(s().screen).toBe("home");
    expect(Object.keys(s().liveLog)).toEqual(["test"]);
  });
});
