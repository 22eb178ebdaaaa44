// WCAG contrast of two opaque colours given as "#rgb", "#rrggbb" or "rgb(r, g, b)", and the colour
// that a translucent "#rrggbbaa" makes over an opaque one.

function channels(colour: string): [number, number, number] {
  const text = colour.trim().toLowerCase();
  const rgb = /^rgba?\((\d+),\s*(\d+),\s*(\d+)(?:,\s*1)?\)$/.exec(text);
  if (rgb) return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3])];
  const hex = /^#([0-9a-f]{3}|[0-9a-f]{6})$/.exec(text);
  if (!hex) throw new Error(`not an opaque colour: ${colour}`);
  const digits = hex[1].length === 3 ? [...hex[1]].map((d) => d + d).join("") : hex[1];
  return [0, 2, 4].map((i) => parseInt(digits.slice(i, i + 2), 16)) as [number, number, number];
}

function luminance(colour: string): number {
  const [r, g, b] = channels(colour).map((value) => {
    const c = value / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

export function contrast(a: string, b: string): number {
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

/** The opaque colour of `top` ("#rrggbbaa", or opaque) laid over the opaque `bottom`. */
export function over(top: string, bottom: string): string {
  const hex = /^#([0-9a-f]{6})([0-9a-f]{2})?$/i.exec(top.trim());
  if (!hex || !hex[2]) return top;
  const alpha = parseInt(hex[2], 16) / 255;
  const below = channels(bottom);
  const mixed = channels(`#${hex[1]}`).map((value, i) => Math.round(value * alpha + below[i] * (1 - alpha)));
  return `#${mixed.map((value) => value.toString(16).padStart(2, "0")).join("")}`;
}
