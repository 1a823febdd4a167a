// The backup pages' pure rules, without a browser: progress texts, sizes,
// elapsed times, dump lines, run outcomes and the profile list.

import assert from "node:assert/strict";
import { test } from "node:test";
import {
  backupProfilesOf,
  databaseLine,
  elapsedText,
  formatBytes,
  groupNotice,
  hasRemarks,
  networkFolder,
  progressTexts,
  runNotice,
  runOutcome,
  validRunResult,
} from "../src/main/backup-rules.js";

const NB = "\u00a0";
// Local times are checked in a fixed zone.
process.env.TZ = "Europe/Moscow";

test("progress texts by stage: measure, percentage and details", () => {
  for (const [progress, expected] of [
    [{ stage: "planning", total: 0 }, { stage: "Составляем план загрузки", measure: "Все файлы уже сохранены", percent: null, details: [] }],
    [
      { stage: "downloadingPack", bytes: 1536, totalBytes: 3072, pack: 2, packs: 5 },
      { stage: "Загружаем пакет файлов", measure: "Загружено 1,5 КиБ из 3 КиБ", percent: 50, details: ["Пакет 2 из 5"] },
    ],
    [
      { stage: "planning", total: 12345, packs: 3 },
      { stage: "Составляем план загрузки", measure: `К загрузке: 12${NB}345 файлов`, percent: null, details: ["Пакетов: 3"] },
    ],
    [
      { stage: "readingList", files: 1200, folders: 7 },
      { stage: "Читаем список файлов", measure: "", percent: null, details: [`Файлов: 1${NB}200`, "Папок: 7"] },
    ],
    [
      { stage: "checkingHashes", done: 3, total: 8, bytes: 10, totalBytes: 2048, files: 8 },
      {
        stage: "Сверяем контрольные суммы SHA\u2011256",
        measure: "Сверено файлов: 3 из 8",
        percent: 37,
        details: ["Текущий файл: 10 байт из 2 КиБ", "В списке: 8 файлов"],
      },
    ],
    // Nothing counted yet: no measure, no detail.
    [{ stage: "checkingHashes" }, { stage: "Сверяем контрольные суммы SHA\u2011256", measure: "", percent: null, details: [] }],
    [
      { stage: "installingPack", bytes: 5 * 1024 ** 3 + 1, pack: 1, packs: 1, done: 4, total: 9, files: 20 },
      {
        stage: "Распаковываем и сохраняем файлы",
        measure: "Распаковано 5 ГиБ",
        percent: null,
        details: ["Пакет 1 из 1", "Подтверждено файлов: 4 из 9", "В списке: 20 файлов"],
      },
    ],
    // A total below the done count reads as the first alone, without a percentage.
    [
      { stage: "downloadingList", bytes: 4096, totalBytes: 1024 },
      { stage: "Получаем список файлов", measure: "Загружено 4 КиБ", percent: null, details: [] },
    ],
    [{ stage: "finishing", done: 2, total: 2 }, { stage: "Завершаем резервное копирование", measure: "Подтверждено файлов: 2 из 2", percent: null, details: [] }],
    // Unknown stages and broken counters.
    [{ stage: "warpDrive", total: -1 }, { stage: "Запускаем резервное копирование", measure: "", percent: null, details: [] }],
    [{ stage: "planning", total: 2.5 }, { stage: "Составляем план загрузки", measure: "Все файлы уже сохранены", percent: null, details: [] }],
    [null, { stage: "Запускаем резервное копирование", measure: "", percent: null, details: [] }],
  ]) {
    assert.deepEqual(progressTexts(progress), expected, JSON.stringify(progress));
  }
});

test("sizes go up to PiB with two decimals, Russian style", () => {
  for (const [bytes, text] of [
    [0, "0 байт"],
    [1023, `1${NB}023 байт`],
    [1024, "1 КиБ"],
    [1536, "1,5 КиБ"],
    [1318060, "1,26 МиБ"],
    // Not a whole number of bytes: counts as 0.
    [1.5, "0 байт"],
    [1024 ** 5 * 3, "3 ПиБ"],
    [1024 ** 5 * 1.5, "1,5 ПиБ"],
    [-5, "0 байт"],
  ]) {
    assert.equal(formatBytes(bytes), text, String(bytes));
  }
});

