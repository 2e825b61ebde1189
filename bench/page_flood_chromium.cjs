// The page benchmark's hands in Chromium: opens the launcher's page (browser mode) in a fresh
// headless Chromium with the probe in it, appends the probe's lines to the results file and
// clicks where it is told. Commands on standard input, one a line: "click X Y" (page pixels;
// the moment of the click goes to the results file as "click <realtime ms> X Y" before the
// click is sent, so a page that does not answer cannot delay it) and "quit". It prints "ready"
// once the page has loaded.
//
//   NODE_PATH=ui/node_modules node page_flood_chromium.cjs URL PROBE RESULTS PROFILE
const { appendFileSync, readFileSync } = require("node:fs");
const readline = require("node:readline");
const { join } = require("node:path");
const { chromium } = require("playwright-core");
const { chromiumOptions } = require(join(__dirname, "../ui/e2e/chromium.cjs"));

async function main() {
  const [url, probe, results, profile] = process.argv.slice(2);
  const context = await chromium.launchPersistentContext(profile, {
    // One renderer for the page: its memory is the one measured.
    ...chromiumOptions(["--disable-features=SpareRendererForSitePerProcess"]),
    viewport: { width: 1000, height: 640 },
  });
  await context.exposeBinding("__pellomireProbe", (_source, line) => appendFileSync(results, line + "\n"));
  await context.addInitScript({ content: readFileSync(probe, "utf8") });
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(url);
  await page.waitForFunction(() => "pellomire" in window);
  process.stdout.write("ready\n");

  let clicks = Promise.resolve();
  for await (const line of readline.createInterface({ input: process.stdin })) {
    const words = line.trim().split(/\s+/);
    if (words[0] === "click") {
      const [x, y] = [Number(words[1]), Number(words[2])];
      appendFileSync(results, `click ${(performance.timeOrigin + performance.now()).toFixed(1)} ${x} ${y}\n`);
      clicks = clicks.then(() => page.mouse.click(x, y)).catch((e) => process.stderr.write(`${e}\n`));
    } else if (words[0] === "quit") {
      break;
    }
  }
  await clicks;
  await context.close();
}

main().then(
  () => process.exit(0),
  (e) => {
    process.stderr.write(`${e && e.stack ? e.stack : e}\n`);
    process.exit(1);
  },
);
