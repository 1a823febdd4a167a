// Column definitions of the pages: arranging them by the stored view state,
// deciding which are shown, and the filter kinds and comparisons they get.

export const SELECTION_PROP = "__archive_selection";
export const WIDTH_MIN = 50;
export const WIDTH_MAX = 1200;

const SELECTION_FILTER_PROPS = new Set(["status", "kind", "version", "fileCount"]);

export const collator = new Intl.Collator("ru", { numeric: true, sensitivity: "base" });

/** Flattens header groups; each leaf gets `path` (its groups, outermost first). */
export function leaves(defs, path = [], inherited = true) {
  const out = [];
  for (const def of defs ?? []) {
    if (!def) continue;
    const shown = def.defaultVisible === false ? false : inherited;
    if (Array.isArray(def.children)) out.push(...leaves(def.children, [...path, def], shown));
    else if (def.prop !== undefined) out.push({ def, path, defaultShown: shown });
  }
  return out;
}

function clampWidth(width) {
  const n = Number(width);
  if (!Number.isFinite(n)) return undefined;
  return Math.min(WIDTH_MAX, Math.max(WIDTH_MIN, Math.round(n)));
}

/**
 * The leaves in their arranged order: by the stored `order` first (props
 * not in it keep their relative place after the ordered ones), with stored
 * widths and pins applied. Returns [{def, path, defaultShown, prop, size, pin}].
 */
export function arrange(defs, state = {}) {
  const all = leaves(defs);
  const order = Array.isArray(state.order) ? state.order : [];
  const rank = new Map(order.map((p, i) => [p, i]));
  const indexed = all.map((leaf, i) => ({ leaf, i }));
  indexed.sort((a, b) => {
    const ra = rank.has(a.leaf.def.prop) ? rank.get(a.leaf.def.prop) : Infinity;
    const rb = rank.has(b.leaf.def.prop) ? rank.get(b.leaf.def.prop) : Infinity;
    return ra !== rb ? ra - rb : a.i - b.i;
  });
  const widths = state.widths && typeof state.widths === "object" ? state.widths : {};
  const pins = state.pins && typeof state.pins === "object" ? state.pins : {};
  return indexed.map(({ leaf }) => {
    const prop = leaf.def.prop;
    const stored = Object.hasOwn(widths, prop) ? clampWidth(widths[prop]) : undefined;
    const pin = Object.hasOwn(pins, prop) ? pins[prop] : leaf.def.pin;
    return {
      ...leaf,
      prop,
      name: leaf.def.name ?? String(prop),
      size: stored ?? leaf.def.size,
      pin: pin === "colPinStart" || pin === "colPinEnd" ? pin : undefined,
    };
  });
}

/**
 * Props shown: the column set's word, else the default (inherited through
 * groups). With none shown, the first default-shown column (else the first
 * column) is; grouping columns always are.
 */
export function visibleProps(arranged, set = {}, grouping = []) {
  const shown = new Set();
  for (const col of arranged) {
    const own = Object.hasOwn(set, col.prop) && typeof set[col.prop] === "boolean" ? set[col.prop] : col.defaultShown;
    if (own) shown.add(col.prop);
  }
  if (shown.size === 0 && arranged.length > 0) {
    shown.add((arranged.find((c) => c.defaultShown) ?? arranged[0]).prop);
  }
  for (const prop of grouping ?? []) if (arranged.some((c) => c.prop === prop)) shown.add(prop);
  return shown;
}

/** The visual order: pinned start, middle, pinned end. */
export function visualOrder(columns) {
  return [
    ...columns.filter((c) => c.pin === "colPinStart"),
    ...columns.filter((c) => !c.pin),
    ...columns.filter((c) => c.pin === "colPinEnd"),
  ];
}

/**
 * Rebuilds header groups around consecutive arranged leaves of the same
 * group. `make(col)` builds a leaf; groups get {name, children}.
 */
export function regroup(columns, make) {
  const out = [];
  const stack = []; // open groups: {def, node}
  for (const col of columns) {
    let depth = 0;
    while (depth < stack.length && depth < col.path.length && stack[depth].def === col.path[depth] && !col.pin) depth++;
    stack.length = depth;
    for (let d = depth; d < col.path.length && !col.pin; d++) {
      const node = { name: col.path[d].name ?? "", children: [] };
      (d === 0 ? out : stack[d - 1].node.children).push(node);
      stack.push({ def: col.path[d], node });
    }
    const leaf = make(col);
    if (col.pin || stack.length === 0) out.push(leaf);
    else stack[stack.length - 1].node.children.push(leaf);
  }
  return out;
}

export function hasGroups(tree) {
  return tree.some((c) => Array.isArray(c.children));
}

/** Filter kinds of a column: "selection", "date" (text conditions on dates) or "input". */
export function filterKind(def) {
  if (def.filter === false) return null;
  if (typeof def.filter === "string") return def.filter;
  if (def.documentState || def.protocolStatus || SELECTION_FILTER_PROPS.has(def.prop)) return "selection";
  if (def.journalDate) return "date";
  return "input";
}

/** The row value a column sorts by. */
export function sortValueOf(def) {
  if (typeof def.sortValue === "function") return def.sortValue;
  const key = def.sortKey ?? def.prop;
  return (row) => row?.[key];
}

export function compareValues(a, b) {
  const na = typeof a === "number" && Number.isFinite(a);
  const nb = typeof b === "number" && Number.isFinite(b);
  if (na && nb) return a - b;
  const ea = a === null || a === undefined || a === "";
  const eb = b === null || b === undefined || b === "";
  if (ea || eb) return ea === eb ? 0 : ea ? -1 : 1;
  return collator.compare(String(a), String(b));
}

/** The comparison RevoGrid gets: (prop, a, b) over rows. */
export function cellCompareOf(def) {
  if (typeof def.cellCompare === "function") return def.cellCompare;
  const value = sortValueOf(def);
  return (_prop, a, b) => compareValues(value(a), value(b));
}

/** Text shown for a cell value (what filters, copying and exports see). */
export function cellText(def, row) {
  if (typeof def.textValue === "function") return String(def.textValue(row) ?? "");
  const value = row?.[def.prop];
  return value === null || value === undefined ? "" : String(value);
}