test("elapsed times leave out the hours under one hour", () => {
  for (const [seconds, text] of [
    [3725, "Прошло 01:02:05"],
    [65, "Прошло 01:05"],
    [0, "Прошло 00:00"],
    [-3, "Прошло 00:00"],
    [59.9, "Прошло 00:59"],
    [100 * 3600, "Прошло 100:00:00"],
  ]) {
    assert.equal(elapsedText(seconds), text);
  }
});

test("the dump line by status word and creation time (Moscow time)", () => {
  const at = Date.UTC(2026, 11, 15, 6, 30) / 1000; // 09:30 in Moscow
  for (const [dump, text] of [
    [null, ""],
    [{ status: "fresh", createdAt: at }, "Создана 15.12.2026 09:30"],
    [{ status: "reused", createdAt: at }, "Использована повторно. Создана 15.12.2026 09:30"],
    [{ status: "stale" }, "Использована прежняя"],
    [{ status: "missing", createdAt: 0 }, "Отсутствует"],
    [{ status: "other" }, ""],
  ]) {
    assert.equal(databaseLine(dump), text, JSON.stringify(dump));
  }
});

test("run results: remarks, outcome, notices", () => {
  const clean = { files: 3, downloaded: 3, databaseBackup: { status: "fresh" } };
  assert.equal(validRunResult(clean), true);
  for (const bad of [null, {}, { files: 3 }, { files: 1.5, downloaded: 0 }, { files: -1, downloaded: 0 }]) assert.equal(validRunResult(bad), false);
  for (const [result, remarks] of [
    [clean, false],
    [{ files: 3, downloaded: 3 }, true],
    [{ ...clean, databaseBackup: { status: "stale" } }, true],
    [{ ...clean, unverifiedFiles: 1 }, true],
    [{ ...clean, portableFiles: 2 }, true],
  ]) {
    assert.equal(hasRemarks(result), remarks, JSON.stringify(result));
  }
  assert.deepEqual(runOutcome({ files: 12345, downloaded: 3 }), { state: "warning", message: `Проверено файлов: 12${NB}345. Загружено: 3.` });
  assert.equal(runNotice("lab.example.org", { files: 3, downloaded: 3 }), "Копирование для «lab.example.org» завершено с замечаниями. Загружено 3 из 3 файлов.");
  assert.equal(runNotice("lab.example.org", clean), "Копирование для «lab.example.org» завершено. Загружено 3 из 3 файлов.");
  assert.equal(groupNotice({ success: 2, remarks: 0, errors: [], skipped: ["b.example.org (настройки изменены)"] }), "Успешно: 2. Пропущены: b.example.org (настройки изменены).");
  assert.equal(
    groupNotice({ success: 0, remarks: 1, errors: ["a нет связи", "b отказ"], skipped: [] }),
    "Успешно: 0. С замечаниями: 1. Ошибки: a нет связи, b отказ.",
  );
});

test("the profile list, the single-server fallback and share folders", () => {
  assert.deepEqual(backupProfilesOf({ backupProfiles: [{ id: "a" }, null] }), [{ id: "a" }]);
  assert.deepEqual(backupProfilesOf({ backupServer: "https://x", backupKeyStored: true }), [
    { id: "default", serverUrl: "https://x", outputDir: "", keyStored: true, scheduleTime: "03:00" },
  ]);
  assert.deepEqual(backupProfilesOf({}), []);
  for (const [folder, share] of [
    ["//nas/backup", true],
    ["\\\\nas\\backup", true],
    ["  //nas", true],
    ["/home/lab", false],
    ["\\nas", false],
  ]) {
    assert.equal(networkFolder(folder), share, folder);
  }
});
