// The archive pages' pure rules without a browser: field display tables,
// date forms, document states, list filters, event categories and texts.

import assert from "node:assert/strict";
import { test } from "node:test";
import { fieldText, monthForm, statusCode, statusText } from "../src/main/archive-fields.js";
import { archiveColumns, documentCells, dueForDestruction, extraFields, needsSigning, protocolId, widenedProps } from "../src/main/archive-rules.js";
import { eventCategory, eventColumns, eventDetail, operationText, widenedEventProps } from "../src/main/events-rules.js";
import { formatDate, formatDateTime, formatRetentionDate } from "../src/main/rules.js";

process.env.TZ = "Europe/Moscow";

test("protocol status texts and their sort codes", () => {
  for (const [value, text, code] of [
    ["-10", "Заявка снята", -10],
    [3, "Черновик", 3],
    ["7", "В работе", 7],
    ["15", "Утвержден", 15],
    ["42", "Выпущен", 42],
    ["90", "Отозван", 90],
    ["120", "Неизвестный статус (код 120)", 120],
    ["выпущен", "выпущен", 15],
    ["Аннулирован", "Аннулирован", 90],
    ["", "Нет сведений", null],
  ]) {
    assert.equal(statusText(value), text, String(value));
    assert.equal(statusCode(value), code, String(value));
  }
});

test("field display tables, flags and the month form", () => {
  for (const [key, value, text] of [
    ["ltp", "13", "Грузопассажирский"],
    ["ltp", "99", "99"],
    ["mr", "--", "Не указано"],
    ["grounding", "3", "TNC-S (смешанный)"],
    ["has_act", "true", "Есть"],
    ["has_act", "2", "Частично"],
    ["w_print", "f", "Не печатался"],
    ["door", "t", "t"],
    ["mtn", "2026-3", "Март 2026"],
    ["mtn", "11.2025", "Ноябрь 2025"],
    ["mtn", "2/2026", "Февраль 2026"],
    ["mtn", "15.05.2026", "Май 2026"],
    ["mtn", "сентябрь 2026", "Сентябрь 2026"],
    ["mtn", "13.2026", "13.2026"],
    ["customer", "<b>", "<b>"],
  ]) {
    assert.equal(fieldText(key, value), text, `${key}=${value}`);
  }
  assert.equal(monthForm("января 2027"), "Январь 2027");
});

test("date forms", () => {
  for (const [fn, value, text] of [
    [formatDate, "2026-03-01", "01.03.2026"],
    [formatDate, "1.3.2026", "01.03.2026"],
    [formatDate, "31.02.2026", "31.02.2026"],
    [formatDate, "", "Нет сведений"],
    [formatDateTime, "2026-12-15T21:30:00Z", "16.12.2026 00:30"],
    [formatDateTime, null, "Нет сведений"],
    [formatRetentionDate, "2030-01-01", "01.01.2030"],
    [formatRetentionDate, undefined, "Нет сведений"],
  ]) {
    assert.equal(fn(value), text, `${fn.name}(${value})`);
  }
});

test("document states of the file columns", () => {
  const d = (path, kind, extra = {}) => ({ path, sha256: "x", kind, ...extra });
  const cells = (documents) => Object.fromEntries(Object.entries(documentCells({ documents })).map(([k, v]) => [k, v.label]));
  for (const [documents, expected] of [
    [undefined, { technicalRecord: "Нет сведений", protocol: "Нет сведений", act: "Нет сведений" }],
    [[], { technicalRecord: "Нет сведений", protocol: "Нет сведений", act: "Нет сведений" }],
    [[d("TechRecord.PDF", "scan"), d("aktn", "electronic")], { technicalRecord: "Скан", protocol: "Файл отсутствует", act: "Электронный" }],
    [
      [d("signed/protocol.pdf", "electronic"), d("protocol.png", "scan"), d("protocol.png.sig", "signature", { signs: "protocol.png", local: true })],
      { technicalRecord: "Файл отсутствует", protocol: "Электронный, Скан с ЭЦП", act: "Файл отсутствует" },
    ],
    [[d("Protocol.zip", "attachment"), d("scans/protocol.pdf", "scan")], { technicalRecord: "Файл отсутствует", protocol: "Электронный", act: "Файл отсутствует" }],
    [[d("akt.pdf", "attachment")], { technicalRecord: "Файл отсутствует", protocol: "Файл отсутствует", act: "Файл отсутствует" }],
  ]) {
    assert.deepEqual(cells(documents), expected, JSON.stringify(documents));
  }
});

