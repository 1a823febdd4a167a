// The update panel, notice and settings card of the Pelorin page in
// Chromium, with the four update calls answered by a scripted double that
// can hold answers and logs every call.

import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { buildDir, launchBrowser, watchProblems } from "./support/browser.mjs";
import { baseAnswers, openPelorin, row, startPageServer, started, stateWith, updateState, updatesDouble } from "./pelorin-host.mjs";

const HOSTILE = "<img src=x onerror=alert(1)>";
const OFFER = updateState({ phase: "available", message: "Доступно обновление.", version: "3.0.6", notes: "Исправления ошибок" });

describe("pelorin update panel", () => {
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

  async function open(updates, options = {}) {
    const opened = await openPelorin(browser, server, {
      answers: baseAnswers(stateWith({ journal: [row()] }), updates.answers),
      ...options,
    });
    const problems = watchProblems(opened.page);
    const dialogs = [];
    opened.page.on("dialog", (d) => {
      dialogs.push(d.message());
      d.dismiss().catch(() => {});
    });
    await started(opened.page);
    return { ...opened, problems, dialogs };
  }

  // Waits on the test's side for the calls the page makes: load only
  // delays them, so the bound is a hang guard, not a figure.
  async function until(condition) {
    const end = Date.now() + 60_000;
    while (!condition()) {
      if (Date.now() > end) throw new Error("condition not met in a minute");
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  const statusLine = (page) => page.locator("[data-update-status]").textContent();

  async function waitStatus(page, text) {
    await page.waitForFunction((t) => document.querySelector("[data-update-status]")?.textContent === t, text);
  }

  async function openAbout(page) {
    await page.locator("[data-fsa-about]").click();
    await page.locator("dialog[open] [data-update-panel]").waitFor();
  }

  test("an offer: status line, notes as text, notice put off with Позже", async () => {
    const updates = updatesDouble({ ...OFFER, notes: `Исправления ${HOSTILE}` });
    const { page, problems, dialogs } = await open(updates);
    await waitStatus(page, "Доступно обновление. Версия 3.0.6.");
    const notice = page.locator("#fsa-update-notice");
    await notice.waitFor();
    assert.equal(await notice.locator("[data-update-notice-text]").textContent(), "Доступно обновление 3.0.6");
    assert.equal(await notice.getAttribute("data-tone"), "info");
    assert.equal(await notice.locator("[data-update-later]").textContent(), "Позже");
    const shots = path.join(buildDir, "..", "build", "page-screenshots");
    await mkdir(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, "pelorin-update-notice.png") });

    await notice.locator("[data-update-view]").click();
    await page.locator("dialog[open] [data-update-panel]").waitFor();
    const panel = page.locator("[data-update-panel]");
    assert.equal(await panel.locator("[data-update-install]").isVisible(), true);
    assert.equal(await panel.locator("[data-update-notes]").textContent(), `Исправления ${HOSTILE}`);
    assert.equal(await panel.locator("img").count(), 0);
    assert.equal(await panel.evaluate((el) => el.nextElementSibling?.id), "app-about-features");
    await page.screenshot({ path: path.join(shots, "pelorin-update-about.png") });
    await page.keyboard.press("Escape");

    await notice.locator("[data-update-later]").click();
    await notice.waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute("data-fsa-about")), true);
    // Put off until the page reloads, whatever the polls say.
    await page.waitForTimeout(1500);
    assert.equal(await notice.isHidden(), true);
    assert.deepEqual(dialogs, []);
    assert.deepEqual(problems, []);
  });

  test("the confirmation installs the offered version once, and a swapped offer makes no call", async () => {
    const updates = updatesDouble(OFFER);
    const { page, problems } = await open(updates);
    await openAbout(page);
    await waitStatus(page, "Доступно обновление. Версия 3.0.6.");
    const panel = page.locator("[data-update-panel]");
    await panel.locator("[data-update-install]").click();
    const confirm = panel.locator("[data-update-confirm]");
    await confirm.waitFor();
    assert.equal(await confirm.locator("h4").textContent(), "Установить версию 3.0.6?");
    assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute("data-update-cancel")), true);
    await panel.locator("[data-update-cancel]").click();
    await confirm.waitFor({ state: "hidden" });
    assert.equal(await page.evaluate(() => document.activeElement?.hasAttribute("data-update-install")), true);

    // The offer changes under an open confirmation: the button does nothing.
    await panel.locator("[data-update-install]").click();
    await confirm.waitFor();
    updates.set({ ...OFFER, version: "3.0.7" });
    await waitStatus(page, "Доступно обновление. Версия 3.0.7.");
    await panel.locator("[data-update-accept]").evaluate((b) => b.click());
    await page.waitForTimeout(300);
    assert.equal(updates.named("InstallUpdate").length, 0);

    // While the call runs, the page says it downloads even if polls still say "available".
    updates.hold("InstallUpdate");
    await panel.locator("[data-update-install]").click();
    await panel.locator("[data-update-accept]").click();
    await waitStatus(page, "Скачиваем обновление… Версия 3.0.7.");
    const polls = updates.named("GetUpdates").length;
    await until(() => updates.named("GetUpdates").length > polls);
    assert.equal(await statusLine(page), "Скачиваем обновление… Версия 3.0.7.");
    assert.equal(await panel.locator("[data-update-check]").isDisabled(), true);
    assert.equal(await page.locator("#fsa-update-notice").isHidden(), true);
    updates.set(updateState({ phase: "downloading", message: "Скачиваем и проверяем пакет…", version: "3.0.7" }));
    updates.release("InstallUpdate");
    await waitStatus(page, "Скачиваем и проверяем пакет… Версия 3.0.7.");
    assert.deepEqual(
      updates.named("InstallUpdate").map((c) => c.args),
      [["3.0.7"]],
    );
    assert.deepEqual(problems, []);
  });

  test("failures: a failed poll, a failed installation and its notice", async () => {
    const updates = updatesDouble(OFFER);
    updates.on("GetUpdates", (_, n) => {
      if (n >= 2 && n <= 3) throw new Error("сбой");
      return n < 5 ? OFFER : updateState({ phase: "failed", message: "Подпись пакета приложения macOS не прошла проверку" });
    });
    const { page, problems } = await open(updates);
    const error = page.locator("[data-update-error]");
    await page.waitForFunction(() => document.querySelector("[data-update-error]")?.textContent === "Не удалось получить состояние обновления.");
    assert.equal(await error.evaluate((el) => el.hidden), false);
    const notice = page.locator("#fsa-update-notice");
    await page.waitForFunction(() => document.querySelector("[data-update-notice-text]")?.textContent === "Подпись пакета приложения macOS не прошла проверку");
    assert.equal(await error.textContent(), "");
    assert.equal(await notice.getAttribute("data-tone"), "error");
    assert.equal(await notice.locator("[data-update-later]").textContent(), "Закрыть");
    assert.equal(await statusLine(page), "Подпись пакета приложения macOS не прошла проверку");
    await notice.locator("[data-update-later]").click();
    await notice.waitFor({ state: "hidden" });
    await page.waitForTimeout(1200);
    assert.equal(await notice.isHidden(), true);
    // Another failure text brings it back.
    updates.on("GetUpdates", () => updateState({ phase: "failed", message: "Новая версия не запустилась. Предыдущая версия восстановлена" }));
    await notice.waitFor();
    assert.equal(await notice.locator("[data-update-notice-text]").textContent(), "Новая версия не запустилась. Предыдущая версия восстановлена");
    assert.deepEqual(problems, []);
  });

  test("the settings card: disabled builds, a saved switch and a refused one", async () => {
    const updates = updatesDouble(updateState({ phase: "disabled", check: false, message: "В этой сборке проверка обновлений недоступна." }));
    const { page, problems } = await open(updates);
    await waitStatus(page, "В этой сборке проверка обновлений недоступна.");
    await page.locator("[data-fsa-section=settings]").click();
    const box = page.locator("[data-update-auto]");
    await box.waitFor();
    assert.equal(await page.locator("[data-update-card] .card__title").textContent(), "Обновления");
    assert.equal(await box.isDisabled(), true);
    assert.equal(await box.isChecked(), false);
    assert.equal(await page.locator("[data-update-check]").isDisabled(), true);

    updates.set(updateState({ check: false, phase: "current", message: "Установлена последняя версия." }));
    await page.waitForFunction(() => document.querySelector("[data-update-auto]")?.disabled === false);
    updates.on("SetUpdates", ([on]) => updateState({ check: on, phase: "checking", message: "Проверяем наличие обновлений…" }));
    await box.check();
    await page.waitForFunction(() => document.querySelector("[data-update-status]")?.textContent === "Проверяем наличие обновлений…");
    assert.deepEqual(updates.named("SetUpdates").map((c) => c.args), [[true]]);
    updates.set(updateState({ check: true, phase: "current", message: "Установлена последняя версия." }));
    updates.on("SetUpdates", () => {
      throw new Error("Не удалось сохранить настройку проверки обновлений");
    });
    // The refusal puts the box back at once, so no check of its state here.
    await box.click();
    const line = page.locator("[data-update-settings-error]");
    await page.waitForFunction(() => document.querySelector("[data-update-settings-error]")?.textContent === "Не удалось сохранить настройку проверки обновлений");
    assert.equal(await line.evaluate((el) => el.hidden), false);
    await page.waitForFunction(() => document.querySelector("[data-update-auto]")?.checked === true);
    assert.deepEqual(problems, []);
  });

  test("the About dialog with the panel fits the window's default size whole, in both themes", async () => {
    const shots = path.join(buildDir, "..", "build", "page-screenshots");
    await mkdir(shots, { recursive: true });
    for (const theme of ["light", "dark"]) {
      const updates = updatesDouble(OFFER);
      const { page, problems } = await open(updates, {
        before: (p) => p.addInitScript((t) => localStorage.setItem("molvex-storage.theme", t), theme),
      });
      await page.setViewportSize({ width: 1120, height: 740 });
      await openAbout(page);
      await waitStatus(page, "Доступно обновление. Версия 3.0.6.");
      for (const step of ["offer", "confirmation"]) {
        const where = `${theme} ${step}`;
        const view = await page.evaluate(async () => {
          await document.fonts.ready;
          const dialog = document.getElementById("app-about-dialog");
          const body = dialog.querySelector(".app-about__body");
          const box = body.getBoundingClientRect();
          const cut = [];
          // Every line of text: not wider than its box, and inside the body.
          for (const el of dialog.querySelectorAll("h2, h3, h4, p, li, small, button")) {
            if (el.closest("[hidden]") || el.getClientRects().length === 0) continue;
            const r = el.getBoundingClientRect();
            const name = el.textContent.trim().slice(0, 40);
            if (el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== "visible") cut.push(`wide ${name}`);
            if (body.contains(el) && (r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5)) cut.push(`outside ${name}`);
          }
          const panel = dialog.querySelector("[data-update-panel]").getBoundingClientRect();
          const dbox = dialog.getBoundingClientRect();
          return {
            scrolls: body.scrollHeight > body.clientHeight || dialog.scrollHeight > dialog.clientHeight,
            inWindow: dbox.top >= 0 && dbox.bottom <= window.innerHeight,
            panelShown: panel.top >= box.top && panel.bottom <= box.bottom,
            // An overlay scrollbar takes the body's right edge: the panel keeps clear of it.
            panelClear: box.right - panel.right >= 8,
            cut,
          };
        });
        await page.screenshot({ path: path.join(shots, `pelorin-about-${theme}-${step}.png`) });
        if (step === "offer") {
          assert.deepEqual(view, { scrolls: false, inWindow: true, panelShown: true, panelClear: true, cut: [] }, where);
        } else {
          // The opened confirmation may make the body scroll; the panel stays whole in view.
          assert.deepEqual(
            { ...view, scrolls: undefined, cut: view.cut.filter((c) => c.startsWith("wide ")) },
            { scrolls: undefined, inWindow: true, panelShown: true, panelClear: true, cut: [] },
            where,
          );
        }
        if (step === "offer") {
          await page.locator("[data-update-install]").click();
          await page.locator("[data-update-confirm]").waitFor();
        }
      }
      assert.deepEqual(problems, []);
      await page.close();
    }
  });

  test("without animation frames the first poll comes a second after the journal is drawn", async () => {
    const updates = updatesDouble(OFFER);
    const { page, problems } = await open(updates, {
      before: (p) =>
        p.addInitScript(() => {
          // No frame for the page's own code (a window that is not shown);
          // the test's waits keep theirs.
          const plain = window.requestAnimationFrame.bind(window);
          window.requestAnimationFrame = (cb) => (String(new Error().stack).includes("/assets/") ? 0 : plain(cb));
          window.__journalDrawn = null;
          new MutationObserver(() => {
            if (window.__journalDrawn === null && document.querySelector("#fsa-journal .fsa-row, #fsa-journal [data-fsa-row]")) window.__journalDrawn = Date.now();
          }).observe(document, { subtree: true, childList: true });
        }),
    });
    await page.waitForFunction(() => document.querySelector("[data-update-status]")?.textContent === "Доступно обновление. Версия 3.0.6.");
    const first = updates.named("GetUpdates")[0];
    assert.ok(first, "a poll came");
    const drawn = await page.evaluate(() => window.__journalDrawn);
    assert.notEqual(drawn, null, "the journal was drawn");
    // Never before its second; how much later depends on the machine's load.
    const delay = first.at - drawn;
    assert.ok(delay >= 800, `first poll ${delay} ms after the journal`);
    // Then once a second, never faster.
    await until(() => updates.named("GetUpdates").length >= 3);
    const third = updates.named("GetUpdates")[2];
    assert.ok(third.at - first.at >= 1800, `three polls within ${third.at - first.at} ms`);
    assert.deepEqual(problems, []);
  });
});
