// The profile with the skin preview, the game log, the bug report and the tuning hint with the
// offer it leads to, in browser mode against the real back end.
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Request } from "playwright-core";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Config } from "../src/types";
import { useLauncher, shotsDir } from "./harness";
import { png, type Rgba } from "./png";
import { animationsDone as settle } from "./settle";
import { signInAsSteve } from "./steve";

// Browser mode answers the file dialog with this file; each test writes the image it uploads.
const pickDir = mkdtempSync(join(tmpdir(), "pellomire-pick-"));
const picked = join(pickDir, "skin.png");
process.env.PELLOMIRE_BROWSER_PICK = picked;

const RED: Rgba = [220, 40, 40, 255];
const BLUE: Rgba = [40, 60, 220, 255];
const GREEN: Rgba = [40, 200, 60, 255];
const WHITE: Rgba = [255, 255, 255, 255];
const CLEAR: Rgba = [0, 0, 0, 0];

// A skin whose front parts have colours of their own. The arm's fourth column is white, so the
// preview tells the classic arm (four columns) from the slim one (three).
const skin = png(64, 64, (x, y) => {
  if (x >= 8 && x < 16 && y >= 8 && y < 16) return RED; // head
  if (x >= 20 && x < 28 && y >= 20 && y < 32) return BLUE; // body
  if (x >= 44 && x < 47 && y >= 20 && y < 32) return GREEN; // arm
  if (x === 47 && y >= 20 && y < 32) return WHITE;
  return CLEAR;
});

interface LogRecord {
  time: number | null;
  level: string;
  logger: string | null;
  thread: string | null;
  message: string;
  throwable: string | null;
}

const record = (over: Partial<LogRecord>): LogRecord => ({
  time: Date.UTC(2026, 0, 1, 12, 0, 0),
  level: "info",
  logger: "net.minecraft.client.Minecraft",
  thread: "Render thread",
  message: "",
  throwable: null,
  ...over,
});

