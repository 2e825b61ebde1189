// The settings screen and the button sounds, in browser mode against the real back end.
import type { Page } from "playwright-core";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { useLauncher, type Harness } from "./harness";
import { animationsDone } from "./settle";
import { signInAsSteve } from "./steve";

interface Config {
  memory_mb: number;
  window: { width: number; height: number; fullscreen: boolean };
  hide_on_launch: boolean;
  button_sound: string;
  packs_url: string;
}

async function config(h: Harness): Promise<Config> {
  const r = await h.invoke("get_config");
  expect(r.error).toBeUndefined();
  return r.ok as Config;
}

// Every voice the page starts, counted where the browser makes it: oscillators for tones,
// buffer sources for noise; and every sound context, with whether a press was being handled.
function countVoices() {
  const w = window as unknown as { voices: string[]; contexts: string[] };
  w.voices = [];
  w.contexts = [];
  let pressing = false;
  window.addEventListener("pointerdown", () => (pressing = true), true);
  window.addEventListener("pointerdown", () => (pressing = false));
  const Context = window.AudioContext;
  window.AudioContext = class extends Context {
    constructor(options?: AudioContextOptions) {
      super(options);
      w.contexts.push(pressing ? "in a press" : "before any press");
    }
  };
  const proto = AudioContext.prototype;
  const osc = proto.createOscillator;
  const noise = proto.createBufferSource;
  proto.createOscillator = function (this: AudioContext) {
    w.voices.push("tone");
    return osc.call(this);
  };
  proto.createBufferSource = function (this: AudioContext) {
    w.voices.push("noise");
    return noise.call(this);
  };
}

const voices = (page: Page) =>
  page.evaluate(() => (window as unknown as { voices: string[] }).voices.splice(0));

