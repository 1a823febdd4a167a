// The main window's pure rules and the binding map, without a browser.

import assert from "node:assert/strict";
import { test } from "node:test";
import { failureText } from "../src/lib/connection.js";
import { APP_PREFIX, JOURNAL_SAVE, createStorageBackend } from "../src/main/backend.js";
import {
  clampFontSize,
  formatCount,
  originKey,
  progressView,
  rootFontSize,
  sameOrigin,
  statusTone,
  syncSummary,
} from "../src/main/rules.js";

test("failureText masks typed secrets, longest first, and never throws", () => {
  for (const [args, expected] of [
    [["Не удалось сохранить настройки.", new Error("  сервер отклонил код abc123  ")], "Не удалось сохранить настройки. сервер отклонил код abc123"],
    [["P.", new Error("код abc123 неверен"), "abc123"], "P. код •••• неверен"],
    // The longer secret goes first, so no tail of it is left behind.
    [["P.", "abc и abc123 и abc", "abc", "abc123"], "P. •••• и •••• и ••••"],
    [["P.", "ключ K1 и пароль pw", "", "K1", "pw"], "P. ключ •••• и пароль ••••"],
    [["P.", new Error("")], "P."],
    [["P.", undefined], "P."],
    [["P.", null], "P."],
    [["P.", {}], "P. [object Object]"],
    [["P.", { message: " текст " }], "P. текст"],
    [["P.", 42], "P. 42"],
  ]) {
    assert.equal(failureText(...args), expected, JSON.stringify(args));
  }
});

test("statusTone maps states case-insensitively", () => {
  const table = {
    error: ["error", "FAILED", "failure"],
    warn: ["warning", "offline", "waiting", "pending", "busy", "Running", "partial", "unconfigured"],
    good: ["ok", "ready", "success", "completed"],
    neutral: ["idle", "disabled", "", undefined, null, "errors"],
  };
  for (const [tone, states] of Object.entries(table)) {
    for (const state of states) assert.equal(statusTone(state), tone, String(state));
  }
});

test("numbers show with Russian grouping or as unknown", () => {
  for (const [value, text] of [
    [0, "0"],
    [1234, "1\u00a0234"],
    [1234567, "1\u00a0234\u00a0567"],
    [-1, "Нет сведений"],
    [1.5, "Нет сведений"],
    ["12", "Нет сведений"],
    [2 ** 53, "Нет сведений"],
    [null, "Нет сведений"],
  ]) {
    assert.equal(formatCount(value), text, String(value));
  }
});

test("text size is 10 to 18, else 14", () => {
  for (const [value, size] of [
    [10, 10],
    [18, 18],
    [25, 14],
    [9, 14],
    [14.5, 14],
    ["16", 16],
    [null, 14],
    [undefined, 14],
  ]) {
    assert.equal(clampFontSize(value), size, String(value));
  }
  assert.equal(rootFontSize(14), "87.5%");
  assert.equal(rootFontSize(16), "100%");
});

test("origin comparison keeps the typed port and completes bare names", () => {
  for (const [text, key] of [
    ["lab", "https://lab.molvex.ru"],
    ["  LAB  ", "https://lab.molvex.ru"],
    ["lab:8443", "https://lab.molvex.ru:8443"],
    ["lab.example.org", "https://lab.example.org"],
    ["lab.example.org:443", "https://lab.example.org:443"],
    ["https://Lab.Example.org/path?q=1", "https://lab.example.org"],
    ["//lab.example.org", "https://lab.example.org"],
    ["http://lab.example.org", "https://lab.example.org"],
    ["localhost", "https://localhost"],
    ["[::1]:8080", "https://[::1]:8080"],
    ["ftp://lab.example.org", ""],
    ["https://user:pw@lab.example.org", ""],
    ["https://", ""],
    ["", ""],
    [null, ""],
  ]) {
    assert.equal(originKey(text), key, String(text));
  }
  assert.ok(sameOrigin("lab", "https://lab.molvex.ru"));
  assert.ok(!sameOrigin("lab.example.org:443", "https://lab.example.org"));
});

