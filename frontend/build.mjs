// Builds the window pages into ../frontend-build, the tree the executable
// embeds: the two pages at the top, scripts, style sheets, fonts and images
// under assets/. Same input, same bytes: no time stamps, no absolute paths,
// content hashes only. Any failure exits non-zero and leaves the previous
// output in place.

import { existsSync } from "node:fs";
import { copyFile, mkdir, readFile, readdir, rename, rm, writeFile } from "node:fs/promises";
import path from "node:path";
import process from "node:process";
import { fileURLToPath, pathToFileURL } from "node:url";
import { checkSourceImports } from "./import-rules.mjs";
import { excelWorkerZipPlugin } from "./zip-plugin.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.resolve(here, "../frontend-build");

// Top-level pages, copied as written; their asset links are checked below.
const PAGES = ["index.html", "pelorin.html"];

const ENTRIES = {
  index: "src/pages/index.js",
  pelorin: "src/pages/pelorin.js",
  // The main window's binding script, loaded by the page at start-up (and
  // replaced by a scripted one in the page tests).
  "storage-backend": "src/main/binding.js",
  // The Pelorin window's binding script, loaded the same way.
  "pelorin-backend": "src/pelorin/binding.js",
};

// Classic scripts run synchronously from the document head: the theme has
// to be set before the first paint, and the CSP allows no inline script.
// The Excel export's worker is one as well: a classic worker script runs in
// every engine the pages target, and its site path is fixed.
const CLASSIC_ENTRIES = {
  theme: "src/lib/theme-boot.js",
  "excel-worker": "src/grid/excel-worker.js",
};

// Site paths the pages load at run time rather than bundle.
const RUNTIME_EXTERNALS = ["/assets/fonts/*", "/assets/storage-backend.js", "/assets/pelorin-backend.js"];

const ICON_DIR = "node_modules/lucide-static/icons";
const ICON_MODULE = "molvex:icons";

// The icon module: the named Lucide SVGs as compact markup, with the
// package's ISC notice kept as a legal comment.
function iconPlugin() {
  return {
    name: "molvex-icons",
    setup(build) {
      build.onResolve({ filter: /^molvex:icons$/ }, () => ({ path: ICON_MODULE, namespace: "molvex-icons" }));
      build.onLoad({ filter: /.*/, namespace: "molvex-icons" }, async () => {
        const { ICON_SET, SINGLE_ICONS } = await import(pathToFileURL(path.join(here, "src/lib/icon-names.js")).href);
        const files = [...new Set([...Object.values(ICON_SET), ...Object.values(SINGLE_ICONS)])].sort();
        const svg = {};
        for (const file of files) {
          const text = await readFile(path.join(here, ICON_DIR, `${file}.svg`), "utf8");
          svg[file] = compactSVG(text, file);
        }
        const license = (await readFile(path.join(here, "node_modules/lucide-static/LICENSE"), "utf8")).trim();
        const version = JSON.parse(await readFile(path.join(here, "node_modules/lucide-static/package.json"), "utf8")).version;
        const notice = `/*! lucide-static ${version}\n${license.replace(/\*\//g, "* /")}\n*/`;
        return { contents: `${notice}\nexport const SVG = ${JSON.stringify(svg)};\n`, loader: "js", resolveDir: here };
      });
    },
  };
}

// The binding script needs the window shell's page runtime; a tree without
// it still builds, and the page then reports the binding as missing.
function pageEntries() {
  if (existsSync(path.join(here, "src/lib/runtime.js"))) return ENTRIES;
  console.warn("frontend build: src/lib/runtime.js is missing; building without the binding script");
  const { "storage-backend": _, "pelorin-backend": __, ...rest } = ENTRIES;
  return rest;
}

function compactSVG(text, file) {
  const start = text.indexOf("<svg");
  if (start < 0) fail(`${ICON_DIR}/${file}.svg holds no <svg> element`);
  return text
    .slice(start)
    .replace(/\s+/g, " ")
    .replace(/ class="[^"]*"/, "")
    .replace(/ width="24" height="24"/, "")
    .replace(/<svg /, '<svg aria-hidden="true" focusable="false" ')
    .replace(/ \/>/g, "/>")
    .replace(/> </g, "><")
    .replace(/ >/g, ">")
    .trim();
}

const FONT_DIR = "node_modules/@fontsource/inter/files";
const FONT_FILES = [];
for (const subset of ["cyrillic", "latin"]) {
  for (const weight of [400, 500, 600, 700]) {
    for (const ext of ["woff2", "woff"]) {
      FONT_FILES.push(`inter-${subset}-${weight}-normal.${ext}`);
    }
  }
}

class BuildError extends Error {}

function fail(message) {
  throw new BuildError(message);
}

async function loadEsbuild() {
  if (!existsSync(path.join(here, "node_modules", "esbuild"))) {
    fail(`${path.join(here, "node_modules")} is missing or incomplete: run "npm ci" in ${here}`);
  }
  return import("esbuild");
}

async function listFiles(dir, prefix = "") {
  const out = [];
  const entries = await readdir(dir, { withFileTypes: true });
  entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  for (const entry of entries) {
    const rel = prefix + entry.name;
    if (entry.isDirectory()) out.push(...(await listFiles(path.join(dir, entry.name), rel + "/")));
    else out.push(rel);
  }
  return out;
}

