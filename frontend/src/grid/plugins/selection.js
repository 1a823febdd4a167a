// Keyed row selection: a set of row keys (record id, else row id) that
// survives sorting, filtering and new rows with the same keys; row and
// header checkboxes in the selection column; Shift ranges over the visible
// rows, Ctrl or Cmd adding to the selection.

import { SELECTION_PROP } from "../columns.js";

/** Group rows of grouping never count as rows. */
export function isGroupRow(row) {
  return typeof row === "object" && row !== null && Object.hasOwn(row, "__rvgr-name");
}

export const HEADER_LABEL = "Выбрать все видимые протоколы";
const LOG_FAILED = "Не удалось изменить выделение протоколов";

export function rowKey(row) {
  return row?.record?.id ?? row?.id;
}

/**
 * Accessible names of the row checkboxes: the number, and version and id
 * where the number repeats. Names are built when a box renders.
 */
export function checkboxLabels(rows) {
  const counts = new Map();
  const byKey = new Map();
  for (const row of rows) {
    const n = String(row?.number ?? "");
    counts.set(n, (counts.get(n) ?? 0) + 1);
    byKey.set(rowKey(row), row);
  }
  const label = (row) => {
    const number = String(row?.number ?? "");
    let text = `Выбрать протокол ${number}`;
    if (counts.get(number) > 1) {
      const version = row?.version ?? row?.record?.version;
      if (version !== undefined && version !== null && version !== "") text += `, версия ${version}`;
      // The protocol journal's rows name their protocol id (empty when unknown).
      const id = row && Object.hasOwn(row, "protocolId") ? row.protocolId : (row?.record?.id ?? row?.id);
      if (id !== undefined && id !== null && id !== "") text += `, ID ${id}`;
    }
    return text;
  };
  return {
    get: (key) => (byKey.has(key) ? label(byKey.get(key)) : undefined),
    values: () => [...byKey.values()].map(label),
  };
}

export class KeyedSelection {
  constructor({ onChange }) {
    this.selected = new Set();
    this.anchor = null;
    this.onChange = onChange;
    this.chain = Promise.resolve();
    this.labels = { get: () => undefined };
  }

  has(key) {
    return this.selected.has(key);
  }

  keys() {
    return [...this.selected];
  }

  /** Sets the selection from the page; nothing happens when the set is the same. */
  set(keys) {
    const next = new Set(keys ?? []);
    if (next.size === this.selected.size && [...next].every((k) => this.selected.has(k))) return false;
    this.selected = next;
    return true;
  }

  /**
   * A click on a row's box (or a cell in table mode). `visible` lists the
   * visible keys in their order; `mode` is "toggle" (checkbox, or a cell
   * with Ctrl/Cmd) or "replace" (a plain cell click).
   */
  click(key, visible, { shift = false, add = false, mode = "toggle" } = {}) {
    const from = this.anchor === null ? -1 : visible.indexOf(this.anchor);
    const to = visible.indexOf(key);
    if (shift && from >= 0 && to >= 0) {
      const range = visible.slice(Math.min(from, to), Math.max(from, to) + 1);
      if (!add) this.selected = new Set();
      for (const k of range) this.selected.add(k);
      return;
    }
    if (mode === "replace") this.selected = new Set([key]);
    else if (this.selected.has(key)) this.selected.delete(key);
    else this.selected.add(key);
    this.anchor = key;
  }

  /** The header box: clears when anything is selected, else selects every visible row. */
  headerClick(visible) {
    this.anchor = null;
    if (this.selected.size > 0) this.selected = new Set();
    else this.selected = new Set(visible);
  }

  /** "checked", "mixed", "unchecked" or "disabled" for the visible keys. */
  headerState(visible) {
    if (visible.length === 0) return "disabled";
    let count = 0;
    for (const k of visible) if (this.selected.has(k)) count++;
    if (count === visible.length) return "checked";
    return this.selected.size > 0 ? "mixed" : "unchecked";
  }

  /** Selected keys not among the visible ones. */
  outside(visible) {
    const shown = new Set(visible);
    return this.keys().filter((k) => !shown.has(k));
  }

  /** Runs changes one after the other; failures are logged. */
  run(change) {
    this.chain = this.chain
      .then(change)
      .then(() => this.onChange?.(this.keys()))
      .catch((err) => console.error(LOG_FAILED, err));
    return this.chain;
  }
}

/** The selection column: first, pinned, 28 pixels, no header text. */
export function selectionColumn(h, selection) {
  return {
    prop: SELECTION_PROP,
    name: "",
    size: 28,
    minSize: 28,
    maxSize: 28,
    pin: "colPinStart",
    readonly: true,
    sortable: false,
    // The grid's cell padding is wider than the column: these cells drop it.
    columnProperties: () => ({ class: { "mv-select-cell": true } }),
    cellProperties: () => ({ class: { "mv-select-cell": true } }),
    columnTemplate: () =>
      h("input", { type: "checkbox", class: "mv-head-check", "aria-label": HEADER_LABEL, tabindex: "-1" }),
    cellTemplate: (_h, props) => {
      const key = rowKey(props.model);
      if (key === undefined || isGroupRow(props.model)) return "";
      return h("input", {
        type: "checkbox",
        class: "mv-row-check",
        "data-row-key": String(key),
        checked: selection.has(key),
        "aria-label": selection.labels.get(key) ?? "Выбрать протокол",
      });
    },
  };
}

/** Reflects the model in the rendered boxes of `root`; `state` is headerState's answer. */
export function paintSelection(root, selection, state) {
  for (const box of root.querySelectorAll("input.mv-row-check")) {
    const key = selection.keyOf?.(box.getAttribute("data-row-key"));
    const on = selection.has(key);
    if (box.checked !== on) box.checked = on;
  }
  for (const box of root.querySelectorAll("input.mv-head-check")) {
    box.disabled = state === "disabled";
    box.checked = state === "checked";
    box.indeterminate = state === "mixed";
    box.setAttribute("aria-checked", state === "mixed" ? "mixed" : state === "checked" ? "true" : "false");
  }
}
