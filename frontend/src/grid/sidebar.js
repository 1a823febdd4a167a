// The column sidebar beside a grid: the "Столбцы" panel (column tree with
// pending visibility, reordering by drag or Alt+arrows, the grouping zone)
// and the "Фильтры" panel (one row per filterable column).

import { html } from "../lib/html.js";
import { SELECTION_PROP } from "./columns.js";
import { columnSet, saveColumnSet } from "./store.js";

const collapsedByModule = new Map(); // module -> Set of group ids, for the page's life

const MOVE_HINT = ". Перетащите или используйте Alt и стрелки вверх и вниз для изменения порядка.";
const GROUP_HINT = ". Перетащите в область группировки.";

function fold(text) {
  return String(text ?? "").toLocaleLowerCase("ru").replace(/ё/g, "е");
}

/** The column tree: groups {id, name, children}, leaves {prop, name, col}. */
export function columnTreeOf(columns) {
  const root = { id: "", children: [] };
  const nodes = new Map(); // group def -> node
  for (const col of columns) {
    if (col.prop === undefined || col.prop === SELECTION_PROP) continue;
    let parent = root;
    for (const def of col.path) {
      let node = nodes.get(def);
      if (!node) {
        const name = def.name || "Дополнительные";
        const occurrence = parent.children.filter((c) => c.children && c.name === name).length;
        node = { id: `${parent.id}${JSON.stringify([name, occurrence])}`, name, children: [] };
        nodes.set(def, node);
        parent.children.push(node);
      }
      parent = node;
    }
    parent.children.push({ prop: col.prop, name: col.name, col });
  }
  return root.children;
}

function leavesOf(node) {
  return node.children ? node.children.flatMap(leavesOf) : [node];
}

