// The filter popup of a column: a value list for value-selection columns,
// else one or more text conditions joined by "и" / "или". It edits the
// column's part of the stored filter tree.

import { html } from "../../lib/html.js";
import { cellText, collator, filterKind } from "../columns.js";
import { CAPTIONS, FILTER_NAMES, NUMBER_KINDS, TEXT_KINDS } from "../filter.js";

let open = null; // {element, inst, prop, anchor, cleanup}
const MAX_VALUES = 2000;

export function closeFilterPopup({ focus = false } = {}) {
  if (!open) return;
  const { element, anchor, cleanup } = open;
  open = null;
  cleanup();
  element.remove();
  if (focus && anchor?.isConnected) anchor.focus();
}

export function filterPopupOpen() {
  return open !== null;
}

function lower(text) {
  return String(text).toLocaleLowerCase("ru").replace(/ё/g, "е");
}

/** The column's present node in the root group. */
function columnNode(inst, prop) {
  return (inst.state.filter?.children ?? []).find((c) => c.field === prop) ?? null;
}

function distinctValues(inst, col) {
  const counts = new Map();
  for (const row of inst.rows) {
    const text = cellText(col.def, row).trim();
    counts.set(text, (counts.get(text) ?? 0) + 1);
    if (counts.size > MAX_VALUES) break;
  }
  return [...counts.keys()].sort((a, b) => (a === "" ? -1 : b === "" ? 1 : collator.compare(a, b)));
}

function place(element, anchor) {
  const box = anchor.getBoundingClientRect();
  const width = element.offsetWidth;
  const height = element.offsetHeight;
  let left = Math.min(box.left, window.innerWidth - width - 8);
  let top = box.bottom + 4;
  if (top + height > window.innerHeight - 8) top = Math.max(8, box.top - height - 4);
  left = Math.max(8, left);
  element.style.left = `${Math.round(left)}px`;
  element.style.top = `${Math.round(top)}px`;
}

function selectionBody(values, chosen) {
  return html`<div class="mv-filter-selection">
  <input type="search" class="mv-input" data-filter-search placeholder="${CAPTIONS.selectionSearchPlaceholder}" aria-label="${CAPTIONS.selectionSearchAria}">
  <label class="mv-filter-option mv-filter-option--all"><input type="checkbox" data-filter-all aria-label="${CAPTIONS.selectionSelectAllAria}"><span data-all-label>${CAPTIONS.selectionSelectAll}</span></label>
  <ul class="mv-filter-values" role="list">
    ${values.map(
      (v, i) => html`<li data-value-index="${i}" data-search="${lower(v === "" ? CAPTIONS.selectionBlanks : v)}"><label class="mv-filter-option"><input type="checkbox" data-value-index="${i}" ${chosen === null || chosen.has(v) ? html`checked` : ""}><span>${v === "" ? CAPTIONS.selectionBlanks : v}</span></label></li>`,
    )}
  </ul>
  <p class="mv-filter-empty" data-values-empty hidden>${CAPTIONS.selectionEmpty}</p>
</div>`;
}

function conditionRow(kinds, condition, index) {
  return html`<div class="mv-filter-condition" role="group" aria-label="${CAPTIONS.filterCondition}" data-condition="${index}">
  <select class="mv-input" data-condition-kind aria-label="${CAPTIONS.filterCondition}">
    ${kinds.map((k) => html`<option value="${k}" ${condition.kind === k ? html`selected` : ""}>${FILTER_NAMES[k]}</option>`)}
  </select>
  <input type="text" class="mv-input" data-condition-value placeholder="${CAPTIONS.placeholder}" aria-label="${CAPTIONS.placeholder}" value="${condition.value ?? ""}">
  ${index > 0 ? html`<button type="button" class="mv-icon-button" data-condition-remove aria-label="${CAPTIONS.removeFilter}" title="${CAPTIONS.removeFilter}">×</button>` : ""}
</div>`;
}

function conditionsOf(node) {
  if (!node) return { op: "and", list: [{ kind: "contains", value: "" }] };
  if (node.type === "condition") return { op: "and", list: [node] };
  if (node.type === "group") return { op: node.op === "or" ? "or" : "and", list: (node.children ?? []).filter((c) => c.type === "condition") };
  return { op: "and", list: [{ kind: "contains", value: "" }] };
}

