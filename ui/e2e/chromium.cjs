// How the browser tests and the page benchmark start Chromium: Debian's, headless, with nothing
// that reaches past loopback or changes between runs.
exports.chromiumOptions = (extraArgs = []) => ({
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: [
    "--no-sandbox",
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    ...extraArgs,
  ],
});
