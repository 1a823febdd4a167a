// The About dialog and the theme of the main window (and the theme the
// Pelorin window starts with), against a scripted runtime.

import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import { buildDir, watchProblems } from "./support/browser.mjs";
import { calls, fakePage, mainPageSuite } from "./support/main-page.mjs";

function edition(fake, { name, deferSettings = false, fontSize = 14 }) {
  const settings = { edition: name, fontSize, archiveEnabled: true, backupEnabled: true, backupProfiles: [] };
  fake.handlers.GetSettings = () => (deferSettings ? fake.defer("settings").then(() => settings) : settings);
  fake.handlers.GetStatus = () => ({ state: "idle", message: "" });
  fake.handlers.GetBackground = () => ({ supported: false, enabled: false });
  fake.handlers.GetBackupPlatformStatus = () => ({});
  fake.handlers.ListArchive = () => [];
  fake.handlers.openURL = (url) => {
    if (url.startsWith("mailto:")) throw new Error("нет почтовой программы");
    return null;
  };
}

describe("About dialog and theme", () => {
  const env = mainPageSuite();

  test("?about=1 opens the archive edition's About once the settings are known", async () => {
    const page = await fakePage(env.browser, edition, { name: "archive" });
    const problems = watchProblems(page);
    await page.goto(env.server.origin + "/?about=1#settings");
    const dialog = page.getByRole("dialog", { name: "Molvex Архив" });
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => window.location.search), "");
    assert.equal(await page.evaluate(() => window.location.hash), "#settings");
    assert.equal(await dialog.locator("#app-about-version").textContent(), "0.1.0");
    assert.ok((await dialog.locator(".app-about__version").textContent()).startsWith("Версия 0.1.0"));
    assert.equal(
      await dialog.locator("#app-about-description").textContent(),
      "Электронный архив лаборатории. Программа получает из Molvex технические записи, протоколы и акты и сохраняет их в выбранной папке. Уже принятые документы доступны без подключения к серверу.",
    );
    assert.deepEqual(await dialog.locator("#app-about-features h3").allTextContents(), ["Синхронизация", "Электронные подписи", "Выдача и сроки хранения"]);
    assert.equal(await dialog.locator("[data-guide-label]").textContent(), "Инструкция по Molvex Архиву");
    assert.equal(await dialog.locator("[data-guide-note]").textContent(), "Доступна администраторам Molvex");
    for (const link of await dialog.locator("a").all()) {
      assert.equal(await link.getAttribute("target"), "_blank");
      assert.equal(await link.getAttribute("rel"), "noopener noreferrer");
    }
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Закрыть");
    await page.getByRole("button", { name: "Закрыть" }).click();
    assert.equal(await dialog.isHidden(), true);
    // The focus goes back in the handler of the "close" event, a task of its own.
    await page.waitForFunction(() => document.activeElement?.id === "workspace");
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the About button and the window event open it once; focus returns to the opener", async () => {
    const page = await fakePage(env.browser, edition, { name: "backup" });
    await page.goto(env.server.origin + "/#settings");
    const button = page.getByRole("button", { name: "О программе" });
    await button.waitFor();
    await button.click();
    const dialog = page.locator("#app-about-dialog");
    assert.equal(await dialog.evaluate((d) => d.open), true);
    assert.equal(await page.locator("#app-about-title").textContent(), "Molvex Резервное копирование");
    assert.equal(await page.locator("[data-guide-label]").textContent(), "Инструкция по Molvex Rendix");
    assert.equal(await page.locator("[data-guide-note]").isHidden(), true);
    // The host's event while open changes nothing.
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("app:about")));
    assert.equal(await page.locator("dialog[open]").count(), 1);
    await page.keyboard.press("Escape");
    assert.equal(await dialog.evaluate((d) => d.open), false);
    // The focus goes back in the handler of the "close" event, a task of its own.
    await page.waitForFunction(() => document.activeElement?.id === "app-about-button");

    await page.evaluate(() => window.dispatchEvent(new CustomEvent("app:about")));
    assert.equal(await dialog.evaluate((d) => d.open), true);
    await page.close();
  });

  test("an About request before the settings arrive is served at the end of start-up", async () => {
    const page = await fakePage(env.browser, edition, { name: "archive", deferSettings: true });
    await page.goto(env.server.origin + "/");
    await page.waitForFunction(() => window.__fake.pending.get("settings")?.length === 1);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("app:about")));
    assert.equal(await page.locator("#app-about-dialog").evaluate((d) => d.open), false);
    await page.evaluate(() => window.__fake.settle("settings", true));
    await page.getByRole("dialog", { name: "Molvex Архив" }).waitFor();
    await page.close();
  });

  test("the combined edition has no About: button hidden, requests ignored", async () => {
    const page = await fakePage(env.browser, edition, { name: undefined });
    await page.goto(env.server.origin + "/?about=1");
    await page.locator("#workspace[aria-busy=false]").waitFor();
    assert.equal(await page.locator("#app-about-button").isHidden(), true);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("app:about")));
    assert.equal(await page.locator("#app-about-dialog").evaluate((d) => d.open), false);
    assert.equal(await page.evaluate(() => window.location.search), "");
    await page.close();
  });

  test("the whole dialog is in view at the default window size for every text size", async () => {
    for (const name of ["archive", "backup"]) {
      for (let fontSize = 14; fontSize <= 18; fontSize++) {
        const page = await fakePage(env.browser, edition, { name, fontSize });
        await page.setViewportSize({ width: 1120, height: 740 });
        await page.goto(env.server.origin + "/?about=1");
        const dialog = page.locator("#app-about-dialog");
        await dialog.locator(".app-about__title").waitFor();
        const where = `${name} ${fontSize}`;
        assert.equal(await page.evaluate(() => document.activeElement.textContent), "Закрыть", where);
        const view = await dialog.evaluate(async (d) => {
          await document.fonts.ready;
          const box = d.getBoundingClientRect();
          const inside = (selector) => {
            const r = d.querySelector(selector).getBoundingClientRect();
            return r.top >= Math.max(box.top, 0) && r.bottom <= Math.min(box.bottom, window.innerHeight) && r.height > 0;
          };
          // Lines wider than their box; the body's lines out of its view.
          const body = d.querySelector(".app-about__body");
          const shown = body.getBoundingClientRect();
          const wide = [];
          let below = 0;
          for (const el of d.querySelectorAll("h2, h3, p, li, small, button")) {
            if (el.closest("[hidden]") || el.getClientRects().length === 0) continue;
            if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== "visible") wide.push(el.textContent.trim());
            if (body.contains(el) && el.getBoundingClientRect().bottom > shown.bottom + 0.5) below++;
          }
          return {
            scrolled: d.scrollTop,
            mark: inside(".app-about__mark"),
            title: inside(".app-about__title"),
            version: inside(".app-about__version"),
            close: inside("[data-about-close]"),
            wide,
            below,
          };
        });
        assert.deepEqual(view, { scrolled: 0, mark: true, title: true, version: true, close: true, wide: [], below: 0 }, where);
        if (fontSize === 14 || fontSize === 18) {
          const shots = path.join(buildDir, "..", "build", "page-screenshots");
          await mkdir(shots, { recursive: true });
          await page.screenshot({ path: path.join(shots, `about-${name}-${fontSize}.png`) });
        }
        await page.close();
      }
    }
  });

  test("links open through the window's opener; a failure shows the dialog's error line", async () => {
    const page = await fakePage(env.browser, edition, { name: "archive" });
    await page.goto(env.server.origin + "/?about=1");
    const dialog = page.getByRole("dialog", { name: "Molvex Архив" });
    await dialog.waitFor();
    const tabs = page.context().pages().length;
    await dialog.getByRole("link", { name: "Сайт Molvex" }).click();
    await dialog.getByRole("link", { name: "Документация Molvex" }).click();
    await dialog.getByRole("link", { name: /800/ }).click();
    const opened = (await calls(page)).filter((c) => c.name === "openURL").map((c) => c.args[0]);
    assert.deepEqual(opened, ["https://molvex.ru/", "https://molvex.ru/docs/", "tel:+78000000000"]);
    // Taken over: no browsing context of the page's own was opened.
    assert.equal(page.context().pages().length, tabs);
    await dialog.getByRole("link", { name: /support@/ }).click();
    const error = page.locator("#app-about-link-error");
    await error.waitFor();
    assert.equal(await error.textContent(), "Не удалось открыть ссылку. Проверьте, назначено ли в системе приложение для этого типа ссылок.");
    assert.equal(await dialog.isVisible(), true);
    await page.close();
  });

  test("a stored dark theme applies before any module script runs, in both windows", async () => {
    for (const url of ["/", "/pelorin.html"]) {
      const page = await env.browser.context.newPage();
      await page.addInitScript(() => localStorage.setItem("molvex-storage.theme", "dark"));
      // Without the page's own scripts only the head's theme script is left.
      await page.route(/\/assets\/(index|pelorin)\.js$/, (route) => route.abort());
      await page.goto(env.server.origin + url);
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark", url);
      assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), "dark", url);
      await page.evaluate(() => localStorage.removeItem("molvex-storage.theme"));
      await page.close();
    }
  });

  test("the main window follows the system until the theme button is used", async () => {
    const page = await fakePage(env.browser, edition, { name: "archive" });
    await page.addInitScript(() => localStorage.removeItem("molvex-storage.theme"));
    await page.emulateMedia({ colorScheme: "dark" });
    await page.goto(env.server.origin + "/#settings");
    await page.locator("#workspace[aria-busy=false]").waitFor();
    await page.evaluate(() => {
      const grid = document.createElement("revo-grid");
      grid.setAttribute("data-system-theme", "");
      document.getElementById("workspace").append(grid);
    });
    const theme = () => page.evaluate(() => document.documentElement.dataset.theme);
    const toggle = page.locator("[data-theme-toggle]");
    assert.equal(await theme(), "dark");
    assert.equal(await toggle.getAttribute("aria-label"), "Включить светлую тему");

    await page.emulateMedia({ colorScheme: "light" });
    await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
    assert.equal(await toggle.getAttribute("aria-label"), "Включить тёмную тему");
    assert.equal(await page.locator("revo-grid").getAttribute("theme"), "compact");

    await toggle.click();
    assert.equal(await theme(), "dark");
    assert.equal(await page.evaluate(() => localStorage.getItem("molvex-storage.theme")), "dark");
    assert.equal(await page.locator("revo-grid").getAttribute("theme"), "darkCompact");
    assert.equal(await page.locator("[data-theme-tooltip]").textContent(), "Включить светлую тему");
    // A stored choice: the system no longer decides.
    await page.emulateMedia({ colorScheme: "light" });
    await page.emulateMedia({ colorScheme: "dark" });
    await page.emulateMedia({ colorScheme: "light" });
    assert.equal(await theme(), "dark");
    await page.close();
  });
});
