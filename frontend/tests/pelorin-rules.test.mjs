// The Pelorin page's pure rules: outcomes, journal texts, record fields,
// search, highlighting and the settings record.

import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { maskedText } from "../src/lib/connection.js";
import {
  compatibilityText,
  detailText,
  exchangeLabel,
  highlightPieces,
  isProblem,
  normalizeSearch,
  operationTitle,
  outcome,
  passwordNote,
  passwordReusable,
  readableReason,
  recordFields,
  sendFailure,
  settingsRecord,
  shorten,
  splitOmitted,
  staffIssueLines,
  subjectText,
} from "../src/pelorin/rules.js";

describe("pelorin rules", () => {
  test("outcome: first matching condition, and what counts as a problem", () => {
    const cases = [
      [{ command: "sendProt", notStarted: true, level: "success" }, "wait", "Не отправлен", true],
      [{ command: "publicPro", level: "blocked" }, "wait", "Не начато", true],
      [{ uncertain: true, legacyAck: true, level: "success" }, "wait", "Результат не подтверждён", true],
      [{ legacyAck: true, level: "success" }, "wait", "Нет квитанции Molvex", true],
      [{ level: "success" }, "good", "Выполнено", false],
      [{ level: "warning" }, "wait", "Предупреждение", false],
      [{ level: "running" }, "pending", "В работе", false],
      [{ level: "error" }, "alert", "Ошибка", false],
      [{ level: "danger" }, "alert", "Ошибка", false],
      [{}, "alert", "Ошибка", false],
    ];
    for (const [entry, tone, label, bold] of cases) {
      const got = outcome(entry);
      assert.deepEqual([got.tone, got.label, got.bold], [tone, label, bold], JSON.stringify(entry));
      assert.equal(isProblem(entry), tone === "alert" || tone === "wait");
    }
  });

  test("operation title, item title and subject", () => {
    assert.equal(operationTitle({ command: "sendProt" }), "Отправка протоколов");
    assert.equal(operationTitle({ command: "sendProt", protocolId: 5 }), "Отправка протокола");
    assert.equal(operationTitle({ command: "publicPro", protocolNumber: "7" }), "Публикация протокола");
    assert.equal(operationTitle({ command: "removeProt", externalId: 3 }), "Удаление черновика");
    assert.equal(operationTitle({ command: "getStaff", protocolId: 5 }), "Получение списка сотрудников");
    assert.equal(operationTitle({ command: "frobnicate" }), "frobnicate");
    assert.equal(operationTitle({ command: "" }), "Обмен данными");
    assert.equal(subjectText({ protocolNumber: "12/26" }), "№\u00a012/26");
    assert.equal(subjectText({ protocolNumber: "№ 12" }), "№ 12");
    assert.equal(subjectText({ command: "importSI", protocolNumber: "1", equipmentName: "Весы" }), "Весы");
  });

  test("send failures: heading, code, reason and advice", () => {
    const cases = [
      [
        "ФГИС не подтвердила создание черновика (HTTP 504). Повторный запуск начнётся со сверки",
        { kind: "draft", heading: "Черновик мог сохраниться во ФГИС", status: "504", reason: "", advice: "Проверьте список черновиков во ФГИС. Повторное создание заблокировано до сверки." },
      ],
      [
        "ФГИС отклонила создание черновика (HTTP 422). Validation failed: (поле requisites.protocolDate, неверный формат)",
        { kind: "rejected", heading: "ФГИС отклонила создание черновика", status: "422", reason: "Данные не прошли проверку: (поле «Дата протокола», неверный формат)", advice: "" },
      ],
      [
        "ФГИС отклонила создание черновика (HTTP 401)",
        { kind: "rejected", heading: "ФГИС отклонила создание черновика", status: "401", reason: "В ответе не удалось определить причину.", advice: "Войдите во ФГИС повторно через Molvex." },
      ],
      [
        "ФГИС отклонила создание черновика (HTTP 403). Нет прав",
        { kind: "rejected", heading: "ФГИС отклонила создание черновика", status: "403", reason: "Нет прав", advice: "Проверьте права на эту операцию во ФГИС." },
      ],
      [
        "ФГИС не подтвердила загрузку скана. сервер вернул некорректный JSON",
        { kind: "scan", heading: "ФГИС не подтвердила загрузку скана", status: "", reason: "Не удалось прочитать ответ ФГИС.", advice: "Создание черновика не запрашивалось." },
      ],
    ];
    for (const [text, want] of cases) assert.deepEqual(sendFailure({ command: "sendProt", level: "error", text }), want, text);
    // Only started "sendProt" entries, and only these texts.
    assert.equal(sendFailure({ command: "sendProt", notStarted: true, text: cases[0][0] }), null);
    assert.equal(sendFailure({ command: "publicPro", text: cases[0][0] }), null);
    assert.equal(sendFailure({ command: "sendProt", text: "Протокол отправлен" }), null);
  });

  test("readable reasons", () => {
    assert.equal(readableReason("VALIDATION FAILED. x"), "Данные не прошли проверку. x");
    assert.equal(readableReason("Validation failedness"), "Validation failedness");
    assert.equal(readableReason("bad (поле protocolNumber) and (поле protocolDate,"), "bad (поле «Номер протокола») and (поле «Дата протокола»,");
    assert.equal(readableReason("(поле protocolDates)"), "(поле protocolDates)");
  });

  test("shortening counts code points: 155 stay, 156 become 152 and an ellipsis", () => {
    const emoji = "😀";
    assert.equal(shorten(emoji.repeat(155)), emoji.repeat(155));
    assert.equal(shorten(emoji.repeat(156)), `${emoji.repeat(152)}…`);
    assert.equal(shorten(`${"а".repeat(150)}   ${"б".repeat(10)}`), `${"а".repeat(150)}…`);
  });

  test("detail texts of entries without staff issues", () => {
    const cases = [
      [{ command: "sendProt", level: "warning", text: "Задание завершено. Есть результаты, требующие проверки." }, "Сводная запись прежнего журнала. Детализация по протоколам отсутствует."],
      [{ command: "sendProt", protocolId: 4, level: "warning", text: "Есть результаты, требующие проверки" }, "Есть результаты, требующие проверки"],
      [{ command: "importSI", level: "warning", text: "Не все СИ синхронизованы:  4,5 ,6" }, "Не найдена связь с ФГИС для СИ (ID в Molvex 4, 5, 6)"],
      [{ command: "sendProt", level: "success", text: "Черновик подтверждён во ФГИС и связан с протоколом в Molvex" }, "Черновик ФГИС связан с протоколом в Molvex"],
      [{ command: "getStaff", level: "success", text: "Задание завершено" }, "Выполнено"],
      [{ command: "getStaff", level: "error", text: "" }, "Ошибка"],
      [{ command: "getStaff", level: "success", text: "x".repeat(200) }, "x".repeat(200)],
      [{ command: "getStaff", level: "error", text: "x".repeat(200) }, `${"x".repeat(152)}…`],
    ];
    for (const [entry, want] of cases) assert.equal(detailText(entry), want, entry.text);
  });

  test("staff issues: names, roles and one need per role and action", () => {
    const lines = staffIssueLines({
      staffIssues: [
        { name: "  ", role: "Руководитель или Заместитель руководителя", action: "утверждения протокола" },
        { name: "--", role: "Стажер", action: "проведения испытания" },
        { name: "Петров", role: "Руководитель или Заместитель руководителя", action: "утверждения протокола" },
      ],
    });
    assert.deepEqual(lines, {
      people: [
        { name: "Имя сотрудника не указано", roles: "«Руководитель» или «Заместитель руководителя»" },
        { name: "Имя сотрудника не указано", roles: "«Стажер»" },
        { name: "Петров", roles: "«Руководитель» или «Заместитель руководителя»" },
      ],
      needs: [
        "Для утверждения протокола нужна роль «Руководитель» или «Заместитель руководителя».",
        "Для проведения испытания нужна роль «Стажер».",
      ],
    });
    assert.equal(staffIssueLines({}), null);
  });

  test("record fields in order, empty ones left out, with the request stage", () => {
    const stages = [
      [{ method: "POST", path: "/api/v1/storage/common/files" }, "Загрузка скана"],
      [{ method: "POST", path: "/api/v1/rpi/common/protocols" }, "Создание черновика"],
      [{ method: "POST", path: "/api/v1/rpi/common/protocols/9/send" }, "Публикация"],
      [{ method: "DELETE", path: "/api/v1/rpi/common/protocols/9" }, "Удаление черновика"],
      [{ method: "GET", path: "/api/v1/rpi/common/protocols" }, undefined],
    ];
    for (const [technical, stage] of stages) {
      const fields = Object.fromEntries(recordFields({ command: "sendProt", level: "error", technical }));
      assert.equal(fields["Этап запроса"], stage, JSON.stringify(technical));
    }
    const fields = recordFields({
      command: "sendProt",
      level: "success",
      protocolId: 12,
      protocolNumber: "7/26",
      externalId: 0,
      text: "Протокол отправлен",
      updatedAt: "2026-03-05T14:07:09+03:00",
      technical: { method: "POST", path: "/api/v1/rpi/common/protocols", status: 201, requestId: "r1", traceId: "t1", contentType: "application/json" },
    });
    assert.deepEqual(
      fields.map(([label]) => label),
      ["Время", "Операция", "Протокол", "ID Molvex", "Результат", "Этап запроса", "Последний запрос к ФГИС", "Код HTTP", "Тип ответа", "ID запроса", "ID трассировки", "Сообщение журнала"],
    );
    assert.deepEqual(fields[0], ["Время", "05.03.2026 14:07:09"]);
    assert.deepEqual(fields[6], ["Последний запрос к ФГИС", "POST /api/v1/rpi/common/protocols"]);
  });

  test("search normalisation", () => {
    assert.equal(normalizeSearch("  Ёлка   ПРОТОКОЛ\tЁж "), "елка протокол еж");
  });

  test("exchange labels and omission markers", () => {
    assert.equal(exchangeLabel({ method: "POST", path: "/api/v1/storage/common/files" }), "Загрузка файла");
    assert.equal(exchangeLabel({ method: "POST", path: "/api/v1/rpi/common/protocols" }), "Создание черновика");
    assert.equal(exchangeLabel({ method: "POST", path: "/x/send" }), "Публикация");
    assert.equal(exchangeLabel({ method: "DELETE", path: "/api/protocols/5" }), "Удаление черновика");
    assert.equal(exchangeLabel({ method: "GET", path: "/lk/api/account" }), "GET /lk/api/account");
    assert.equal(exchangeLabel({}), "Обмен с ФГИС");
    assert.deepEqual(splitOmitted([{ omitted: 4, responseBody: "…" }, { method: "GET" }, { omitted: 2 }]), { skipped: 6, list: [{ method: "GET" }] });
  });

  test("key highlighting stops above 1,500 keys", () => {
    const body = (n) => `{\n${Array.from({ length: n }, (_, i) => `  "k${i}": ${i}`).join(",\n")}\n}`;
    const pieces = highlightPieces(body(1500));
    assert.equal(pieces.filter((p) => p.key).length, 1500);
    assert.equal(pieces.map((p) => p.text).join(""), body(1500));
    assert.equal(highlightPieces(body(1501)), null);
    assert.equal(highlightPieces('<html>"a": 1</html>'), null);
    assert.deepEqual(highlightPieces('{\n  "<b>": "x"\n}').filter((p) => p.key), [{ key: true, text: '"<b>"' }]);
  });

  test("compatibility line", () => {
    assert.equal(
      compatibilityText({ minimumServer9: "9.0.1033", minimumServer10: "10.0.0033" }),
      "Требуется Molvex Server от 9.0.1033 или от 10.0.0033 в соответствующей линейке.",
    );
    assert.equal(compatibilityText({ minimumServer10: "10.0.0033" }), "Требуется Molvex Server от 10.0.0033 в соответствующей линейке.");
    assert.equal(compatibilityText({}), "");
  });

  test("the settings record, password reuse and notes", () => {
    const form = {
      proxyEnabled: true,
      proxyAuth: true,
      proxyProtocol: "socks5",
      proxyHost: " Proxy.Local ",
      proxyPort: "03128",
      proxyUsername: " user ",
      proxyPassword: " secret ",
      caFile: "/etc/ca.pem",
      origins: "https://a.example\r\nhttps://b.example\n",
    };
    assert.deepEqual(settingsRecord(form), {
      proxyEnabled: true,
      proxyProtocol: "socks5",
      proxyHost: " Proxy.Local ",
      proxyPort: "03128",
      caFile: "/etc/ca.pem",
      proxyAuth: true,
      proxyUsername: "user",
      proxyPassword: " secret ",
      allowedOrigins: ["https://a.example", "https://b.example", ""],
    });
    assert.equal(settingsRecord({ ...form, proxyAuth: false }).proxyPassword, "");
    assert.equal(settingsRecord({ ...form, proxyEnabled: false }).proxyPassword, "");
    const stored = { proxyPasswordSaved: true, proxyAuth: true, proxyProtocol: "socks5", proxyHost: "proxy.local", proxyPort: "3128", proxyUsername: "user" };
    assert.equal(passwordReusable(stored, form), true);
    assert.equal(passwordReusable({ ...stored, proxyAuth: false }, form), false);
    assert.equal(passwordReusable({ ...stored, proxyPasswordSaved: false }, form), false);
    assert.equal(passwordReusable(stored, { ...form, proxyPort: "3129" }), false);
    assert.equal(passwordReusable(stored, { ...form, proxyUsername: "other" }), false);
    assert.equal(passwordNote(true, "https"), "Чтобы сменить пароль, введите новый и сохраните настройки.");
    assert.equal(passwordNote(false, "socks5"), "Приложение сохранит пароль в системном хранилище. SOCKS5 передаёт пароль прокси без шифрования.");
    assert.equal(maskedText(new Error("прокси отверг пароль s3cr3t "), "s3cr3t"), "прокси отверг пароль ••••");
  });
});
