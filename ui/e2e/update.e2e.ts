// The update banner against the demo community's update service: the offer, putting it off,
// the confirmation, the download and an installation that the signature check refuses.
import { describe, expect, it } from "vitest";
import { useLauncher } from "./harness";

describe("the launcher update banner", () => {
  const h = useLauncher();
  const page = () => h.page;
  const banner = () => page().getByText("Доступна версия");

  const offer = async (version: string, notes: string) => {
    const q = new URLSearchParams({ version, notes, signature: "wrong" });
    const r = await fetch(`${h.settings.control_base}/control/update?${q}`, {
      method: "PUT",
      body: "x".repeat(300_000),
    });
    expect(r.status).toBe(200);
  };

  it("offers a newer version under the title bar", async () => {
    expect((await h.invoke("login", { username: "Steve", password: "demo" })).error).toBeUndefined();
    await offer("0.13.0", "Быстрее запускается и меньше весит");
    await page().reload();
    await banner().waitFor();
    expect(await page().getByText("0.13.0", { exact: true }).count()).toBe(1);
    await page().getByText("Быстрее запускается и меньше весит").waitFor();
    expect(await page().getByRole("button", { name: "Обновить", exact: true }).count()).toBe(1);
  });

  it("puts the version off with «позже»", async () => {
    await page().getByRole("button", { name: "позже" }).click();
    await banner().waitFor({ state: "detached" });
    await page().reload();
    await banner().waitFor();
  });

  it("asks before it restarts the launcher", async () => {
    await page().getByRole("button", { name: "Обновить", exact: true }).click();
    const dialog = page().getByRole("dialog", { name: "Обновление лаунчера" });
    await dialog.waitFor();
    expect(await dialog.textContent()).toContain("Чтобы установить версию 0.13.0, лаунчер перезапустится.");
    // No game is running, so nothing is said about closing one.
    expect(await dialog.textContent()).not.toContain("Текущая игровая сессия");
  });

  it("downloads, is refused by the signature check and offers another try", async () => {
    const dialog = page().getByRole("dialog", { name: "Обновление лаунчера" });
    await dialog.getByRole("button", { name: "Обновить", exact: true }).click();
    await page().getByRole("button", { name: "Ещё раз" }).waitFor({ timeout: 30_000 });
    const error = page().getByRole("alert");
    expect((await error.textContent())?.length).toBeGreaterThan(0);
    // Cancelling the next confirmation keeps the failure on the banner.
    await page().getByRole("button", { name: "Ещё раз" }).click();
    await dialog.getByRole("button", { name: "Отмена" }).click();
    await dialog.waitFor({ state: "detached" });
    expect(await error.isVisible()).toBe(true);
  });
});