test("the sync summary comes from the record, else from the message", () => {
  for (const [status, summary] of [
    [{ summary: { seen: 3, imported: 2, failed: 1 }, message: "Проверено: 9. Принято новых комплектов: 9." }, { seen: 3, imported: 2, failed: 1 }],
    [{ message: "Проверено: 1 234. Принято новых комплектов: 5." }, { seen: 1234, imported: 5, failed: 0 }],
    [{ message: "Проверено:1\u00a0234 .Принято новых комплектов: 1\u202f000. Требуют внимания: 7." }, { seen: 1234, imported: 1000, failed: 7 }],
    [{ summary: { seen: 3, imported: -1, failed: 0 }, message: "Проверено: 3. Принято новых комплектов: 0." }, { seen: 3, imported: 0, failed: 0 }],
    [{ message: "Загружаем комплекты из Molvex" }, null],
    [{}, null],
    [null, null],
  ]) {
    assert.deepEqual(syncSummary(status), summary, JSON.stringify(status));
  }
});

test("the progress panel's texts follow the phase and the counters", () => {
  const run = (progress) => ({ state: "running", progress });
  for (const [status, view] of [
    [
      run({ phase: "processing", processed: 3, total: 10, imported: 2, skipped: 1, failed: 0 }),
      { stage: "Проверяем и принимаем комплекты.", count: "Обработано 3 из 10. Осталось 7.", detail: "Принято 2. Пропущено 1. Требуют внимания 0.", percent: 30 },
    ],
    [
      run({ phase: "acknowledging", processed: 4, pageRemaining: 6, imported: 4, skipped: 0, failed: 0 }),
      { stage: "Подтверждаем приём в Molvex.", count: "Обработано 4. На текущей странице осталось 6.", detail: "Принято 4. Пропущено 0. Требуют внимания 0.", percent: null },
    ],
    // A total below processed plus the page remainder does not count.
    [
      run({ phase: "listing", processed: 5, total: 6, pageRemaining: 3, imported: 0, skipped: 0, failed: 0 }),
      { stage: "Получаем список комплектов из Molvex.", count: "Обработано 5. На текущей странице осталось 3.", detail: "Принято 0. Пропущено 0. Требуют внимания 0.", percent: null },
    ],
    [
      run({ phase: "finishing", processed: 0, total: 0 }),
      { stage: "Сохраняем результат синхронизации.", count: "Обработано 0 из 0. Осталось 0.", detail: "Принято 0. Пропущено 0. Требуют внимания 0.", percent: 100 },
    ],
    [run({ phase: "strange" }), { stage: "Подключаемся к Molvex и проверяем локальный архив.", count: "Обработано 0. Общее количество уточняется.", detail: "Принято 0. Пропущено 0. Требуют внимания 0.", percent: null }],
    [{ state: "success", progress: { processed: 9 } }, { stage: "Подключаемся к Molvex и проверяем локальный архив.", count: "Обработано 0. Общее количество уточняется.", detail: "", percent: null }],
    [run({ phase: "downloading", processed: 1, total: 3 }), { stage: "Загружаем комплект из Molvex.", count: "Обработано 1 из 3. Осталось 2.", detail: "Принято 0. Пропущено 0. Требуют внимания 0.", percent: 33 }],
  ]) {
    assert.deepEqual(progressView(status), view, JSON.stringify(status));
  }
});

