// The grid layer's DOM-free rules: visible columns, arranging, the archive
// column migration, the filter tree with journal-date matching, keyed
// selection ranges, Excel names and cells, auto-size widths.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { arrange, compareValues, filterKind, leaves, regroup, visibleProps, visualOrder } from "../src/grid/columns.js";
import { dateMatches, filterRows, normalizeDate, pruneTree, setColumnFilter } from "../src/grid/filter.js";
import { migrateArchive, normalizeViewRecord } from "../src/grid/store.js";
import { KeyedSelection, checkboxLabels } from "../src/grid/plugins/selection.js";
import { base64 } from "../src/grid/base64.js";
import { excelCell, fileName, sheetData, sheetName } from "../src/grid/excel.js";
import { autoSizeWidth } from "../src/grid/plugins/autosize.js";
import { clipboardCell } from "../src/lib/clipboard.js";

const DEFS = [
  { prop: "number", name: "Номер" },
  { prop: "status", name: "Статус" },
  { name: "Протокол", defaultVisible: false, children: [{ prop: "protocol:lab", name: "Лаборатория" }, { prop: "protocol:note", name: "Примечание" }] },
  { prop: "fileCount", name: "Файлов", defaultVisible: false },
];

describe("visible columns", () => {
  const arranged = arrange(DEFS);
  const cases = [
    { name: "defaults, inherited through groups", set: {}, grouping: [], shown: ["number", "status"] },
    { name: "a column set hides the number column", set: { number: false }, grouping: [], shown: ["status"] },
    { name: "a hidden-by-default child is shown", set: { "protocol:lab": true }, grouping: [], shown: ["number", "status", "protocol:lab"] },
    { name: "nothing shown gives the first default column", set: { number: false, status: false }, grouping: [], shown: ["number"] },
    { name: "grouping columns are always shown", set: {}, grouping: ["fileCount"], shown: ["number", "status", "fileCount"] },
    { name: "non-boolean members count as unset", set: { number: "no" }, grouping: [], shown: ["number", "status"] },
  ];
  for (const c of cases) {
    test(c.name, () => assert.deepEqual([...visibleProps(arranged, c.set, c.grouping)], c.shown));
  }

  test("arranging applies order, clamped widths and pins; groups with no shown child vanish", () => {
    const cols = arrange(DEFS, { order: ["fileCount", "status"], widths: { status: 5000, number: 10 }, pins: { number: "colPinEnd" } });
    assert.deepEqual(cols.map((c) => c.prop), ["fileCount", "status", "number", "protocol:lab", "protocol:note"]);
    assert.equal(cols.find((c) => c.prop === "status").size, 1200);
    assert.equal(cols.find((c) => c.prop === "number").size, 50);
    assert.deepEqual(visualOrder(cols).map((c) => c.prop).at(-1), "number");
    const shown = cols.filter((c) => ["status", "fileCount"].includes(c.prop));
    const tree = regroup(shown, (c) => ({ prop: c.prop }));
    assert.deepEqual(tree, [{ prop: "fileCount" }, { prop: "status" }]);
    const withGroup = regroup(cols.filter((c) => c.prop.startsWith("protocol:")), (c) => ({ prop: c.prop }));
    assert.deepEqual(withGroup, [{ name: "Протокол", children: [{ prop: "protocol:lab" }, { prop: "protocol:note" }] }]);
    assert.equal(leaves(DEFS).find((l) => l.def.prop === "protocol:lab").defaultShown, false);
  });

  test("filter kinds by column", () => {
    assert.equal(filterKind({ prop: "status" }), "selection");
    assert.equal(filterKind({ prop: "x", protocolStatus: true }), "selection");
    assert.equal(filterKind({ prop: "at", journalDate: true }), "date");
    assert.equal(filterKind({ prop: "customer" }), "input");
    assert.equal(filterKind({ prop: "customer", filter: false }), null);
  });

  test("comparison: numbers numerically, texts with the Russian collator", () => {
    assert.ok(compareValues(2, 10) < 0);
    assert.ok(compareValues("П-2", "П-10") < 0);
    assert.equal(compareValues("ёж", "Еж"), 0);
  });
});

