// Play and what follows it. First the real road against the back end and the demo community:
// the preparation of the demo pack (done once, reused by the later launches), the demo game
// running with its log on the log screen, and the server's close, sign-out and ban orders with
// their notices. Then the page alone, with events handed through its own event door: the
// overlay's figures and what the notices do to the page's copy of the settings.
import { mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { describe, expect, it } from "vitest";
import type { Config } from "../src/types";
import { shotsDir, useLauncher } from "./harness";
import { animationsDone } from "./settle";
import { signInAsSteve } from "./steve";

describe("Play, the installation overlay and the server's notices", () => {
  const h = useLauncher();
  const page = () => h.page;
  const deliver = (batch: Array<{ event: string; payload: unknown }>) =>
    page().evaluate((b) => {
      (window as unknown as { pellomire: typeof import("../src/bridge") }).pellomire.deliver(b);
    }, batch);
  const play = () => page().getByRole("button", { name: "Играть" });
  const running = () => page().getByRole("button", { name: "Игра запущена", exact: true });
  const shot = async (name: string) => {
    await animationsDone(page());
    await page().screenshot({ path: join(shotsDir, `${name}.png`) });
  };
  const launches = () => h.launcherOutput().split("launching: ").length - 1;
  const answerHeartbeats = async (answer: Record<string, unknown>) => {
    await h.control("DELETE", "/control/heartbeats/answers");
    await h.control("POST", "/control/heartbeats/answers", answer);
  };
  const gameDir = () => join(h.dataDir, "instances", "main");
  const settingsFile = "config/pellomire-core.json";

  it("prepares the pack behind the overlay and runs the game with its log live, one launch for a double click", async () => {
    await signInAsSteve(h);
    // Heartbeats every 5 s, so that a close order scripted later arrives soon.
    await answerHeartbeats({ kind: "orders", interval: 5, times: -1 });
    // A slow Java runtime service keeps the overlay up long enough to be looked at.
    await h.control("POST", "/control/faults", { host: "java", path: "*", delay_ms: 1500 });

    await play().dblclick();
    const overlay = page().getByRole("status", { name: "Установка" });
    await overlay.waitFor();
    expect(await page().getByRole("button", { name: "Подготовка…" }).isDisabled()).toBe(true);
    // The first stage may take a while on a busy machine; the slow Java service holds the second.
    await expect.poll(() => overlay.textContent(), { timeout: 30_000 }).toContain("2 / 6");
    await shot("play-overlay");

    await running().waitFor({ timeout: 60_000 });
    expect(await running().isDisabled()).toBe(true);
    expect(await overlay.count()).toBe(0);
    // No refusal of a second start: the second click met a locked button.
    expect(await page().getByRole("alert").count()).toBe(0);
    expect(launches()).toBe(1);

    await page().getByRole("button", { name: "Логи" }).click();
    const list = page().getByTestId("log-list");
    await page().getByText("Игра идёт").waitFor();
    await list.getByText("Demo game ready").waitFor();
    await list.getByText("Setting user: Steve").waitFor();
    // The game's multi-line chat message and its throwable arrive as records of their own.
    await list.getByText("Знаки ]]> и <тег> в чате журнал не ломают", { exact: false }).waitFor();
    expect(await list.locator('[data-level="error"]').count()).toBeGreaterThanOrEqual(1);
    await shot("play-running-log");
  });

  it("closes the game on the server's order, shows the notice and is idle again", async () => {
    await answerHeartbeats({ kind: "close", message: "Рестарт сервера\nчерез 5 минут" });
    const dialog = page().getByRole("dialog", { name: "Игра закрыта администратором" });
    await dialog.waitFor({ timeout: 30_000 });
    expect(await dialog.innerText()).toContain("Рестарт сервера\nчерез 5 минут");
    await page().getByRole("button", { name: "Играть" }).waitFor();
    await shot("play-close-notice");
    expect(h.launcherOutput()).toContain("main: an administrator closed the game");
    // The game's last heartbeat, marked ended, has gone out: no later script can meet it.
    await expect
      .poll(async () => {
        const taken = (await h.control("GET", "/control/heartbeats")) as Array<{
          heartbeat: { ended: boolean; run: string };
        }>;
        return { ended: taken.filter((t) => t.heartbeat.ended).length, runs: new Set(taken.map((t) => t.heartbeat.run)).size };
      })
      .toEqual({ ended: 1, runs: 1 });

    await dialog.getByRole("button", { name: "Понятно" }).click();
    expect(await play().isEnabled()).toBe(true);
    // The log screen now shows what the game left, and the saved log answers the same.
    await page().getByText("Этот запуск").waitFor();
    const saved = (await h.invoke("read_game_log", { pack: "main" })).ok as Array<{
      message: string;
    }>;
    expect(saved.map((r) => r.message)).toContain("Demo game ready");
  });

  it("asks about a settings file the player edited when the pack changed it, and keeps the player's copy", async () => {
    const edited = '{"hud": {"showCoordinates": false}}\n';
    mkdirSync(dirname(join(gameDir(), settingsFile)), { recursive: true });
    writeFileSync(join(gameDir(), settingsFile), edited);
    await h.control("POST", "/control/packs/main/revision", {
      files: { [settingsFile]: '{"hud": {"showCoordinates": true}}' },
    });
    // A sign-out order at the first heartbeat: the game goes on without the account.
    await answerHeartbeats({ kind: "unauthorized" });

    await page().getByRole("button", { name: "Главная" }).click();
    await play().click();
    const question = page().getByRole("dialog", { name: "Сборка обновила настройки" });
    await question.waitFor();
    expect(await question.innerText()).toContain(settingsFile);
    expect(await play().isEnabled()).toBe(true);
    await question.getByRole("button", { name: "Оставить свои" }).click();

    const notice = page().getByRole("dialog", { name: "Сессия завершена" });
    await notice.waitFor({ timeout: 60_000 });
    // The frame stays behind the notice, with the game running in it, until the notice closes.
    await running().waitFor();
    expect(await page().getByText("Войдите, чтобы попасть на сервер").count()).toBe(0);
    expect(launches()).toBe(2);
    // Still running: the player's close ends it.
    expect((await h.invoke("close_games")).ok).toBeNull();
    await expect.poll(h.launcherOutput).toContain("main: closing the game at the player's request");
    await notice.getByRole("button", { name: "Понятно" }).click();
    await page().getByText("Войдите, чтобы попасть на сервер").waitFor();
  });

  it("closes the game of a banned account and shows the ban over the sign-in screen", async () => {
    await signInAsSteve(h);
    await answerHeartbeats({ kind: "banned", message: "Читы" });
    await play().click();
    const dialog = page().getByRole("dialog", { name: "Аккаунт заблокирован" });
    await dialog.waitFor({ timeout: 60_000 });
    expect(await dialog.innerText()).toContain("Читы");
    expect(h.launcherOutput()).toContain("main: the account is banned, closing the game");
    expect(await page().getByText("Войдите, чтобы попасть на сервер").count()).toBe(0);
    await dialog.getByRole("button", { name: "Понятно" }).click();
    await page().getByText("Войдите, чтобы попасть на сервер").waitFor();
    expect(((await h.invoke("get_config")).ok as Config).account).toBeNull();
    await h.control("DELETE", "/control/heartbeats/answers");
  });

  it("keeps a flood of the game's output from a page that shows none of it, and has it all on the log screen", async () => {
    await signInAsSteve(h);
    await play().click();
    await running().waitFor({ timeout: 60_000 });
    // On the home screen: what reaches the page of the game's records and states, a batch (one
    // delivery, applied at once) at a time.
    await page().evaluate(() => {
      const w = window as unknown as {
        pellomire: typeof import("../src/bridge");
        batches: string[][];
      };
      w.batches = [];
      let open: string[] | null = null;
      const note = (what: string) => {
        if (!open) {
          w.batches.push((open = []));
          queueMicrotask(() => (open = null));
        }
        open.push(what);
      };
      w.pellomire.listenRuns<{ record: { message: string } }>("pellomire://log", (runs) =>
        note(`log ${runs.length} ${runs[runs.length - 1].record.message}`),
      );
      w.pellomire.listen<{ state: string }>("pellomire://state", (p) => note(`state ${p.state}`));
    });
    const commands = join(gameDir(), "pellomire-demo", "commands");
    const command = (name: string, text: string) => {
      mkdirSync(commands, { recursive: true });
      writeFileSync(join(commands, `.${name}`), text + "\n");
      renameSync(join(commands, `.${name}`), join(commands, name));
    };
    const log = join(h.dataDir, "logs", "game-main.log");
    command("flood", "events 20000");
    await expect
      .poll(() => readFileSync(log, "utf8").includes("Printed 20000 events"), { timeout: 30_000 })
      .toBe(true);
    command("zz-exit", "exit 0");
    await play().waitFor({ timeout: 30_000 });
    const batches = await page().evaluate(
      () => (window as unknown as { batches: string[][] }).batches,
    );
    // No record came while the game flooded: the latest came along with the state that the end
    // of the game brought, before it.
    const idle = batches.findIndex((b) => b.includes("state idle"));
    expect(idle).toBeGreaterThanOrEqual(0);
    expect(batches.slice(0, idle).flat()).toEqual([]);
    expect(batches[idle]).toHaveLength(2);
    expect(batches[idle][0]).toMatch(/^log (\d+) /);
    expect(Number(/^log (\d+)/.exec(batches[idle][0])![1])).toBeLessThanOrEqual(2000);
    expect(batches[idle][1]).toBe("state idle");
    // The log screen has the game's last records, those after the state among them.
    await page().getByRole("button", { name: "Логи" }).click();
    const list = page().getByTestId("log-list");
    await list.getByText("Exiting with code 0").waitFor();
    await list.getByText("Printed 20000 events").waitFor();
    await page().getByRole("button", { name: "Главная" }).click();
  });

  it("follows the preparation stage by stage with the sizes and the current file", async () => {
    await signInAsSteve(h);
    await deliver([
      { event: "pellomire://state", payload: { pack: "main", state: "preparing" } },
      {
        event: "pellomire://progress",
        payload: { stage: "metadata", done: 0, total: 0, unit: "items", detail: null },
      },
    ]);
    const overlay = page().getByRole("status", { name: "Установка" });
    await overlay.waitFor();
    expect(await overlay.textContent()).toContain("1 / 6");
    expect(await overlay.textContent()).toContain("подсчёт объёма…");
    expect(await page().getByRole("button", { name: "Подготовка…" }).isDisabled()).toBe(true);
    expect(await page().getByRole("button", { name: "выйти" }).isDisabled()).toBe(true);

    const content = (done: number) => ({
      event: "pellomire://progress",
      payload: { stage: "minecraft", done, total: 52_428_800, unit: "bytes", detail: "client.jar" },
    });
    await deliver([content(0), content(10_485_760)]);
    await expect.poll(() => overlay.textContent()).toContain("10.0 МБ / 50.0 МБ");
    const text = (await overlay.textContent()) ?? "";
    expect(text).toContain("3 / 6");
    expect(text).toContain("client.jar");
  });

  it("shows a running game in the button, the sign-out and the optional mods", async () => {
    await deliver([{ event: "pellomire://state", payload: { pack: "main", state: "running" } }]);
    await page().getByRole("status", { name: "Установка" }).waitFor({ state: "detached" });
    await running().waitFor();
    expect(await page().getByTitle("Игра запущена", { exact: true }).count()).toBe(1);
    expect(await page().getByRole("button", { name: "выйти" }).isDisabled()).toBe(true);
    await page().getByRole("switch", { name: /Миникарта/ }).waitFor();
    await page().getByText("после перезапуска игры").waitFor();
  });

  it("shows a closed game's notice with the server's message as text", async () => {
    await deliver([
      {
        event: "pellomire://remote",
        payload: { kind: "closed", pack: "main", message: "Рестарт сервера\n<b>через 5 минут</b>" },
      },
    ]);
    const dialog = page().getByRole("dialog", { name: "Игра закрыта администратором" });
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain("<b>через 5 минут</b>");
    expect(await dialog.locator("b").count()).toBe(0);
    // A ban outranks it; another closed notice does not replace it.
    await deliver([{ event: "pellomire://remote", payload: { kind: "closed", pack: "x", message: null } }]);
    expect(await dialog.textContent()).toContain("Рестарт сервера");
  });

  it("puts a ban over it and keeps the frame behind it until the notice closes", async () => {
    await deliver([
      { event: "pellomire://remote", payload: { kind: "banned", message: "Читы" } },
      { event: "pellomire://state", payload: { pack: "main", state: "idle" } },
    ]);
    const dialog = page().getByRole("dialog", { name: "Аккаунт заблокирован" });
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain("Читы");
    // The log, the marks of running packs and an update under way stay where they were.
    await page().getByRole("button", { name: "выйти" }).waitFor();
    expect(await page().getByText("Войдите, чтобы попасть на сервер").count()).toBe(0);
    await deliver([{ event: "pellomire://remote", payload: { kind: "signedOut" } }]);
    expect(await page().getByRole("dialog", { name: "Сессия завершена" }).count()).toBe(0);
    await dialog.getByRole("button", { name: "Понятно" }).click();
    // Only the page heard of this ban: reading the settings again brings the account back.
    await page().getByRole("button", { name: "выйти" }).waitFor();
    const config = (await h.invoke("get_config")).ok as Config;
    expect(config.account?.username).toBe("Steve");
  });

  it("gives Escape to the dialog drawn in front, not to the one opened last", async () => {
    await deliver([
      { event: "pellomire://remote", payload: { kind: "closed", pack: "main", message: null } },
    ]);
    const notice = page().getByRole("dialog", { name: "Игра закрыта администратором" });
    await notice.waitFor();
    // What lies under the dialogs shows lightly blurred, and only while one is open.
    const titleBarFilter = () =>
      page().evaluate(() => getComputedStyle(document.querySelector("header")!).filter);
    expect(await titleBarFilter()).toBe("blur(2px)");
    // The hint opens later but is drawn under the notice.
    await deliver([
      {
        event: "pellomire://tuning-hint",
        payload: { pack: "main", slow: true, tier: null, median: 12, low: 3, shaders: false },
      },
    ]);
    const hint = page().getByRole("dialog", { name: "Как шла игра" });
    await hint.waitFor();
    await page().keyboard.press("Escape");
    await notice.waitFor({ state: "detached" });
    expect(await hint.count()).toBe(1);
    await page().keyboard.press("Escape");
    await hint.waitFor({ state: "detached" });
    expect(await titleBarFilter()).toBe("none");
  });
});
