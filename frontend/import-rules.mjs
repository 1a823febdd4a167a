// The import rules of the page sources, checked on every build: a folder
// of src/ imports only lib/, its own files and style sheets (the entry
// modules in pages/ put a page together and may import any folder), and no
// module reaches itself again through its imports.

import { readdir } from "node:fs/promises";
import path from "node:path";

const SHARED = "lib";
const STYLES = "styles";
const ENTRIES = "pages";

// "src/grid/plugins/copy.js" -> "grid"; null outside src/ or at its top.
function folderOf(file) {
  const parts = file.split("/");
  return parts[0] === "src" && parts.length > 2 ? parts[1] : null;
}

function allowed(from, to) {
  const a = folderOf(from);
  const b = folderOf(to);
  if (a === null || b === null) return true;
  return a === b || b === SHARED || b === STYLES || a === ENTRIES;
}

// Import edges between files of src/, static and dynamic alike.
function sourceGraph(metafile) {
  const graph = new Map();
  for (const [file, input] of Object.entries(metafile.inputs)) {
    if (!file.startsWith("src/")) continue;
    const targets = [];
    for (const imported of input.imports ?? []) {
      if (!imported.external && imported.path.startsWith("src/")) targets.push(imported.path);
    }
    graph.set(file, targets);
  }
  return graph;
}

function circles(graph) {
  const found = [];
  const state = new Map(); // file -> "open" while on the path, "done" after
  const trail = [];
  const visit = (file) => {
    state.set(file, "open");
    trail.push(file);
    for (const next of graph.get(file) ?? []) {
      if (state.get(next) === "open") found.push([...trail.slice(trail.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    trail.pop();
    state.set(file, "done");
  };
  for (const file of [...graph.keys()].sort()) if (!state.has(file)) visit(file);
  return found;
}

/** The broken rules of an esbuild metafile, as lines for the build log. */
export function importViolations(metafile) {
  const graph = sourceGraph(metafile);
  const out = [];
  for (const [file, targets] of graph) {
    for (const target of targets) {
      if (!allowed(file, target)) out.push(`${file} imports ${target}: a folder of src/ imports only lib/ and its own files`);
    }
  }
  for (const circle of circles(graph)) out.push(`import circle: ${circle.join(" -> ")}`);
  return out;
}

async function sourceModules(dir, rel = "src") {
  const out = [];
  for (const entry of await readdir(path.join(dir, rel), { withFileTypes: true })) {
    const file = `${rel}/${entry.name}`;
    if (entry.isDirectory()) out.push(...(await sourceModules(dir, file)));
    else if (entry.name.endsWith(".js")) out.push(file);
  }
  return out.sort();
}

/**
 * The broken rules of every module under `dir`/src, bundled or not (a
 * module no page uses yet is checked too). `external` lists the site paths
 * and virtual modules the build resolves itself.
 */
export async function checkSourceImports(esbuild, dir, external) {
  const result = await esbuild.build({
    absWorkingDir: dir,
    entryPoints: await sourceModules(dir),
    outdir: "import-check",
    bundle: true,
    write: false,
    format: "esm",
    splitting: true,
    platform: "browser",
    packages: "external",
    external,
    loader: { ".svg": "empty", ".png": "empty", ".css": "empty" },
    metafile: true,
    logLevel: "silent",
  });
  return importViolations(result.metafile);
}