describe("archive column migration", () => {
  const state = {
    order: ["customer", "in_archive", "number", "title"],
    widths: { in_archive: 80, customer: 200, title: 90 },
    pins: { customer: "colPinStart", number: "colPinEnd", status: "colPinEnd" },
    grouping: ["protocol:in_archive", "status"],
    sort: [{ prop: "in_archive", order: "asc" }, { prop: "customer", order: "desc" }],
    filter: { type: "group", op: "and", children: [{ type: "condition", field: "in_archive", kind: "eq", value: "1" }, { type: "not", child: { type: "condition", field: "title", kind: "eq", value: "x" } }] },
  };
  const record = normalizeViewRecord({ current: state, views: [{ id: "1,2,3,4", name: "A", current: state, visibility: { in_archive: true, "protocol:id": false, title: true } }] });

  test("from no version: flags and titles go, fixed leading columns lead", () => {
    const { record: out, set, changed } = migrateArchive(record, { in_archive: true, "protocol:id": false, status: false });
    assert.equal(changed, true);
    assert.equal(out.archiveColumnsVersion, 2);
    assert.deepEqual(out.current.order, ["protocol:id", "number", "protocolDate", "technicalRecordDocument", "protocolDocument", "actDocument", "customer"]);
    assert.deepEqual(out.current.widths, { customer: 200 });
    assert.deepEqual(out.current.pins, { status: "colPinEnd" });
    assert.deepEqual(out.current.grouping, ["status"]);
    assert.deepEqual(out.current.sort, [{ prop: "customer", order: "desc" }]);
    assert.equal(out.current.filter, undefined);
    assert.deepEqual(set, { status: false });
    assert.deepEqual(out.views[0].visibility, {});
    assert.deepEqual(out.views[0].current.order, out.current.order);
  });

  test("from version 1: only the flag columns go", () => {
    const { record: out } = migrateArchive({ ...record, archiveColumnsVersion: 1 }, {});
    assert.deepEqual(out.current.order, ["customer", "number", "title"]);
    assert.deepEqual(out.current.pins, { customer: "colPinStart", number: "colPinEnd", status: "colPinEnd" });
    assert.deepEqual(out.current.filter.children, [{ type: "not", child: { type: "condition", field: "title", kind: "eq", value: "x" } }]);
  });

  test("version 2 is left alone; unreadable records count as empty", () => {
    const current = { ...record, archiveColumnsVersion: 2 };
    assert.equal(migrateArchive(current, {}).changed, false);
    assert.deepEqual(normalizeViewRecord("nonsense"), { current: {}, views: [], defaultView: null });
  });
});

describe("filters", () => {
  test("date normalisation", () => {
    const cases = [
      ["2026-03-05", "2026-03-05"],
      ["5.3.2026", "2026-03-05"],
      ["05.03.2026", "2026-03-05"],
      ["31.02.2026", null],
      ["2026-02-30", null],
      ["29.02.2024", "2024-02-29"],
      ["не дата", null],
    ];
    for (const [input, want] of cases) assert.equal(normalizeDate(input), want, input);
  });

  test("an ISO date-time counts by its local date", () => {
    const at = new Date(2026, 2, 5, 23, 30);
    const iso = at.toISOString();
    assert.equal(normalizeDate(iso), "2026-03-05");
  });

  test("journal-date matching", () => {
    const cases = [
      ["eq", "05.03.2026", "2026-03-05", true],
      ["eq", "2026-03-05", "5.3.2026", true],
      ["eq", "05.03.2026", "06.03.2026", false],
      ["contains", "05.03.2026", "03.2026", true],
      ["contains", "2026-03-05", "05.03", true],
      ["begins", "2026-03-05", "2026-03", true],
      ["eq", "31.02.2026", "31.02.2026", true],
      ["contains", "", "2026", false],
    ];
    for (const [kind, cell, typed, want] of cases) assert.equal(dateMatches(kind, cell, typed), want, `${kind} ${cell} ${typed}`);
  });

  const columns = new Map(
    ["name", "status", "at", "code"].map((prop) => [
      prop,
      {
        def: { prop, journalDate: prop === "at" },
        text: (row) => String(row[prop] ?? ""),
        matchTexts: prop === "code" ? (row) => [row.codeText] : null,
      },
    ]),
  );
  const rows = [
    { id: 1, name: "Альфа", status: "Подписан", at: "01.03.2026", code: "S1", codeText: "Север" },
    { id: 2, name: "Бета", status: "", at: "2026-03-02", code: "S2", codeText: "Юг" },
    { id: 3, name: "альфа-2", status: "Выдан", at: "03.03.2026", code: "S1", codeText: "Север" },
  ];
  const ids = (tree) => filterRows(rows, tree, columns).map((r) => r.id);
  const cond = (field, kind, value) => ({ type: "condition", field, kind, value });

  test("conditions, negations, groups and value lists", () => {
    const cases = [
      [cond("name", "contains", "АЛЬФА"), [1, 3]],
      [cond("name", "notContains", "альфа"), [2]],
      [cond("name", "eq", "бета"), [2]],
      [cond("name", "notEq", "бета"), [1, 3]],
      [cond("name", "begins", "аль"), [1, 3]],
      [cond("status", "empty"), [2]],
      [cond("status", "notEmpty"), [1, 3]],
      [cond("status", "selection", ["Выдан", ""]), [2, 3]],
      [cond("at", "eq", "2.3.2026"), [2]],
      [cond("code", "contains", "север"), [1, 3]],
      [{ type: "not", child: cond("name", "contains", "2") }, [1, 2]],
      [{ type: "group", op: "or", children: [cond("name", "eq", "бета"), cond("status", "eq", "выдан")] }, [2, 3]],
      [{ type: "group", op: "and", children: [cond("name", "contains", "альфа"), cond("status", "eq", "выдан")] }, [3]],
      [cond("gone", "eq", "x"), [1, 2, 3]],
    ];
    for (const [tree, want] of cases) assert.deepEqual(ids(tree), want, JSON.stringify(tree));
  });

  test("a column's filter replaces its part of the tree; pruning drops missing columns", () => {
    let tree = setColumnFilter(undefined, "name", cond("name", "contains", "a"));
    tree = setColumnFilter(tree, "status", cond("status", "empty"));
    tree = setColumnFilter(tree, "name", cond("name", "eq", "b"));
    assert.deepEqual(tree.children.map((c) => [c.field, c.kind]), [["status", "empty"], ["name", "eq"]]);
    assert.equal(tree.version, 1);
    assert.deepEqual(pruneTree(tree, (f) => f === "name").children.map((c) => c.field), ["name"]);
  });
});

