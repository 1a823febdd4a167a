// The protocol journal and the archive journals pages on the scripted
// runtime: file columns, list filters, selection through a sync, the event
// views and outside text shown as text.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { describe, test } from "node:test";
import { buildDir, frontendDir, watchProblems } from "./support/browser.mjs";
import { fakePage, mainPageSuite } from "./support/main-page.mjs";

const XSS = "<img src=x onerror=alert(1)>";

// In the page: what the shown grid cuts off. Header labels and state labels
// are cut when their text is wider than their box; a filter button or a
// checkbox when it reaches outside its cell; a checkbox is covered when
// something else takes the clicks at its centre.
async function cutOff(page) {
  return page.evaluate(async () => {
    // Measured in the grid's own font, not in a fallback shown meanwhile.
    await document.fonts.ready;
    await new Promise(requestAnimationFrame);
    await new Promise(requestAnimationFrame);
    const grid = document.querySelector("revo-grid");
    const out = [];
    const cut = (el) => el.scrollWidth > el.clientWidth;
    const outside = (el, cell) => {
      const r = el.getBoundingClientRect();
      const c = cell.getBoundingClientRect();
      return r.left < c.left - 0.5 || r.right > c.right + 0.5 || r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5;
    };
    let headers = 0;
    const names = [];
    for (const cell of grid.querySelectorAll(".rgHeaderCell")) {
      const label = cell.querySelector(".mv-head-label");
      if (label) {
        headers++;
        names.push(label.textContent);
        if (cut(label)) out.push(`header ${label.textContent}`);
      } else if (!cell.querySelector("input") && cell.textContent.trim() !== "") {
        // A header group: its name in the plain header content.
        const content = cell.querySelector(".header-content") ?? cell;
        headers++;
        if (cut(content)) out.push(`group ${cell.textContent.trim()}`);
      }
      for (const button of cell.querySelectorAll(".mv-filter-button")) if (outside(button, cell)) out.push(`filter ${button.getAttribute("aria-label")}`);
    }
    const states = grid.querySelectorAll(".doc-state__label");
    for (const label of states) if (cut(label) || outside(label, label.closest(".rgCell"))) out.push(`state ${label.textContent}`);
    const boxes = grid.querySelectorAll("input.mv-row-check, input.mv-head-check");
    for (const box of boxes) {
      const r = box.getBoundingClientRect();
      if (r.width < 13 || r.height < 13 || outside(box, box.closest(".rgCell, .rgHeaderCell"))) out.push(`checkbox ${box.getAttribute("aria-label")}`);
      // Nothing of the grid's own lies over it.
      else if (document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) !== box) out.push(`covered ${box.getAttribute("aria-label")}`);
    }
    return { headers, states: states.length, boxes: boxes.length, cut: out, names };
  });
}

// The same over every column of a grid that draws only the columns in view:
// the header names seen and what was cut, scrolled to each column in turn.
async function cutOffScrolled(page) {
  const columns = await page.evaluate(() => [...document.querySelector("revo-grid").columns].map((c) => [c.prop, c.name]));
  const names = new Set();
  const cut = new Set();
  for (const [prop, name] of [[null, ""], ...columns]) {
    if (names.has(name)) continue;
    if (prop !== null) await page.evaluate((p) => document.querySelector("revo-grid").scrollToColumnProp(p), prop);
    const seen = await cutOff(page);
    for (const n of seen.names) names.add(n);
    for (const c of seen.cut) cut.add(c);
  }
  return { names: [...names].sort(), cut: [...cut] };
}

