// Toolbar icons that the shared icon set does not name, from the same Lucide
// package (its ESM modules carry the ISC notice).

import funnelX from "lucide-static/dist/esm/icons/funnel-x.mjs";
import fileSpreadsheet from "lucide-static/dist/esm/icons/file-spreadsheet.mjs";
import table2 from "lucide-static/dist/esm/icons/table-2.mjs";
import slidersHorizontal from "lucide-static/dist/esm/icons/sliders-horizontal.mjs";
import { html, raw } from "../lib/html.js";
import { icon } from "../lib/icons.js";

function compact(svg) {
  return svg
    .replace(/\s+/g, " ")
    .replace(/ class="[^"]*"/, "")
    .replace(/ width="24" height="24"/, "")
    .replace(/<svg /, '<svg aria-hidden="true" focusable="false" ')
    .replace(/> </g, "><")
    .trim();
}

const OWN = {
  "filter-x": compact(funnelX),
  "file-spreadsheet": compact(fileSpreadsheet),
  "table-2": compact(table2),
  "sliders-horizontal": compact(slidersHorizontal),
};

const SHARED = { "refresh-cw": "refresh", save: "save" };

export function toolIcon(name) {
  const markup = Object.hasOwn(OWN, name) ? raw(OWN[name]) : icon(SHARED[name] ?? name);
  return html`<span class="grid-icon" aria-hidden="true">${markup}</span>`;
}
