import { describe, expect, it } from "vitest";
import type { Config, ProgressPayload, RemoteNotice } from "../types";
import { config } from "./fixtures";
import { initialSpeed, nextSpeed, noticeReplaces } from "./playSlice";
import { scriptedBackEnd } from "./testing";

const at = (stage: ProgressPayload["stage"], done: number): ProgressPayload => ({
  stage,
  done,
  total: 10_000_000,
  unit: "bytes",
  detail: null,
});

describe("the installation rate", () => {
  // Each row: the reports, each with the clock reading when it arrives, and the rate after the
  // last one.
  it.each<[string, Array<[ProgressPayload, number]>, number]>([
    ["the first report only takes a sample", [[at("content", 500), 1000]], 0],
    [
      "a report 200 ms after the sample leaves the rate alone",
      [
        [at("content", 0), 1000],
        [at("content", 400_000), 1200],
      ],
      0,
    ],
    [
      "a report 400 ms after the sample counts: 0.4 × (1 MB in 0.4 s)",
      [
        [at("content", 0), 1000],
        [at("content", 400_000), 1200],
        [at("content", 1_000_000), 1400],
      ],
      0.4 * 2_500_000,
    ],
    [
      "the rate is smoothed: 0.6 of the old plus 0.4 of the new",
      [
        [at("content", 0), 1000],
        [at("content", 1_000_000), 2000],
        [at("content", 3_000_000), 3000],
      ],
      0.6 * 400_000 + 0.4 * 2_000_000,
    ],
    [
      "no progress since the sample lets the rate decay",
      [
        [at("content", 0), 1000],
        [at("content", 1_000_000), 2000],
        [at("content", 1_000_000), 3000],
      ],
      0.6 * 400_000,
    ],
    [
      "a new stage starts again from nothing",
      [
        [at("content", 0), 1000],
        [at("content", 1_000_000), 2000],
        [at("launch", 0), 3000],
      ],
      0,
    ],
  ])("%s", (_, reports, rate) => {
    let previous: ProgressPayload | null = null;
    let speed = initialSpeed;
    for (const [report, now] of reports) {
      speed = nextSpeed(previous, speed, report, now);
      previous = report;
    }
    expect(speed.bytesPerSecond).toBeCloseTo(rate, 6);
  });

  it("resets the rate and the progress when the pack stops preparing", () => {
    const b = scriptedBackEnd();
    const s = () => b.store.getState();
    s().setPackState({ pack: "p", state: "preparing" });
    s().setProgress(at("content", 0));
    b.advance(500);
    s().setProgress(at("content", 1_000_000));
    expect(s().speed.bytesPerSecond).toBeGreaterThan(0);
    s().setPackState({ pack: "p", state: "running" });
    expect(s().packStates).toEqual({ p: "running" });
    expect(s().progress).toBeNull();
    expect(s().speed).toEqual(initialSpeed);
    s().setPackState({ pack: "p", state: "idle" });
    expect(s().packStates).toEqual({});
  });
});