// In the page: an archive edition with a journal of entries and events.
// `arg` is the hostile text, or {xss, fontSize, theme, problems, rows}.
function archive(fake, arg) {
  const xss = typeof arg === "string" ? arg : arg.xss;
  const fontSize = arg?.fontSize ?? 14;
  // The browser profile is shared by the suite: no earlier theme or grid view.
  if (arg?.theme) localStorage.setItem("molvex-storage.theme", arg.theme);
  else localStorage.removeItem("molvex-storage.theme");
  for (const key of Object.keys(localStorage)) if (arg?.theme && key.startsWith("molvex-storage.grid-")) localStorage.removeItem(key);
  const day = (offset) => {
    const d = new Date();
    d.setDate(d.getDate() + offset);
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  };
  const field = (key, value, label = key, group = "") => ({ key, label, group, value });
  fake.entries = [
    { id: "e-none", number: "П-1", title: "Без списка", version: 1, importedAt: "2026-12-01T10:00:00Z", fileCount: 0, retention: { until: day(0) } },
    {
      id: "e-noact",
      number: "П-2",
      title: "Без акта",
      version: 1,
      importedAt: "2026-12-02T10:00:00Z",
      fileCount: 2,
      documents: [
        { path: "techrecord.pdf", sha256: "a", kind: "electronic" },
        { path: "protocol.pdf", sha256: "b", kind: "scan" },
      ],
      retention: { until: day(-1) },
    },
    {
      id: "e-both",
      number: "П-3",
      title: "Подписан",
      version: 2,
      sourceId: 77,
      importedAt: "2026-12-03T10:00:00Z",
      fileCount: 3,
      documents: [
        { path: "signed/protocol.pdf", sha256: "c", kind: "electronic" },
        { path: "protocol.jpg", sha256: "d", kind: "scan" },
        { path: "signatures/protocol.jpg.sig", sha256: "e", kind: "signature", signs: "protocol.jpg", local: true },
      ],
      protocolFields: [field("status", "15"), field("mtn", "2026-3", "Месяц", "Сроки"), field("ltp", "13", "Тип лифта", "Лифт"), field("rcid", xss, "Заявитель")],
    },
  ];
  // A journal of `rows` entries in place of the three above.
  if (arg?.rows) fake.entries = fake.journalEntries(arg.rows, day(365));
  fake.saved = [];
  fake.handlers.Save = (name, data) => {
    fake.saved.push({ name, data });
    return true;
  };
  fake.events = [
    { kind: "Import", detail: "П-1 версия 1", at: "2026-12-01T10:00:00Z" },
    { kind: "issue_prepared", detail: "Копия П-3", at: "2026-12-04T09:00:00Z", issueId: "f".repeat(32), entryId: "e-both", recipient: "Иванов", basis: "Запрос", actor: "оператор", fileName: "copy.zip", issueDocuments: ["act", "protocol"] },
    { kind: "destroyed", detail: xss, at: "2026-12-05T09:00:00Z", actNumber: "А-7", actDate: "2026-12-05", retainUntil: "2026-12-01", entryId: "e-x" },
  ];
  fake.status = { state: "success", message: "Проверено: 3. Принято новых комплектов: 3.", updatedAt: "a", problems: arg?.problems ?? [] };
  fake.handlers.GetSettings = () => ({ edition: "archive", fontSize, archiveServer: "https://lab.molvex.ru", archiveKeyStored: true, archiveFolder: "", backupProfiles: [] });
  fake.handlers.GetStatus = () => fake.status;
  fake.handlers.GetBackground = () => ({ supported: false, enabled: false });
  fake.handlers.ListArchive = () => fake.entries;
  fake.handlers.ListArchiveEvents = () => fake.events;
  window.alert = () => {
    window.__alerted = true;
  };
}

// In the page: a first load clears the storage; every load records the
// protocol journal's count and search text each time the count changes.
function recordJournal() {
  if (window.sessionStorage.getItem("journal-test-page") === null) {
    window.sessionStorage.setItem("journal-test-page", "1");
    window.localStorage.clear();
  }
  window.__journalShown = [];
  const note = () => {
    const count = document.getElementById("archive-count")?.textContent;
    if (count === undefined) return;
    const seen = [count, document.getElementById("archive-search")?.value ?? ""];
    if (JSON.stringify(window.__journalShown.at(-1)) !== JSON.stringify(seen)) window.__journalShown.push(seen);
  };
  new MutationObserver(note).observe(document, { childList: true, subtree: true, characterData: true });
}

