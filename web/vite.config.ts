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

// The faces the first screen sets its text in (src/fonts.ts: FIRST_SCREEN_FACES), Latin and Cyrillic:
// the page asks for them at once instead of when its first layout finds it needs them.
const FIRST_SCREEN_FONT_FILES = /^(inter-(latin|cyrillic)-(400|500|600)-normal|onest-(latin|cyrillic)-wght-normal)-[\w-]+\.woff2$/;

function preloadFirstScreenFonts(): Plugin {
  return {
    name: "halvenor-preload-first-screen-fonts",
    transformIndexHtml: {
      order: "post",
      handler(_html, context) {
        const files = Object.keys(context.bundle ?? {})
          .filter((name) => FIRST_SCREEN_FONT_FILES.test(name.replace(/^assets\//, "")))
          .sort();
        return files.map((name) => ({
          tag: "link",
          attrs: { rel: "preload", href: `./${name}`, as: "font", type: "font/woff2", crossorigin: "" },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

export default defineConfig({
  base: "./",
  plugins: [woff2Only(), preloadFirstScreenFonts(), preact({ prefreshEnabled: false, devToolsEnabled: false })],
  define: {
    __HALVENOR_VERSION__: JSON.stringify(version),
  },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // One entry script and one stylesheet, every font a file of its own: the page
    // is served under a policy that admits only same-origin files with known
    // hashes. What the first screen does not show (the connected view, the
    // figure, the fixture page) is in chunks of their own, loaded when shown.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
  },
});
