import { defineConfig } from "vitest/config";
import preact from "@preact/preset-vite";

export default defineConfig({
  plugins: [preact({ prefreshEnabled: false, devToolsEnabled: false })],
  define: {
    __HALVENOR_VERSION__: JSON.stringify("9.8.7-test"),
  },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.{ts,tsx}"],
    // Dates are checked in one fixed zone so the local-time parts are known.
    env: { TZ: "Asia/Yekaterinburg" },
    restoreMocks: true,
    // A bound against a hung test only: every test waits for what it checks, and on a loaded machine
    // (CI on two cores beside a C++ build) rendering alone can take longer than vitest's 5 s default.
    testTimeout: 60000,
    hookTimeout: 60000,
    setupFiles: ["tests/unit/setup.ts"],
    // The engine optimises hot functions on the test's own thread, at the moments the code's own counts
    // set, not on a helper thread whenever a busy machine lets it run: what a frame of the figure
    // allocates (figure.test.tsx) is then the same on any machine.
    pool: "forks",
    poolOptions: { forks: { execArgv: ["--no-concurrent-recompilation"] } },
  },
});