describe("keyed selection", () => {
  const visible = ["a", "b", "c", "d", "e"];
  test("Shift ranges replace, with Ctrl/Cmd add, and the anchor stays", () => {
    const s = new KeyedSelection({});
    s.click("b", visible);
    s.click("d", visible, { shift: true });
    assert.deepEqual(s.keys(), ["b", "c", "d"]);
    s.click("a", visible, { shift: true, add: true });
    assert.deepEqual(s.keys().sort(), ["a", "b", "c", "d"]);
    assert.equal(s.anchor, "b");
    // An anchor that is not visible any more: the click toggles and anchors.
    s.click("e", ["e", "a"], { shift: true });
    assert.deepEqual(s.keys().sort(), ["a", "b", "c", "d", "e"]);
    assert.equal(s.anchor, "e");
    s.click("e", visible, { mode: "replace" });
    assert.deepEqual(s.keys(), ["e"]);
  });

  test("header state and outside keys", () => {
    const s = new KeyedSelection({});
    assert.equal(s.headerState([]), "disabled");
    s.set(["a", "x"]);
    assert.equal(s.headerState(["a"]), "checked");
    assert.equal(s.headerState(["a", "b"]), "mixed");
    assert.deepEqual(s.outside(["a", "b"]), ["x"]);
    assert.equal(s.set(["x", "a"]), false);
    s.headerClick(["a", "b"]);
    assert.deepEqual(s.keys(), []);
    s.headerClick(["a", "b"]);
    assert.deepEqual(s.keys(), ["a", "b"]);
  });

  test("checkbox names carry version and id only for repeated numbers", () => {
    const labels = checkboxLabels([
      { id: "1", number: "П-1" },
      { id: "2", number: "П-2", version: 1 },
      { record: { id: "3" }, number: "П-2", version: 2 },
    ]);
    assert.deepEqual([...labels.values()], ["Выбрать протокол П-1", "Выбрать протокол П-2, версия 1, ID 2", "Выбрать протокол П-2, версия 2, ID 3"]);
  });
});

