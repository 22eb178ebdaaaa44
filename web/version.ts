import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

/**
 * The program's version for the web build: the one number in the CMake
 * project (`project(halvenor VERSION …)`), so that a bare `npm run build`
 * names the same version as the program it is embedded in. The CMake build
 * passes the same number in HALVENOR_VERSION.
 */
export function halvenorVersion(): string {
  const given = process.env.HALVENOR_VERSION?.trim();
  if (given) return given;
  const cmake = readFileSync(fileURLToPath(new URL("../CMakeLists.txt", import.meta.url)), "utf8");
  const found = /^project\(\s*halvenor\s+VERSION\s+(\d+\.\d+\.\d+)\b/m.exec(cmake);
  if (!found) throw new Error("no project version in CMakeLists.txt");
  return found[1];
}
