// Builds the harness into one script and one style sheet in a fresh folder.
import { mkdtemp, readdir, readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { build } from "vite";

const here = path.dirname(fileURLToPath(import.meta.url));

/** Resolves with the harness's script and style sheet as text. */
export async function buildHarness() {
  const outDir = await mkdtemp(path.join(tmpdir(), "trelvo-harness-"));
  await build({
    configFile: false,
    root: path.join(here, "../.."),
    logLevel: "warn",
    plugins: [react(), tailwindcss()],
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    build: {
      outDir,
      emptyOutDir: true,
      lib: { entry: path.join(here, "harness.tsx"), formats: ["iife"], name: "harness", fileName: () => "harness.js" },
    },
  });
  const files = await readdir(outDir);
  const css = files.find((f) => f.endsWith(".css"));
  return {
    script: await readFile(path.join(outDir, "harness.js"), "utf8"),
    style: css ? await readFile(path.join(outDir, css), "utf8") : "",
  };
}
