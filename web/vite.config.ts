import { defineConfig } from "vite";
import preact from "@preact/preset-vite";
import { halvenorVersion } from "./version";

const version = halvenorVersion();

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