test("storageBackend has 36 members calling the bound names with the page's arguments", async () => {
  const seen = [];
  const runtime = {
    call: async (name, args) => (seen.push([name, args]), "ok"),
    openURL: async (url) => seen.push(["openURL", [url]]),
    clipboardText: async () => (seen.push(["clipboardText", []]), "text"),
    chooseFolder: async (options) => (seen.push(["chooseFolder", [options]]), "/x"),
    onEvent: (name) => seen.push(["onEvent", [name]]),
  };
  const backend = createStorageBackend(runtime);
  assert.equal(Object.keys(backend).length, 36);
  assert.deepEqual(seen, [["onEvent", ["app:about"]]]);
  seen.length = 0;

  const A = APP_PREFIX;
  const table = [
    ["getSettings", [], A + "GetSettings", []],
    ["saveSettings", [{ fontSize: 14 }], A + "SaveSettings", [{ fontSize: 14 }]],
    ["openArchiveFolder", [], A + "OpenArchiveFolder", []],
    ["getStatus", ["archive"], A + "GetStatus", ["archive"]],
    ["getBackground", ["backup"], A + "GetBackground", ["backup"]],
    ["setBackground", ["archive", true], A + "SetBackground", ["archive", true]],
    ["listArchive", [], A + "ListArchive", []],
    ["syncArchive", [], A + "SyncArchive", []],
    ["exportArchiveTransfer", [], A + "ExportArchiveTransfer", []],
    ["importArchiveTransfer", [], A + "ImportArchiveTransfer", []],
    ["exportArchive", ["e1", { recipient: "r" }], A + "ExportArchive", ["e1", { recipient: "r" }]],
    ["exportArchiveToDirectory", ["e1", "/d", {}], A + "ExportArchiveToDirectory", ["e1", "/d", {}]],
    ["setArchiveRetention", ["e1", { until: "2030-01-01" }], A + "SetArchiveRetention", ["e1", { until: "2030-01-01" }]],
    ["destroyArchive", ["e1", { actNumber: "1" }], A + "DestroyArchive", ["e1", { actNumber: "1" }]],
    ["getSignatureStatus", [], A + "GetSignatureStatus", []],
    ["getSignatureCertificates", [], A + "GetSignatureCertificates", []],
    ["verifyArchiveSignature", ["e1", "a.pdf", "a.sig"], A + "VerifyArchiveSignature", ["e1", "a.pdf", "a.sig"]],
    ["verifyArchiveSignature", ["e1", "a.pdf", "a.sig", true], A + "VerifyArchiveSignatureOnline", ["e1", "a.pdf", "a.sig"]],
    ["signArchiveScan", ["e1", "a.pdf", { thumbprint: "t" }], A + "SignArchiveScan", ["e1", "a.pdf", { thumbprint: "t" }]],
    ["planArchiveScanSigning", [["e1"], { thumbprint: "t" }], A + "PlanArchiveScanSigning", [["e1"], { thumbprint: "t" }]],
    ["signArchiveScans", ["tok"], A + "SignArchiveScans", ["tok"]],
    ["listArchiveEvents", [], A + "ListArchiveEvents", []],
    ["getArchiveFormSuggestions", [], A + "GetArchiveFormSuggestions", []],
    ["saveJournalExcel", ["Журнал_2026-01-01.xlsx", "UEs="], JOURNAL_SAVE, ["Журнал_2026-01-01.xlsx", "UEs="]],
    ["runBackup", [{ full: true }], A + "RunBackup", [{ full: true }]],
    ["runBackupProfile", ["p1", {}], A + "RunBackupProfile", ["p1", {}]],
    ["readBackupSetupKey", ["key"], A + "ReadBackupSetupKey", ["key"]],
    ["checkBackupConnection", ["p1", "https://s", "code"], A + "CheckBackupConnection", ["p1", "https://s", "code"]],
    ["getBackupPlatformStatus", [], A + "GetBackupPlatformStatus", []],
    ["previewLegacyBackup", [], A + "PreviewLegacyBackup", []],
    ["importLegacyBackup", ["rev"], A + "ImportLegacyBackup", ["rev"]],
    ["getBackupProfileStatus", ["p1"], A + "GetBackupProfileStatus", ["p1"]],
    ["getBackupProfileBackground", ["p1"], A + "GetBackupProfileBackground", ["p1"]],
    ["setBackupProfileBackground", ["p1", false], A + "SetBackupProfileBackground", ["p1", false]],
    // A missing trailing argument travels as null, extra ones are dropped.
    ["getStatus", [], A + "GetStatus", [null]],
    ["listArchive", ["extra"], A + "ListArchive", []],
  ];
  for (const [member, args, name, sent] of table) {
    seen.length = 0;
    assert.equal(await backend[member](...args), "ok", member);
    assert.deepEqual(seen, [[name, sent]], member);
  }
  seen.length = 0;
  await backend.openExternal("https://molvex.ru/");
  assert.equal(await backend.readClipboardText(), "text");
  assert.equal(await backend.chooseDirectory(), "/x");
  assert.deepEqual(seen, [
    ["openURL", ["https://molvex.ru/"]],
    ["clipboardText", []],
    ["chooseFolder", [{ title: "Выбор папки", canChooseDirectories: true, canCreateDirectories: true, canChooseFiles: false }]],
  ]);
  const covered = new Set([...table.map(([m]) => m), "openExternal", "readClipboardText", "chooseDirectory"]);
  assert.deepEqual([...covered].sort(), Object.keys(backend).sort());
});
