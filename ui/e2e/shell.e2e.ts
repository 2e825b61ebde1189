import { describe, expect, it } from "vitest";
import { useLauncher } from "./harness";

describe("the page in browser mode against the real back end", () => {
  const h = useLauncher();

  it("shows the frame with the title bar and the launcher's version", async () => {
    await expect.poll(() => h.page.locator(".logo-version").textContent()).toBe("v0.12.0");
    await expect(h.page.title()).resolves.toBe("Pellomire");
    for (const label of ["Свернуть", "Развернуть", "Закрыть"])
      expect(await h.page.getByRole("button", { name: label }).count()).toBe(1);
    // The window's own operations answer harmlessly where there is no window.
    await h.page.getByRole("button", { name: "Свернуть" }).click();
    expect(await h.invoke("shell:is_maximized")).toEqual({ ok: false });
  });

  it("reaches get_config and settle_region through bridge.ts", async () => {
    const config = await h.invoke("get_config");
    expect(config.error).toBeUndefined();
    expect(config.ok).toMatchObject({ schema: 1, memory_mb: 4096, hide_on_launch: true });

    const region = await h.invoke("settle_region");
    expect(region.error).toBeUndefined();
    const view = region.ok as { id: string; regions: Array<{ id: string }> };
    expect(view.regions.map((r) => r.id)).toEqual(["eu", "ru"]);
    expect(["eu", "ru"]).toContain(view.id);
  });

  it("rejects an unknown command with the shell's text", async () => {
    expect(await h.invoke("no_such_command")).toEqual({
      error: "Command no_such_command not found",
    });
    expect(await h.invoke("shell:exit")).toEqual({ error: "Command shell:exit not found" });
  });

  it("refuses a bridge call without the run's secret", async () => {
    const status = await h.page.evaluate(async () => {
      const r = await fetch("/__bridge/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ name: "get_config", args: {} }),
      });
      return r.status;
    });
    expect(status).toBe(403);
  });

  it("keeps the page to its own origin: foreign requests and inline scripts are refused", async () => {
    const foreign = h.settings.eu_api_base + "/api/launcher/probe";
    const result = await h.page.evaluate(async (url) => {
      const violations: string[] = [];
      const both = new Promise<void>((done) =>
        document.addEventListener("securitypolicyviolation", (e) => {
          violations.push(`${e.violatedDirective} ${e.blockedURI}`);
          const seen = (d: string) => violations.some((v) => v.startsWith(d));
          if (seen("connect-src") && seen("script-src")) done();
        }),
      );
      let fetched = "not refused";
      try {
        await fetch(url);
      } catch (e) {
        fetched = String(e);
      }
      // An admitted inline script would run during appendChild itself.
      const s = document.createElement("script");
      s.textContent = "window.inlineRan = true";
      document.body.appendChild(s);
      const inlineRan = (window as unknown as { inlineRan?: boolean }).inlineRan === true;
      await both;
      return { fetched, violations, inlineRan };
    }, foreign);
    expect(result.fetched).toContain("TypeError");
    expect(result.inlineRan).toBe(false);
    expect(result.violations.some((v) => v.startsWith("connect-src"))).toBe(true);
    expect(result.violations.some((v) => v.startsWith("script-src"))).toBe(true);
  });
});
