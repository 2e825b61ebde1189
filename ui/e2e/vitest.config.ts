import { defineConfig } from "vitest/config";

// Browser tests against the real back end: each file starts the demo community, the launcher
// in browser mode and Chromium (see harness.ts). They share no state, so files run one by one
// only to keep the machine's load predictable.
export default defineConfig({
  test: {
    include: ["e2e/**/*.e2e.ts"],
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
