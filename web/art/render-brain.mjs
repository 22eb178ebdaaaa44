// Renders halvenor-brain.svg into the figure's picture (640 by 640, transparent):
//   node art/render-brain.mjs && convert art/halvenor-brain.png -quality 90 -define webp:alpha-quality=100 src/assets/halvenor-brain.webp
import { readFileSync } from "node:fs";
import { chromium } from "playwright-core";

const here = new URL(".", import.meta.url).pathname;
const svg = readFileSync(`${here}halvenor-brain.svg`, "utf8");
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--headless", "--no-sandbox"] });
const page = await browser.newPage({ viewport: { width: 640, height: 640 } });
await page.setContent(`<!doctype html><body style="margin:0;background:transparent">${svg}</body>`);
await page.screenshot({ path: `${here}halvenor-brain.png`, omitBackground: true });
await browser.close();
