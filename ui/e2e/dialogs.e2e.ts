// The keyboard in front of a dialog, and the window-size fields as a real browser draws them.
import { join } from "node:path";
import type { Locator, Page } from "playwright-core";
import { describe, expect, it } from "vitest";
import type { Config } from "../src/types";
import { shotsDir, useLauncher } from "./harness";
import { animationsDone } from "./settle";
import { signInAsSteve } from "./steve";

/** Where the keyboard focus is: inside which dialog (by its title), or the focused control. */
const focus = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    const title = el?.closest("[role=dialog]")?.getAttribute("aria-labelledby");
    return {
      dialog: title ? (document.getElementById(title)?.textContent ?? null) : null,
      text: el?.textContent?.trim() ?? "",
    };
  });

/** How many pixels of an element are lighter than the page's own dim text. */
async function lightPixels(page: Page, element: Locator, from: number): Promise<number> {
  const shot = (await element.screenshot()).toString("base64");
  return page.evaluate(
    async ([png, fromX]) => {
      const img = new Image();
      img.src = `data:image/png;base64,${png}`;
      await img.decode();
      const canvas = document.createElement("canvas");
      canvas.width = img.width;
      canvas.height = img.height;
      const ctx = canvas.getContext("2d")!;
      ctx.drawImage(img, 0, 0);
      const x = Math.round(img.width * fromX);
      const data = ctx.getImageData(x, 0, img.width - x, img.height).data;
      let light = 0;
      for (let i = 0; i < data.length; i += 4)
        if (0.299 * data[i] + 0.587 * data[i + 1] + 0.114 * data[i + 2] > 120) light++;
      return light;
    },
    [shot, from] as const,
  );
}

