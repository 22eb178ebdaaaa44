import { defineConfig } from "vite";
import preact from "@preact/preset-vite";

// The CMake build passes its project version; a bare `npm run build` is a dev build.
const version = process.env.HALVENOR_VERSION?.trim() || "0.0.0-dev";

export default defineConfig({
  base: "./",
  plugins: [preact({ prefreshEnabled: false, devToolsEnabled: false })],
  define: {
    __HALVENOR_VERSION__: JSON.stringify(version),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // One script and one stylesheet, every font a file of its own: the page is
    // served under a policy that admits only same-origin files with known hashes.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
      },
    },
  },
});
