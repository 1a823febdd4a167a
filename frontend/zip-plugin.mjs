// An esbuild plugin for every bundle of the pages: write-excel-file's
// imports of fflate resolve to src/grid/zip-at-once.js, so a workbook is
// compressed in the thread that writes it (the export's worker) and never
// in a worker made from a blob. The build fails when write-excel-file is
// bundled without it.

import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const SHIM = path.join(here, "src", "grid", "zip-at-once.js");
const WRITER = `${path.sep}node_modules${path.sep}write-excel-file${path.sep}`;

export function excelWorkerZipPlugin() {
  return {
    name: "molvex-zip-at-once",
    setup(build) {
      let redirected = false;
      let writerBundled = false;
      build.onResolve({ filter: /^fflate$/ }, (args) => {
        if (!args.importer.includes(WRITER)) return undefined;
        redirected = true;
        return { path: SHIM };
      });
      build.onLoad({ filter: /[\\/]write-excel-file[\\/].*\.js$/ }, () => {
        writerBundled = true;
        return undefined;
      });
      build.onEnd(() =>
        writerBundled && !redirected
          ? { errors: [{ text: "write-excel-file no longer imports fflate by name: its ZIP would run in a blob worker the page's policy forbids" }] }
          : null,
      );
    },
  };
}