// Local references of a page or style sheet, as site paths ("/assets/x.css").
function localReferences(file, text) {
  const found = [];
  const patterns = file.endsWith(".html")
    ? [/\s(?:src|href)\s*=\s*"([^"]*)"/g, /\s(?:src|href)\s*=\s*'([^']*)'/g]
    : [/url\(\s*"([^"]*)"\s*\)/g, /url\(\s*'([^']*)'\s*\)/g, /url\(\s*([^"'\s)][^)\s]*)\s*\)/g];
  for (const pattern of patterns) {
    for (const match of text.matchAll(pattern)) {
      const ref = match[1];
      if (ref === "" || ref.startsWith("#") || /^[a-z][a-z0-9+.-]*:/i.test(ref)) continue;
      const clean = ref.replace(/[?#].*$/, "");
      found.push(path.posix.resolve("/" + path.posix.dirname(file), clean));
    }
  }
  return found;
}

async function checkReferences(dir, files) {
  const present = new Set(files.map((f) => "/" + f));
  const missing = [];
  for (const file of files) {
    if (!file.endsWith(".html") && !file.endsWith(".css")) continue;
    const text = await readFile(path.join(dir, file), "utf8");
    for (const ref of localReferences(file, text)) {
      if (!present.has(ref)) missing.push(`${file} -> ${ref}`);
    }
  }
  if (missing.length > 0) fail(`references to files not in the build:\n  ${missing.join("\n  ")}`);
}

// Replace the old tree in two renames, so a reader sees either the old or
// the new tree, never a half-written one. Parallel builders of the same
// sources produce the same bytes, so whichever lands last is fine.
async function publish(tmpDir) {
  const trash = `${tmpDir}.old`;
  for (let attempt = 0; ; attempt++) {
    try {
      await rename(outDir, trash);
    } catch (err) {
      if (err.code !== "ENOENT") throw err;
    }
    try {
      await rename(tmpDir, outDir);
      break;
    } catch (err) {
      if ((err.code !== "ENOTEMPTY" && err.code !== "EEXIST") || attempt >= 5) throw err;
    }
  }
  await rm(trash, { recursive: true, force: true });
}

async function main() {
  const esbuild = await loadEsbuild();
  const violations = await checkSourceImports(esbuild, here, [ICON_MODULE, ...RUNTIME_EXTERNALS]);
  if (violations.length > 0) fail(`import rules broken:\n  ${violations.join("\n  ")}`);
  const tmpDir = path.join(path.dirname(outDir), `.frontend-build-${process.pid}.tmp`);
  await rm(tmpDir, { recursive: true, force: true });
  try {
    const result = await esbuild.build({
      absWorkingDir: here,
      entryPoints: pageEntries(),
      outdir: path.join(tmpDir, "assets"),
      bundle: true,
      splitting: true,
      format: "esm",
      platform: "browser",
      // Chromium for the tests, WebKitGTK 4.1 in the window.
      target: ["es2022", "chrome120", "safari16"],
      entryNames: "[name]",
      chunkNames: "chunk-[hash]",
      assetNames: "images/[name]-[hash]",
      loader: { ".svg": "file", ".png": "file" },
      // Fonts are copied below, not bundled; their rules name them by site path.
      external: RUNTIME_EXTERNALS,
      plugins: [iconPlugin(), excelWorkerZipPlugin()],
      minify: true,
      charset: "utf8",
      legalComments: "eof",
      sourcemap: false,
      metafile: true,
      logLevel: "warning",
    });
    if (result.errors.length > 0) fail("esbuild reported errors");

    const classic = await esbuild.build({
      absWorkingDir: here,
      entryPoints: CLASSIC_ENTRIES,
      outdir: path.join(tmpDir, "assets"),
      bundle: true,
      format: "iife",
      platform: "browser",
      target: ["es2022", "chrome120", "safari16"],
      entryNames: "[name]",
      plugins: [excelWorkerZipPlugin()],
      minify: true,
      charset: "utf8",
      legalComments: "eof",
      sourcemap: false,
      logLevel: "warning",
    });
    if (classic.errors.length > 0) fail("esbuild reported errors");

    await mkdir(path.join(tmpDir, "assets", "fonts"), { recursive: true });
    for (const font of FONT_FILES) {
      await copyFile(path.join(here, FONT_DIR, font), path.join(tmpDir, "assets", "fonts", font));
    }
    for (const page of PAGES) {
      await writeFile(path.join(tmpDir, page), await readFile(path.join(here, "src", page)));
    }
    // The Pelorin window's favicon: the same mark the page draws inline.
    const { PELORIN_MARK } = await import(pathToFileURL(path.join(here, "src/pelorin/brand.js")).href);
    await mkdir(path.join(tmpDir, "assets", "images"), { recursive: true });
    await writeFile(path.join(tmpDir, "assets", "images", "pelorin-icon.svg"), `${PELORIN_MARK}\n`);

    const files = await listFiles(tmpDir);
    await checkReferences(tmpDir, files);
    await publish(tmpDir);
    console.log(`frontend build: ${files.length} files in ${outDir}`);
  } finally {
    await rm(tmpDir, { recursive: true, force: true });
  }
}

try {
  await main();
} catch (err) {
  // esbuild prints its own messages; its exception only repeats them.
  const text = err instanceof BuildError ? err.message : err?.errors ? "esbuild reported errors" : (err?.stack ?? String(err));
  console.error(`frontend build failed: ${text}`);
  process.exitCode = 1;
}