describe("the settings screen", () => {
  const h = useLauncher();
  // Runs before the harness's screenshot (hooks run last registered first).
  afterEach(() => animationsDone(h.page));

  beforeAll(async () => {
    await h.page.addInitScript(countVoices);
    await signInAsSteve(h);
    // The page opens the audio output while it is idle; only then is anything pressed.
    await h.page.waitForFunction(
      () => (window as unknown as { contexts: string[] }).contexts.length > 0,
    );
    await h.page.getByRole("button", { name: "Настройки" }).click();
    await h.page.getByText("Выделено игре").first().waitFor();
  });

  it("opens the audio output once, before any press: a press only wakes it", async () => {
    // Opening it takes a tenth of a second and more, which the first press's screen waited for.
    const contexts = await h.page.evaluate(
      () => (window as unknown as { contexts: string[] }).contexts,
    );
    expect(contexts).toEqual(["before any press"]);
  });

  it("saves the memory from the slider, every step in order", async () => {
    const ceiling = (await h.invoke("max_sensible_memory")).ok as number;
    const slider = h.page.getByRole("slider", { name: "Выделено игре" });
    expect(await slider.getAttribute("min")).toBe("1024");
    expect(await slider.getAttribute("max")).toBe(String(Math.max(1024, ceiling)));
    expect(await slider.inputValue()).toBe("4096");

    await slider.focus();
    // Several steps in a row: each is a save of its own, and the last one must win.
    await h.page.keyboard.press("ArrowLeft");
    await h.page.keyboard.press("ArrowLeft");
    await h.page.keyboard.press("ArrowLeft");
    await h.page.keyboard.press("ArrowRight");
    expect(await slider.inputValue()).toBe("3072");
    await expect.poll(async () => (await config(h)).memory_mb).toBe(3072);
    expect(await h.page.getByTestId("memory-value").textContent()).toBe("3 ГБ");

    await h.page.keyboard.press("Home");
    await expect.poll(async () => (await config(h)).memory_mb).toBe(1024);
    await h.page.keyboard.press("ArrowRight");
    await expect.poll(async () => (await config(h)).memory_mb).toBe(1536);
    expect(await h.page.getByTestId("memory-value").textContent()).toBe("1.5 ГБ");
  });

  it("takes a window size only within 640 to 7680", async () => {
    const width = h.page.getByRole("spinbutton", { name: "Ширина" });
    const height = h.page.getByRole("spinbutton", { name: "Высота" });
    expect(await width.inputValue()).toBe("1280");

    await width.fill("500");
    await width.press("Enter");
    expect(await width.inputValue()).toBe("1280");
    await width.fill("1920");
    await width.press("Enter");
    await height.fill("1080");
    await height.press("Tab");
    await expect.poll(async () => (await config(h)).window).toEqual({
      width: 1920,
      height: 1080,
      fullscreen: false,
    });
    expect(await width.inputValue()).toBe("1920");

    const hide = h.page.getByRole("switch", { name: "Сворачивать лаунчер после запуска" });
    expect(await hide.getAttribute("aria-checked")).toBe("true");
    await hide.click();
    await expect.poll(async () => (await config(h)).hide_on_launch).toBe(false);
  });

  it("saves the button sound and plays each preset on its own button", async () => {
    await voices(h.page);
    // The default preset: a press and a release of "click".
    await h.page.getByRole("button", { name: "Главная" }).click();
    expect((await voices(h.page)).length).toBe(5);
    await h.page.getByRole("button", { name: "Настройки" }).click();
    await voices(h.page);

    await h.page.getByRole("button", { name: "Ретро" }).click();
    expect(await voices(h.page)).toEqual(["tone", "tone"]);
    await expect.poll(async () => (await config(h)).button_sound).toBe("retro");
    expect(await h.page.getByRole("button", { name: "Ретро" }).getAttribute("aria-pressed")).toBe(
      "true",
    );

    await h.page.getByRole("button", { name: "Без звука" }).click();
    await expect.poll(async () => (await config(h)).button_sound).toBe("off");
    expect(await voices(h.page)).toEqual([]);
    // Silence is chosen, yet a preset's own button still lets the player hear it.
    await h.page.getByRole("button", { name: "Стекло" }).click();
    expect(await voices(h.page)).toEqual(["tone", "tone", "noise", "tone"]);
    await h.page.getByRole("button", { name: "Без звука" }).click();
    await h.page.getByRole("button", { name: "Главная" }).click();
    expect(await voices(h.page)).toEqual([]);
    await h.page.getByRole("button", { name: "Настройки" }).click();
    await h.page.getByRole("button", { name: "Клавиша" }).click();
    await expect.poll(async () => (await config(h)).button_sound).toBe("click");
  });

  it("keeps disabled and window buttons silent and pairs a press with its release", async () => {
    await voices(h.page);
    await h.page.getByRole("button", { name: "Свернуть" }).click();
    expect(await voices(h.page)).toEqual([]);
    await h.page.getByRole("button", { name: "Сохранить" }).click({ force: true });
    expect(await voices(h.page)).toEqual([]);

    // Pressed on one button and released on another: only the press sounds.
    const from = await h.page.getByRole("button", { name: "Главная" }).boundingBox();
    const to = await h.page.getByRole("button", { name: "Логи" }).boundingBox();
    await h.page.mouse.move(from!.x + 10, from!.y + 10);
    await h.page.mouse.down();
    await h.page.mouse.move(to!.x + 10, to!.y + 10);
    await h.page.mouse.up();
    expect((await voices(h.page)).length).toBe(3);

    // A held Enter sounds once, however long it repeats.
    await h.page.getByRole("button", { name: "Клавиша" }).focus();
    await h.page.keyboard.down("Enter");
    await h.page.keyboard.down("Enter");
    await h.page.keyboard.down("Enter");
    await h.page.keyboard.up("Enter");
    expect((await voices(h.page)).length).toBe(5);
  });

  it("saves the pack list address only when it is a full address", async () => {
    const field = h.page.getByRole("textbox", { name: "Список сборок" });
    const save = h.page.getByRole("button", { name: "Сохранить" });
    const stored = (await config(h)).packs_url;
    expect(await field.inputValue()).toBe(stored);
    expect(await save.isDisabled()).toBe(true);

    await field.fill("ftp://example.org/packs.json");
    await h.page.getByText("Нужен полный адрес, начиная с http:// или https://").waitFor();
    expect(await save.isDisabled()).toBe(true);
    await field.press("Enter");
    expect((await config(h)).packs_url).toBe(stored);

    const other = `${stored}?copy=1`;
    await field.fill(`  ${other}  `);
    expect(await h.page.getByText("Нужен полный адрес").count()).toBe(0);
    await save.click();
    await expect.poll(async () => (await config(h)).packs_url).toBe(other);
    expect(await save.isDisabled()).toBe(true);

    await field.fill(stored);
    await field.press("Enter");
    await expect.poll(async () => (await config(h)).packs_url).toBe(stored);
    // Each save reloads the pack list, and until that list is in, no pack is chosen and the
    // buttons that act on one are disabled: the screen is left as the player finds it.
    await h.page.getByRole("button", { name: "Папка игры · Основная" }).waitFor();
  });

  it("says when a pack has nothing to tune, and asks before a reinstall", async () => {
    // From the keyboard: the focus is on the button again once the answer is there.
    const pick = h.page.getByRole("button", { name: "Подобрать" });
    // A disabled button takes no focus, and the Enter would go to whatever holds it.
    expect(await pick.isEnabled()).toBe(true);
    await pick.focus();
    await h.page.keyboard.press("Enter");
    await expect
      .poll(() => h.page.getByTestId("tuning-message").textContent())
      .toBe("В этой сборке подбирать нечего, кроме памяти.");
    await expect
      .poll(() => h.page.evaluate(() => document.activeElement?.textContent))
      .toBe("Подобрать");

    const reinstall = h.page.getByRole("button", { name: "Переустановить сборку" });
    await reinstall.click();
    await h.page.getByText("Удалятся версии, библиотеки и моды всех сборок.", { exact: false }).waitFor();
    await h.page.getByRole("button", { name: "Точно удалить?" }).click();
    await expect
      .poll(() => h.page.getByTestId("file-message").textContent())
      .toBe("Сборка удалена. Она поставится заново при запуске игры.");
    expect(await h.page.getByText("Удалятся версии", { exact: false }).count()).toBe(0);
    await h.page.getByTestId("file-message").scrollIntoViewIfNeeded();
  });

  it("offers the tuning pack's tiers and keeps the player's own settings when asked", async () => {
    await h.page.getByRole("button", { name: "Главная" }).click();
    await h.page.getByRole("group", { name: "Сборка" }).getByRole("button", { name: /Горизонт/ }).click();
    await expect.poll(async () => ((await h.invoke("get_config")).ok as { pack: string }).pack).toBe("horizon");
    await h.page.getByRole("button", { name: "Настройки" }).click();
    await h.page.getByText("ещё не подбирались, лаунчер предложит их перед запуском", { exact: false }).waitFor();
    await h.page.getByRole("button", { name: "Подобрать" }).click();
    const offer = h.page.getByRole("dialog", { name: "Настройки под ваш компьютер" });
    await offer.waitFor();
    await offer.getByText("Видеокарта не распознана").waitFor();
    await offer.getByText("Настройки игры запишутся перед запуском", { exact: false }).waitFor();
    // A value is cut only when its row has no more room: the last row of an odd count has the
    // whole width.
    const value = offer.getByText("до 128 чанков, попроще", { exact: true });
    expect(await value.evaluate((el) => el.scrollWidth - el.clientWidth)).toBe(0);
    await offer.getByRole("button", { name: "Оставить свои" }).click();
    await offer.waitFor({ state: "detached" });
    await h.page.getByText("Настройки сборки Горизонт: свои").waitFor();
    const saved = (await h.invoke("get_config")).ok as { tuning: Record<string, unknown> };
    expect(saved.tuning.horizon).toEqual({ tier: null, quiet: false });
  });
});
