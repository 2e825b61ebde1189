// The pack and part the footer names are the ones Play takes, in every case where the settings
// name something the player does not get: checked against the real back end's own choice, with
// a pack list the demo community serves signed.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import type { Config, PackCatalogue } from "../src/types";
import { buildDir, useLauncher } from "./harness";
import { signInAsSteve } from "./steve";

const pack = (id: string, name: string, extra: object = {}) => ({
  id,
  name,
  minecraft: "1.20.1",
  loader: ["neoforge", "47.1.106"],
  manifest: "https://127.0.0.1:1/none",
  ...extra,
});
// A testers-only pack first, an open one with a testers-only first part, a testers-only last.
const index = {
  schema: 1,
  packs: [
    pack("beta", "Бета", { testers: true }),
    pack("open", "Открытая", {
      parts: [
        { id: "early", name: "Ранняя", testers: true },
        { id: "main", name: "Основа" },
        { id: "lite", name: "Лёгкая" },
      ],
    }),
    pack("gamma", "Гамма", { testers: true }),
  ],
};

describe("the footer names what Play takes", () => {
  const h = useLauncher();
  let listUrl = "";

  beforeAll(async () => {
    // Signed by the community's own tool, served beside the demo list.
    const dir = mkdtempSync(join(tmpdir(), "pellomire-choice-"));
    const file = join(dir, "choice.json");
    writeFileSync(file, JSON.stringify(index));
    execFileSync(join(buildDir, "pellomire-community"), ["sign", file]);
    for (const [name, body] of [
      ["choice.json", readFileSync(file)],
      ["choice.json.sig", readFileSync(file + ".sig")],
    ] as const) {
      const r = await fetch(`${h.settings.control_base}/control/files/eu-files/tests/${name}`, {
        method: "PUT",
        body,
      });
      expect(r.status).toBe(204);
    }
    rmSync(dir, { recursive: true, force: true });
    listUrl = `${h.settings.eu_files_base}/tests/choice.json`;
    await signInAsSteve(h);
  });

  const footer = (group: string) =>
    h.page.getByRole("group", { name: group }).getByRole("button", { pressed: true });

  it.each<[string, string | null, Record<string, string>, string, string]>([
    ["nothing chosen, the first pack for testers only", null, {}, "Открытая", "Основа"],
    ["the chosen pack gone from the list", "gone", {}, "Открытая", "Основа"],
    ["a pack for testers only chosen", "gamma", {}, "Открытая", "Основа"],
    ["the chosen part gone from the pack", "open", { open: "gone" }, "Открытая", "Основа"],
    ["a part for testers only chosen", "open", { open: "early" }, "Открытая", "Основа"],
    ["a part chosen", "open", { open: "lite" }, "Открытая", "Лёгкая"],
  ])("%s", async (_, chosenPack, parts, packName, partName) => {
    const current = (await h.invoke("get_config")).ok as Config;
    const config = { ...current, packs_url: listUrl, pack: chosenPack, parts };
    expect((await h.invoke("save_config", { config })).error).toBeUndefined();
    await h.page.reload();
    await expect.poll(() => footer("Сборка").textContent()).toContain(packName);
    await expect.poll(() => footer("Часть").textContent()).toBe(partName);
    // The back end's own choice for the same settings is the same pack and part.
    const list = (await h.invoke("list_packs")).ok as PackCatalogue;
    const chosen = list.packs.find((p) => p.id === list.pack)!;
    expect(chosen.name).toBe(packName);
    expect(chosen.parts.find((p) => p.id === list.part)?.name).toBe(partName);
    // Nothing of this was written back: the player's choice stays until they make another.
    const after = (await h.invoke("get_config")).ok as Config;
    expect([after.pack, after.parts]).toEqual([chosenPack, parts]);
  });

  it("shows the list while the access service is down, without what is for testers", async () => {
    const current = (await h.invoke("get_config")).ok as Config;
    const config = { ...current, packs_url: listUrl, pack: "beta", parts: { open: "early" } };
    expect((await h.invoke("save_config", { config })).error).toBeUndefined();
    await h.control("POST", "/control/faults", {
      host: "*",
      path: "/api/launcher/access",
      times: -1,
      status: 503,
    });
    try {
      await h.page.reload();
      // The access check is asked again after each 503, with its pauses, before the list stands.
      await expect.poll(() => footer("Сборка").textContent()).toContain("Открытая");
      await expect.poll(() => footer("Часть").textContent()).toBe("Основа");
      expect(await h.page.getByText("Список сборок не загрузился", { exact: false }).count()).toBe(0);
      const names = await h.page.getByRole("group", { name: "Сборка" }).getByRole("button").allTextContents();
      expect(names.some((n) => n.includes("Бета") || n.includes("Гамма"))).toBe(false);
    } finally {
      await h.control("DELETE", "/control/faults");
    }
  });
});