export function createSidebar(host, columns, options, id) {
  let cols = columns;
  let opts = options;
  let panel = null;
  let pending = null; // Set of props checked, while editing
  let reset = false;
  let columnSearch = "";
  let filterSearch = "";
  let lastMarkup = "";
  let drag = null; // {prop, from: "list" | "zone"}

  const element = document.createElement("div");
  element.className = "grid-sidebar";
  element.id = id;
  host.replaceChildren(element);

  const collapsed = () => {
    let set = collapsedByModule.get(opts.module);
    if (!set) collapsedByModule.set(opts.module, (set = new Set()));
    return set;
  };
  const leafCols = () => cols.filter((c) => c.prop !== SELECTION_PROP && c.prop !== undefined);
  const canGroup = (c) => c.def.groupable !== false && (opts.isGroupable?.(c.prop) ?? true);
  const canMove = (c) => c.def.movable !== false && c.def.canMove !== false;
  const grouping = () => (opts.groupingProps ?? []).filter((p) => leafCols().some((c) => c.prop === p));
  const checked = () => pending ?? new Set(opts.shown ?? leafCols().filter((c) => c.defaultShown).map((c) => c.prop));
  const nameOf = (prop) => leafCols().find((c) => c.prop === prop)?.name ?? String(prop);

  function leafMarkup(leaf, set) {
    const c = leaf.col;
    const grouped = grouping().includes(c.prop);
    const movable = canMove(c);
    const groupable = canGroup(c);
    const action = grouped ? "Убрать из группировки" : groupable ? "Группировать по столбцу" : "Переместить столбец";
    const label = `${action}: ${c.name}`;
    const title = label + (movable ? MOVE_HINT : GROUP_HINT);
    return html`<li class="grid-sidebar__column" data-sb-row="${c.prop}" ${movable ? html`data-sb-movable` : ""}>
  ${movable || groupable ? html`<button type="button" class="grid-sidebar__handle" draggable="true" data-sb-handle="${c.prop}" aria-label="${label}" title="${title}"><span aria-hidden="true">⋮⋮</span></button>` : html`<span class="grid-sidebar__handle-space"></span>`}
  <label class="grid-sidebar__check"><input type="checkbox" data-sb-col="${c.prop}" ${set.has(c.prop) ? html`checked` : ""}><span>${c.name}</span></label>
  ${grouped ? html`<span class="grid-sidebar__mark">В группировке</span>` : ""}
</li>`;
  }

  function nodeMarkup(node, set, searching, query) {
    if (!node.children) {
      if (query && !fold(node.name).includes(query) && !fold(node.prop).includes(query)) return null;
      return leafMarkup(node, set);
    }
    const inner = node.children.map((c) => nodeMarkup(c, set, searching, query)).filter((m) => m !== null);
    if (inner.length === 0) return null;
    const isCollapsed = !searching && collapsed().has(node.id);
    const leaves = leavesOf(node);
    const on = leaves.filter((l) => set.has(l.prop)).length;
    const state = on === leaves.length ? "true" : on > 0 ? "mixed" : "false";
    const disclosure = isCollapsed ? `Развернуть группу ${node.name}` : `Свернуть группу ${node.name}`;
    return html`<li class="grid-sidebar__group">
  <div class="grid-sidebar__group-head">
    <button type="button" class="grid-sidebar__disclosure" data-sb-disclosure="${node.id}" aria-expanded="${isCollapsed ? "false" : "true"}" aria-label="${disclosure}" title="${disclosure}" ${searching ? html`disabled` : ""}><span aria-hidden="true">${isCollapsed ? "▸" : "▾"}</span></button>
    <label class="grid-sidebar__check"><input type="checkbox" data-sb-group="${node.id}" aria-label="Все столбцы группы ${node.name}" aria-checked="${state}" ${state === "true" ? html`checked` : ""} data-mixed="${state === "mixed" ? "1" : ""}"><span>${node.name}</span></label>
  </div>
  <ul class="grid-sidebar__list" ${isCollapsed ? html`hidden` : ""}>${inner}</ul>
</li>`;
  }

  function columnsPanel() {
    const set = checked();
    const query = fold(columnSearch.trim());
    const tree = columnTreeOf(cols);
    const items = tree.map((n) => nodeMarkup(n, set, query !== "", query)).filter((m) => m !== null);
    const none = set.size === 0;
    const groups = grouping();
    const anyGroupable = leafCols().some(canGroup);
    return html`<div class="grid-sidebar__panel" data-sb-panel="columns">
  <input type="search" class="mv-input" data-sb-search="columns" placeholder="Поиск колонки…" aria-label="Поиск по столбцам" value="${columnSearch}">
  <ul class="grid-sidebar__tree">${items}</ul>
  ${items.length === 0 ? html`<p class="grid-sidebar__empty">Столбцы не найдены.</p>` : ""}
  ${none ? html`<p class="grid-sidebar__note" role="alert">Выберите хотя бы один столбец.</p>` : ""}
  <div class="grid-sidebar__buttons">
    <button type="button" class="button" data-sb-default>По умолчанию</button>
    <button type="button" class="button" data-sb-cancel>Отмена</button>
    <button type="button" class="button button--primary" data-sb-apply ${none ? html`disabled` : ""}>Применить</button>
  </div>
  ${anyGroupable
    ? html`<section class="grid-sidebar__zone" data-sb-zone aria-label="Группировать по">
  <h3 class="grid-sidebar__zone-title">Группировать по</h3>
  ${groups.length === 0
    ? html`<p class="grid-sidebar__hint">Перетащите сюда столбец из списка выше</p>`
    : html`<ol class="grid-sidebar__groups">${groups.map(
        (p, i) => html`<li class="grid-sidebar__grouped" data-sb-zone-row="${p}">
  <button type="button" class="grid-sidebar__handle" draggable="true" data-sb-zone-handle="${p}" aria-label="Переместить в группировке: ${nameOf(p)}" title="Переместить в группировке: ${nameOf(p)}"><span aria-hidden="true">⋮⋮</span></button>
  <span class="grid-sidebar__level">${i + 1}.</span><span>${nameOf(p)}</span>
  <button type="button" class="mv-icon-button" data-sb-ungroup="${p}" aria-label="Убрать из группировки: ${nameOf(p)}" title="Убрать из группировки: ${nameOf(p)}">×</button>
</li>`,
      )}</ol>`}
</section>`
    : ""}
</div>`;
  }

  function filtersPanel() {
    const query = fold(filterSearch.trim());
    const rows = leafCols().filter((c) => (opts.isFilterable?.(c.prop) ?? true) && (opts.canOpenFilter?.(c.prop) ?? true));
    const matching = rows.filter((c) => !query || fold(c.name).includes(query) || fold(c.prop).includes(query));
    const active = rows.filter((c) => opts.isFilterActive?.(c.prop)).length;
    const resetLabel = active > 0 ? `Сбросить все фильтры (${active})` : "Сбросить все фильтры";
    return html`<div class="grid-sidebar__panel" data-sb-panel="filters">
  <input type="search" class="mv-input" data-sb-search="filters" placeholder="Поиск" aria-label="Поиск по фильтрам" value="${filterSearch}">
  <button type="button" class="button" data-sb-clear-all aria-label="${resetLabel}" title="${resetLabel}" ${active === 0 ? html`hidden` : ""}>Сбросить все фильтры</button>
  <ul class="grid-sidebar__filters">${matching.map(
    (c) => html`<li class="grid-sidebar__filter" data-sb-filter-row="${c.prop}">
  <button type="button" class="button button--ghost" data-sb-filter-open="${c.prop}">Фильтр: ${c.name}</button>
  ${opts.isFilterActive?.(c.prop) ? html`<span class="grid-sidebar__mark">Фильтр активен</span>` : ""}
  <button type="button" class="mv-icon-button" data-sb-filter-clear="${c.prop}" aria-label="Очистить фильтр: ${c.name}" title="Очистить фильтр: ${c.name}">×</button>
</li>`,
  )}</ul>
  ${matching.length === 0 ? html`<p class="grid-sidebar__empty">Фильтры не найдены.</p>` : ""}
</div>`;
  }

  function focusKey() {
    const a = document.activeElement;
    if (!a || !element.contains(a)) return null;
    for (const attr of ["data-sb-search", "data-sb-col", "data-sb-group", "data-sb-disclosure", "data-sb-handle", "data-sb-zone-handle", "data-sb-ungroup", "data-sb-filter-open", "data-sb-filter-clear", "data-sb-tab"]) {
      if (a.hasAttribute(attr)) return [attr, a.getAttribute(attr)];
    }
    for (const attr of ["data-sb-default", "data-sb-cancel", "data-sb-apply", "data-sb-clear-all"]) if (a.hasAttribute(attr)) return [attr, ""];
    return null;
  }

  function render() {
    const tab = (name, label, tip) =>
      html`<button type="button" class="grid-sidebar__tab" data-sb-tab="${name}" aria-expanded="${panel === name ? "true" : "false"}" aria-controls="${id}-panel" title="${tip}">${label}</button>`;
    const markup = String(html`<div class="grid-sidebar__tabs">
  ${tab("columns", "Столбцы", "Выбор и порядок столбцов")}
  ${tab("filters", "Фильтры", "Фильтры по столбцам")}
</div>
<div class="grid-sidebar__body" id="${id}-panel" ${panel ? "" : html`hidden`}>${panel === "columns" ? columnsPanel() : panel === "filters" ? filtersPanel() : ""}</div>`);
    if (markup === lastMarkup) return;
    const keep = focusKey();
    const caret = document.activeElement?.matches?.("input[type=search]") ? document.activeElement.selectionStart : null;
    lastMarkup = markup;
    element.innerHTML = markup;
    element.classList.toggle("is-open", panel !== null);
    for (const box of element.querySelectorAll("[data-mixed='1']")) box.indeterminate = true;
    if (keep) {
      const [attr, value] = keep;
      const again = [...element.querySelectorAll(`[${attr}]`)].find((e) => e.getAttribute(attr) === value);
      if (again) {
        again.focus();
        if (caret !== null && again.setSelectionRange) again.setSelectionRange(caret, caret);
      }
    }
  }

  function discard() {
    pending = null;
    reset = false;
  }

  function openPanel(name = "columns") {
    panel = name;
    render();
    element.querySelector(`[data-sb-search="${name}"]`)?.focus();
  }

  function closePanel({ focusTab = false } = {}) {
    const was = panel;
    panel = null;
    discard();
    render();
    if (focusTab && was) element.querySelector(`[data-sb-tab="${was}"]`)?.focus();
  }

  function toggleVisibility(props, on) {
    pending = new Set(checked());
    for (const p of props) {
      if (on) pending.add(p);
      else pending.delete(p);
    }
    render();
  }

  function apply() {
    const set = checked();
    if (set.size === 0) return;
    const base = reset ? {} : { ...columnSet(opts.module) };
    for (const c of leafCols()) {
      const on = set.has(c.prop);
      if (on === c.defaultShown) delete base[c.prop];
      else base[c.prop] = on;
    }
    saveColumnSet(opts.module, base);
    discard();
    render();
    opts.onApply?.();
  }

  function setGrouping(list) {
    opts.onGroupChange?.(list);
  }

  function toggleGroup(prop) {
    const list = grouping();
    setGrouping(list.includes(prop) ? list.filter((p) => p !== prop) : [...list, prop]);
  }

  function moveBy(prop, delta) {
    const movable = leafCols().filter((c) => canMove(c) && element.querySelector(`[data-sb-row="${CSS.escape(String(c.prop))}"]`));
    const at = movable.findIndex((c) => c.prop === prop);
    const neighbour = movable[at + delta];
    if (at < 0 || !neighbour) return;
    opts.onColumnMove?.(prop, neighbour.prop, delta > 0);
  }

  function moveInZone(prop, delta) {
    const list = grouping();
    const at = list.indexOf(prop);
    const to = at + delta;
    if (at < 0 || to < 0 || to >= list.length) return;
    list.splice(at, 1);
    list.splice(to, 0, prop);
    setGrouping(list);
  }

  element.addEventListener("click", (event) => {
    const t = event.target instanceof Element ? event.target : null;
    if (!t) return;
    const hit = (sel) => t.closest(sel);
    let e;
    if ((e = hit("[data-sb-tab]"))) {
      const name = e.getAttribute("data-sb-tab");
      if (panel === name) closePanel();
      else {
        if (panel !== null) discard();
        openPanel(name);
      }
    } else if ((e = hit("[data-sb-disclosure]"))) {
      const gid = e.getAttribute("data-sb-disclosure");
      const set = collapsed();
      if (set.has(gid)) set.delete(gid);
      else set.add(gid);
      render();
    } else if ((e = hit("[data-sb-handle]"))) {
      const prop = leafCols().find((c) => String(c.prop) === e.getAttribute("data-sb-handle"));
      if (prop && (canGroup(prop) || grouping().includes(prop.prop))) toggleGroup(prop.prop);
    } else if ((e = hit("[data-sb-ungroup]"))) {
      setGrouping(grouping().filter((p) => String(p) !== e.getAttribute("data-sb-ungroup")));
    } else if (hit("[data-sb-default]")) {
      pending = new Set(leafCols().filter((c) => c.defaultShown).map((c) => c.prop));
      reset = true;
      render();
    } else if (hit("[data-sb-cancel]")) {
      closePanel({ focusTab: true });
    } else if (hit("[data-sb-apply]")) {
      apply();
    } else if (hit("[data-sb-clear-all]")) {
      opts.onFilterClearAll?.();
    } else if ((e = hit("[data-sb-filter-open]"))) {
      const prop = leafCols().find((c) => String(c.prop) === e.getAttribute("data-sb-filter-open"))?.prop;
      if (prop !== undefined) opts.onFilterOpen?.(prop, e);
    } else if ((e = hit("[data-sb-filter-clear]"))) {
      const prop = leafCols().find((c) => String(c.prop) === e.getAttribute("data-sb-filter-clear"))?.prop;
      if (prop !== undefined) opts.onFilterClear?.(prop);
    }
  });

  element.addEventListener("change", (event) => {
    const t = event.target;
    if (t.matches?.("[data-sb-col]")) {
      const prop = leafCols().find((c) => String(c.prop) === t.getAttribute("data-sb-col"))?.prop;
      toggleVisibility([prop], t.checked);
    } else if (t.matches?.("[data-sb-group]")) {
      const gid = t.getAttribute("data-sb-group");
      const find = (nodes) => {
        for (const n of nodes) {
          if (!n.children) continue;
          if (n.id === gid) return n;
          const inner = find(n.children);
          if (inner) return inner;
        }
        return null;
      };
      const node = find(columnTreeOf(cols));
      if (node) toggleVisibility(leavesOf(node).map((l) => l.prop), t.checked);
    }
  });

  element.addEventListener("input", (event) => {
    const t = event.target;
    if (t.getAttribute?.("data-sb-search") === "columns") columnSearch = t.value;
    else if (t.getAttribute?.("data-sb-search") === "filters") filterSearch = t.value;
    else return;
    render();
  });

  element.addEventListener("keydown", (event) => {
    const t = event.target;
    if (event.key === "Escape" && panel) {
      event.stopPropagation();
      closePanel({ focusTab: true });
      return;
    }
    if (!event.altKey || (event.key !== "ArrowUp" && event.key !== "ArrowDown")) return;
    const delta = event.key === "ArrowUp" ? -1 : 1;
    if (t.hasAttribute?.("data-sb-handle")) {
      event.preventDefault();
      const prop = leafCols().find((c) => String(c.prop) === t.getAttribute("data-sb-handle"))?.prop;
      moveBy(prop, delta);
    } else if (t.hasAttribute?.("data-sb-zone-handle")) {
      event.preventDefault();
      const prop = grouping().find((p) => String(p) === t.getAttribute("data-sb-zone-handle"));
      moveInZone(prop, delta);
    }
  });

  // Dragging: a column's handle onto another column's row (before or after by
  // the pointer's half) or into the grouping zone; a zone entry within the zone.
  element.addEventListener("dragstart", (event) => {
    const t = event.target instanceof Element ? event.target : null;
    const handle = t?.closest("[data-sb-handle], [data-sb-zone-handle]");
    if (!handle) return;
    const fromZone = handle.hasAttribute("data-sb-zone-handle");
    const text = handle.getAttribute(fromZone ? "data-sb-zone-handle" : "data-sb-handle");
    const prop = leafCols().find((c) => String(c.prop) === text)?.prop;
    drag = { prop, from: fromZone ? "zone" : "list" };
    event.dataTransfer.effectAllowed = "move";
    event.dataTransfer.setData("text/plain", String(prop));
  });
  element.addEventListener("dragover", (event) => {
    if (!drag) return;
    const t = event.target instanceof Element ? event.target : null;
    if (t?.closest("[data-sb-zone]") || t?.closest("[data-sb-movable]")) event.preventDefault();
  });
  element.addEventListener("drop", (event) => {
    if (!drag) return;
    const t = event.target instanceof Element ? event.target : null;
    const { prop, from } = drag;
    drag = null;
    event.preventDefault();
    const zone = t?.closest("[data-sb-zone]");
    if (zone) {
      const list = grouping().filter((p) => p !== prop);
      const rows = [...zone.querySelectorAll("[data-sb-zone-row]")].filter((r) => r.getAttribute("data-sb-zone-row") !== String(prop));
      let index = rows.findIndex((r) => {
        const box = r.getBoundingClientRect();
        return event.clientY < box.top + box.height / 2;
      });
      if (index < 0) index = rows.length;
      list.splice(index, 0, prop);
      if (from === "zone" || canGroup(leafCols().find((c) => c.prop === prop))) setGrouping(list);
      return;
    }
    const row = t?.closest("[data-sb-movable]");
    if (row && from === "list") {
      const target = leafCols().find((c) => String(c.prop) === row.getAttribute("data-sb-row"))?.prop;
      if (target === undefined || target === prop) return;
      const box = row.getBoundingClientRect();
      opts.onColumnMove?.(prop, target, event.clientY > box.top + box.height / 2);
    }
  });
  element.addEventListener("dragend", () => {
    drag = null;
  });

  render();
  return {
    update(nextColumns, nextOptions) {
      if (nextOptions.module !== opts.module) {
        discard();
        columnSearch = "";
        filterSearch = "";
      }
      cols = nextColumns;
      opts = nextOptions;
      if (!element.isConnected) host.replaceChildren(element);
      render();
    },
    open: openPanel,
    close: () => closePanel(),
    get panel() {
      return panel;
    },
    element,
  };
}
