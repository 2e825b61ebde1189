// Screenshots show a screen at rest: its appearance animations and colour changes done.
import type { Page } from "playwright-core";

export function animationsDone(page: Page): Promise<void> {
  return page.evaluate(() =>
    Promise.all(
      document
        .getAnimations()
        .filter((a) => a.effect?.getTiming().iterations !== Infinity)
        // One cancelled meanwhile (its element gone with a re-render) is over as well.
        .map((a) => a.finished.catch(() => undefined)),
    ).then(() => undefined),
  );
}
