// A player's first minutes with the launcher, in browser mode against the real back end and the
// demo community: start, sign-in, the home screen with its choices and the game server's status,
// the region, sign-out and registration.
import { describe, expect, it } from "vitest";
import type { Config } from "../src/types";
import { join } from "node:path";
import { shotsDir, useLauncher } from "./harness";

describe("sign-in and the home screen", () => {
  const h = useLauncher();
  const page = () => h.page;
  const config = async () => {
    const r = await h.invoke("get_config");
    expect(r.error).toBeUndefined();
    return r.ok as Config;
  };
  const signIn = async (nick: string, password: string) => {
    await page().getByLabel("Ник").fill(nick);
    await page().getByLabel("Пароль").fill(password);
    await page().getByRole("button", { name: "Войти", exact: true }).click();
  };

  it("starts on the sign-in screen with nobody signed in", async () => {
    await page().getByText("Войдите, чтобы попасть на сервер").waitFor();
    const send = page().getByRole("button", { name: "Войти", exact: true });
    expect(await send.isDisabled()).toBe(true);
    // Two letters with blanks around them are not a nickname yet; a 17th letter cannot be typed.
    await page().getByLabel("Ник").fill("  St  ");
    await page().getByLabel("Пароль").fill("demo");
    expect(await send.isDisabled()).toBe(true);
    await page().getByLabel("Ник").fill("abcdefghijklmnopq");
    expect(await page().getByLabel("Ник").inputValue()).toBe("abcdefghijklmnop");
    // The font of the page is the one it ships, Cyrillic included.
    const fonts = await page().evaluate(async () => {
      await document.fonts.ready;
      return ["400 14px 'IBM Plex Sans'", "500 10px 'IBM Plex Mono'"].map((f) =>
        document.fonts.check(f, "Войдите"),
      );
    });
    expect(fonts).toEqual([true, true]);
  });

  it("shows the account service's refusal of a wrong password unchanged", async () => {
    await signIn("Steve", "not-the-password");
    const alert = page().getByRole("alert");
    await alert.waitFor();
    expect((await alert.textContent())?.length).toBeGreaterThan(0);
    expect(await page().getByLabel("Ник").inputValue()).toBe("Steve");
  });

  it("signs Steve in and shows the home screen with the packs he may see", async () => {
    await signIn("Steve", "demo");
    await page().getByRole("button", { name: "выйти" }).waitFor();
    const packs = page().getByRole("group", { name: "Сборка" }).getByRole("button");
    await expect.poll(() => packs.allTextContents()).toEqual([
      "Основная1.20.1",
      "Горизонт26.1",
      "Кузница1.20.1",
    ]);
    expect(await packs.first().getAttribute("title")).toBe(
      "Основная: Minecraft 1.20.1, neoforge 47.1.106",
    );
    const parts = page().getByRole("group", { name: "Часть" }).getByRole("button");
    expect(await parts.allTextContents()).toEqual(["Полная", "Лёгкая"]);
    expect(await page().getByText("Моды по выбору").count()).toBe(1);
    expect(await page().getByText("4 ГБ").count()).toBe(1);
    // A mod that is on by default but needs one that is off shows off, and says why.
    const presets = page().getByRole("switch", { name: /Настройки шейдеров/ });
    expect(await presets.getAttribute("aria-checked")).toBe("false");
    expect(await presets.textContent()).toContain("Не работает без Шейдеры");
    expect(await page().getByRole("switch", { name: /Миникарта/ }).getAttribute("aria-checked")).toBe(
      "true",
    );
  });

  it("saves a part and optional mods, with what a mod needs switched on in the same save", async () => {
    await page().getByRole("group", { name: "Часть" }).getByRole("button", { name: "Лёгкая" }).click();
    await expect.poll(async () => (await config()).parts).toEqual({ main: "lite" });
    await page().getByRole("switch", { name: /Настройки шейдеров/ }).click();
    await expect
      .poll(async () => (await config()).optional)
      .toEqual({ main: { "shader-presets": true, shaders: true } });
    expect(await page().getByRole("switch", { name: /Шейдеры/ }).first().getAttribute("aria-checked")).toBe(
      "true",
    );
    await page().getByRole("switch", { name: /Миникарта/ }).click();
    await expect
      .poll(async () => (await config()).optional.main)
      .toEqual({ minimap: false, "shader-presets": true, shaders: true });
    const chosen = page().getByRole("group", { name: "Часть" }).getByRole("button", { pressed: true });
    expect(await chosen.textContent()).toBe("Лёгкая");
  });

  it("shows the game server's status, and a broken server's failure", async () => {
    const panel = page().locator("section", { hasText: "Сервер" }).first();
    await panel.getByText("В сети", { exact: true }).waitFor();
    expect(await panel.textContent()).toMatch(/Игроков3\/20Пинг\d+ мс/);
    // The message of the day without its formatting codes, on its two lines.
    const motd = panel.getByText("Демо-сервер сообщества Pellomire");
    expect(await motd.innerText()).toBe("Демо-сервер сообщества Pellomire\nЗаходите!");
    expect(await panel.getByText("§").count()).toBe(0);

    // Both routes lead to a server that answers under the wrong packet id.
    const servers = (await h.control("GET", "/control/game-servers")) as Array<{ kind: string; port: number }>;
    const real = servers.find((s) => s.kind === "peer")!;
    const bad = (await h.control("POST", "/control/game-servers", { kind: "wrong-id" })) as { id: number; port: number };
    const pointAll = async (port: number) => {
      for (const route of ["eu", "ru"]) await h.control("PUT", `/control/routes/main/${route}`, { port });
    };
    await pointAll(bad.port);
    await panel.getByRole("button", { name: "обновить" }).click();
    await panel.getByText("Не в сети").waitFor();
    await panel.getByText("сервер ответил неразборчиво: не тот пакет вместо статуса").waitFor();
    await page().screenshot({ path: join(shotsDir, "server-panel-broken-server.png") });

    await pointAll(real.port);
    await h.control("DELETE", `/control/game-servers/${bad.id}`);
    await panel.getByRole("button", { name: "обновить" }).click();
    await panel.getByText("В сети", { exact: true }).waitFor();
  });

  it("switches the region by hand and back to automatic", async () => {
    const picker = page().getByRole("button", { name: "Россия" });
    await picker.click();
    await expect.poll(async () => (await config()).route).toBe("ru");
    await page()
      .getByText("Файлы, аккаунт и игра идут через этот регион. Если что-то не грузится, выберите другой.")
      .waitFor();
    expect(await picker.getAttribute("aria-pressed")).toBe("true");
    const region = await h.invoke("settle_region");
    expect(region.ok).toMatchObject({ id: "ru", auto: false });

    await page().getByRole("button", { name: "Авто" }).click();
    await expect.poll(async () => (await config()).route).toBeNull();
    await page().getByText(/^Сейчас через «.+»: он ответил первым\./).waitFor();
  });

  it("fits a window of the smallest size", async () => {
    await page().setViewportSize({ width: 900, height: 560 });
    const fits = await page().evaluate(() => {
      const clipped: string[] = [];
      for (const el of document.querySelectorAll("footer, nav, header, section")) {
        const r = el.getBoundingClientRect();
        if (r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) clipped.push(el.tagName);
      }
      return clipped;
    });
    expect(fits).toEqual([]);
    // Narrow with a part picker: the version next to each pack's name gives way.
    const versions = await page().getByText("1.20.1", { exact: true }).all();
    expect(versions).toHaveLength(2);
    for (const version of versions) expect(await version.isVisible()).toBe(false);
  });

  it("signs out back to the sign-in screen", async () => {
    await page().setViewportSize({ width: 1000, height: 640 });
    await page().getByRole("button", { name: "выйти" }).click();
    await page().getByText("Войдите, чтобы попасть на сервер").waitFor();
    expect((await config()).account).toBeNull();
  });

  it("registers with the invitation code and keeps the nickname and password for sign-in", async () => {
    await page().getByRole("button", { name: "Зарегистрироваться" }).click();
    await page().getByText("Регистрация по коду приглашения").waitFor();
    await page().getByLabel("Ник").fill("Newcomer");
    await page().getByLabel("Почта").fill("newcomer@example.com");
    await page().getByLabel("Пароль").fill("long-enough-1");
    await page().getByLabel("Код приглашения").pressSequentially("pellomire-demo");
    expect(await page().getByLabel("Код приглашения").inputValue()).toBe("PELLOMIRE-DEMO");
    await page().getByRole("button", { name: "Зарегистрироваться" }).first().click();
    await page().getByText("Аккаунт создан. Откройте письмо и подтвердите адрес, потом войдите.").waitFor();
    await page().getByText("Войдите, чтобы попасть на сервер").waitFor();
    expect(await page().getByLabel("Ник").inputValue()).toBe("Newcomer");
    expect(await page().getByLabel("Пароль").inputValue()).toBe("long-enough-1");

    // The same code again with a taken nickname: the community's own words.
    await page().getByRole("button", { name: "Зарегистрироваться" }).click();
    await page().getByLabel("Почта").fill("other@example.com");
    await page().getByLabel("Код приглашения").fill("PELLOMIRE-DEMO");
    await page().getByRole("button", { name: "Зарегистрироваться" }).first().click();
    await page().getByText("Ник «Newcomer» уже занят").waitFor();
    await page().getByRole("button", { name: "Войти" }).last().click();
    await page().getByRole("button", { name: "Войти", exact: true }).first().click();
    await page().getByRole("button", { name: "выйти" }).waitFor();
  });

  it("shows a tester the tester-only pack too", async () => {
    await page().getByRole("button", { name: "выйти" }).click();
    await signIn("Alex", "demo");
    const packs = page().getByRole("group", { name: "Сборка" }).getByRole("button");
    await expect.poll(() => packs.count()).toBe(4);
    await packs.nth(1).click();
    await expect.poll(async () => (await config()).pack).toBe("test");
    // That pack has neither parts nor optional mods.
    expect(await page().getByRole("group", { name: "Часть" }).count()).toBe(0);
    expect(await page().getByText("Моды по выбору").count()).toBe(0);
  });
});
