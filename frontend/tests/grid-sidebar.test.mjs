// The column sidebar, saved views menu and dialog, menus and opening rows.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, watchProblems } from "./support/browser.mjs";
import { fakePage } from "./support/main-page.mjs";
import { startGridServer } from "./support/grid-page.mjs";

let server;
let browser;

before(async () => {
  server = await startGridServer();
  browser = await launchBrowser({ viewport: { width: 1400, height: 900 } });
});

after(async () => {
  await browser?.close();
  await server?.close();
});

function setup(_fake, arg) {
  if (window.sessionStorage.getItem("grid-test-page") === null) {
    window.sessionStorage.setItem("grid-test-page", "1");
    window.localStorage.clear();
    if (arg?.storage) for (const [k, v] of Object.entries(arg.storage)) window.localStorage.setItem(k, v);
  }
}

async function openPage(arg = null) {
  const page = await fakePage(browser, setup, arg);
  const problems = watchProblems(page);
  await page.goto(`${server.origin}/grid.html`);
  await page.waitForFunction(() => window.gridTest?.ready === true);
  await page.waitForFunction(async () => (await window.gridTest.visible()).length > 0);
  return { page, problems };
}

const COLUMNS_KEY = "molvex-storage.grid-columns.v1.archive";
const VIEW_KEY = "molvex-storage.grid-view.v1.archive";
const stored = (page, key) => page.evaluate((k) => window.localStorage.getItem(k), key);
const shownHeaders = (page) =>
  page.evaluate(() => [...document.querySelectorAll("revo-grid .mv-head-label")].map((e) => e.textContent));