/** Opens the filter of `prop` anchored at `anchor`. */
export function openFilterPopup(inst, prop, anchor) {
  closeFilterPopup();
  const col = inst.byProp.get(prop);
  if (!col) return;
  const kind = filterKind(col.def);
  if (!kind) return;
  const node = columnNode(inst, prop);
  const element = document.createElement("div");
  element.className = "mv-filter-popup";
  element.setAttribute("role", "dialog");
  element.setAttribute("aria-label", `${CAPTIONS.title} ${col.name}`);
  const active = node !== null;
  let values = [];
  let state = conditionsOf(node);
  const kinds = col.def.numeric ? [...TEXT_KINDS, ...NUMBER_KINDS] : TEXT_KINDS;

  const draw = () => {
    const head = html`<div class="mv-filter-head">
  <strong class="mv-filter-title">${CAPTIONS.popupHeaderTitle}: ${col.name}</strong>
  ${active ? html`<span class="mv-filter-active">${CAPTIONS.popupHeaderActive}</span>` : ""}
  <button type="button" class="mv-icon-button" data-filter-close aria-label="${CAPTIONS.popupHeaderClose}" title="${CAPTIONS.popupHeaderClose}">×</button>
</div>`;
    let body;
    let foot;
    if (kind === "selection") {
      values = distinctValues(inst, col);
      const chosen = node?.kind === "selection" ? new Set(node.value ?? []) : null;
      body = selectionBody(values, chosen);
      foot = html`<button type="button" class="button" data-filter-cancel>${CAPTIONS.selectionCancel}</button><button type="button" class="button button--primary" data-filter-apply>${CAPTIONS.selectionApply}</button>`;
    } else {
      body = html`<div class="mv-filter-conditions">
  ${state.list.map((c, i) => html`${i > 0 ? html`<div class="mv-filter-join"><select class="mv-input" data-condition-op aria-label="${CAPTIONS.filterCondition}"><option value="and" ${state.op === "and" ? html`selected` : ""}>${CAPTIONS.and}</option><option value="or" ${state.op === "or" ? html`selected` : ""}>${CAPTIONS.or}</option></select></div>` : ""}${conditionRow(kinds, c, i)}`)}
  <button type="button" class="button button--ghost" data-condition-add>${CAPTIONS.add}</button>
</div>`;
      foot = html`<button type="button" class="button" data-filter-reset>${CAPTIONS.reset}</button><button type="button" class="button" data-filter-cancel>${CAPTIONS.ok}</button><button type="button" class="button button--primary" data-filter-apply>${CAPTIONS.save}</button>`;
    }
    element.innerHTML = String(html`${head}${body}<div class="mv-filter-foot">${foot}</div>`);
    syncAll();
  };

  const boxes = () => [...element.querySelectorAll("input[data-value-index]")];
  const syncAll = () => {
    const all = element.querySelector("[data-filter-all]");
    if (!all) return;
    const shown = boxes().filter((b) => !b.closest("li").hidden);
    const on = shown.filter((b) => b.checked).length;
    all.checked = shown.length > 0 && on === shown.length;
    all.indeterminate = on > 0 && on < shown.length;
  };

  const readConditions = () => {
    const rows = [...element.querySelectorAll("[data-condition]")];
    state = {
      op: element.querySelector("[data-condition-op]")?.value === "or" ? "or" : "and",
      list: rows.map((r) => ({ type: "condition", field: prop, kind: r.querySelector("[data-condition-kind]").value, value: r.querySelector("[data-condition-value]").value })),
    };
  };

  const apply = () => {
    if (kind === "selection") {
      const chosen = boxes().filter((b) => b.checked).map((b) => values[Number(b.getAttribute("data-value-index"))]);
      inst.setColumnFilter(prop, chosen.length === values.length ? null : { type: "condition", field: prop, kind: "selection", value: chosen });
    } else {
      readConditions();
      const list = state.list.filter((c) => c.kind === "empty" || c.kind === "notEmpty" || (c.kind !== "none" && String(c.value).trim() !== ""));
      const next = list.length === 0 ? null : list.length === 1 ? list[0] : { type: "group", op: state.op, field: prop, children: list };
      inst.setColumnFilter(prop, next);
    }
    closeFilterPopup({ focus: true });
  };

  element.addEventListener("click", (event) => {
    const t = event.target instanceof Element ? event.target : null;
    if (!t) return;
    if (t.closest("[data-filter-close], [data-filter-cancel]")) closeFilterPopup({ focus: true });
    else if (t.closest("[data-filter-apply]")) apply();
    else if (t.closest("[data-filter-reset]")) {
      inst.setColumnFilter(prop, null);
      closeFilterPopup({ focus: true });
    } else if (t.closest("[data-condition-add]")) {
      readConditions();
      state.list.push({ kind: "contains", value: "" });
      draw();
      element.querySelector(`[data-condition="${state.list.length - 1}"] [data-condition-value]`)?.focus();
    } else if (t.closest("[data-condition-remove]")) {
      readConditions();
      state.list.splice(Number(t.closest("[data-condition]").getAttribute("data-condition")), 1);
      draw();
    }
  });
  element.addEventListener("change", (event) => {
    const t = event.target;
    if (t.matches?.("[data-filter-all]")) {
      for (const b of boxes()) if (!b.closest("li").hidden) b.checked = t.checked;
    }
    if (t.matches?.("[data-condition-kind]") && col.def.journalDate) {
      // The redraw keeps the focus on the changed control.
      const index = t.closest("[data-condition]").getAttribute("data-condition");
      readConditions();
      draw();
      const again = element.querySelector(`[data-condition="${index}"] [data-condition-kind]`);
      again?.focus();
    }
    syncAll();
  });
  element.addEventListener("input", (event) => {
    const t = event.target;
    if (!t.matches?.("[data-filter-search]")) return;
    const query = lower(t.value.trim());
    let any = false;
    for (const li of element.querySelectorAll("li[data-value-index]")) {
      li.hidden = query !== "" && !li.getAttribute("data-search").includes(query);
      any ||= !li.hidden;
    }
    element.querySelector("[data-values-empty]").hidden = any;
    const label = element.querySelector("[data-all-label]");
    label.textContent = query ? CAPTIONS.selectionSelectAllSearchResults : CAPTIONS.selectionSelectAll;
    syncAll();
  });
  element.addEventListener("keydown", (event) => {
    if (event.key === "Escape") {
      event.stopPropagation();
      closeFilterPopup({ focus: true });
    } else if (event.key === "Enter" && event.target.matches?.("[data-condition-value]")) {
      event.preventDefault();
      apply();
    }
  });
  const outside = (event) => {
    if (!element.contains(event.target) && event.target !== anchor) closeFilterPopup();
  };
  document.addEventListener("pointerdown", outside, true);

  draw();
  document.body.append(element);
  place(element, anchor);
  open = { element, inst, prop, anchor, cleanup: () => document.removeEventListener("pointerdown", outside, true) };
  (element.querySelector("[data-filter-search]") ?? element.querySelector("[data-condition-value]") ?? element.querySelector("button"))?.focus();
}
