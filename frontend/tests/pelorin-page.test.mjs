// The Pelorin window page in Chromium, served by the page test host (or,
// without one, the static server), with the Desktop calls the cases need
// answered by routing the page's own calls in the browser.

import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { buildDir, launchBrowser, watchProblems } from "./support/browser.mjs";
import { baseAnswers, openPelorin, row, startPageServer, started, stateWith } from "./pelorin-host.mjs";

const HOSTILE = "<img src=x onerror=alert(1)>";

// Waits for a condition on the test's side (calls the page made).
async function until(condition, ms = 10_000) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

describe("pelorin page", () => {
  let server;
  let browser;

  before(async () => {
    server = await startPageServer();
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    if (server) {
      const end = await server.stop();
      if (server.real) assert.equal(end.code, 0, `test host ended with ${JSON.stringify(end)}`);
    }
  });

  async function open(answers, options = {}) {
    const opened = await openPelorin(browser, server, { answers, ...options });
    const problems = watchProblems(opened.page);
    const dialogs = [];
    opened.page.on("dialog", (d) => {
      dialogs.push(d.message());
      d.dismiss().catch(() => {});
    });
    await started(opened.page);
    return { ...opened, problems, dialogs };
  }

  test("outside text stays text: journal rows, staff names, exchanges and an imported journal", async () => {
    const hostileRows = [
      row({ level: "error", protocolId: 11, protocolNumber: `№ ${HOSTILE}`, text: `ФГИС отклонила создание черновика (HTTP 422). ${HOSTILE}` }),
      row({ command: "getStaff", level: "error", text: `Сбой ${HOSTILE}`, lab: HOSTILE }),
      row({ level: "error", protocolId: 12, text: "x", staffIssues: [{ name: HOSTILE, role: `Стажер ${HOSTILE}`, action: HOSTILE }] }),
      row({ command: HOSTILE, level: "success", text: HOSTILE, fgisRequested: true, technical: { method: "POST", path: `/p/${HOSTILE}`, status: 400, requestId: HOSTILE } }),
    ];
    const state = stateWith({
      error: HOSTILE,
      bridge: { connections: [{ serverVersion: HOSTILE, sessionId: "S", server: "https://lab.example.org", id: "1", name: HOSTILE, number: HOSTILE }] },
      jobs: [{ id: "J", command: "sendProt", lab: HOSTILE, text: HOSTILE, level: "running", progress: null, updatedAt: "2026-03-05T14:07:09+03:00" }],
      journal: hostileRows,
      journalError: HOSTILE,
    });
    const body = `{\n  "${HOSTILE}": "${HOSTILE}",\n  "a": 1\n}`;
    const { page, problems, dialogs } = await open(
      baseAnswers(state, {
        GetExchanges: () => [{ method: "POST", path: HOSTILE, status: 400, contentType: HOSTILE, requestId: HOSTILE, traceId: HOSTILE, sealedRequest: `MVCLIENT1.${HOSTILE}`, responseBody: body }],
        ImportJournal: () => ({ name: `${HOSTILE}.mlog`, journal: [row({ level: "error", text: `Импорт ${HOSTILE}`, protocolNumber: HOSTILE })] }),
      }),
    );
    const table = page.locator(".fsa-table");
    await table.waitFor();
    assert.match(await page.locator(".fsa-failure__reason").textContent(), /<img src=x onerror=alert\(1\)>$/);
    assert.ok((await page.locator(".fsa-staff__line strong").textContent()) === HOSTILE);
    assert.equal(await page.locator("#fsa-journal-error").textContent(), HOSTILE);
    assert.ok((await page.locator("#fsa-connections").textContent()).includes(HOSTILE));
    assert.ok((await page.locator("#fsa-activity").textContent()).includes(HOSTILE));

    // The exchange viewer: body with its keys highlighted, identifiers.
    await page.locator(".fsa-row").nth(3).locator(".fsa-row-actions").click();
    await page.getByRole("menuitem", { name: "Обмен с ФГИС" }).click();
    const pre = page.locator(".fsa-exchange__response");
    await pre.waitFor();
    assert.equal(await pre.textContent(), body);
    assert.deepEqual(await pre.locator(".fsa-key").allTextContents(), [`"${HOSTILE}"`, '"a"']);
    assert.ok((await page.locator(".fsa-exchange__values").textContent()).includes(HOSTILE));
    await page.getByRole("button", { name: "Закрыть" }).click();

    // An imported journal.
    await page.locator("[data-fsa-import-journal]").click();
    await page.locator(".fsa-archive-head:not([hidden])").waitFor();
    assert.equal(await page.locator("[data-fsa-archive-name]").textContent(), `${HOSTILE}.mlog`);
    assert.equal(await page.locator(".fsa-row").count(), 1);
    assert.equal(await page.locator(".fsa-journal-reason").textContent(), `Импорт ${HOSTILE}`);

    assert.equal(await page.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => document.querySelectorAll("[onerror]").length), 0);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("connection panel states and the listener retry", async () => {
    const cases = [
      [{ bridge: { running: false } }, "Локальный агент недоступен", "Если порт 1980 занят старым Pelorin, закройте его и повторите запуск."],
      [{ bridge: { running: false }, proxyBlocked: true, error: "Пароль прокси не найден" }, "Локальный агент недоступен", "Проверьте параметры прокси в настройках и сохраните изменения."],
      [{ bridge: { authorizing: true, browsers: 1 } }, "Проверяем сервер Molvex и сессию ФГИС", "Браузер подключён. Дождитесь завершения проверки."],
      [{ bridge: { authorizationError: "сессия ФГИС не подтверждена", browsers: 1 } }, "Подключение не подтверждено", null],
      [{ bridge: { browsers: 2 } }, "Ожидаем входа во ФГИС", "Войдите в кабинет ФГИС и вернитесь во вкладку Molvex."],
      [{}, "Подключение через Molvex", "В разделе «ФГИС ФСА» нажмите «Подключиться к локальному агенту» и войдите в кабинет ФГИС."],
    ];
    for (const [parts, heading, note] of cases) {
      const { page } = await open(baseAnswers(stateWith(parts)));
      const panel = page.locator("#fsa-connections");
      assert.equal(await panel.locator(".fsa-conn__title").textContent(), heading);
      assert.deepEqual(await panel.locator(".fsa-conn__note").allTextContents(), note === null ? [] : [note]);
      const problems = [parts.error, parts.bridge?.authorizationError].filter(Boolean);
      assert.deepEqual(await panel.locator(".fsa-conn__problem").allTextContents(), problems, heading);
      assert.equal(await panel.locator(".fsa-conn__icon").getAttribute("data-tone"), problems.length > 0 ? "alert" : "good");
      assert.equal(await panel.getByRole("button", { name: "Повторить запуск" }).count(), parts.bridge?.running === false ? 1 : 0);
      await page.close();
    }

    // With a connection: its block, the minimum version, the problems after it.
    const connected = stateWith({
      error: "порт занят",
      bridge: {
        authorizationError: "порт занят",
        connections: [{ serverVersion: "10.0.0040", minimumSyncVersion: "3.1.0", sessionId: "S", server: "https://lab.example.org:8443", id: "1", name: "", number: "RA.RU.1" }],
      },
    });
    {
      const { page } = await open(baseAnswers(connected));
      const panel = page.locator("#fsa-connections");
      assert.equal(await panel.locator(".fsa-conn__title").first().textContent(), "Лаборатория");
      assert.equal(await panel.locator(".fsa-conn__server").textContent(), "lab.example.org:8443 10.0.0040");
      assert.equal(await panel.locator(".fsa-conn__server").getAttribute("title"), "https://lab.example.org:8443 10.0.0040");
      assert.equal(await panel.locator(".fsa-conn__minimum").textContent(), "Требуется Molvex Pelorin 3.1.0 или новее");
      assert.deepEqual(await panel.locator(".fsa-conn__problem").allTextContents(), ["порт занят"]);
      await page.close();
    }

    // "Повторить запуск": RetryListener, then a state read whatever its outcome.
    // Its failure stays in the error line until the bridge starts: by a
    // later retry, or by itself (a saved proxy setting starts it too).
    for (const by of ["retry", "itself"]) {
      let running = false;
      const { page, calls } = await open(
        baseAnswers(undefined, {
          GetState: () => stateWith({ bridge: { running } }),
          RetryListener: (_args, n) => {
            if (n === 1 || by === "itself") throw new Error("адрес уже используется");
            running = true;
          },
        }),
      );
      const before = calls.filter((c) => c.name.endsWith(".GetState")).length;
      const retry = page.getByRole("button", { name: "Повторить запуск" });
      await retry.click();
      await page.locator("#fsa-error:not([hidden])").waitFor();
      assert.equal(await page.locator("#fsa-error").textContent(), "адрес уже используется");
      const names = calls.map((c) => c.name.slice(c.name.lastIndexOf(".") + 1));
      const at = names.indexOf("RetryListener");
      assert.ok(at >= 0 && names.slice(at + 1).includes("GetState"), names.join(","));
      assert.ok(calls.filter((c) => c.name.endsWith(".GetState")).length > before);
      // A state read with the bridge still down keeps the error.
      const reads = calls.filter((c) => c.name.endsWith(".GetState")).length;
      await until(() => calls.filter((c) => c.name.endsWith(".GetState")).length > reads + 1);
      assert.equal(await page.locator("#fsa-error").textContent(), "адрес уже используется", by);

      if (by === "retry") await retry.click();
      else running = true;
      await page.locator("#fsa-connections .fsa-conn__title").getByText("Подключение через Molvex").waitFor();
      await page.locator("#fsa-error[hidden]").waitFor({ state: "attached" });
      assert.equal(await page.locator("#fsa-error").textContent(), "", by);
      await page.close();
    }
  });

  test("dark theme: the status badge beside its heading, check boxes drawn for the theme, staff rows per employee", async () => {
    const notice = [
      "Не все сотрудники синхронизированы со ФГИС ФСА",
      " - Иванова А. А. - отсутствует роль Испытатель для проведения испытания и подписания протокола",
      " - Петров Б. Б. - отсутствует роль Стажер для проведения испытания",
      "",
      "Обновите роли сотрудников во ФГИС ФСА, затем в Molvex: Лаборатория → Синхронизация → Настройки → Сотрудники → \"Связать по СНИЛС\".",
    ].join("\n");
    const journal = [
      row({ level: "error", protocolId: 51, protocolNumber: "51/26", text: "ФГИС отклонила создание черновика (HTTP 422). Поле «Дата протокола» заполнено неверно" }),
      row({
        level: "error",
        protocolId: 52,
        text: notice,
        staffIssues: [
          { name: "Иванова А. А.", role: "Испытатель", action: "проведения испытания и подписания протокола" },
          { name: "Петров Б. Б.", role: "Стажер", action: "проведения испытания" },
        ],
      }),
    ];
    const { page, problems } = await open(baseAnswers(stateWith({ journal })), {
      before: (p) => p.addInitScript(() => localStorage.setItem("molvex-storage.theme", "dark")),
    });
    await page.setViewportSize({ width: 1120, height: 740 });
    const failure = page.locator(".fsa-failure").first();
    await failure.waitFor();
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
    const [heading, badge] = await Promise.all([
      failure.locator(".fsa-failure__head strong").boundingBox(),
      failure.locator(".fsa-failure__code").boundingBox(),
    ]);
    assert.ok(badge.x >= heading.x + heading.width, JSON.stringify({ heading, badge }));
    assert.ok(badge.y < heading.y + heading.height, JSON.stringify({ heading, badge }));
    assert.equal(await failure.locator(".fsa-failure__code").textContent(), "HTTP 422");

    const staff = page.locator(".fsa-staff__line");
    assert.deepEqual(await staff.locator("strong").allTextContents(), ["Иванова А. А.", "Петров Б. Б."]);
    assert.equal(await page.locator(".fsa-fix summary").first().textContent(), "Как исправить");
    const shots = path.join(buildDir, "..", "build", "page-screenshots");
    await mkdir(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, "pelorin-send-failure-dark.png") });

    await page.locator("[data-fsa-section=settings]").click();
    await page.locator(".fsa-settings").waitFor();
    const boxes = await page.evaluate(() =>
      [...document.querySelectorAll('.fsa-settings input[type="checkbox"]')].map((box) => {
        const style = getComputedStyle(box);
        return { appearance: style.appearance, background: style.backgroundColor };
      }),
    );
    assert.equal(boxes.length, 2);
    for (const box of boxes) {
      assert.equal(box.appearance, "none");
      assert.notEqual(box.background, "rgb(255, 255, 255)");
    }
    // One box checked, one not, for the picture.
    await page.getByLabel("Использовать прокси").check();
    await page.getByLabel("Требуется авторизация").waitFor();
    await page.screenshot({ path: path.join(shots, "pelorin-settings-dark.png") });
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("journal rows: outcomes, the unconfirmed draft, search, the problems filter and stable rows", async () => {
    const draft = row({
      level: "error",
      uncertain: true,
      protocolId: 41,
      protocolNumber: "41/26",
      text: "ФГИС не подтвердила создание черновика (HTTP 504). Повторный запуск начнётся со сверки",
    });
    const notSent = row({ level: "error", notStarted: true, protocolId: 42, text: "Отправка остановлена" });
    const ok = row({
      level: "success",
      protocolId: 43,
      protocolNumber: "Ёлочный 43",
      text: "Протокол отправлен",
      technical: { method: "POST", path: "/api/v1/storage/common/files", status: 200 },
    });
    let journal = [draft, notSent, ok];
    const { page } = await open(baseAnswers(stateWith(), { GetState: () => stateWith({ journal }) }));
    const rows = page.locator(".fsa-row");
    await rows.first().waitFor();
    assert.equal(await rows.count(), 3);

    const first = rows.nth(0);
    assert.equal(await first.getAttribute("data-tone"), "wait");
    assert.equal(await first.locator(".fsa-failure__head strong").textContent(), "Черновик мог сохраниться во ФГИС");
    assert.equal(await first.locator(".fsa-failure__code").textContent(), "HTTP 504");
    assert.equal(await first.locator(".fsa-failure__reason").count(), 0);
    assert.equal(await first.locator(".fsa-failure__advice").textContent(), "Проверьте список черновиков во ФГИС. Повторное создание заблокировано до сверки.");
    assert.equal(await first.locator("strong.fsa-result__label").count(), 0);
    assert.equal(await rows.nth(1).locator("strong.fsa-result__label").textContent(), "Не отправлен");
    assert.equal(await rows.nth(1).locator(".fsa-symbol").getAttribute("aria-label"), "Не отправлен");
    assert.equal(await page.locator("[data-fsa-problem-count]").textContent(), "2");

    // Two words, one only in the record fields ("ID Molvex", "Этап запроса").
    const search = page.getByRole("searchbox", { name: "Поиск в журнале" });
    const visible = () => page.locator(".fsa-row:not([hidden]) .fsa-op__meta").allTextContents();
    await search.fill("43  загрузка скана");
    assert.deepEqual(await visible(), ["ID 43"]);
    await search.fill("елочный протокол");
    assert.deepEqual(await visible(), ["ID 43"]);
    await search.fill("42 загрузка");
    assert.equal(await page.locator(".fsa-table").isHidden(), true);
    assert.equal(await page.locator(".fsa-empty__title").textContent(), "Нет подходящих записей");
    await search.fill("");

    // Problems only: two rows; with none left, the empty box.
    await page.locator("#fsa-problems").click();
    assert.equal(await page.locator("#fsa-problems").getAttribute("aria-pressed"), "true");
    assert.deepEqual(await visible(), ["ID 41", "ID 42"]);
    const kept = await rows.nth(2).evaluateHandle((tr) => tr);
    journal = [ok];
    await page.waitForFunction(() => document.querySelectorAll(".fsa-row").length === 1);
    assert.equal(await page.locator(".fsa-empty__title").textContent(), "Нет подходящих записей");
    assert.equal(await page.locator(".fsa-empty__text").textContent(), "Измените запрос или снимите фильтр.");
    assert.equal(await page.locator("[data-fsa-problem-count]").textContent(), "0");
    // The unchanged row is the element built before, not a new one.
    assert.equal(await kept.evaluate((tr) => tr.isConnected && tr === document.querySelector(".fsa-row")), true);
    await page.locator("#fsa-problems").click();

    journal = [];
    await page.waitForFunction(() => document.querySelectorAll(".fsa-row").length === 0);
    assert.equal(await page.locator(".fsa-empty__title").textContent(), "В журнале пока нет записей");
    await page.close();
  });

  test("row menu: copy, keys, and the exchange viewer's cases", async () => {
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
    const keys = (n) => `{\n${Array.from({ length: n }, (_, i) => `  "k${i}": ${i}`).join(",\n")}\n}`;
    const withExchanges = row({ level: "success", protocolId: 7, protocolNumber: "7", fgisRequested: true, text: "Протокол отправлен" });
    const requested = row({ level: "error", protocolId: 8, fgisRequested: true, text: "Сбой" });
    const none = row({ level: "error", protocolId: 9, fgisRequested: false, text: "Сбой" });
    const unknown = row({ level: "error", protocolId: 10, text: "Сбой" });
    delete unknown.fgisRequested;
    const failing = row({ level: "error", protocolId: 11, text: "Сбой" });
    const exchanges = {
      [withExchanges.id]: [
        { omitted: 3, responseBody: "Пропущено обменов в начале: 3." },
        { method: "POST", path: "/api/v1/storage/common/files", status: 200, responseBody: keys(1500), sealedRequest: "MVCLIENT1.0123456789abcdef.AAAA" },
        { method: "POST", path: "/api/v1/rpi/common/protocols", status: 422, responseBody: keys(1501), contentType: "application/json", requestId: "req-1", traceId: "tr-1" },
      ],
    };
    const { page, calls } = await open(
      baseAnswers(stateWith({ journal: [withExchanges, requested, none, unknown, failing] }), {
        GetExchanges: ([id]) => {
          if (id === failing.id) throw new Error("Не удалось прочитать сохранённый обмен с ФГИС");
          return exchanges[id] ?? [];
        },
      }),
    );
    const rows = page.locator(".fsa-row");
    await rows.first().waitFor();

    // The menu from the button: focus on its first item, arrows, Escape.
    const button = rows.nth(0).locator(".fsa-row-actions");
    await button.click();
    assert.equal(await button.getAttribute("aria-expanded"), "true");
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    assert.equal(await focused(), "Скопировать запись");
    await page.keyboard.press("ArrowDown");
    assert.equal(await focused(), "Обмен с ФГИС");
    await page.keyboard.press("Home");
    assert.equal(await focused(), "Скопировать запись");
    await page.keyboard.press("End");
    assert.equal(await focused(), "Обмен с ФГИС");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".fsa-menu").isHidden(), true);
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("fsa-row-actions")), true);

    // Copy: the record fields, one line each, and the note.
    await rows.nth(0).click({ button: "right" });
    await page.getByRole("menuitem", { name: "Скопировать запись" }).click();
    await page.locator(".fsa-copy-note:not([hidden])").waitFor();
    assert.equal(await page.locator(".fsa-copy-note").textContent(), "Запись скопирована");
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    assert.deepEqual(copied.split("\n"), [
      "Время: 05.03.2026 14:07:09",
      "Операция: Отправка протокола",
      "Протокол: 7",
      "ID Molvex: 7",
      "Результат: Выполнено",
      "Сообщение журнала: Протокол отправлен",
    ]);

    // The viewer: the skipped count, the last exchange first, no
    // highlighting past 1,500 keys, the selector, copying.
    const dialog = page.getByRole("dialog", { name: "Обмен с ФГИС" });
    const openViewer = async (index) => {
      await rows.nth(index).locator(".fsa-row-actions").click();
      await page.getByRole("menuitem", { name: "Обмен с ФГИС" }).click();
      await dialog.waitFor();
      await page.waitForFunction(() => !document.querySelector(".fsa-exchange__loading"));
    };
    await openViewer(0);
    assert.equal(await dialog.locator(".fsa-exchange__meta").textContent(), "Отправка протокола · №\u00a07 · ID 7 · 05.03.2026 14:07:09");
    assert.equal(await dialog.locator(".fsa-exchange__skipped").textContent(), "Показаны последние запросы. Пропущено в начале: 3.");
    assert.deepEqual(await dialog.locator("option").allTextContents(), ["1 из 2 · Загрузка файла · HTTP 200", "2 из 2 · Создание черновика · HTTP 422"]);
    const pre = dialog.locator(".fsa-exchange__response");
    assert.equal(await pre.locator(".fsa-key").count(), 0);
    assert.equal(await pre.textContent(), keys(1501));
    assert.equal(await dialog.locator(".fsa-badge").getAttribute("data-tone"), "alert");
    assert.equal(await dialog.getByRole("button", { name: "Скопировать зашифрованный запрос" }).count(), 0);
    assert.equal(await dialog.locator(".fsa-fields").getAttribute("open"), null);
    await dialog.locator("select").selectOption("0");
    assert.equal(await pre.locator(".fsa-key").count(), 1500);
    await dialog.getByRole("button", { name: "Скопировать зашифрованный запрос" }).click();
    await dialog.locator("[data-fsa-exchange-status]:not([hidden])").waitFor();
    assert.equal(await dialog.locator("[data-fsa-exchange-status]").textContent(), "Скопировано");
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "MVCLIENT1.0123456789abcdef.AAAA");
    await dialog.getByRole("button", { name: "Закрыть" }).click();

    for (const [index, text] of [
      [1, "Запросы к ФГИС были, но их содержимое не сохранилось или уже удалено."],
      [2, "В ходе этой операции запросов к ФГИС не было."],
      [3, "Для этой записи запросы и ответы не сохранены."],
      [4, "Не удалось прочитать сохранённый обмен с ФГИС"],
    ]) {
      await openViewer(index);
      assert.equal(await dialog.locator(".fsa-exchange__empty, .fsa-exchange__error").textContent(), text);
      assert.equal(await dialog.locator(".fsa-fields").getAttribute("open"), "");
      await dialog.getByRole("button", { name: "Закрыть" }).click();
    }
    assert.deepEqual(
      calls.filter((c) => c.name.endsWith(".GetExchanges")).map((c) => c.args),
      [[withExchanges.id], [requested.id], [none.id], [unknown.id], [failing.id]],
    );
    await page.close();
  });

  test("journal files: export, import and back with the saved search, clearing with the newest id seen", async () => {
    const live = [row({ protocolId: 1, protocolNumber: "1", level: "error", text: "Первый" }), row({ protocolId: 2, level: "success" })];
    let journal = live;
    const cleared = [];
    const { page, calls } = await open(
      baseAnswers(stateWith(), {
        GetState: () => stateWith({ journal }),
        ExportJournal: (_, n) => (n === 1 ? "" : n === 2 ? "Molvex-Pelorin-2026-03-05_14-07-09.mlog" : Promise.reject(new Error("Журнал пока пуст"))),
        ImportJournal: (_, n) => (n === 1 ? null : { name: "старый.mlog", journal: [row({ protocolId: 99, level: "success" })] }),
        ClearJournal: ([id], n) => {
          cleared.push(id);
          if (n === 1) throw new Error("Журнал изменился. Проверьте новые записи и подтвердите очистку ещё раз");
          journal = [];
          return null;
        },
      }),
    );
    await page.locator(".fsa-row").first().waitFor();
    const note = page.locator(".fsa-file-note");
    const exportButton = page.getByRole("button", { name: "Экспортировать журнал (.mlog)" });
    await exportButton.click();
    await page.waitForFunction(() => !document.querySelector("[data-fsa-export-journal]").disabled);
    assert.equal(await note.isHidden(), true);
    await exportButton.click();
    await note.filter({ hasText: "экспортирован" }).waitFor();
    assert.equal(await note.textContent(), "Журнал экспортирован в «Molvex-Pelorin-2026-03-05_14-07-09.mlog».");
    await exportButton.click();
    await note.filter({ hasText: "пуст" }).waitFor();
    assert.equal(await note.getAttribute("data-tone"), "alert");

    // Import: cancelled, then opened; back restores the search and filter.
    const search = page.getByRole("searchbox", { name: "Поиск в журнале" });
    await search.fill("первый");
    await page.locator("#fsa-problems").click();
    const importButton = page.getByRole("button", { name: "Импортировать архив (.mlog)" });
    await importButton.click();
    await page.waitForFunction(() => !document.querySelector("[data-fsa-import-journal]").disabled);
    assert.equal(await page.locator(".fsa-archive-head").isHidden(), true);
    await importButton.click();
    await page.locator(".fsa-archive-head:not([hidden])").waitFor();
    assert.equal(await page.locator("[data-fsa-archive-name]").getAttribute("title"), "старый.mlog");
    assert.equal(await search.inputValue(), "");
    assert.equal(await page.locator("#fsa-problems").getAttribute("aria-pressed"), "false");
    assert.equal(await page.locator(".fsa-file-actions").isHidden(), true);
    assert.deepEqual(await page.locator(".fsa-row .fsa-op__meta").allTextContents(), ["ID 99"]);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "fsa-search");
    await page.getByRole("button", { name: "К текущему журналу" }).click();
    await page.locator(".fsa-archive-head[hidden]").waitFor({ state: "attached" });
    assert.equal(await search.inputValue(), "первый");
    assert.equal(await page.locator("#fsa-problems").getAttribute("aria-pressed"), "true");
    assert.deepEqual(await page.locator(".fsa-row:not([hidden]) .fsa-op__meta").allTextContents(), ["ID 1"]);
    assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute("data-fsa-import-journal")), true);

    // Clearing sends the newest id seen when the dialog opened.
    const clearButton = page.getByRole("button", { name: "Очистить журнал" });
    const confirm = page.getByRole("dialog", { name: "Очистить журнал?" });
    await clearButton.click();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), "Отмена");
    await confirm.getByRole("button", { name: "Очистить журнал" }).click();
    await note.filter({ hasText: "изменился" }).waitFor();
    await clearButton.click();
    await confirm.getByRole("button", { name: "Очистить журнал" }).click();
    await note.filter({ hasText: "Журнал очищен." }).waitFor();
    await page.waitForFunction(() => document.querySelectorAll(".fsa-row").length === 0);
    assert.deepEqual(cleared, [live[0].id, live[0].id]);
    assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute("data-fsa-clear-journal")), true);
    const names = calls.map((c) => c.name.slice(c.name.lastIndexOf(".") + 1));
    assert.equal(names.filter((n) => n === "CloseArchive").length, 2);
    await page.close();
  });

  test("settings: fields, password reuse, the check button and saving", async () => {
    const stored = {
      proxyEnabled: true,
      proxyAuth: true,
      proxyProtocol: "http",
      proxyHost: "proxy.local",
      proxyPort: "3128",
      proxyUsername: "user",
      proxyPasswordSaved: true,
      caFile: "",
      allowedOrigins: ["https://lab.example.org"],
    };
    let restart = false;
    const check = [];
    const saved = [];
    const { page } = await open(
      baseAnswers(stateWith(), {
        GetState: () => stateWith({ settings: stored, restartRequired: restart }),
        CheckProxy: ([record], n) => {
          check.push(record);
          if (n === 1) return new Promise(() => {}); // never answers: its result must not matter
          if (n === 2) throw new Error("Прокси отклонил авторизацию (HTTP 407). Проверьте логин и пароль");
          return null;
        },
        SaveSettings: ([record], n) => {
          saved.push(record);
          if (n === 1) throw new Error("неверный пароль новый-секрет");
          restart = true;
          return null;
        },
      }),
    );
    await page.locator("[data-fsa-section=settings]").click();
    const form = page.locator(".fsa-settings");
    await form.waitFor();
    assert.equal(await page.locator("[data-fsa-journal-title]").textContent(), "Состояние подключения");
    assert.equal(await page.locator(".fsa-tools").isHidden(), true);
    const password = form.locator('input[name="proxyPassword"]');
    assert.equal(await password.getAttribute("placeholder"), "Пароль сохранён");
    assert.equal(await password.evaluate((i) => i.required), false);
    assert.equal(await form.locator("[data-fsa-password-note]").textContent(), "Чтобы сменить пароль, введите новый и сохраните настройки. HTTP передаёт пароль прокси без шифрования.");
    assert.equal(await form.locator('textarea[name="origins"]').inputValue(), "https://lab.example.org");

    // Editing the host after typing a password empties it; the stored one no longer fits.
    await password.fill("секрет");
    await form.locator('input[name="proxyHost"]').fill("proxy2.local");
    assert.equal(await password.inputValue(), "");
    assert.equal(await password.getAttribute("placeholder"), "Пароль прокси");
    assert.equal(await password.evaluate((i) => i.required), true);

    // The check: browser validation first, then pending; an edit drops the result.
    const checkButton = form.locator("[data-fsa-check]");
    await checkButton.click();
    assert.equal(check.length, 0);
    await password.fill("новый-секрет");
    await checkButton.click();
    assert.equal(await checkButton.textContent(), "Проверка…");
    assert.equal(await checkButton.isDisabled(), true);
    await form.locator('input[name="caFile"]').fill("/etc/ssl/extra.pem");
    assert.equal(await checkButton.textContent(), "Проверить");
    await checkButton.click();
    await page.waitForFunction(() => document.querySelector("[data-fsa-check]")?.dataset.state === "alert");
    assert.equal(await checkButton.textContent(), "Ошибка");
    assert.equal(await checkButton.getAttribute("title"), "Повторить проверку");
    assert.equal(await form.locator("#fsa-proxy-error").textContent(), "Прокси отклонил авторизацию (HTTP 407). Проверьте логин и пароль");
    await checkButton.click();
    await page.waitForFunction(() => document.querySelector("[data-fsa-check]")?.dataset.state === "good");
    assert.equal(await checkButton.textContent(), "ФГИС доступна");
    assert.deepEqual(check[2], {
      proxyEnabled: true,
      proxyProtocol: "http",
      proxyHost: "proxy2.local",
      proxyPort: "3128",
      caFile: "/etc/ssl/extra.pem",
      proxyAuth: true,
      proxyUsername: "user",
      proxyPassword: "новый-секрет",
      allowedOrigins: ["https://lab.example.org"],
    });

    // Saving: a failure masks the typed password; success re-reads the state.
    const submit = form.getByRole("button", { name: "Сохранить" });
    await submit.click();
    await page.locator("#fsa-error:not([hidden])").waitFor();
    assert.equal(await page.locator("#fsa-error").textContent(), "неверный пароль ••••");
    await submit.click();
    await form.locator("[data-fsa-settings-status]").filter({ hasText: "Настройки сохранены." }).waitFor();
    assert.equal(
      await form.locator("[data-fsa-settings-status]").textContent(),
      "Настройки сохранены. Перезапустите приложение, чтобы применить изменения сертификатов и источников подключений.",
    );
    assert.equal(await password.inputValue(), "");
    assert.equal(saved.length, 2);
    assert.equal(await page.locator("#fsa-error").isHidden(), true);

    // The proxy off: its fields disabled, authorisation hidden, no check.
    await form.getByLabel("Использовать прокси").uncheck();
    assert.equal(await form.locator("[data-fsa-proxy-fields]").evaluate((f) => f.disabled), true);
    assert.equal(await form.locator('input[name="proxyHost"]').isDisabled(), true);
    assert.equal(await form.locator("[data-fsa-auth-switch]").isHidden(), true);
    assert.equal(await checkButton.isDisabled(), true);
    await page.close();
  });
});