describe("column sidebar", () => {
  test("pending visibility: none checked disables Применить; a hidden-by-default column is stored alone; По умолчанию empties the set", async () => {
    const { page, problems } = await openPage({ storage: { [COLUMNS_KEY]: JSON.stringify({ number: false, junk: "x" }) } });
    try {
      assert.ok(!(await shownHeaders(page)).includes("Номер"));
      await page.getByRole("button", { name: "Столбцы", exact: true }).click();
      const panel = page.locator(".grid-sidebar__body");
      const apply = panel.getByRole("button", { name: "Применить" });
      for (const name of ["Дата протокола", "Статус", "Заказчик", "Лаборатория", "Файлов"]) await panel.getByRole("checkbox", { name, exact: true }).uncheck();
      await assert.doesNotReject(panel.getByText("Выберите хотя бы один столбец.").waitFor());
      assert.equal(await apply.isDisabled(), true);
      await panel.getByRole("button", { name: "Отмена" }).click();

      await page.getByRole("button", { name: "Столбцы", exact: true }).click();
      await panel.getByRole("checkbox", { name: "Номер", exact: true }).check();
      await panel.getByRole("checkbox", { name: "Примечание", exact: true }).check();
      await apply.click();
      assert.deepEqual(JSON.parse(await stored(page, COLUMNS_KEY)), { "protocol:note": true });
      await page.waitForFunction(() => [...document.querySelectorAll("revo-grid .mv-head-label")].some((e) => e.textContent === "Примечание"));

      await panel.getByRole("button", { name: "По умолчанию" }).click();
      await apply.click();
      assert.equal(await stored(page, COLUMNS_KEY), null);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });

  test("search shows columns of collapsed groups and disables the disclosure; Escape closes and refocuses the tab", async () => {
    const { page } = await openPage();
    try {
      await page.getByRole("button", { name: "Столбцы", exact: true }).click();
      const panel = page.locator(".grid-sidebar__body");
      await panel.getByRole("button", { name: "Свернуть группу Протокол" }).click();
      await assert.doesNotReject(panel.getByRole("button", { name: "Развернуть группу Протокол" }).waitFor());
      assert.equal(await panel.getByRole("checkbox", { name: "Лаборатория", exact: true }).isVisible(), false);
      await panel.getByRole("searchbox", { name: "Поиск по столбцам" }).fill("лаб");
      assert.equal(await panel.getByRole("checkbox", { name: "Лаборатория", exact: true }).isVisible(), true);
      assert.equal(await panel.locator("[data-sb-disclosure]").isDisabled(), true);
      await panel.getByRole("searchbox", { name: "Поиск по столбцам" }).fill("нет такого");
      await assert.doesNotReject(panel.getByText("Столбцы не найдены.").waitFor());
      await page.keyboard.press("Escape");
      assert.equal(await page.locator(".grid-sidebar__body").isHidden(), true);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-sb-tab")), "columns");
    } finally {
      await page.close();
    }
  });

  test("grouping zone: dragging a grouped column above the first makes it the first level; Alt+ArrowDown reorders columns", async () => {
    const { page } = await openPage();
    try {
      await page.getByRole("button", { name: "Столбцы", exact: true }).click();
      const panel = page.locator(".grid-sidebar__body");
      await panel.getByRole("button", { name: "Группировать по столбцу: Статус" }).click();
      const zone = panel.locator("[data-sb-zone]");
      const zoneBox = await zone.boundingBox();
      await panel.getByRole("button", { name: "Группировать по столбцу: Лаборатория" }).dragTo(zone, { targetPosition: { x: 20, y: zoneBox.height - 3 } });
      let state = JSON.parse(await stored(page, VIEW_KEY)).current;
      assert.deepEqual(state.grouping, ["status", "protocol:lab"]);
      await panel
        .getByRole("button", { name: "Переместить в группировке: Лаборатория" })
        .dragTo(panel.locator("[data-sb-zone-row]").first(), { targetPosition: { x: 10, y: 2 } });
      state = JSON.parse(await stored(page, VIEW_KEY)).current;
      assert.deepEqual(state.grouping, ["protocol:lab", "status"]);
      await assert.doesNotReject(panel.getByText("В группировке").first().waitFor());

      await panel.getByRole("button", { name: "Группировать по столбцу: Номер" }).focus();
      await page.keyboard.press("Alt+ArrowDown");
      state = JSON.parse(await stored(page, VIEW_KEY)).current;
      assert.deepEqual(state.order.slice(0, 2), ["protocolDate", "number"]);
    } finally {
      await page.close();
    }
  });

  test("filters panel lists columns, marks and clears active filters", async () => {
    const { page } = await openPage();
    try {
      await page.getByRole("button", { name: "Фильтры", exact: true }).click();
      const panel = page.locator(".grid-sidebar__body");
      await panel.getByRole("button", { name: "Фильтр: Заказчик", exact: true }).click();
      const popup = page.getByRole("dialog", { name: "Фильтр по полю Заказчик" });
      await popup.getByRole("textbox", { name: "Введите значение…" }).fill("альфа");
      await popup.getByRole("button", { name: "Применить" }).click();
      await page.waitForFunction(() => document.getElementById("archive-count").textContent === "1");
      await assert.doesNotReject(panel.getByText("Фильтр активен").waitFor());
      await assert.doesNotReject(panel.getByRole("button", { name: "Сбросить все фильтры (1)" }).waitFor());
      await panel.getByRole("button", { name: "Очистить фильтр: Заказчик" }).click();
      await page.waitForFunction(() => document.getElementById("archive-count").textContent === "8");
      await panel.getByRole("searchbox", { name: "Поиск по фильтрам" }).fill("zzz");
      await assert.doesNotReject(panel.getByText("Фильтры не найдены.").waitFor());
    } finally {
      await page.close();
    }
  });
});

describe("saved views", () => {
  test("a name in another letter case is refused; deleting the default view clears it", async () => {
    const { page } = await openPage();
    try {
      const save = async (name, makeDefault) => {
        await page.getByRole("button", { name: "Сохранить фильтры" }).click();
        const dialog = page.getByRole("dialog", { name: "Сохранить вид таблицы" });
        await dialog.getByLabel("Название вида").fill(name);
        if (makeDefault) await dialog.getByLabel("Открывать по умолчанию").check();
        await dialog.getByRole("button", { name: "Сохранить" }).click();
        return dialog;
      };
      await (await save("Мой вид", true)).waitFor({ state: "detached" });
      const dialog = await save("МОЙ ВИД", false);
      await assert.doesNotReject(dialog.getByText("Вид с таким названием уже существует.").waitFor());
      await dialog.getByLabel("Название вида").fill("   ");
      await dialog.getByRole("button", { name: "Сохранить" }).click();
      await assert.doesNotReject(dialog.getByText("Укажите название вида.").waitFor());
      await dialog.getByRole("button", { name: "Отмена" }).click();

      const menuButton = page.getByRole("button", { name: "Мои фильтры" });
      await menuButton.click();
      assert.equal(await menuButton.getAttribute("aria-expanded"), "true");
      const menu = page.getByRole("group", { name: "Мои фильтры" });
      await assert.doesNotReject(menu.getByRole("button", { name: "Мой вид (по умолчанию)" }).waitFor());
      await menu.getByRole("button", { name: "Удалить" }).click();
      const record = JSON.parse(await stored(page, VIEW_KEY));
      assert.deepEqual(record.views, []);
      assert.equal(record.defaultView, null);
      assert.equal(await menuButton.getAttribute("aria-expanded"), "false");
    } finally {
      await page.close();
    }
  });

  test("editing keeps the stored state unless asked to record the current one", async () => {
    const view = { id: "1,2,3,4", name: "Старый", current: { grouping: [] }, visibility: {} };
    const { page } = await openPage({ storage: { [VIEW_KEY]: JSON.stringify({ current: { search: "П-00" }, views: [view], defaultView: null, archiveColumnsVersion: 2 }) } });
    try {
      await page.getByRole("button", { name: "Мои фильтры" }).click();
      await page.getByRole("group", { name: "Мои фильтры" }).getByRole("button", { name: "Изменить" }).click();
      const dialog = page.getByRole("dialog", { name: "Изменить вид" });
      await dialog.getByLabel("Название вида").fill("Новый");
      await dialog.getByRole("button", { name: "Сохранить" }).click();
      let saved = JSON.parse(await stored(page, VIEW_KEY)).views[0];
      assert.deepEqual(saved, { ...view, name: "Новый" });
      await page.getByRole("button", { name: "Мои фильтры" }).click();
      await page.getByRole("group", { name: "Мои фильтры" }).getByRole("button", { name: "Изменить" }).click();
      await dialog.getByLabel("Записать текущие настройки таблицы").check();
      await dialog.getByRole("button", { name: "Сохранить" }).click();
      saved = JSON.parse(await stored(page, VIEW_KEY)).views[0];
      assert.equal(saved.current.search, "П-00");
      // Applying a view restores its quick search.
      await page.getByRole("searchbox", { name: "Поиск по протоколам" }).fill("Бета");
      await page.getByRole("button", { name: "Мои фильтры" }).click();
      await page.getByRole("group", { name: "Мои фильтры" }).getByRole("button", { name: "Новый" }).click();
      assert.equal(await page.getByRole("searchbox", { name: "Поиск по протоколам" }).inputValue(), "П-00");
    } finally {
      await page.close();
    }
  });
});

describe("menus and opening", () => {
  test("row menu copies with headers; column menu sorts, groups and auto-sizes; Enter and clicks open rows", async () => {
    const { page, problems } = await openPage();
    await browser.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.origin });
    try {
      await page.locator('revo-grid [data-row-key="r2"]').nth(1).click({ button: "right" });
      const rowMenu = page.getByRole("menu", { name: "Действия со строкой" });
      await rowMenu.getByRole("menuitem", { name: "Копировать с заголовками" }).click();
      const text = await page.evaluate(() => navigator.clipboard.readText());
      assert.equal(text, "Номер\tДата протокола\tСтатус\tЗаказчик\tЛаборатория\tФайлов\nП-002\t02.03.2026\tЧерновик\tБета\tЮг\t1");

      await page.locator("revo-grid .rgHeaderCell", { hasText: "Заказчик" }).click({ button: "right" });
      const colMenu = page.getByRole("menu", { name: "Действия со столбцом" });
      await colMenu.getByRole("menuitem", { name: "Сортировать по убыванию" }).click();
      await page.waitForFunction(() => JSON.parse(localStorage.getItem("molvex-storage.grid-view.v1.archive")).current.sort?.[0]?.order === "desc");
      assert.deepEqual((await page.evaluate(() => window.gridTest.visible())).slice(0, 2), ["r5", "r4"]);

      await page.locator("revo-grid .rgHeaderCell", { hasText: "Заказчик" }).click({ button: "right" });
      await colMenu.getByRole("menuitem", { name: "Авто-размер этого столбца" }).click();
      const width = JSON.parse(await stored(page, VIEW_KEY)).current.widths.customer;
      assert.ok(width >= 70 && width <= 620, String(width));

      await page.locator("revo-grid .rgHeaderCell", { hasText: "Статус" }).click({ button: "right" });
      await colMenu.getByRole("menuitem", { name: "Группировать по столбцу" }).click();
      await page.waitForFunction(async () => (await window.gridTest.visibleWithGroups()).some((r) => r.startsWith("group:")));

      await page.locator('revo-grid [data-row-key="r3"]').nth(1).click();
      await page.waitForFunction(() => window.gridTest.log.opened.includes("r3"));
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Enter");
      await page.waitForFunction(() => window.gridTest.log.opened.length === 2);
      assert.deepEqual(problems, []);
    } finally {
      await page.close();
    }
  });
});
