// Self-hosted faces, emitted by the build as files next to the bundle.
import "@fontsource/inter/400.css";
import "@fontsource/inter/500.css";
import "@fontsource/inter/600.css";
import "@fontsource-variable/onest/wght.css";

/**
 * The faces the first screen sets its text in (index.html asks for their Latin
 * and Cyrillic files at once; see vite.config.ts).
 */
export const FIRST_SCREEN_FACES = ["400 14px Inter", "500 14px Inter", "600 14px Inter", "620 20px 'Onest Variable'"];

/**
 * Settles once the first screen's faces are in, or could not be. Laid out
 * before, the text would first be set in the system's fallback faces, each
 * found through fontconfig, and then again in the page's own.
 */
export function firstScreenFaces(): Promise<unknown> {
  const fonts = typeof document === "undefined" ? undefined : document.fonts;
  if (!fonts) return Promise.resolve();
  // Latin letters and digits, and "№", which only the Cyrillic files hold: both files of each face.
  return Promise.allSettled(FIRST_SCREEN_FACES.map((face) => fonts.load(face, "Az 09 №")));
}