describe("the server's notices", () => {
  const closed: RemoteNotice = { kind: "closed", pack: "p", message: null };
  const closed2: RemoteNotice = { kind: "closed", pack: "q", message: "ещё" };
  const banned: RemoteNotice = { kind: "banned", message: "нарушение" };
  const signedOut: RemoteNotice = { kind: "signedOut" };

  it.each<[string, RemoteNotice | null, RemoteNotice | null, boolean]>([
    ["any notice over none", null, closed, true],
    ["a notice of another kind", closed, signedOut, true],
    ["a ban over a closed game", closed, banned, true],
    ["not the same kind again", closed, closed2, false],
    ["nothing over a ban", banned, closed, false],
    ["not even another ban", banned, banned, false],
    ["clearing always works", banned, null, true],
  ])("%s", (_, shown, next, replaces) => expect(noticeReplaces(shown, next)).toBe(replaces));

  /** What the next settings save sends as the account, after `notice` arrived. */
  async function savedAccountAfter(notice: RemoteNotice, shown: RemoteNotice | null = null) {
    const b = scriptedBackEnd();
    b.store.setState({ config: config(), notice: shown });
    b.store.getState().setNotice(notice);
    // The frame behind the notice stays as it was: the account is still on screen.
    expect(b.store.getState().config?.account?.username).toBe("Steve");
    const saved = b.store.getState().patchConfig({ memory_mb: 6144 });
    await b.settle();
    const call = b.take("save_config");
    call.resolve(null);
    await saved;
    expect(b.store.getState().config?.memory_mb).toBe(6144);
    return { store: b.store, account: (call.args.config as Config).account };
  }

  it.each([banned, signedOut])("keeps the account on screen but saves none after %j", async (notice) => {
    const { store, account } = await savedAccountAfter(notice);
    expect(account).toBeNull();
    expect(store.getState().notice).toEqual(notice);
  });

  it("keeps and saves the account after a closed game", async () => {
    const { account } = await savedAccountAfter(closed);
    expect(account?.username).toBe("Steve");
  });

  it("saves no account even when a ban on screen keeps the new notice out", async () => {
    const { store, account } = await savedAccountAfter(signedOut, banned);
    expect(store.getState().notice).toEqual(banned);
    expect(account).toBeNull();
  });

  it("saves the account of a later sign-in", async () => {
    const b = scriptedBackEnd();
    b.store.setState({ config: config() });
    b.store.getState().setNotice(signedOut);
    const fresh = config();
    b.store.setState({ config: { ...fresh, account: { ...fresh.account!, access_token: "new" } } });
    const saved = b.store.getState().patchConfig({ memory_mb: 2048 });
    await b.settle();
    const call = b.take("save_config");
    call.resolve(null);
    await saved;
    expect((call.args.config as Config).account?.access_token).toBe("new");
  });
});

describe("Play", () => {
  const started = { kind: "started", summary: null };

  it("locks from the click until the answer: a double click is one launch", async () => {
    const b = scriptedBackEnd();
    const s = () => b.store.getState();
    b.store.setState({ config: config(), error: "старая ошибка" });
    const first = s().startGame(null);
    expect(s().launching).toBe(true);
    expect(s().error).toBeNull();
    const second = s().startGame(null);
    await b.settle();
    const call = b.take("play");
    expect(call.args).toEqual({ defaults: null });
    expect(b.pending("play")).toBe(0);
    expect(s().launching).toBe(true);
    call.resolve(started);
    await Promise.all([first, second]);
    expect(s().launching).toBe(false);
    expect(b.pending("play")).toBe(0);
  });

  it("asks about changed settings files and passes the answer on the next start", async () => {
    const b = scriptedBackEnd();
    const s = () => b.store.getState();
    b.store.setState({ config: config() });
    const asking = s().startGame(null);
    await b.settle();
    b.take("play").resolve({ kind: "askDefaults", files: ["config/a.json"] });
    await asking;
    expect(s().defaultsPrompt).toEqual(["config/a.json"]);
    expect(s().launching).toBe(false);
    const answering = s().startGame("keep");
    expect(s().defaultsPrompt).toBeNull();
    await b.settle();
    const call = b.take("play");
    expect(call.args).toEqual({ defaults: "keep" });
    call.resolve(started);
    await answering;
  });

  it("shows a refusal on the home screen and unlocks", async () => {
    const b = scriptedBackEnd();
    const s = () => b.store.getState();
    b.store.setState({ config: config(), screen: "logs" });
    const refused = s().startGame(null);
    await b.settle();
    b.take("play").reject("Сборка «Главная» уже запущена");
    await refused;
    expect(s().error).toBe("Сборка «Главная» уже запущена");
    expect(s().screen).toBe("home");
    expect(s().launching).toBe(false);
  });
});
