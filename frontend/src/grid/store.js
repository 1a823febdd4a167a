// Stored grid state per module: the view state (live state, saved views,
// default view) and the column set. Both live in local storage and are read
// once per module and page load; storage failures leave them in memory.

export const VIEW_KEY_PREFIX = "molvex-storage.grid-view.v1.";
export const COLUMNS_KEY_PREFIX = "molvex-storage.grid-columns.v1.";
export const MODULES = ["archive", "events:general", "events:issue", "events:destruction", "events:sync"];

const viewRecords = new Map();
const columnSets = new Map();
const defaultApplied = new Set();

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

function readJSON(key) {
  try {
    const text = storage()?.getItem(key);
    return text === null || text === undefined ? undefined : JSON.parse(text);
  } catch {
    return undefined;
  }
}

function isObject(value) {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** A stored record in its expected shape; anything unreadable counts as empty. */
export function normalizeViewRecord(value) {
  if (!isObject(value)) return { current: {}, views: [], defaultView: null };
  const record = { ...value };
  record.current = isObject(value.current) ? value.current : {};
  record.views = Array.isArray(value.views)
    ? value.views.filter((v) => isObject(v) && typeof v.id === "string" && typeof v.name === "string")
    : [];
  record.defaultView = typeof value.defaultView === "string" ? value.defaultView : null;
  return record;
}

/** The cached view record of a module (read from storage on first use). */
export function viewRecord(module) {
  let record = viewRecords.get(module);
  if (!record) {
    record = normalizeViewRecord(readJSON(VIEW_KEY_PREFIX + module));
    viewRecords.set(module, record);
    if (module === "archive") {
      const migrated = migrateArchive(record, storedColumnSet(module));
      if (migrated.changed) {
        saveColumnSet(module, migrated.set);
        saveViewRecord(module, migrated.record);
        record = migrated.record;
      }
    }
  }
  return record;
}

/** Rewrites the whole record; a failing storage keeps it in memory only. */
export function saveViewRecord(module, record = viewRecord(module)) {
  viewRecords.set(module, record);
  try {
    storage()?.setItem(VIEW_KEY_PREFIX + module, JSON.stringify(record));
  } catch {
    // The record keeps working in memory.
  }
}

/**
 * The record with the default view applied: the first use of a module's
 * live state or column set in a page load makes the stored default view
 * the live state, so the journal's first drawing, its rows and its search
 * field all show it.
 */
function liveRecord(module) {
  applyDefaultView(module);
  return viewRecord(module);
}

/** The live state of a module (do not mutate; use updateViewState). */
export function viewState(module) {
  return liveRecord(module).current;
}

/** Merges `patch` into the live state and stores the record. */
export function updateViewState(module, patch) {
  const record = liveRecord(module);
  record.current = { ...record.current, ...patch };
  saveViewRecord(module, record);
  return record.current;
}

export function replaceViewState(module, state) {
  const record = liveRecord(module);
  record.current = structuredClone(state ?? {});
  saveViewRecord(module, record);
}

// ---- Column sets -------------------------------------------------------------

function cleanSet(value) {
  const set = {};
  if (!isObject(value)) return set;
  for (const [prop, visible] of Object.entries(value)) if (typeof visible === "boolean") set[prop] = visible;
  return set;
}

/** The column set of a module: prop -> shown, only where it differs from the default. */
export function columnSet(module) {
  applyDefaultView(module);
  return storedColumnSet(module);
}

function storedColumnSet(module) {
  const held = columnSets.get(module);
  if (held) return held;
  const set = cleanSet(readJSON(COLUMNS_KEY_PREFIX + module));
  columnSets.set(module, set);
  return set;
}

export function saveColumnSet(module, value) {
  const set = cleanSet(value);
  columnSets.set(module, set);
  try {
    const s = storage();
    if (Object.keys(set).length === 0) s?.removeItem(COLUMNS_KEY_PREFIX + module);
    else s?.setItem(COLUMNS_KEY_PREFIX + module, JSON.stringify(set));
  } catch {
    // Kept in memory for the rest of the page's life.
  }
}

// ---- Saved views -------------------------------------------------------------

/** Four random unsigned 32-bit numbers in decimal, joined by commas. */
export function newViewId() {
  return Array.from(crypto.getRandomValues(new Uint32Array(4))).join(",");
}

export function savedViews(module) {
  return viewRecord(module).views;
}

export function defaultViewId(module) {
  return viewRecord(module).defaultView;
}

/** Adds or updates a view; returns it. */
export function putView(module, view, { makeDefault = false, clearDefault = false } = {}) {
  const record = viewRecord(module);
  const index = record.views.findIndex((v) => v.id === view.id);
  if (index >= 0) record.views[index] = view;
  else record.views.push(view);
  if (makeDefault) record.defaultView = view.id;
  else if (clearDefault && record.defaultView === view.id) record.defaultView = null;
  saveViewRecord(module, record);
  return view;
}

export function deleteView(module, id) {
  const record = viewRecord(module);
  record.views = record.views.filter((v) => v.id !== id);
  if (record.defaultView === id) record.defaultView = null;
  saveViewRecord(module, record);
}

function writeView(module, view) {
  const record = viewRecord(module);
  record.current = structuredClone(view.current ?? {});
  saveViewRecord(module, record);
  saveColumnSet(module, view.visibility ?? {});
}

/** Makes a saved view the live state and column set. */
export function applyView(module, view) {
  applyDefaultView(module);
  writeView(module, view);
}

/** Applies the stored default view once per module and page load. */
export function applyDefaultView(module) {
  if (defaultApplied.has(module)) return false;
  defaultApplied.add(module);
  const record = viewRecord(module);
  const view = record.views.find((v) => v.id === record.defaultView);
  if (!view) return false;
  writeView(module, view);
  return true;
}

// ---- Archive column migration ---------------------------------------------------

const LEADING = ["protocol:id", "number", "protocolDate", "technicalRecordDocument", "protocolDocument", "actDocument"];

function dropFromTree(node, drop) {
  if (!isObject(node)) return null;
  if (node.type === "condition") return drop.has(node.field) ? null : node;
  if (node.type === "not") {
    const child = dropFromTree(node.child, drop);
    return child ? { ...node, child } : null;
  }
  if (node.type === "group") {
    const children = (Array.isArray(node.children) ? node.children : []).map((c) => dropFromTree(c, drop)).filter(Boolean);
    return children.length > 0 ? { ...node, children } : null;
  }
  return null;
}

function withoutKeys(object, drop) {
  if (!isObject(object)) return object;
  return Object.fromEntries(Object.entries(object).filter(([k]) => !drop.has(k)));
}

function migrateState(state, drop, reorder) {
  if (!isObject(state)) return state;
  const out = { ...state };
  if (Array.isArray(out.order)) {
    out.order = out.order.filter((p) => !drop.has(p));
    if (reorder) out.order = [...LEADING, ...out.order.filter((p) => !LEADING.includes(p))];
  } else if (reorder) {
    out.order = [...LEADING];
  }
  if (isObject(out.widths)) out.widths = withoutKeys(out.widths, drop);
  if (isObject(out.pins)) {
    out.pins = withoutKeys(out.pins, drop);
    if (reorder) {
      out.pins = Object.fromEntries(Object.entries(out.pins).filter(([p, pin]) => !LEADING.includes(p) && pin !== "colPinStart"));
    }
  }
  if (Array.isArray(out.grouping)) out.grouping = out.grouping.filter((p) => !drop.has(p));
  if (Array.isArray(out.sort)) out.sort = out.sort.filter((s) => !drop.has(s?.prop));
  if ("filter" in out) {
    const tree = dropFromTree(out.filter, drop);
    if (tree) out.filter = tree;
    else delete out.filter;
  }
  return out;
}

function migrateSet(set, drop, reorder) {
  if (!isObject(set)) return set;
  const out = withoutKeys(set, drop);
  if (reorder) delete out["protocol:id"];
  return out;
}

/**
 * Brings a stored protocol-journal record and its column set to column
 * version 2: the archive flag columns are gone (and, from before version 1,
 * the title columns), and version-0 records get the fixed leading columns
 * in front. Returns {record, set, changed}.
 */
export function migrateArchive(record, set) {
  if (record.archiveColumnsVersion === 2) return { record, set, changed: false };
  const fromZero = record.archiveColumnsVersion !== 1;
  const drop = new Set(["in_archive", "protocol:in_archive"]);
  if (fromZero) {
    drop.add("title");
    drop.add("protocol:title");
  }
  const out = { ...record, current: migrateState(record.current, drop, fromZero) };
  out.views = record.views.map((v) => ({
    ...v,
    current: migrateState(v.current ?? {}, drop, fromZero),
    visibility: migrateSet(v.visibility ?? {}, drop, fromZero),
  }));
  out.archiveColumnsVersion = 2;
  return { record: out, set: migrateSet(set, drop, fromZero), changed: true };
}
