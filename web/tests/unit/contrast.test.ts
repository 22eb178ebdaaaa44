// The filled buttons' text against their fills, computed from the colour tokens of both themes.
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { contrast, over } from "./contrast";

const TOKENS = readFileSync(join(__dirname, "../../src/styles/tokens.css"), "utf8");

/** The custom properties of the first rule whose selector is `selector`. */
function tokens(selector: string, within = TOKENS): Record<string, string> {
  const at = within.indexOf(`${selector} {`);
  if (at === -1) throw new Error(`no rule for ${selector}`);
  const body = within.slice(within.indexOf("{", at) + 1, within.indexOf("}", at));
  return Object.fromEntries([...body.matchAll(/(--[\w-]+):\s*([^;]+);/g)].map((m) => [m[1], m[2].trim()]));
}

const THEMES = {
  dark: tokens(":root,\n.theme-dark"),
  light: tokens(".theme-light"),
};

// Text token, fill token, and the states that show that fill.
const FILLED = [
  ["--on-primary", "--primary-fill", "primary button at rest, focused, pressed"],
  ["--on-primary", "--primary-fill-hover", "primary button hovered, pressed under the pointer"],
  ["--on-primary", "--primary-fill", "attention counter"],
  ["--on-info-button", "--info-button", "update button at rest"],
  ["--on-info-button", "--info-button-hover", "update button hovered"],
] as const;

// Small texts (11 and 12 px) in their colour and on what lies behind them, a translucent layer laid
// over the page first.
const SMALL_TEXTS = [
  ["--language", ["--bg"], "inactive language option"],
  ["--language-active", ["--bg", "--hover"], "active language option on its pill"],
  ["--progress", ["--raised"], "first steps' progress"],
  ["--footer", ["--bg"], "footer text"],
  ["--warning-text", ["--bg", "--primary-soft"], "failure beside an attention item"],
] as const;

describe("small texts", () => {
  it.each(
    (["dark", "light"] as const).flatMap((theme) =>
      SMALL_TEXTS.map(([text, layers, what]) => [theme, what, text, layers] as const),
    ),
  )("%s theme, %s: reaches 4.5:1", (theme, _, text, layers) => {
    const values = THEMES[theme];
    const behind = layers.slice(1).reduce((colour, layer) => over(values[layer], colour), values[layers[0]]);
    expect(contrast(values[text], behind), `${values[text]} on ${behind}`).toBeGreaterThanOrEqual(4.5);
  });
});

describe("filled buttons", () => {
  it.each(
    (["dark", "light"] as const).flatMap((theme) => FILLED.map(([text, fill, what]) => [theme, what, text, fill] as const)),
  )("%s theme, %s: text reaches 4.5:1", (theme, _, text, fill) => {
    const values = THEMES[theme];
    expect(contrast(values[text], values[fill]), `${values[text]} on ${values[fill]}`).toBeGreaterThanOrEqual(4.5);
  });

  it("gives the light preference the same tokens as the light fixture theme", () => {
    const media = TOKENS.slice(TOKENS.indexOf("@media (prefers-color-scheme: light)"));
    expect(tokens(":root", media)).toEqual(THEMES.light);
  });
});