test("list filters, protocol ids and extra field columns", () => {
  const today = "2026-12-16";
  for (const [until, due] of [
    ["2026-12-16", false],
    ["2026-12-15", true],
    ["15.12.2026", true],
    ["2026-02-31", false],
    ["", false],
  ]) {
    assert.equal(dueForDestruction({ retention: { until } }, today), due, until);
  }
  const scan = { path: "protocol.jpg", kind: "scan" };
  assert.equal(needsSigning({ documents: [scan] }), true);
  assert.equal(needsSigning({ documents: [scan, { path: "p.sig", kind: "signature", signs: "protocol.jpg" }] }), false);
  assert.equal(needsSigning({}), false);

  const f = (key, value, label = "", group = "") => ({ key, value, label, group });
  assert.equal(protocolId({ sourceId: 12, protocolFields: [f("id", "5")] }), "12");
  assert.equal(protocolId({ protocolFields: [f("id", "5")] }), "5");
  assert.equal(protocolId({ protocolFields: [f("id", "-5")] }), "");
  assert.deepEqual(
    extraFields([
      { protocolFields: [f("pdate", "2026-01-01"), f("ltp", "13", "Тип лифта", "Лифт"), f("x", "1", "Название"), f("y", "2")] },
      { protocolFields: [f("ltp", "12", "Другой"), f("z", "3", "", "Лифт")] },
    ]),
    [
      { key: "ltp", label: "Тип лифта", group: "Лифт" },
      { key: "y", label: "y", group: "Общие сведения" },
      { key: "z", label: "z", group: "Лифт" },
    ],
  );
});

test("event categories, operation texts and issued kinds", () => {
  for (const [kind, category, text] of [
    ["Import", "receipt", "Приём"],
    ["archive-import", "receipt", "Приём"],
    ["issue_prepared", "issue", "Сохранена копия"],
    ["issue-cancelled", "issue", "Выдача отменена"],
    ["Destroy_Pending", "destruction", "Уничтожение прервано"],
    ["destruction", "destruction", "Уничтожение"],
    ["retention", "", "retention"],
  ]) {
    assert.equal(eventCategory(kind), category, kind);
    assert.equal(operationText(kind), text, kind);
  }
  assert.equal(eventDetail({ detail: "Копия", issueDocuments: ["act", "protocol"] }), "Копия · Протокол, Акт");
  assert.equal(eventDetail({ detail: "Копия", issueDocuments: [] }), "Копия");
});

test("above the text size 14 every column widens but the free texts", () => {
  const columns = archiveColumns([{ key: "mtn", label: "Месяц", group: "Сроки" }], {}, () => "");
  assert.deepEqual(widenedProps(columns), [
    "protocol:id",
    "number",
    "protocolDate",
    "technicalRecordDocument",
    "protocolDocument",
    "actDocument",
    "status",
    "version",
    "retention",
    "importedAt",
    "fileCount",
    "protocol:mtn",
  ]);
  for (const [view, props] of [
    ["all", ["at", "operation"]],
    ["sync", ["number", "version", "registerId"]],
    ["destruction", ["at", "operation", "actNumber", "actDate", "retainUntil", "basis", "actor", "entryId"]],
  ]) {
    assert.deepEqual(widenedEventProps(eventColumns(view, () => "")), props, view);
  }
});
