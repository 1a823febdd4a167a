// The grid layer in headless Chromium: keyed selection with ranges, the
// value-list filter, grouping, saved views across a reload, the column
// sidebar, menus and the Excel export read back with Python's zipfile.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, watchProblems } from "./support/browser.mjs";
import { fakePage } from "./support/main-page.mjs";
import { startGridServer } from "./support/grid-page.mjs";

let server;
let browser;

// Reads the first sheet with zipfile: every row as texts by column, whether
// any cell holds a formula, and the sheet's name.
const READ_SHEET = `
import json, re, sys, zipfile
import xml.etree.ElementTree as ET
ns = {"m": "http://schemas.openxmlformats.org/spreadsheetml/2006/main"}
z = zipfile.ZipFile(sys.argv[1])
names = z.namelist()
assert "[Content_Types].xml" in names and "xl/workbook.xml" in names, names
strings = []
if "xl/sharedStrings.xml" in names:
    for si in ET.fromstring(z.read("xl/sharedStrings.xml")).findall("m:si", ns):
        strings.append("".join(t.text or "" for t in si.iter("{%s}t" % ns["m"])))
sheet = ET.fromstring(z.read("xl/worksheets/sheet1.xml"))
rows, formulas = [], False
for row in sheet.find("m:sheetData", ns).findall("m:row", ns):
    cells = {}
    for c in row.findall("m:c", ns):
        col = re.match(r"[A-Z]+", c.get("r")).group(0)
        index = 0
        for ch in col: index = index * 26 + ord(ch) - 64
        formulas = formulas or c.find("m:f", ns) is not None
        v = c.find("m:v", ns)
        if c.get("t") == "s": text = strings[int(v.text)]
        elif c.get("t") == "inlineStr": text = "".join(t.text or "" for t in c.iter("{%s}t" % ns["m"]))
        else: text = v.text if v is not None else ""
        cells[index] = text
    width = max(cells) if cells else 0
    rows.append([cells.get(i, "") for i in range(1, width + 1)])
wb = ET.fromstring(z.read("xl/workbook.xml"))
sheet_name = wb.find("m:sheets", ns).find("m:sheet", ns).get("name")
print(json.dumps({"rows": rows, "formulas": formulas, "sheet": sheet_name}))
`;

