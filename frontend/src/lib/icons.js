// Icons by name as inline SVG markup (Lucide, 24 x 24, stroke currentColor).
// The SVG text comes from the build's icon module.

import { SVG } from "molvex:icons";
import { html, raw } from "./html.js";
import { ICON_SET, SINGLE_ICONS } from "./icon-names.js";

function lookup(name) {
  const file = Object.hasOwn(ICON_SET, name) ? ICON_SET[name] : Object.hasOwn(SINGLE_ICONS, name) ? SINGLE_ICONS[name] : null;
  return file === null ? "" : SVG[file];
}

/** SVG markup of a named icon ("" for an unknown name). */
export function icon(name) {
  return raw(lookup(name));
}

/** Markup of the span every page inserts icons with. */
export function iconHTML(name) {
  return html`<span class="grid-icon" aria-hidden="true">${icon(name)}</span>`;
}

/** The same span as an element. */
export function iconElement(name) {
  const span = document.createElement("span");
  span.className = "grid-icon";
  span.setAttribute("aria-hidden", "true");
  span.innerHTML = lookup(name);
  return span;
}

export const searchIcon = () => icon("search");
export const moonIcon = () => icon("moon");
export const sunIcon = () => icon("sun");
export const sendIcon = () => icon("send");
