import { defineConfig, type Plugin } from "vite";
import preact from "@preact/preset-vite";
import { halvenorVersion } from "./version";

const version = halvenorVersion();

// The Inter faces come with a WOFF fallback beside each WOFF2 file; WebKitGTK reads WOFF2, so the
// fallbacks would only make the program larger. Dropping them from the declarations leaves them unbuilt.
function woff2Only(): Plugin {
  return {
    name: "halvenor-woff2-only",
    enforce: "pre",
    transform(code, id) {
      if (!/[\\/]@fontsource[^\\/]*[\\/][^?]*\.css(\?|$)/.test(id)) return null;
      return { code: code.replace(/,\s*url\([^)]*\.woff\) format\(["']woff["']\)/g, ""), map: null };
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [woff2Only(), preact({ prefreshEnabled: false, devToolsEnabled: false })],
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
