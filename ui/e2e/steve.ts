// Signing in as the demo community's player.
import { expect } from "vitest";
import type { Harness } from "./harness";

/** Signs the demo player in and opens the page anew, as after a restart. */
export async function signInAsSteve(h: Harness): Promise<void> {
  const r = await h.invoke("login", { username: "Steve", password: "demo" });
  expect(r.error).toBeUndefined();
  await h.page.reload();
  await h.page.getByRole("button", { name: "Настройки" }).waitFor();
}