describe("archive pages", () => {
  const env = mainPageSuite();

  // fresh: the page starts from empty storage, which a reload keeps, and
  // records each change of the journal's count with its search field.
  async function open(hash, { clock = false, fresh = false } = {}) {
    const page = await fakePage(env.browser, archive, XSS);
    if (fresh) await page.addInitScript(recordJournal);
    const problems = watchProblems(page);
    if (clock) await page.clock.install();
    await page.goto(env.server.origin + "/" + hash);
    await page.locator("#workspace[aria-busy=false]").waitFor();
    return { page, problems };
  }

  // The visible rows of the shown grid: their ids and the given props.
  async function rows(page, props) {
    await page.waitForFunction(() => document.querySelector("revo-grid")?.source !== undefined);
    return page.evaluate(async (list) => {
      const grid = document.querySelector("revo-grid");
      await new Promise(requestAnimationFrame);
      const source = await grid.getVisibleSource();
      return source.filter((r) => !Object.hasOwn(r, "__rvgr-name")).map((r) => [r.id, ...list.map((p) => r[p])]);
    }, props);
  }

  // Stops the page clock so that only runFor moves it.
  async function pause(page) {
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 10_000);
    await page.clock.runFor(3500);
  }

  const foot = (page) => page.locator('[data-grid-status="archive"]').innerText();

  test("file columns, list filters and their reset", async () => {
    const { page, problems } = await open("#archive");
    await page.getByText("Сохранённые локально комплекты протоколов из Molvex.").waitFor();
    await page.locator("#archive-count").getByText("3").waitFor();
    assert.deepEqual(await rows(page, ["technicalRecordDocument", "protocolDocument", "actDocument", "protocol:id", "status"]), [
      ["e-none", "Нет сведений", "Нет сведений", "Нет сведений", "", ""],
      ["e-noact", "Электронный", "Скан", "Файл отсутствует", "", ""],
      ["e-both", "Файл отсутствует", "Электронный, Скан с ЭЦП", "Файл отсутствует", "77", "Утвержден"],
    ]);
    const cell = page.locator('.doc-state[data-states="electronic signed"]');
    assert.equal(await cell.getAttribute("data-grid-tooltip"), "signed/protocol.pdf (Электронный)\nprotocol.jpg (Скан с ЭЦП)");
    assert.equal(await cell.locator(".doc-state__icon").count(), 2);

    const menu = page.getByRole("button", { name: "Меню" });
    for (const [item, label, ids] of [
      ["Показать список на уничтожение", "На уничтожение", ["e-noact"]],
      ["Показать список на подписание", "На подписание", ["e-noact"]],
    ]) {
      await menu.click();
      // The operations wait for the record card's issue.
      for (const name of ["Подписать выбранные", "Указать срок хранения", "Оформить выдачу", "Оформить уничтожение"]) {
        assert.equal(await page.getByRole("menuitem", { name }).getAttribute("aria-disabled"), "true", name);
      }
      await page.getByRole("menuitem", { name: item }).click();
      await page.locator("[data-list-filter-label]").getByText(label).waitFor();
      assert.deepEqual((await rows(page, [])).map((r) => r[0]), ids, label);
    }
    await page.getByRole("button", { name: "Закрыть список" }).click();
    assert.equal((await rows(page, [])).length, 3);

    // The search reads displayed and raw field values, the month form too.
    const search = page.getByRole("searchbox", { name: "Поиск по протоколам" });
    for (const [text, ids] of [
      ["МАРТ 2026", ["e-both"]],
      ["грузопассажирский", ["e-both"]],
      ["2026-12-02", ["e-noact"]],
    ]) {
      await search.fill(text);
      assert.deepEqual((await rows(page, [])).map((r) => r[0]), ids, text);
    }
    await menu.click();
    await page.getByRole("menuitem", { name: "Показать список на подписание" }).click();
    await page.getByRole("button", { name: "Сбросить фильтры" }).click();
    assert.equal(await search.inputValue(), "");
    assert.equal(await page.locator("[data-list-filter]").isHidden(), true);
    assert.equal((await rows(page, [])).length, 3);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the selection survives a sync and the reload after it; one status request per tick", async () => {
    const { page } = await open("#archive", { clock: true });
    await page.locator("#archive-count").getByText("3").waitFor();
    await page.getByRole("checkbox", { name: "Выбрать протокол П-1" }).check();
    await page.getByRole("checkbox", { name: "Выбрать протокол П-3" }).check();
    assert.match(await foot(page), /Выбрано: 2/);
    await page.evaluate(() => {
      const fake = window.__fake;
      fake.handlers.SyncArchive = () => fake.defer("sync");
    });
    await page.getByRole("button", { name: "Синхронизировать" }).click();
    await page.evaluate(() => (window.__fake.status = { state: "running", message: "Загружаем комплекты из Molvex", progress: { phase: "processing", processed: 1, total: 2 } }));
    const statusCalls = () => page.evaluate(() => window.__fake.count("GetStatus"));
    await pause(page);
    const start = await statusCalls();
    for (let i = 1; i <= 3; i++) {
      await page.clock.runFor(1000);
      assert.equal(await statusCalls(), start + i, `tick ${i}`);
    }
    await page.evaluate(() => {
      const fake = window.__fake;
      fake.entries = [...fake.entries, { id: "e-new", number: "П-4", title: "Новый", version: 1, importedAt: "2026-12-06T10:00:00Z", fileCount: 1 }];
      fake.status = { state: "success", message: "Проверено: 4. Принято новых комплектов: 1.", updatedAt: "b", problems: [] };
      fake.settle("sync", true, { seen: 4, imported: 1, skipped: 3 });
    });
    await page.locator("#archive-count").getByText("4").waitFor();
    const ended = await statusCalls();
    await page.clock.runFor(3400);
    assert.equal(await statusCalls(), ended);
    await page.clock.runFor(100);
    assert.equal(await statusCalls(), ended + 1);
    await page.clock.resume();
    assert.deepEqual((await rows(page, [])).map((r) => r[0]), ["e-none", "e-noact", "e-both", "e-new"]);
    assert.match(await foot(page), /Выбрано: 2/);
    assert.equal(await page.getByRole("checkbox", { name: "Выбрать протокол П-3" }).isChecked(), true);
    await page.close();
  });

  test("one status request per tick on #events too, after switching pages and views", async () => {
    const { page } = await open("#archive", { clock: true });
    await page.locator("#archive-count").getByText("3").waitFor();
    await page.evaluate(() => (window.__fake.status = { state: "running", message: "Загружаем комплекты из Molvex" }));
    await page.getByRole("link", { name: "Журналы архива" }).click();
    await page.locator("#events-count").getByText("3").waitFor();
    await page.getByRole("group", { name: "Виды архивных событий" }).getByRole("button", { name: "Синхронизация" }).click();
    const statusCalls = () => page.evaluate(() => window.__fake.count("GetStatus"));
    await pause(page);
    const start = await statusCalls();
    for (let i = 1; i <= 3; i++) {
      await page.clock.runFor(1000);
      assert.equal(await statusCalls(), start + i, `tick ${i}`);
    }
    // The clock belongs to the browser context the next tests share.
    await page.clock.resume();
    await page.close();
  });

  test("event views: categories, issued kinds, sync problems and each view's search", async () => {
    const { page, problems } = await open("#events");
    await page.getByText("Приём комплектов, выдача копий, уничтожение и состояние синхронизации.").waitFor();
    await page.locator("#events-count").getByText("3").waitFor();
    assert.deepEqual(await rows(page, ["operation", "detail"]), [
      ["event-2", "Комплект уничтожен", XSS],
      ["event-1", "Сохранена копия", "Копия П-3 · Протокол, Акт"],
      ["event-0", "Приём", "П-1 версия 1"],
    ]);
    const views = page.getByRole("group", { name: "Виды архивных событий" });
    await views.getByRole("button", { name: "Приём" }).click();
    assert.deepEqual(await rows(page, ["operation"]), [["event-0", "Приём"]]);

    const search = page.getByRole("searchbox", { name: "Поиск по журналу" });
    await views.getByRole("button", { name: "Выдача" }).click();
    await search.fill("иванов");
    assert.equal((await rows(page, [])).length, 1);
    await views.getByRole("button", { name: "Уничтожение" }).click();
    assert.equal(await search.inputValue(), "");
    await search.fill("а-7");
    assert.equal((await rows(page, [])).length, 1);
    await views.getByRole("button", { name: "Выдача" }).click();
    assert.equal(await search.inputValue(), "иванов");
    await views.getByRole("button", { name: "Уничтожение" }).click();
    assert.equal(await search.inputValue(), "а-7");

    await views.getByRole("button", { name: "Синхронизация" }).click();
    await page.getByText("Проблем по комплектам нет").waitFor();
    await page.getByText("Здесь появятся сведения о комплектах, требующих внимания.").waitFor();
    await page.evaluate((xss) => {
      window.__fake.status = { state: "warning", message: "Проверено: 2. Принято новых комплектов: 0. Требуют внимания: 2.", updatedAt: "c", problems: [{ id: 41, version: 1, number: "П-41", message: "Комплект повреждён" }, { id: 42, version: 2, number: "П-42", message: xss }] };
    }, XSS);
    await page.getByRole("button", { name: "Обновить данные" }).click();
    await page.locator("#events-count").getByText("2").waitFor();
    assert.deepEqual(await rows(page, ["number", "message", "registerId"]), [
      ["problem-0", "П-41", "Комплект повреждён", "41"],
      ["problem-1", "П-42", XSS, "42"],
    ]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("a default view with a search: the first drawing after a reload shows its search and rows; once deleted, the live state opens", async () => {
    const { page, problems } = await open("#archive", { fresh: true });
    // Every value the count and the search field show, from the page's start.
    const shown = () => page.evaluate(() => window.__journalShown);
    const current = () => page.evaluate(() => JSON.parse(localStorage.getItem("molvex-storage.grid-view.v1.archive")));
    const reload = async () => {
      await page.reload();
      await page.locator("#workspace[aria-busy=false]").waitFor();
      await page.locator("revo-grid").waitFor();
    };
    await page.locator("#archive-count").getByText("3").waitFor();
    const search = page.getByRole("searchbox", { name: "Поиск по протоколам" });
    await search.fill("П-3");
    await page.locator("#archive-count").getByText("1").waitFor();
    await page.getByRole("button", { name: "Сохранить фильтры" }).click();
    const dialog = page.getByRole("dialog", { name: "Сохранить вид таблицы" });
    await dialog.getByLabel("Название вида").fill("Третий");
    await dialog.getByLabel("Открывать по умолчанию").check();
    await dialog.getByRole("button", { name: "Сохранить" }).click();
    await page.locator("#notice").getByText("Настройки вида обновлены.").waitFor();
    await search.fill("");
    await page.locator("#archive-count").getByText("3").waitFor();
    assert.equal((await current()).current.search, "");

    await reload();
    await page.locator("#archive-count").getByText("1").waitFor();
    assert.equal(await search.inputValue(), "П-3");
    assert.deepEqual((await rows(page, [])).map((r) => r[0]), ["e-both"]);
    // The list never showed more: the first drawing already had the view.
    assert.deepEqual(await shown(), [["0", "П-3"], ["1", "П-3"]]);
    assert.equal((await current()).current.search, "П-3");
    // The other journal and back: the same state, nothing appears by itself.
    await page.getByRole("link", { name: "Журналы архива" }).click();
    await page.locator("#events-count").getByText("3").waitFor();
    await page.getByRole("link", { name: "Журнал протоколов" }).click();
    await page.locator("#archive-count").getByText("1").waitFor();
    assert.equal(await search.inputValue(), "П-3");

    // Another live search, the default view deleted: the reload keeps the live state.
    await search.fill("П-2");
    await page.locator("#archive-count").getByText("1").waitFor();
    assert.deepEqual((await rows(page, [])).map((r) => r[0]), ["e-noact"]);
    await page.getByRole("button", { name: "Мои фильтры" }).click();
    const menu = page.getByRole("group", { name: "Мои фильтры" });
    await menu.getByRole("button", { name: "Третий (по умолчанию)" }).waitFor();
    await menu.getByRole("button", { name: "Удалить" }).click();
    assert.equal((await current()).defaultView, null);
    await reload();
    await page.locator("#archive-count").getByText("1").waitFor();
    assert.equal(await search.inputValue(), "П-2");
    assert.deepEqual((await rows(page, [])).map((r) => r[0]), ["e-noact"]);
    assert.deepEqual(await shown(), [["0", "П-2"], ["1", "П-2"]]);
    assert.deepEqual(problems, []);
    await page.evaluate(() => localStorage.clear());
    await page.close();
  });

  test("the default window shows every header, state label and checkbox whole in both themes, text sizes 14 to 18", async () => {
    const shots = path.join(buildDir, "..", "build", "page-screenshots");
    await mkdir(shots, { recursive: true });
    const problems = [
      { id: 41, version: 1, number: "П-41", message: "Комплект повреждён" },
      { id: 42, version: 12, number: "П-42", message: "Нет подписи" },
    ];
    for (const theme of ["light", "dark"]) {
      for (let fontSize = 14; fontSize <= 18; fontSize++) {
        const where = `${theme} ${fontSize}`;
        const page = await fakePage(env.browser, archive, { xss: XSS, fontSize, theme, problems });
        await page.setViewportSize({ width: 1280, height: 900 });
        await page.goto(env.server.origin + "/#archive");
        await page.locator("#archive-count").getByText("3").waitFor();
        await page.waitForFunction(() => document.querySelectorAll("revo-grid input.mv-row-check").length === 3);
        // The protocol journal's default columns: ID, number, date, "Файлы"
        // over its three file columns, applicant, address, retention, import
        // date, file count.
        const journal = await cutOff(page);
        delete journal.names;
        assert.deepEqual(journal, { headers: 12, states: 9, boxes: 4, cut: [] }, `protocol journal ${where}`);
        if (fontSize === 14 || fontSize === 18) await page.screenshot({ path: path.join(shots, `archive-journal-${theme}-${fontSize}.png`) });

        // The event views' widths scale as the journal's do: the two ends suffice.
        if (fontSize !== 14 && fontSize !== 18) {
          await page.close();
          continue;
        }
        await page.getByRole("link", { name: "Журналы архива" }).click();
        const views = page.getByRole("group", { name: "Виды архивных событий" });
        for (const [view, count, names] of [
          ["Выдача", "1", ["ID выдачи", "ID комплекта", "Время", "Операция", "Оператор", "Основание", "Получатель", "Причина отмены", "Сведения", "Файл"]],
          ["Уничтожение", "1", ["ID комплекта", "Время", "Дата акта", "Номер акта", "Операция", "Оператор", "Основание", "Сведения", "Хранить по"]],
          ["Все", "3", ["Время", "Операция", "Сведения"]],
          ["Синхронизация", "2", ["ID комплекта", "Версия", "Проблема", "Протокол"]],
        ]) {
          await views.getByRole("button", { name: view }).click();
          await page.locator("#events-count").getByText(count, { exact: true }).waitFor();
          await page.locator("revo-grid .mv-head-label").first().waitFor();
          assert.deepEqual(await cutOffScrolled(page), { names: [...names].sort(), cut: [] }, `${view} ${where}`);
        }
        if (fontSize === 18) await page.screenshot({ path: path.join(shots, `archive-sync-problems-${theme}-${fontSize}.png`) });
        await page.close();
      }
    }
  });

  test("the Excel export of large journals is written only by its worker script, shows the page busy and reads back whole and in order under the window's policy; a writer that cannot load fails and frees the button", async () => {
    const dir = await mkdtemp(path.join(os.tmpdir(), "molvex-journal-xlsx-"));
    // The workbook writer is the worker script, and nothing else holds it.
    const assets = path.join(buildDir, "assets");
    const writers = [];
    for (const name of await readdir(assets)) {
      if (name.endsWith(".js") && (await readFile(path.join(assets, name), "utf8")).includes("xl/workbook.xml")) writers.push(name);
    }
    assert.deepEqual(writers, ["excel-worker.js"]);
    // The policy the window's asset handler sends with its pages, as a header.
    const header = await readFile(path.join(frontendDir, "..", "src/platform/shell/pages.h"), "utf8");
    const policy = [...header.slice(header.indexOf("kContentSecurityPolicy")).split(";\n")[0].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join("");
    assert.match(policy, /script-src 'self';/);
    try {
      for (const [rows, breakWriter] of [
        [600, true],
        [20_000, false],
        [100_000, false],
      ]) {
        const page = await fakePage(env.browser, archive, { xss: XSS, rows });
        const problems = watchProblems(page);
        await page.route(`${env.server.origin}/`, async (route) => {
          const response = await route.fetch();
          await route.fulfill({ response, headers: { ...response.headers(), "content-security-policy": policy } });
        });
        await page.goto(env.server.origin + "/#archive");
        await page.locator("#archive-count").getByText(new Intl.NumberFormat("ru-RU").format(rows)).waitFor({ timeout: 60_000 });
        const button = page.getByRole("button", { name: "Экспорт в Excel" });
        const notice = page.locator("#notice-text");
        if (breakWriter) {
          // The window's policy is in force (the header's own directives
          // name it) and refuses a worker made from a blob.
          const refused = await page.evaluate(
            () =>
              new Promise((resolve) => {
                const seen = [];
                document.addEventListener("securitypolicyviolation", (e) => seen.push(e.originalPolicy));
                try {
                  new Worker(URL.createObjectURL(new Blob(["0"], { type: "text/javascript" })));
                } catch {
                  // Refused at once or by the event below.
                }
                setTimeout(() => resolve(seen), 300);
              }),
          );
          assert.ok(refused.some((p) => p.includes("frame-ancestors 'none'")), String(refused));
          const url = "**/assets/excel-worker.js";
          await page.route(url, (route) => route.abort());
          await button.click();
          await notice.getByText("Не удалось выгрузить таблицу. Не удалось подготовить выгрузку Excel.").waitFor();
          assert.equal(await button.isEnabled(), true, "enabled after a failure");
          assert.equal(await page.evaluate(() => window.__fake.saved.length), 0);
          await page.unroute(url);
          problems.length = 0;
        }
        // Every frame from the click to the saved notice: whether the button
        // showed itself busy. (How long the page goes without a frame is
        // measured in bench/grid_bench.mjs: load moves it.)
        await page.evaluate(() => {
          const button = document.querySelector('[data-action="export-grid-excel"]');
          const text = document.getElementById("notice-text");
          const watch = (window.__exportWatch = { frames: 0, busyFrames: 0, done: false });
          const frame = () => {
            watch.frames++;
            if (text.textContent === "Таблица сохранена.") watch.done = true;
            else {
              if (button.getAttribute("aria-busy") === "true" && button.disabled) watch.busyFrames++;
              requestAnimationFrame(frame);
            }
          };
          requestAnimationFrame(frame);
        });
        await button.click();
        await notice.getByText("Таблица сохранена.").waitFor({ timeout: 120_000 });
        await page.waitForFunction(() => window.__exportWatch.done);
        const watch = await page.evaluate(() => window.__exportWatch);
        assert.ok(watch.busyFrames > 0, `${rows}: busy in none of ${watch.frames} frames`);
        assert.equal(await button.isEnabled(), true, `${rows}: enabled after the save`);
        assert.equal(await button.getAttribute("aria-busy"), null, `${rows}: no longer busy`);
        const saved = await page.evaluate(() => window.__fake.saved);
        assert.equal(saved.length, 1);
        assert.match(saved[0].name, /^Журнал_протоколов_\d{4}-\d\d-\d\d\.xlsx$/);
        const file = path.join(dir, `journal-${rows}.xlsx`);
        await writeFile(file, Buffer.from(saved[0].data, "base64"));
        const book = JSON.parse(execFileSync("/usr/bin/python3", [path.join(frontendDir, "tests/support/read_workbook.py"), file, "Номер протокола"], { encoding: "utf8", maxBuffer: 64 << 20 }));
        assert.equal(book.sheet, "Журнал протоколов");
        assert.equal(book.count, rows);
        // Every row, in the journal's visible order.
        const shown = await page.evaluate(async () => (await document.querySelector("revo-grid").getVisibleSource()).map((r) => r.number));
        assert.deepEqual(book.values, shown);
        assert.equal(new Set(book.values).size, rows);
        // No policy violation, no other problem.
        assert.deepEqual(problems, [], `${rows}`);
        await page.close();
      }
    } finally {
      await rm(dir, { recursive: true, force: true });
    }
  });

  test("outside text shows as text in protocol columns and event details", async () => {
    for (const [hash, prop] of [
      ["#archive", "client"],
      ["#events", "detail"],
    ]) {
      const { page, problems } = await open(hash);
      await page.waitForFunction(() => document.querySelector("revo-grid .rgCell"));
      const cell = page.locator("revo-grid .rgCell").filter({ hasText: XSS });
      await cell.first().waitFor();
      assert.equal(await page.locator("revo-grid img").count(), 0, prop);
      assert.equal(await page.evaluate(() => window.__alerted === true), false, prop);
      assert.deepEqual(problems, []);
      await page.close();
    }
  });
});
