import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    environment: "node",
    include: ["tests/browser/**/*.test.ts"],
    // Bounds against a hang only; a browser start on a loaded machine can take long.
    testTimeout: 120000,
    hookTimeout: 120000,
    // Each file serves the build on a port of its own and starts its own Chromium: the files run side
    // by side.
    fileParallelism: true,
  },
});