describe("Excel", () => {
  test("names from the title", () => {
    const march5 = new Date(2026, 2, 5, 12);
    assert.equal(sheetName("Журнал выдачи"), "Журнал выдачи");
    assert.equal(fileName("Журнал выдачи", march5), "Журнал_выдачи_2026-03-05.xlsx");
    assert.equal(sheetName("a[b]:c*d?e/f\\g"), "a b c d e f g");
    assert.equal(sheetName("  "), "Журнал");
    assert.equal(fileName('<>:"|?*', march5), "Журнал_2026-03-05.xlsx");
    assert.equal(Array.from(sheetName("😀".repeat(40))).length, 31);
    const long = fileName("Ж".repeat(200), march5);
    assert.equal(long, `${"Ж".repeat(92)}_2026-03-05.xlsx`);
    assert.ok(Buffer.byteLength(long) < 256);
    assert.equal(fileName("a\tb  c", march5), "ab_c_2026-03-05.xlsx");
  });

  test("cells: texts stay texts, never formulas", () => {
    for (const text of ["=1+1", "+7", "-5", "@x"]) assert.deepEqual(excelCell(text), { type: String, value: text });
    assert.deepEqual(excelCell(3), { type: Number, value: 3 });
    assert.deepEqual(excelCell(true), { type: Boolean, value: true });
    assert.equal(excelCell(Number.NaN), null);
    assert.equal(excelCell({}), null);
    assert.equal(excelCell(null), null);
  });

  test("header groups span their columns; header cells carry the style", () => {
    const data = sheetData([{ name: "A" }, { name: "B", groupName: "G" }, { name: "C", groupName: "G" }], [["x", 1, "=2"]]);
    assert.equal(data.length, 3);
    assert.equal(data[0][1].value, "G");
    assert.equal(data[0][1].columnSpan, 2);
    assert.equal(data[0][2], null);
    assert.equal(data[1][0].backgroundColor, "#E8EEF9");
    assert.equal(data[1][0].borderColor, "#B0BEC5");
    assert.equal(data[1][0].fontWeight, "bold");
    assert.equal(data[1][0].align, "center");
  });

  test("base64 in chunks matches Node's", () => {
    const bytes = new Uint8Array(100_000).map((_, i) => (i * 31) % 256);
    assert.equal(base64(bytes), Buffer.from(bytes).toString("base64"));
  });
});

test("auto-size: header +54, cells +14, clamped to 70..620, document states not measured", () => {
  const measure = { headerWidth: (t) => t.length * 10, cellWidth: (t) => t.length * 10 };
  const col = { name: "Ном", def: { prop: "n" } };
  assert.equal(autoSizeWidth(col, [{ n: "x" }], measure), 84);
  assert.equal(autoSizeWidth(col, [{ n: "x".repeat(20) }], measure), 214);
  assert.equal(autoSizeWidth(col, [{ n: "x".repeat(200) }], measure), 620);
  assert.equal(autoSizeWidth({ name: "", def: { prop: "n", documentState: true } }, [{ n: "x".repeat(50) }], measure), 70);
  assert.equal(clipboardCell("a\t\tb\r\nc"), "a b c");
});

test("a workbook above 32 MiB or not written is refused before the save dialog; the answer of the save is the result", async () => {
  const { exportWorkbook, MAX_WORKBOOK_BYTES, TEXT_TOO_BIG, TEXT_NO_COLUMNS, TEXT_NOT_READY } = await import("../src/grid/excel.js");
  const calls = [];
  const save = async (name, data) => {
    calls.push([name, data.length]);
    return false;
  };
  const columns = [{ name: "A" }];
  // The writer's answer: the workbook's size and its text (none above the limit).
  const over = () => Promise.resolve({ size: MAX_WORKBOOK_BYTES + 1, base64: "" });
  await assert.rejects(exportWorkbook({ columns, rows: [], title: "Журнал", save, build: over }), { message: TEXT_TOO_BIG });
  assert.deepEqual(calls, []);
  await assert.rejects(exportWorkbook({ columns: [], rows: [], title: "Журнал", save, build: over }), { message: TEXT_NO_COLUMNS });
  // A writer that fails to load or to write.
  const broken = () => Promise.reject(new TypeError("Failed to fetch dynamically imported module"));
  await assert.rejects(exportWorkbook({ columns, rows: [], title: "Журнал", save, build: broken }), { message: TEXT_NOT_READY });
  assert.deepEqual(calls, []);
  const exact = () => Promise.resolve({ size: 3, base64: "AAAA" });
  assert.equal(await exportWorkbook({ columns, rows: [], title: "Журнал", save, build: exact, now: new Date(2026, 2, 5) }), false);
  assert.deepEqual(calls, [["Журнал_2026-03-05.xlsx", 4]]);
});
