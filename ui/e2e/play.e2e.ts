// Play and what follows it. The back end's play command comes later, so Play shows its refusal;
// the installation overlay and the server's notices are driven through the page's own event
// door with the payloads the back end sends.
import { describe, expect, it } from "vitest";
import type { Config } from "../src/types";
import { useLauncher } from "./harness";

describe("Play, the installation overlay and the server's notices", () => {
  const h = useLauncher();
  const page = () => h.page;
  const deliver = (batch: Array<{ event: string; payload: unknown }>) =>
    page().evaluate((b) => {
      (window as unknown as { pellomire: typeof import("../src/bridge") }).pellomire.deliver(b);
    }, batch);
  const play = () => page().getByRole("button", { name: "Играть" });

  it("shows the back end's refusal of Play in the footer and on the home screen", async () => {
    expect((await h.invoke("login", { username: "Steve", password: "demo" })).error).toBeUndefined();
    await page().reload();
    await play().click();
    const alert = page().getByRole("alert").filter({ hasText: "Command play not found" });
    await alert.waitFor();
    expect(await page().locator("footer").getByText("Command play not found").count()).toBe(1);
    expect(await play().isEnabled()).toBe(true);
  });

  it("follows the preparation stage by stage with the sizes and the current file", async () => {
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
    await page().getByRole("button", { name: "Игра запущена", exact: true }).waitFor();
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

  it("puts a ban over it, forgets the account at once and reads the settings again on closing", async () => {
    await deliver([
      { event: "pellomire://remote", payload: { kind: "banned", message: "Читы" } },
      { event: "pellomire://state", payload: { pack: "main", state: "idle" } },
    ]);
    const dialog = page().getByRole("dialog", { name: "Аккаунт заблокирован" });
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain("Читы");
    // Signed out on the page's side at once: the sign-in screen is under the dialog.
    await page().getByText("Войдите, чтобы попасть на сервер").waitFor();
    await deliver([{ event: "pellomire://remote", payload: { kind: "signedOut" } }]);
    expect(await page().getByRole("dialog", { name: "Сессия завершена" }).count()).toBe(0);
    await dialog.getByRole("button", { name: "Понятно" }).click();
    // This back end never dropped the account, so reading the settings again brings it back.
    await page().getByRole("button", { name: "выйти" }).waitFor();
    const config = (await h.invoke("get_config")).ok as Config;
    expect(config.account?.username).toBe("Steve");
  });
});