before(async () => {
  server = await startGridServer();
  browser = await launchBrowser({ viewport: { width: 1400, height: 900 } });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

function setupFake(fake, arg) {
  // Each page starts from empty storage; a reload keeps it.
  if (window.sessionStorage.getItem("grid-test-page") === null) {
    window.sessionStorage.setItem("grid-test-page", "1");
    window.localStorage.clear();
    if (arg?.storage) for (const [k, v] of Object.entries(arg.storage)) window.localStorage.setItem(k, v);
  }
  fake.saved = [];
  fake.handlers.Save = (name, data) => {
    fake.saved.push({ name, data });
    // holdSave: the save dialog stays open until the test settles "save".
    return arg?.holdSave ? fake.defer("save") : (arg?.saveAnswer ?? true);
  };
}

async function openPage(arg = null) {
  const page = await fakePage(browser, setupFake, arg);
  const problems = watchProblems(page);
  await page.goto(`${server.origin}/grid.html`);
  await page.waitForFunction(() => window.gridTest?.ready === true);
  await page.waitForFunction(async () => (await window.gridTest.visible()).length > 0);
  return { page, problems };
}

const visible = (page) => page.evaluate(() => window.gridTest.visible());
const lastSelection = (page) => page.evaluate(() => window.gridTest.log.selections.at(-1) ?? []);
const box = (page, name) => page.getByRole("checkbox", { name, exact: true });

async function waitSelection(page, expected) {
  await page.waitForFunction((want) => JSON.stringify(window.gridTest.log.selections.at(-1) ?? []) === JSON.stringify(want), expected);
}

async function chooseValues(page, column, values) {
  await page.getByRole("button", { name: `Фильтр по полю ${column}` }).click();
  const popup = page.getByRole("dialog", { name: `Фильтр по полю ${column}` });
  await popup.getByRole("checkbox", { name: "Выбрать все значения" }).uncheck();
  for (const value of values) await popup.getByRole("checkbox", { name: value, exact: true }).check();
  await popup.getByRole("button", { name: "Применить" }).click();
}

describe("grid page", () => {
  test("Shift ranges, value filter, grouping and a saved default view survive a reload", async () => {
    const { page, problems } = await openPage();
    try {
      // A click and a Shift-click select the visible range in between.
      await box(page, "Выбрать протокол П-001").click();
      await box(page, "Выбрать протокол П-004").click({ modifiers: ["Shift"] });
      await waitSelection(page, ["r1", "r2", "r3", "r4"]);
      // Ctrl/Cmd with Shift adds a range to the selection.
      await box(page, "Выбрать протокол П-007").click();
      await box(page, "Выбрать протокол П-008").click({ modifiers: ["Shift", "Meta"] });
      await waitSelection(page, ["r1", "r2", "r3", "r4", "r7", "r8"]);
      assert.equal(await page.locator("#archive-selected-count").textContent(), "6");

      await chooseValues(page, "Статус", ["Подписан"]);
      assert.deepEqual(await visible(page), ["r1", "r3", "r5", "r8"]);
      assert.equal(await page.locator("#archive-count").textContent(), "4");
      assert.equal(await page.locator("#archive-selected-outside").textContent(), "3");
      await assert.doesNotReject(page.getByRole("button", { name: "Снять выделение вне фильтра" }).waitFor());
      const head = page.getByRole("checkbox", { name: "Выбрать все видимые протоколы" });
      assert.equal(await head.getAttribute("aria-checked"), "mixed");

      // Group by a column through the sidebar's handle.
      await page.getByRole("button", { name: "Столбцы" }).click();
      await page.getByRole("button", { name: "Группировать по столбцу: Лаборатория" }).click();
      await page.waitForFunction(async () => (await window.gridTest.visibleWithGroups()).some((r) => r.startsWith("group:")));
      const grouped = await page.evaluate(() => window.gridTest.visibleWithGroups());
      assert.deepEqual(grouped.filter((r) => !r.startsWith("group:")).sort(), ["r1", "r3", "r5", "r8"]);
      assert.deepEqual(grouped.filter((r) => r.startsWith("group:")), ["group:Север", "group:Юг"]);

      // Save the view as the default one.
      await page.getByRole("button", { name: "Сохранить фильтры" }).click();
      const dialog = page.getByRole("dialog", { name: "Сохранить вид таблицы" });
      await dialog.getByLabel("Название вида").fill("  Подписанные по лабораториям ");
      await dialog.getByLabel("Открывать по умолчанию").check();
      await dialog.getByRole("button", { name: "Сохранить" }).click();
      await page.waitForFunction(() => window.gridTest.log.notices.some((n) => n.text === "Настройки вида обновлены."));

      // Change the live state, then reload: the default view comes back.
      await page.getByRole("button", { name: "Сбросить фильтры" }).click();
      await page.waitForFunction(() => document.getElementById("archive-count").textContent === "8");
      await page.reload();
      await page.waitForFunction(() => window.gridTest?.ready === true);
      await page.waitForFunction(async () => (await window.gridTest.visibleWithGroups()).some((r) => r.startsWith("group:")));
      assert.deepEqual((await visible(page)).sort(), ["r1", "r3", "r5", "r8"]);
      assert.equal(await page.locator("#archive-count").textContent(), "4");
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("molvex-storage.grid-view.v1.archive")));
      assert.equal(stored.views.length, 1);
      assert.equal(stored.views[0].name, "Подписанные по лабораториям");
      assert.equal(stored.defaultView, stored.views[0].id);
      assert.match(stored.views[0].id, /^\d+,\d+,\d+,\d+$/);
      assert.deepEqual(stored.current.grouping, ["protocol:lab"]);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });

  test("header box selects all visible rows, clears, and is checked with others filtered out", async () => {
    const { page } = await openPage();
    try {
      const head = page.getByRole("checkbox", { name: "Выбрать все видимые протоколы" });
      await head.click();
      await waitSelection(page, ["r1", "r2", "r3", "r4", "r5", "r6", "r7", "r8"]);
      await chooseValues(page, "Статус", ["Выдан"]);
      await page.waitForFunction(() => document.querySelector(".mv-head-check")?.getAttribute("aria-checked") === "true");
      assert.equal(await page.locator("#archive-selected-outside").textContent(), "6");
      await page.getByRole("button", { name: "Снять выделение вне фильтра" }).click();
      await waitSelection(page, ["r4", "r7"]);
      await head.click();
      await waitSelection(page, []);
    } finally {
      await page.close();
    }
  });

  test("a grid is reused while its schema holds; table mode rebuilds it and cell clicks select", async () => {
    const { page } = await openPage();
    try {
      await page.evaluate(() => {
        window.__firstGrid = window.gridTest.grid();
        window.gridTest.render();
      });
      assert.equal(await page.evaluate(() => window.gridTest.grid() === window.__firstGrid), true);
      const mode = page.getByRole("button", { name: "Режим таблицы" });
      await mode.click();
      assert.equal(await mode.getAttribute("aria-pressed"), "true");
      await page.waitForFunction(() => window.gridTest.grid() !== window.__firstGrid && window.gridTest.grid().range === true);
      await page.waitForFunction(() => document.querySelector('revo-grid [data-row-key="r2"]'));
      await page.locator('revo-grid [data-row-key="r2"]').nth(1).click();
      await waitSelection(page, ["r2"]);
      await page.locator('revo-grid [data-row-key="r4"]').nth(1).click({ modifiers: ["Shift"] });
      await waitSelection(page, ["r2", "r3", "r4"]);
      await page.locator('revo-grid [data-row-key="r6"]').nth(1).click({ modifiers: ["Control"] });
      await waitSelection(page, ["r2", "r3", "r4", "r6"]);
      assert.deepEqual(await page.evaluate(() => window.gridTest.log.opened), []);
    } finally {
      await page.close();
    }
  });

  test("one export at a time: while one waits for its save dialog, the toolbar, the row menu and the layer start none", async () => {
    const { page, problems } = await openPage({ holdSave: true });
    try {
      const button = page.getByRole("button", { name: "Экспорт в Excel" });
      const rowMenu = page.getByRole("menu", { name: "Действия со строкой" });
      const menuItem = rowMenu.getByRole("menuitem", { name: "Экспорт в Excel" });
      const saves = () => page.evaluate(() => window.__fake.saved.length);
      const saved = () => page.evaluate(() => window.gridTest.log.notices.filter((n) => n.text === "Таблица сохранена.").length);
      const openRowMenu = () => page.locator('revo-grid [data-row-key="r2"]').nth(1).click({ button: "right" });
      for (const [first, n] of [
        ["toolbar", 1],
        ["row menu", 2],
      ]) {
        if (first === "toolbar") await button.click();
        else {
          await openRowMenu();
          assert.equal(await menuItem.getAttribute("aria-disabled"), null, `${first}: offered between exports`);
          await menuItem.click();
        }
        await page.waitForFunction((count) => window.__fake.saved.length === count, n);
        // Held at the save dialog: every entry point refuses a second export.
        assert.equal(await button.isDisabled(), true, first);
        assert.equal(await button.getAttribute("aria-busy"), "true", first);
        await openRowMenu();
        assert.equal(await menuItem.getAttribute("aria-disabled"), "true", first);
        await menuItem.dispatchEvent("click");
        assert.equal(await rowMenu.isVisible(), true, `${first}: a disabled item keeps the menu`);
        await page.keyboard.press("Escape");
        await button.dispatchEvent("click");
        assert.equal(await page.evaluate(() => window.gridTest.exportGrid()), null, `${first}: the layer starts none`);
        assert.equal(await saves(), n, first);

        await page.evaluate(() => window.__fake.settle("save", true, true));
        await page.waitForFunction((count) => window.gridTest.log.notices.filter((x) => x.text === "Таблица сохранена.").length === count, n);
        assert.equal(await button.isEnabled(), true, first);
        assert.equal(await button.getAttribute("aria-busy"), null, first);
      }
      assert.equal(await saves(), 2);
      assert.equal(await saved(), 2);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });

  test("the exported workbook holds the visible rows in the visible column order, texts never formulas", async () => {
    const { page } = await openPage();
    const dir = await mkdtemp(path.join(os.tmpdir(), "molvex-grid-xlsx-"));
    try {
      await chooseValues(page, "Статус", ["Подписан", "Черновик"]);
      await page.getByRole("button", { name: "Экспорт в Excel" }).click();
      await page.waitForFunction(() => window.gridTest.log.notices.some((n) => n.text === "Таблица сохранена."));
      const [saved] = await page.evaluate(() => window.__fake.saved);
      const today = await page.evaluate(() => {
        const d = new Date();
        return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
      });
      assert.equal(saved.name, `Журнал_протоколов_${today}.xlsx`);
      const file = path.join(dir, "book.xlsx");
      await writeFile(file, Buffer.from(saved.data, "base64"));
      const out = JSON.parse(execFileSync("python3", ["-c", READ_SHEET, file], { encoding: "utf8" }));
      assert.equal(out.formulas, false);
      assert.equal(out.sheet, "Журнал протоколов");
      const rows = out.rows;
      assert.deepEqual(rows[0], ["", "", "", "", "Протокол", ""]);
      assert.deepEqual(rows[1], ["Номер", "Дата протокола", "Статус", "Заказчик", "Лаборатория", "Файлов"]);
      assert.deepEqual(
        rows.slice(2).map((r) => r[0]),
        ["П-001", "П-002", "П-003", "П-003", "<img src=x onerror=alert(1)>", "П-008"],
      );
      const customers = rows.slice(2).map((r) => r[3]);
      assert.deepEqual(customers, ["Альфа", "Бета", "=1+1", "Дельта", "+7 900", "-5"]);
    } finally {
      await page.close();
      await rm(dir, { recursive: true, force: true });
    }
  });
});
