import { defineConfig } from "vitest/config";

// Browser tests against the real back end: each file starts the demo community, the launcher
// in browser mode and Chromium (see harness.ts). They share no state, so files run one by one
// only to keep the machine's load predictable.
//
// A poll waits for a state of the page or the back end: a saved setting, a stage of the
// preparation, a line in the log. Each returns as soon as that state is there; the ceiling only
// ends a wait for something that never comes, and it is generous because a busy two-core machine
// takes seconds for what an idle one does at once (vitest's own default is one second).
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
    expect: { poll: { timeout: 30_000 } },
  },
});
