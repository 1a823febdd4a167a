// Builds a small test page around the grid layer (tests/support/grid-entry.js)
// with the production bundler settings, and serves it next to the built tree
// against the scripted runtime of main-page.mjs.

import { mkdtemp, readFile, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import * as esbuild from "esbuild";
import { buildDir, frontendDir, srcDir, startServer } from "./browser.mjs";
import { FAKE_BINDING } from "./main-page.mjs";
import { excelWorkerZipPlugin } from "../../zip-plugin.mjs";

const supportDir = fileURLToPath(new URL("./", import.meta.url));

// The same icon module the build generates, from the same name list.
function iconPlugin() {
  return {
    name: "molvex-icons",
    setup(build) {
      build.onResolve({ filter: /^molvex:icons$/ }, () => ({ path: "icons", namespace: "molvex-icons" }));
      build.onLoad({ filter: /.*/, namespace: "molvex-icons" }, async () => {
        const { ICON_SET, SINGLE_ICONS } = await import(pathToFileURL(path.join(frontendDir, "src/lib/icon-names.js")).href);
        const svg = {};
        for (const file of new Set([...Object.values(ICON_SET), ...Object.values(SINGLE_ICONS)])) {
          svg[file] = (await readFile(path.join(frontendDir, "node_modules/lucide-static/icons", `${file}.svg`), "utf8")).replace(/\s+/g, " ");
        }
        return { contents: `export const SVG = ${JSON.stringify(svg)};`, loader: "js" };
      });
    },
  };
}

export const GRID_PAGE = `<!doctype html>
<html lang="ru">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; script-src 'self'; connect-src 'self'">
<title>grid</title>
<link rel="stylesheet" href="/grid-test/grid-entry.css">
<script type="module" src="/grid-test/grid-entry.js"></script>
</head>
<body>
<main id="workspace" tabindex="-1"><div id="host"></div></main>
<div id="notice" role="status" hidden><span id="notice-text"></span></div>
</body>
</html>
`;

/** Builds the entry into a temporary folder; returns {dir, close()}. */
export async function buildGridPage() {
  const dir = await mkdtemp(path.join(os.tmpdir(), "molvex-grid-"));
  await esbuild.build({
    absWorkingDir: frontendDir,
    entryPoints: { "grid-entry": path.join(supportDir, "grid-entry.js") },
    outdir: dir,
    bundle: true,
    splitting: true,
    format: "esm",
    platform: "browser",
    target: ["es2022", "chrome120"],
    chunkNames: "chunk-[hash]",
    external: ["/assets/fonts/*", "/assets/storage-backend.js"],
    loader: { ".svg": "file", ".png": "file" },
    plugins: [iconPlugin(), excelWorkerZipPlugin()],
    logLevel: "error",
  });
  return { dir, close: () => rm(dir, { recursive: true, force: true }) };
}

/** Builds and serves the grid page at "/grid.html"; close() ends both. */
export async function startGridServer() {
  const built = await buildGridPage();
  const server = await startServer({
    mounts: { "/": buildDir, "/src/": srcDir, "/test-support/": supportDir, "/grid-test/": built.dir },
    pages: { "/grid.html": GRID_PAGE, "/assets/storage-backend.js": FAKE_BINDING },
  });
  return {
    origin: server.origin,
    close: async () => {
      await server.close();
      await built.close();
    },
  };
}
