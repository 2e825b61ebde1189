// The browser-test harness: the demo community with its real game server (every route of the
// demo packs leads to it), the launcher in browser mode pointed at it, and a fresh headless
// Chromium with a page opened on the launcher. Tests get the page and a
// handle on the page's own bridge; after each test a screenshot goes to build/e2e/, and after a
// failed one what the launcher and the community wrote until then.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { chromiumOptions } from "./chromium.cjs";
import { afterAll, afterEach, beforeAll } from "vitest";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
export const buildDir = process.env.PELLOMIRE_BUILD_DIR ?? join(repo, "build");
export const shotsDir = join(buildDir, "e2e");

/** Starts a program and resolves with the first stdout line that `pattern` matches. */
function startUntil(
  command: string,
  args: string[],
  env: NodeJS.ProcessEnv,
  pattern: RegExp,
): Promise<{ child: ChildProcess; match: RegExpMatchArray; output: () => string }> {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(command, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    const output = () => out + err;
    child.stdout!.setEncoding("utf8");
    child.stderr!.setEncoding("utf8");
    child.stderr!.on("data", (d: string) => (err += d));
    child.stdout!.on("data", (d: string) => {
      out += d;
      const m = out.match(pattern);
      if (m) resolvePromise({ child, match: m, output });
    });
    child.on("error", reject);
    child.on("exit", (code) =>
      reject(new Error(`${command} ended (${code}) before it was ready:\n${output()}`)),
    );
  });
}

async function stop(child: ChildProcess | undefined) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((r) => child.once("exit", r));
  child.kill("SIGTERM");
  await ended;
}

export interface Reply {
  ok?: unknown;
  error?: string;
}

export interface Harness {
  page: Page;
  /** The page's address, with the run's secret. */
  url: string;
  /** The launcher's origin, http://127.0.0.1:PORT. */
  origin: string;
  /** The community's settings, as the launcher was given them. */
  settings: Record<string, string>;
  /** The launcher's data folder. */
  dataDir: string;
  /** Asks the community's control endpoint; resolves with the answer's JSON (null for none). */
  control(method: string, path: string, body?: unknown): Promise<unknown>;
  /** Calls a command through the page's bridge.ts; never throws. */
  invoke(name: string, args?: Record<string, unknown>): Promise<Reply>;
  /** Lines the launcher wrote (its log on stdout). */
  launcherOutput(): string;
  /** The pages the launcher would have opened in the browser, in order. */
  openedPages(): string[];
}

/** Declares the hooks of one test file and gives its tests the running parts. */
export function useLauncher(): Harness {
  const tmp = mkdtempSync(join(tmpdir(), "pellomire-e2e-"));
  const procs: ChildProcess[] = [];
  let context: BrowserContext;
  let launcherOutput = () => "";
  let communityOutput = () => "";
  const openedPagesFile = join(tmp, "opened-pages");
  const h = {} as Harness;

  beforeAll(async () => {
    const settingsFile = join(tmp, "settings.json");
    const community = await startUntil(
      join(buildDir, "pellomire-community"),
      ["--state", join(tmp, "community"), "--settings-out", settingsFile, "--game-server"],
      process.env,
      /^ready (\S+)$/m,
    );
    procs.push(community.child);
    communityOutput = community.output;
    h.settings = JSON.parse(readFileSync(settingsFile, "utf8"));
    h.dataDir = join(tmp, "data", "PellomireLauncher");

    const env: NodeJS.ProcessEnv = {
      ...process.env,
      XDG_DATA_HOME: join(tmp, "data"),
      XDG_CONFIG_HOME: join(tmp, "config"),
      XDG_CACHE_HOME: join(tmp, "cache"),
      HOME: tmp,
      PELLOMIRE_SETTINGS: settingsFile,
      // Browser mode writes the pages it would open here: no test starts a real browser.
      PELLOMIRE_OPENED_PAGES: openedPagesFile,
      NO_COLOR: "1",
    };
    const launcher = await startUntil(
      join(buildDir, "pellomire"),
      ["--browser-mode"],
      env,
      /^browser mode: (http:\/\/127\.0\.0\.1:\d+\/index\.html\?secret=[0-9a-f]+)$/m,
    );
    procs.push(launcher.child);
    launcherOutput = launcher.output;
    h.url = launcher.match[1];
    h.origin = new URL(h.url).origin;

    context = await chromium.launchPersistentContext(join(tmp, "chromium"), {
      ...chromiumOptions(),
      viewport: { width: 1000, height: 640 },
    });
    h.page = context.pages()[0] ?? (await context.newPage());
    await h.page.goto(h.url);
    await h.page.waitForFunction(() => "pellomire" in window);
  });

  afterEach(async (ctx) => {
    mkdirSync(shotsDir, { recursive: true });
    const name = ctx.task.name.replace(/[^\p{L}\p{N}]+/gu, "-").replace(/^-|-$/g, "");
    await h.page?.screenshot({ path: join(shotsDir, `${name}.png`) });
    if (ctx.task.result?.state === "fail") {
      const log = `--- launcher\n${launcherOutput()}\n--- community\n${communityOutput()}`;
      writeFileSync(join(shotsDir, `${name}.log`), log);
    }
  });

  afterAll(async () => {
    await context?.close();
    for (const p of procs.reverse()) await stop(p);
    rmSync(tmp, { recursive: true, force: true });
  });

  h.invoke = (name, args = {}) =>
    h.page.evaluate(
      async ([n, a]) => {
        const bridge = (window as unknown as { pellomire: typeof import("../src/bridge") })
          .pellomire;
        try {
          return { ok: await bridge.invoke(n as string, a as Record<string, unknown>) };
        } catch (e) {
          return { error: String(e) };
        }
      },
      [name, args] as const,
    );
  h.launcherOutput = () => launcherOutput();
  h.openedPages = () =>
    existsSync(openedPagesFile)
      ? readFileSync(openedPagesFile, "utf8").split("\n").filter(Boolean)
      : [];
  h.control = async (method, path, body) => {
    const r = await fetch(`${h.settings.control_base}${path}`, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  return h;
}