describe("dialogs and the keyboard", () => {
  const h = useLauncher();
  const page = () => h.page;
  const shot = async (name: string) => {
    await animationsDone(page());
    await page().screenshot({ path: join(shotsDir, `${name}.png`) });
  };
  /** Hands events to the page the way the back end's event stream does. */
  const deliver = (batch: Array<{ event: string; payload: unknown }>) =>
    page().evaluate((b) => {
      (window as unknown as { pellomire: { deliver: (b: unknown) => void } }).pellomire.deliver(b);
    }, batch);

  it("takes the focus into the dialog, keeps Tab inside it and gives the focus back", async () => {
    await signInAsSteve(h);
    await page().getByRole("button", { name: "Настройки" }).click();
    await page().getByText("Выделено игре").first().waitFor();
    const before = (await h.invoke("get_config")).ok as Config;

    const opener = page().getByRole("button", { name: "Сообщить об ошибке" });
    await opener.focus();
    await page().keyboard.press("Enter");
    const dialog = page().getByRole("dialog", { name: "Сообщить об ошибке" });
    await dialog.waitFor();
    expect((await focus(page())).dialog).toBe("Сообщить об ошибке");

    // Round and round its two buttons, either way; never onto the settings behind it.
    const forth: string[] = [];
    for (let i = 0; i < 4; i++) {
      await page().keyboard.press("Tab");
      const f = await focus(page());
      expect(f.dialog).toBe("Сообщить об ошибке");
      forth.push(f.text);
    }
    expect(forth).toEqual(["Отмена", "Собрать и открыть сайт", "Отмена", "Собрать и открыть сайт"]);
    const back: string[] = [];
    for (let i = 0; i < 3; i++) {
      await page().keyboard.press("Shift+Tab");
      const f = await focus(page());
      expect(f.dialog).toBe("Сообщить об ошибке");
      back.push(f.text);
    }
    expect(back).toEqual(["Отмена", "Собрать и открыть сайт", "Отмена"]);
    await shot("dialog-focus-inside");

    // A click on the panel's text does not let the focus fall behind it either.
    await dialog.getByText("Пароль и токен сессии не отправляются", { exact: false }).click();
    for (const key of ["Space", "Enter"]) {
      await page().keyboard.press(key);
      expect(await dialog.count()).toBe(1);
    }

    // Space presses what has the focus: «Отмена», in the dialog. Nothing behind it moved.
    await page().keyboard.press("Tab");
    expect((await focus(page())).text).toBe("Отмена");
    await page().keyboard.press("Space");
    await dialog.waitFor({ state: "detached" });
    expect((await focus(page())).text).toBe("Сообщить об ошибке");
    expect((await h.invoke("get_config")).ok).toEqual(before);
    await page().getByText("Выделено игре").first().waitFor();
  });

  it("gives the focus to the dialog behind when the one in front closes", async () => {
    await page().getByRole("button", { name: "Сообщить об ошибке" }).click();
    const bug = page().getByRole("dialog", { name: "Сообщить об ошибке" });
    await bug.waitFor();
    await page().keyboard.press("Tab");
    expect((await focus(page())).text).toBe("Отмена");
    // The server's notice comes while the bug report is open and is drawn in front of it.
    await deliver([{ event: "pellomire://remote", payload: { kind: "closed", pack: "main", message: null } }]);
    const notice = page().getByRole("dialog", { name: "Игра закрыта администратором" });
    await notice.waitFor();
    expect(await focus(page())).toEqual({ dialog: "Игра закрыта администратором", text: "Понятно" });
    await page().keyboard.press("Tab");
    expect((await focus(page())).text).toBe("Понятно");
    await page().keyboard.press("Tab");
    expect((await focus(page())).text).toBe("Понятно");
    await page().keyboard.press("Enter");
    await notice.waitFor({ state: "detached" });
    expect(await focus(page())).toEqual({ dialog: "Сообщить об ошибке", text: "Отмена" });
    await page().keyboard.press("Escape");
    await bug.waitFor({ state: "detached" });
    expect((await focus(page())).text).toBe("Сообщить об ошибке");
  });

  it("opens a server's notice with the focus on «Понятно», so Enter closes it", async () => {
    // Over the frame, with the focus on one of its controls.
    const nav = page().getByRole("button", { name: "Профиль" });
    await nav.focus();
    await deliver([{ event: "pellomire://remote", payload: { kind: "signedOut" } }]);
    const notice = page().getByRole("dialog", { name: "Сессия завершена" });
    await notice.waitFor();
    expect(await focus(page())).toEqual({ dialog: "Сессия завершена", text: "Понятно" });
    await page().keyboard.press("Enter");
    await notice.waitFor({ state: "detached" });
    expect((await focus(page())).text).toBe("Профиль");
    expect(await page().getByRole("main").getByText("Steve", { exact: true }).count()).toBe(0);
  });

  it("keeps the keyboard inside the installation overlay, as a dialog does", async () => {
    await page().getByRole("button", { name: "Главная" }).click();
    const home = page().getByRole("button", { name: "Главная" });
    await page().getByRole("button", { name: "Логи" }).focus();
    await deliver([{ event: "pellomire://state", payload: { pack: "main", state: "preparing" } }]);
    const overlay = page().getByRole("status", { name: "Установка" });
    await overlay.waitFor();
    const inOverlay = () =>
      page().evaluate(() => {
        const el = document.activeElement;
        return el !== null && el.closest("[role=status][aria-label='Установка']") !== null;
      });
    expect(await inOverlay()).toBe(true);
    // Tab either way, Enter and Space reach nothing behind it: not «Логи», which had the focus,
    // nor any of the frame's controls.
    for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Enter", "Space", "Escape", "Tab", "Enter"]) {
      await page().keyboard.press(key);
      expect(await inOverlay(), key).toBe(true);
    }
    expect(await home.getAttribute("aria-current")).toBe("page");
    await overlay.waitFor();

    // A notice over it takes the keyboard, and gives it back to the overlay.
    await deliver([{ event: "pellomire://remote", payload: { kind: "closed", pack: "test", message: null } }]);
    const notice = page().getByRole("dialog", { name: "Игра закрыта администратором" });
    await notice.waitFor();
    expect((await focus(page())).text).toBe("Понятно");
    await page().keyboard.press("Enter");
    await notice.waitFor({ state: "detached" });
    expect(await inOverlay()).toBe(true);

    // Once the preparation is over, the frame is the keyboard's again.
    await deliver([{ event: "pellomire://state", payload: { pack: "main", state: "idle" } }]);
    await overlay.waitFor({ state: "detached" });
    await page().getByRole("button", { name: "Профиль" }).focus();
    await page().keyboard.press("Enter");
    await page().getByRole("main").getByText("Steve", { exact: true }).waitFor();
  });

  it("draws the window-size fields without the browser's spinner", async () => {
    await page().reload();
    await page().getByRole("button", { name: "Настройки" }).click();
    const width = page().getByRole("spinbutton", { name: "Ширина" });
    await width.hover();
    await animationsDone(page());
    await shot("settings-window-size");
    // The value sits at the left; the spinner would be drawn in the right end of the field.
    expect(await lightPixels(page(), width, 0.8)).toBe(0);
  });
});