describe("the profile, the game log, the bug report and the tuning hint", () => {
  const h = useLauncher();
  let pack = "";
  let packName = "";
  let packs: Array<{ id: string; name: string; testers: boolean }> = [];

  /** Hands events to the page the way the back end's event stream does. */
  const deliver = (batch: Array<{ event: string; payload: unknown }>) =>
    h.page.evaluate((b) => {
      (window as unknown as { pellomire: { deliver: (b: unknown) => void } }).pellomire.deliver(b);
    }, batch);

  /** The colour of one canvas pixel of the skin preview. */
  const previewPixel = (x: number, y: number) =>
    h.page.evaluate(
      ([px, py]) => {
        const c = document.querySelector<HTMLCanvasElement>("[data-testid=skin-preview] canvas");
        if (!c) return null;
        return Array.from(c.getContext("2d")!.getImageData(px, py, 1, 1).data);
      },
      [x, y],
    );

  const animationsDone = () => settle(h.page);
  // Registered after the harness's hook, so it runs first: the screenshot then shows the screen
  // at rest.
  afterEach(animationsDone);

  beforeAll(async () => {
    await h.page.context().grantPermissions(["clipboard-read", "clipboard-write"], {
      origin: h.origin,
    });
    await signInAsSteve(h);
    // The pack the back end picks for a player who chose none: the first one open to everybody.
    const list = (await h.invoke("list_packs")).ok as {
      packs: Array<{ id: string; name: string; testers: boolean }>;
      pack: string;
    };
    ({ id: pack, name: packName } = list.packs.find((p) => p.id === list.pack)!);
    packs = list.packs;
  });

  it("uploads a classic skin, a slim one and a cape, previews them and clears them", async () => {
    await h.page.getByRole("button", { name: "Профиль" }).click();
    await h.page.getByRole("main").getByText("Steve", { exact: true }).waitFor();
    const state = h.page.getByTestId("skin-state");
    await expect.poll(() => state.textContent()).toBe("стандартный");
    expect(await h.page.getByTestId("skin-preview").innerText()).toBe("Скин\nне выбран");
    expect(await h.page.getByRole("button", { name: "Сбросить" }).count()).toBe(0);

    writeFileSync(picked, skin);
    await h.page.getByRole("button", { name: "Обычный" }).click();
    await expect.poll(() => state.textContent()).toBe("обычные руки");
    await expect.poll(() => previewPixel(48, 32)).toEqual(RED);
    expect(await previewPixel(48, 100)).toEqual(BLUE);
    // The classic arm shows its fourth, white column next to the body.
    expect(await previewPixel(12, 100)).toEqual(WHITE);
    expect(await previewPixel(84, 100)).toEqual(GREEN);
    await animationsDone();
    await h.page.screenshot({ path: join(shotsDir, "profile-classic-skin.png") });

    await h.page.getByRole("button", { name: "Тонкий" }).click();
    await expect.poll(() => state.textContent()).toBe("тонкие руки");
    await expect.poll(() => previewPixel(12, 100)).toEqual(GREEN);

    writeFileSync(picked, png(64, 32, () => BLUE));
    await h.page.getByRole("button", { name: "Выбрать файл" }).click();
    await expect.poll(() => h.page.getByTestId("cape-state").textContent()).toBe("надет");
    await h.page.getByRole("button", { name: "Снять" }).click();
    await expect.poll(() => h.page.getByTestId("cape-state").textContent()).toBe("нет");

    await h.page.getByRole("button", { name: "Сбросить" }).click();
    await expect.poll(() => state.textContent()).toBe("стандартный");
    expect(await h.page.getByTestId("skin-preview").innerText()).toBe("Скин\nне выбран");
  });

  it("shows the account service's refusal and keeps the skin on screen", async () => {
    writeFileSync(picked, skin);
    await h.page.getByRole("button", { name: "Обычный" }).click();
    await expect.poll(() => h.page.getByTestId("skin-state").textContent()).toBe("обычные руки");

    // The reason shows inside the screen's visible part, at the window's first size too, where
    // it stands below the window's edge until brought into view.
    const errorBox = h.page.getByTestId("profile-error");
    const inView = () =>
      errorBox.evaluate((el) => {
        const box = el.getBoundingClientRect();
        const screen = el.closest("main")!.getBoundingClientRect();
        return box.top >= screen.top && box.bottom <= screen.bottom;
      });
    writeFileSync(picked, png(10, 10, () => RED));
    await h.page.getByRole("button", { name: "Тонкий" }).click();
    await expect
      .poll(() => errorBox.textContent())
      .toBe("Скин должен быть 64×64 или 64×32 (или кратный), а этот 10×10");
    await expect.poll(inView).toBe(true);
    expect(await h.page.getByTestId("skin-state").textContent()).toBe("обычные руки");
    expect(await previewPixel(48, 32)).toEqual(RED);
    expect(await h.page.getByRole("button", { name: "Обычный" }).isEnabled()).toBe(true);

    // The cape's refusal, after the player had scrolled back to the top.
    await errorBox.evaluate((el) => (el.closest(".overflow-y-auto")!.scrollTop = 0));
    expect(await inView()).toBe(false);
    writeFileSync(picked, png(64, 64, () => BLUE));
    await h.page.getByRole("button", { name: "Выбрать файл" }).click();
    await expect
      .poll(() => errorBox.textContent())
      .toBe("Плащ должен быть 64×32 или 22×17 (или кратный), а этот 64×64");
    await expect.poll(inView).toBe(true);
    expect(await h.page.getByTestId("cape-state").textContent()).toBe("нет");
  });

  it("reads back the game log a run left behind", async () => {
    await h.page.getByRole("button", { name: "Логи" }).click();
    // No game has run yet: nothing to show, and nothing went wrong.
    await h.page.getByText("Игра ещё не запускалась").waitFor();
    expect(await h.page.getByTestId("log-read-error").count()).toBe(0);

    // The game's output as the launcher saved it; the game was stopped in the middle of an event.
    const at = Date.UTC(2026, 0, 1, 12, 0, 0);
    const saved = [
      "[LWJGL] Loading library: lwjgl",
      `<log4j:Event logger="net.minecraft.client.Minecraft" timestamp="${at}" level="INFO" thread="Render thread">`,
      "\t<log4j:Message><![CDATA[§aИгрок §lСтив§r вошёл]]></log4j:Message>",
      "</log4j:Event>",
      `<log4j:Event logger="com.mojang.blaze3d.audio.Library" timestamp="${at}" level="ERROR" thread="Sound engine">`,
      "\t<log4j:Message><![CDATA[Failed to open OpenAL device]]></log4j:Message>",
      "\t<log4j:Throwable><![CDATA[java.lang.IllegalStateException: no device",
      "\tat com.mojang.blaze3d.audio.Library.init(Library.java:91)",
      "\tat net.minecraft.client.sounds.SoundEngine.loadLibrary(SoundEngine.java:103)",
      "]]></log4j:Throwable>",
      "</log4j:Event>",
      `<log4j:Event logger="net.minecraft.client.Minecraft" timestamp="${at}" level="INFO" thread="Render thread">`,
      "\t<log4j:Message><![CDATA[Stopping!",
    ];
    mkdirSync(join(h.dataDir, "logs"), { recursive: true });
    writeFileSync(join(h.dataDir, "logs", `game-${pack}.log`), saved.join("\n") + "\n");

    // The screen reads the file each time it opens.
    await h.page.getByRole("button", { name: "Главная" }).click();
    await h.page.getByRole("button", { name: "Логи" }).click();
    const list = h.page.getByTestId("log-list");
    await expect
      .poll(() => list.locator("[data-level]").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-level"))))
      .toEqual(["raw", "info", "error", "raw", "raw"]);
    expect(await h.page.getByText("Прошлый запуск").count()).toBe(1);
    expect(await list.getByText("[LWJGL] Loading library: lwjgl").count()).toBe(1);
    const name = list.getByText("Стив", { exact: true });
    expect(await name.evaluate((e) => getComputedStyle(e).fontWeight)).toBe("600");
    expect(await list.getByText("§", { exact: false }).count()).toBe(0);
    await list.getByRole("button", { name: "стек вызовов, 3 строк" }).click();
    await list.getByText("SoundEngine.loadLibrary", { exact: false }).waitFor();
    expect(await list.getByText("\t<log4j:Message><![CDATA[Stopping!").count()).toBe(1);

    // Another pack's log that is not text: the screen says so.
    const other = packs.find((p) => p.id !== pack)!;
    writeFileSync(join(h.dataDir, "logs", `game-${other.id}.log`), Buffer.from([0x6f, 0x6b, 0x0a, 0xff, 0x0a]));
    await h.page.getByRole("tab", { name: other.name }).click();
    await expect
      .poll(() => h.page.getByTestId("log-read-error").textContent())
      .toBe("не удалось прочитать лог: файл не в кодировке UTF-8");
    await h.page.getByRole("tab", { name: packName }).click();
    await expect.poll(() => list.locator("[data-level]").count()).toBe(5);
  });

  it("lists live records with filters, stack traces and copying", async () => {
    await deliver(
      [
        record({ message: "§cКрасный §lжирный§r обычный" }),
        record({ level: "warn", logger: "FML", thread: null, message: "slow tick" }),
        record({ level: "raw", logger: null, thread: null, message: "Picked up options" }),
        record({
          level: "error",
          logger: "net.minecraft.Sound",
          message: "no sound engine",
          throwable: "java.lang.IllegalStateException: x\n\tat a.b(C.java:1)\n\tat d.e(F.java:2)",
        }),
        record({ message: "[CHAT] первая\\nвторая" }),
        record({ level: "debug", logger: "net.Chunk", message: "chunk 3" }),
      ].map((r) => ({ event: "pellomire://log", payload: { pack, record: r } })),
    );
    const list = h.page.getByTestId("log-list");
    await h.page.getByText("Этот запуск").waitFor();
    expect(await list.locator("[data-level]").count()).toBe(6);

    // At the window's first size, beside the three packs' tabs, the search box shows its whole
    // placeholder, and every control of the header is inside the window.
    expect(await h.page.getByRole("tab").count()).toBeGreaterThan(2);
    const searchBox = h.page.getByPlaceholder("поиск по сообщению и источнику");
    const fit = await searchBox.evaluate((input: HTMLInputElement) => {
      const style = getComputedStyle(input);
      const context = document.createElement("canvas").getContext("2d")!;
      context.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { text: context.measureText(input.placeholder).width, room };
    });
    expect(fit.text).toBeLessThanOrEqual(fit.room);
    const report = await h.page.getByRole("button", { name: "Сообщить", exact: true }).boundingBox();
    expect(report!.x + report!.width).toBeLessThanOrEqual(1000);

    // Colour codes become colours, never text or markup.
    const bold = list.getByText("жирный", { exact: true });
    expect(await bold.evaluate((e) => [getComputedStyle(e).color, getComputedStyle(e).fontWeight])).toEqual([
      "rgb(255, 85, 85)",
      "600",
    ]);
    expect(await list.getByText("§", { exact: false }).count()).toBe(0);
    // An escaped line break in chat is a real one.
    expect(await list.getByText("первая", { exact: false }).innerText()).toBe("[CHAT] первая\nвторая");

    const stack = list.getByRole("button", { name: "стек вызовов, 3 строк" });
    await stack.click();
    await list.getByText("at a.b(C.java:1)", { exact: false }).waitFor();

    const problems = h.page.getByRole("button", {
      name: "Только предупреждения, ошибки и вывод до запуска журнала",
    });
    expect(await problems.innerText()).toBe("3");
    await problems.click();
    expect(await list.locator("[data-level]").count()).toBe(3);
    await h.page.getByRole("button", { name: "Копировать 3" }).click();
    await h.page.getByRole("button", { name: "Готово" }).waitFor();
    const copied = await h.page.evaluate(() => navigator.clipboard.readText());
    expect(copied).toBe(
      [
        "[WARN] [FML]: slow tick",
        "Picked up options",
        "[Render thread/ERROR] [Sound]: no sound engine",
        "java.lang.IllegalStateException: x\n\tat a.b(C.java:1)\n\tat d.e(F.java:2)",
      ].join("\n"),
    );
    await problems.click();

    const search = h.page.getByPlaceholder("поиск по сообщению и источнику");
    await search.fill("КРАСНЫЙ");
    expect(await list.locator("[data-level]").count()).toBe(1);
    await search.fill("chunk");
    expect(await list.locator("[data-level]").count()).toBe(1);
    await search.fill("нет такого");
    await list.getByText("Под фильтр ничего не подошло").waitFor();
    await search.fill("");
  });

  it("keeps the newest 2,000 live records of a pack", async () => {
    const many = Array.from({ length: 2001 }, (_, i) => ({
      event: "pellomire://log",
      payload: { pack, record: record({ message: `line ${i}` }) },
    }));
    await deliver(many);
    const count = h.page.getByText("Этот запуск").locator("xpath=following-sibling::span");
    await expect.poll(() => count.textContent()).toBe("2000");
    // Following the end, the last record is drawn; only the rows in view and about them are.
    await h.page.getByText("line 2000", { exact: true }).waitFor();
    const list = h.page.getByTestId("log-list");
    expect(await list.locator("[data-level]").count()).toBeLessThan(200);
    // At the top, with following off, the oldest record kept is the second one sent.
    await h.page.getByRole("button", { name: "Прокручивать к последней записи" }).click();
    await list.evaluate((el) => (el.scrollTop = 0));
    await h.page.getByText("line 1", { exact: true }).waitFor();
    expect(await h.page.getByText("line 0", { exact: true }).count()).toBe(0);
    expect(await h.page.getByText("line 2000", { exact: true }).count()).toBe(0);
    await h.page.getByRole("button", { name: "Прокручивать к последней записи" }).click();
    await h.page.getByText("line 2000", { exact: true }).waitFor();
  });

  it("lets the player scroll back from the end by the keys or the scroll bar, and stops following", async () => {
    const list = h.page.getByTestId("log-list");
    const follow = h.page.getByRole("button", { name: "Прокручивать к последней записи" });
    const following = () => follow.getAttribute("aria-pressed");
    const top = () => list.evaluate((el) => el.scrollTop);
    const fromEnd = () => list.evaluate((el) => el.scrollHeight - el.clientHeight - el.scrollTop);
    // The record drawn at the top of the list's view, and how far below the view's top it begins.
    const atTop = () =>
      list.evaluate((el) => {
        const view = el.getBoundingClientRect();
        const row = document.elementFromPoint(view.left + 200, view.top + 8)?.closest("[data-key]");
        return row ? { text: row.textContent, y: Math.round(row.getBoundingClientRect().top - view.top) } : null;
      });
    const frames = () =>
      h.page.evaluate(
        () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
      );
    const problems = h.page.getByRole("button", {
      name: "Только предупреждения, ошибки и вывод до запуска журнала",
    });
    // Records whose last is a warning, so that the problem count tells when they are drawn.
    const more = async (from: number, n: number) => {
      const before = Number(await problems.innerText());
      await deliver(
        Array.from({ length: n }, (_, i) => ({
          event: "pellomire://log",
          payload: {
            pack,
            record: record({ message: `more ${from + i}`, level: i === n - 1 ? "warn" : "info" }),
          },
        })),
      );
      await expect.poll(() => problems.innerText()).toBe(String(before + 1));
    };

    // Following the end of a log that no longer grows (no game runs).
    expect(await following()).toBe("true");
    await expect.poll(fromEnd).toBeLessThanOrEqual(1);
    const end = await top();
    await list.getByText("line 2000", { exact: true }).click();
    await h.page.keyboard.press("PageUp");
    await h.page.keyboard.press("PageUp");
    await expect.poll(following).toBe("false");
    await frames();
    expect(await top()).toBeLessThan(end - 100);
    // Records that arrive now, the oldest dropping off the front, leave the record being read
    // where it is.
    const reading = await atTop();
    expect(reading?.text).toMatch(/line \d+$/);
    await more(0, 50);
    expect(await atTop()).toEqual(reading);
    expect(await following()).toBe("false");

    // Following again: the end, and the end again as records arrive.
    await follow.click();
    await expect.poll(fromEnd).toBeLessThanOrEqual(1);
    await more(50, 20);
    await list.getByText("more 69", { exact: true }).waitFor();
    await expect.poll(fromEnd).toBeLessThanOrEqual(1);
    // The scroll bar's thumb dragged up puts the list where it was dragged to.
    await list.evaluate((el) => (el.scrollTop = 5000));
    await expect.poll(following).toBe("false");
    await frames();
    expect(await top()).toBe(5000);
  });

  it("opens again on its live records alone, drawing only the rows its view keeps", async () => {
    // The pack has live records and a saved log: the screen that opens again has no use for the
    // saved one, and rows drawn before the list knows its height would be drawn again.
    const asked: string[] = [];
    const note = (request: Request) => {
      if (request.url().includes("/__bridge/invoke"))
        asked.push((JSON.parse(request.postData() ?? "{}") as { name: string }).name);
    };
    await h.page.getByRole("button", { name: "Главная" }).click();
    // Every row the page puts into a tree, also one it builds before that tree is in the document
    // and takes out again before anything is drawn.
    await h.page.evaluate(() => {
      const w = window as unknown as { drawnRows: Set<string>; stopNoting: () => void };
      w.drawnRows = new Set();
      const note = (node: Node) => {
        if (node instanceof HTMLElement && node.dataset.key !== undefined)
          w.drawnRows.add(node.dataset.key);
      };
      const append = Node.prototype.appendChild;
      const insert = Node.prototype.insertBefore;
      Node.prototype.appendChild = function <T extends Node>(this: Node, node: T): T {
        note(node);
        return append.call(this, node) as T;
      };
      Node.prototype.insertBefore = function <T extends Node>(this: Node, node: T, before: Node | null): T {
        note(node);
        return insert.call(this, node, before) as T;
      };
      w.stopNoting = () => {
        Node.prototype.appendChild = append;
        Node.prototype.insertBefore = insert;
      };
    });
    h.page.on("request", note);
    try {
      await h.page.getByRole("button", { name: "Логи" }).click();
      const list = h.page.getByTestId("log-list");
      await list.getByText("more 69", { exact: true }).waitFor();
      await h.page.evaluate(
        () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))),
      );
      const drawn = await h.page.evaluate(() =>
        [...(window as unknown as { drawnRows: Set<string> }).drawnRows].sort(),
      );
      const kept = (
        await list.locator("[data-key]").evaluateAll((rows) => rows.map((r) => (r as HTMLElement).dataset.key!))
      ).sort();
      expect(kept.length).toBeGreaterThan(10);
      expect(drawn).toEqual(kept);
      expect(asked).not.toContain("read_game_log");
    } finally {
      h.page.off("request", note);
      await h.page.evaluate(() => (window as unknown as { stopNoting: () => void }).stopNoting());
    }
  });

  it("sends a bug report for the log's pack, shows a refusal and the way out, then the report", async () => {
    await h.page.getByRole("button", { name: "Сообщить", exact: true }).click();
    const dialog = h.page.getByRole("dialog", { name: "Сообщить об ошибке" });
    await dialog.waitFor();
    await dialog.getByText(`лог лаунчера и последнего запуска ${packName}`).waitFor();
    await animationsDone();
    await h.page.screenshot({ path: join(shotsDir, "bug-report-ask.png") });

    // The service refuses once, with its own text (on whichever region the page settled).
    await h.control("POST", "/control/faults", {
      host: "*",
      path: "/api/launcher/bug-reports",
      method: "POST",
      status: 409,
      body: JSON.stringify({ errorMessage: "Сообщение об ошибке уже отправлено, подождите" }),
    });
    await dialog.getByRole("button", { name: "Собрать и открыть сайт" }).click();
    await expect
      .poll(() => dialog.getByTestId("bug-error").textContent())
      .toBe("Сообщение об ошибке уже отправлено, подождите");
    await dialog.getByText("кнопка «Папка логов» в настройках", { exact: false }).waitFor();
    await animationsDone();
    await h.page.screenshot({ path: join(shotsDir, "bug-report-failed.png") });
    expect(h.openedPages()).toEqual([]);

    // Once more: the report goes out, its page opens and the dialog shows what was sent.
    await dialog.getByRole("button", { name: "Ещё раз" }).click();
    await dialog.getByText("Страница открылась в браузере.", { exact: false }).waitFor();
    const reports = (await h.control("GET", "/control/bug-reports")) as Array<{
      id: string;
      url: string;
    }>;
    expect(reports).toHaveLength(1);
    const { id, url } = reports[0];
    expect(url).toBe(`${h.settings.site_url}/bug-reports/${id}`);
    expect(await dialog.getByText(url, { exact: true }).count()).toBe(1);
    await dialog.getByText("launcher.log", { exact: true }).waitFor();
    await dialog.getByText(`game-${pack}.log`, { exact: true }).waitFor();
    expect(h.openedPages()).toEqual([url]);
    await animationsDone();
    await h.page.screenshot({ path: join(shotsDir, "bug-report-sent.png") });

    await dialog.getByRole("button", { name: "Открыть ещё раз" }).click();
    await expect.poll(() => h.openedPages()).toEqual([url, url]);
    await dialog.getByRole("button", { name: "Готово" }).click();
    expect(await dialog.count()).toBe(0);

    // Opened again it starts afresh.
    await h.page.getByRole("button", { name: "Сообщить об ошибке" }).click();
    await dialog.getByRole("button", { name: "Собрать и открыть сайт" }).waitFor();
    await dialog.getByRole("button", { name: "Отмена" }).click();
    expect(await dialog.count()).toBe(0);
  });

  it("says the browser did not open the report's page when it did not", async () => {
    // The service names a page the launcher does not open (plain http to another host).
    const id = "0f8c2a4e-1b3d-4c5e-8f6a-7b8c9d0e1f2a";
    const url = "http://example.org/bug-reports/1";
    await h.control("POST", "/control/faults", {
      host: "*",
      path: "/api/launcher/bug-reports",
      method: "POST",
      status: 201,
      body: JSON.stringify({ id, url, files: [{ name: "launcher.log", size: 10, truncated: false }] }),
    });
    const opened = h.openedPages().length;
    await h.page.getByRole("button", { name: "Сообщить об ошибке" }).click();
    const dialog = h.page.getByRole("dialog", { name: "Сообщить об ошибке" });
    await dialog.getByRole("button", { name: "Собрать и открыть сайт" }).click();
    await dialog.getByText("Браузер не открылся.", { exact: false }).waitFor();
    const text = await dialog.innerText();
    expect(text).not.toContain("Страница открылась в браузере");
    expect(text).not.toContain("Если браузер не открылся");
    expect(await dialog.getByText(url, { exact: true }).count()).toBe(1);
    await animationsDone();
    await h.page.screenshot({ path: join(shotsDir, "bug-report-not-opened.png") });
    // Trying again is refused the same way, and the dialog keeps saying so.
    await dialog.getByRole("button", { name: "Открыть в браузере" }).click();
    expect((await h.invoke("open_page", { url })).error).toContain("лаунчер открывает только адреса https");
    expect(await dialog.getByText("Браузер не открылся.", { exact: false }).count()).toBe(1);
    expect(h.openedPages()).toHaveLength(opened);
    await dialog.getByRole("button", { name: "Готово" }).click();
  });

  it("shows the post-game hint and silences it for its pack", async () => {
    const hint = { pack, slow: true, tier: "low", median: 31, low: 12, shaders: true };
    await deliver([{ event: "pellomire://tuning-hint", payload: hint }]);
    const dialog = h.page.getByRole("dialog", { name: "Как шла игра" });
    await dialog.waitFor();
    expect(await dialog.innerText()).toContain(
      "В прошлой игре было в среднем 31 кадр в секунду, в самые тяжёлые моменты 12.",
    );
    await dialog.getByText("Уровень «слабый» полегче, попробуйте его.", { exact: false }).waitFor();
    await dialog.getByText("Были включены шейдеры", { exact: false }).waitFor();
    await animationsDone();
    await h.page.screenshot({ path: join(shotsDir, "tuning-hint.png") });

    await dialog.getByRole("button", { name: "Не предлагать" }).click();
    await dialog.waitFor({ state: "detached" });
    const config = (await h.invoke("get_config")).ok as Config;
    expect(config.tuning[pack]).toEqual({ tier: null, quiet: true });
  });

  it("opens the offer of the hint's pack at the hint's tier, the pack's own tier too", async () => {
    const dialog = h.page.getByRole("dialog", { name: "Как шла игра" });
    const offer = h.page.getByRole("dialog", { name: "Настройки под ваш компьютер" });
    const tierButton = (name: string) => offer.getByRole("button", { name: new RegExp(`^${name}`) });
    const tuning = "horizon";
    expect(packs.some((p) => p.id === tuning)).toBe(true);

    const rich = { pack: tuning, slow: false, tier: "high", median: 144, low: 90, shaders: false };
    await deliver([{ event: "pellomire://tuning-hint", payload: rich }]);
    await dialog
      .getByText("Компьютер справляется с запасом: можно взять настройки побогаче, уровень «мощный».")
      .waitFor();
    await dialog.getByRole("button", { name: "Посмотреть" }).click();
    await offer.waitFor();
    // This computer's adapter is not recognised; the hint's tier is the one chosen.
    await offer.getByText("Видеокарта не распознана").waitFor();
    expect(await tierButton("Мощный").getAttribute("aria-pressed")).toBe("true");
    expect(((await h.invoke("get_config")).ok as Config).pack).toBe(tuning);
    await animationsDone();
    await h.page.screenshot({ path: join(shotsDir, "tuning-offer.png") });

    await tierButton("Слабый").click();
    await offer.getByRole("button", { name: "Применить", exact: true }).click();
    await offer.waitFor({ state: "detached" });
    const applied = (await h.invoke("get_config")).ok as Config;
    expect(applied.tuning[tuning]).toEqual({ tier: "low", quiet: false });
    expect(applied.optional[tuning]).toMatchObject({ iris: false, "distant-horizons": false });
    expect(readFileSync(join(h.dataDir, "tuning", `${tuning}.json`), "utf8")).toBe('{"tier":"low"}');

    // A slow game on that very tier with shaders on: no lighter tier to name, the shaders are
    // what to change.
    const same = { pack: tuning, slow: true, tier: "low", median: 20, low: 9, shaders: true };
    await deliver([{ event: "pellomire://tuning-hint", payload: same }]);
    await dialog.getByText("Были включены шейдеры", { exact: false }).waitFor();
    await dialog.getByText("Для ровной игры этого мало.", { exact: true }).waitFor();
    expect(await dialog.getByText("полегче", { exact: false }).count()).toBe(0);
    await animationsDone();
    await h.page.screenshot({ path: join(shotsDir, "tuning-hint-shaders.png") });
    await dialog.getByRole("button", { name: "Посмотреть" }).click();
    await offer.waitFor();
    // The hint's tier is the chosen one, not the recommended one.
    expect(await tierButton("Слабый").getAttribute("aria-pressed")).toBe("true");
    expect(await offer.getByRole("button", { name: /рекомендуем/ }).getAttribute("aria-pressed")).toBe(
      "false",
    );
    await h.page.keyboard.press("Escape");
    await offer.waitFor({ state: "detached" });
    expect(((await h.invoke("get_config")).ok as Config).tuning[tuning]).toEqual({
      tier: "low",
      quiet: false,
    });
  });

  it("shows the back end's text when the offer cannot be made", async () => {
    await h.control("POST", "/control/faults", { host: "*", path: "/packs.json", times: -1, status: 503 });
    try {
      const hint = { pack, slow: true, tier: null, median: 12, low: 3, shaders: false };
      await deliver([{ event: "pellomire://tuning-hint", payload: hint }]);
      const dialog = h.page.getByRole("dialog", { name: "Как шла игра" });
      await dialog.getByText("Лаунчер может подобрать настройки под ваш компьютер.", { exact: false }).waitFor();
      await dialog.getByRole("button", { name: "Посмотреть" }).click();
      await dialog.waitFor({ state: "detached" });
      await h.page.locator("footer").getByText("503", { exact: false }).first().waitFor();
      expect(await h.page.getByRole("dialog", { name: "Настройки под ваш компьютер" }).count()).toBe(0);
    } finally {
      await h.control("DELETE", "/control/faults");
    }
  });

  it("draws every screen of its own in the smallest window", async () => {
    await h.page.setViewportSize({ width: 900, height: 560 });
    try {
      for (const [nav, name] of [
        ["Профиль", "profile"],
        ["Настройки", "settings"],
        ["Логи", "logs"],
      ]) {
        await h.page.getByRole("button", { name: nav, exact: true }).click();
        await animationsDone();
        await h.page.screenshot({ path: join(shotsDir, `small-${name}.png`) });
      }
      await h.page.getByRole("button", { name: "Сообщить", exact: true }).click();
      await h.page.getByRole("dialog").waitFor();
      await animationsDone();
      await h.page.screenshot({ path: join(shotsDir, "small-bug-report.png") });
      await h.page.keyboard.press("Escape");
    } finally {
      await h.page.setViewportSize({ width: 1000, height: 640 });
    }
  });
});
