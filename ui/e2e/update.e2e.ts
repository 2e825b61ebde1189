// The update banner against the demo community's update service: the offer, putting it off,
// the confirmation, the download and an installation that the signature check refuses.
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { shotsDir, useLauncher } from "./harness";
import { animationsDone } from "./settle";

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

  it("blurs what lies behind the confirmation and keeps it whole under a dialog over it", async () => {
    const dialog = page().getByRole("dialog", { name: "Обновление лаунчера" });
    const titleBarFilter = () =>
      page().evaluate(() => getComputedStyle(document.querySelector("header")!).filter);
    const filterOf = (l: typeof dialog) =>
      l.evaluate((el) => getComputedStyle(el.closest("[data-overlay]")!).filter);
    expect(await titleBarFilter()).toBe("blur(2px)");
    expect(await filterOf(dialog)).toBe("none");
    await animationsDone(page());
    const alone = await dialog.boundingBox();
    expect(alone?.width).toBe(440);
    // In the middle of the window, not of the banner's strip.
    expect(Math.abs(alone!.y + alone!.height / 2 - 320)).toBeLessThanOrEqual(1);

    // The post-game hint comes while the confirmation is open and is drawn over it.
    await page().evaluate((b) => {
      (window as unknown as { pellomire: { deliver: (b: unknown) => void } }).pellomire.deliver(b);
    }, [
      {
        event: "pellomire://tuning-hint",
        payload: { pack: "main", slow: true, tier: null, median: 12, low: 3, shaders: false },
      },
    ]);
    const hint = page().getByRole("dialog", { name: "Как шла игра" });
    await hint.waitFor();
    await animationsDone(page());
    await page().screenshot({ path: join(shotsDir, "update-confirm-under-hint.png") });
    expect(await dialog.boundingBox()).toEqual(alone);
    expect(await filterOf(dialog)).toBe("blur(2px)");
    expect(await filterOf(hint)).toBe("none");

    await page().keyboard.press("Escape");
    await hint.waitFor({ state: "detached" });
    expect(await dialog.boundingBox()).toEqual(alone);
    expect(await filterOf(dialog)).toBe("none");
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
