// The import rules of the page sources: the tree keeps them, and a stray
// cross-folder import or an import circle is reported by name.

import assert from "node:assert/strict";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";
import { checkSourceImports, importViolations } from "../import-rules.mjs";

const frontendDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

function metafile(edges) {
  const inputs = {};
  for (const [from, to, extra = {}] of edges) {
    inputs[from] ??= { imports: [] };
    inputs[to] ??= { imports: [] };
    inputs[from].imports.push({ path: to, kind: "import-statement", ...extra });
  }
  return { inputs };
}

test("the page sources keep the import rules", async () => {
  const external = ["molvex:icons", "/assets/fonts/*", "/assets/storage-backend.js", "/assets/pelorin-backend.js"];
  assert.deepEqual(await checkSourceImports(esbuild, frontendDir, external), []);
});

test("cross-folder imports and circles are reported", () => {
  const cases = [
    // Own folder, lib/, style sheets and packages are fine; entry modules compose.
    [[["src/grid/grid.js", "src/grid/plugins/stripes.js"]], []],
    [[["src/pelorin/page.js", "src/lib/dom.js"]], []],
    [[["src/grid/index.js", "src/styles/grid.css"]], []],
    [[["src/grid/grid.js", "node_modules/@revolist/revogrid/dist/index.js"]], []],
    [[["src/pages/index.js", "src/main/shell.js"]], []],
    [[["src/main/shell.js", "/assets/storage-backend.js", { external: true }]], []],
    [
      [["src/pelorin/page.js", "src/main/dom.js"]],
      ["src/pelorin/page.js imports src/main/dom.js: a folder of src/ imports only lib/ and its own files"],
    ],
    [
      [["src/pelorin/backend.js", "src/grid/plugins/copy.js", { kind: "dynamic-import" }]],
      ["src/pelorin/backend.js imports src/grid/plugins/copy.js: a folder of src/ imports only lib/ and its own files"],
    ],
    [
      [["src/lib/about.js", "src/main/rules.js"]],
      ["src/lib/about.js imports src/main/rules.js: a folder of src/ imports only lib/ and its own files"],
    ],
    [
      [
        ["src/grid/grid.js", "src/grid/plugins/context-menu.js"],
        ["src/grid/plugins/context-menu.js", "src/grid/export.js", { kind: "dynamic-import" }],
        ["src/grid/export.js", "src/grid/grid.js"],
      ],
      ["import circle: src/grid/export.js -> src/grid/grid.js -> src/grid/plugins/context-menu.js -> src/grid/export.js"],
    ],
    [[["src/lib/a.js", "src/lib/a.js"]], ["import circle: src/lib/a.js -> src/lib/a.js"]],
  ];
  for (const [edges, expected] of cases) {
    assert.deepEqual(importViolations(metafile(edges)), expected, JSON.stringify(edges));
  }
});
