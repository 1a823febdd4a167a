// Batch operations on selected journal entries on the scripted runtime:
// the destruction batch with its confirmation and first-failure stop, the
// blocked entries, the retention reply check, the folder choice of an
// issue, and the bulk signing dialog's plan checks and phases.

import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import { buildDir, watchProblems } from "./support/browser.mjs";
import { expectChooserUnchosen, expectReachable, fakePage, mainPageSuite, openChooserReach } from "./support/main-page.mjs";

const T = "0123456789ABCDEF0123456789ABCDEF01234567";

function archive(fake, thumbprint) {
  const day = (offset) => {
    const d = new Date();
    d.setDate(d.getDate() + offset);
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  };
  const entry = (n, until) => ({
    id: `e-${n}`,
    number: `П-${n}`,
    title: `Протокол ${n}`,
    version: 1,
    importedAt: `2026-12-0${n}T10:00:00Z`,
    fileCount: 1,
    documents: [{ path: "protocol.jpg", sha256: `h${n}`, kind: "scan" }],
    retention: { until, basis: "Приказ", actor: "оператор", updatedAt: "2026-12-01T10:00:00Z" },
  });
  fake.entries = [entry(1, day(-3)), entry(2, day(-3)), entry(3, day(-3)), entry(4, day(30))];
  fake.handlers.GetSettings = () => ({ edition: "archive", fontSize: 14, archiveServer: "https://lab.molvex.ru", archiveKeyStored: true, archiveSignatureMethod: "molvex", backupProfiles: [] });
  fake.handlers.GetStatus = () => ({ state: "success", message: "Проверено: 4. Принято новых комплектов: 4.", updatedAt: "a", problems: [] });
  fake.handlers.GetBackground = () => ({ supported: false, enabled: false });
  fake.handlers.ListArchive = () => fake.entries;
  fake.handlers.ListArchiveEvents = () => [];
  fake.handlers.GetArchiveFormSuggestions = () => ({ issueRecipient: [], issueBasis: [], retentionBasis: [], destructionBasis: [] });
  fake.handlers.GetSignatureStatus = () => ({ available: true, name: "КриптоПро CSP", message: "", canSign: true, format: "cades-x-long-type-1" });
  fake.handlers.GetSignatureCertificates = () => [{ subject: "Иванов", thumbprint }];
}

describe("batch operations", () => {
  const env = mainPageSuite();

  async function open(selected) {
    const page = await fakePage(env.browser, archive, T);
    const problems = watchProblems(page);
    await page.goto(env.server.origin + "/#archive");
    await page.locator("#archive-count").getByText("4").waitFor();
    for (const n of selected) await page.getByRole("checkbox", { name: `Выбрать протокол П-${n}` }).check();
    return { page, problems };
  }

  async function menu(page, item) {
    await page.getByRole("button", { name: "Меню" }).click();
    const entry = page.getByRole("menuitem", { name: item });
    assert.equal(await entry.getAttribute("aria-disabled"), "false", item);
    await entry.click();
  }

  const calls = (page, short) => page.evaluate((s) => window.__fake.calls.filter((c) => c.name.endsWith("." + s)).map((c) => c.args), short);

  test("destroying three entries: exact confirmation, the second fails, the third is never called", async () => {
    const { page, problems } = await open([1, 2, 3]);
    await page.evaluate(() => {
      const fake = window.__fake;
      fake.handlers.DestroyArchive = (id) => {
        if (id === "e-3") return fake.defer("first");
        throw new Error("комплект занят другой операцией");
      };
    });
    await menu(page, "Оформить уничтожение");
    const form = page.locator("#archive-batch-dialog");
    await form.getByRole("heading", { name: "Оформить уничтожение" }).waitFor();
    const confirm = form.getByLabel("Для подтверждения введите «УНИЧТОЖИТЬ 3»");
    assert.equal(await confirm.inputValue(), "");
    await form.getByLabel("Номер акта").fill("А-12");
    await form.getByLabel("Основание уничтожения").fill("Истёк срок хранения");
    for (const typed of ["уничтожить 3", "УНИЧТОЖИТЬ 3 ", "УНИЧТОЖИТЬ"]) {
      await confirm.fill(typed);
      await form.getByRole("button", { name: "Уничтожить локальные комплекты" }).click();
      await form.getByText("Введите точный текст подтверждения.").waitFor();
    }
    assert.deepEqual(await calls(page, "DestroyArchive"), []);
    await confirm.fill("УНИЧТОЖИТЬ 3");
    await form.getByRole("button", { name: "Уничтожить локальные комплекты" }).click();
    await form.getByText("Обрабатываем комплект 1 из 3.").waitFor();
    // Running: the dialog stays open and its cancel button is off.
    await page.keyboard.press("Escape");
    assert.equal(await form.evaluate((d) => d.open), true);
    assert.equal(await form.getByRole("button", { name: "Отмена" }).isDisabled(), true);
    await page.evaluate(() => window.__fake.settle("first", true, { kind: "destroyed", detail: "x", at: "2026-12-16T10:00:00Z" }));
    await form.getByText("Комплекты уничтожены: 1. Ошибок: 1. Не обработано: 1.").waitFor();
    await form.getByText("П-2 (версия 1): Не удалось уничтожить комплект. комплект занят другой операцией").waitFor();
    const today = await page.evaluate(() => {
      const d = new Date();
      return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    });
    assert.deepEqual(await calls(page, "DestroyArchive"), [
      ["e-3", { actNumber: "А-12", actDate: today, basis: "Истёк срок хранения", confirmNumber: "П-3" }],
      ["e-2", { actNumber: "А-12", actDate: today, basis: "Истёк срок хранения", confirmNumber: "П-2" }],
    ]);
    await page.locator("#archive-count").getByText("3").waitFor();
    assert.equal(await page.getByRole("checkbox", { name: "Выбрать протокол П-3" }).count(), 0);
    const lists = await page.evaluate(() => window.__fake.count("ListArchive"));
    await form.getByRole("button", { name: "Закрыть" }).click();
    assert.equal(await form.evaluate((d) => d.open), false);
    await page.waitForFunction((n) => window.__fake.count("ListArchive") > n, lists);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("an entry still kept blocks the destruction form; one entry confirms with its number", async () => {
    const { page } = await open([4, 1]);
    await menu(page, "Оформить уничтожение");
    const form = page.locator("#archive-batch-dialog");
    await form.getByText(/^П-4 \(версия 1\): Срок хранения действует по \d\d\.\d\d\.\d{4} включительно\.$/).waitFor();
    await form.getByText("Снимите отметки с этих комплектов и откройте форму снова.").waitFor();
    assert.equal(await form.getByRole("button", { name: "Уничтожить локальные комплекты" }).isDisabled(), true);
    await page.keyboard.press("Escape");
    await page.getByRole("checkbox", { name: "Выбрать протокол П-4" }).uncheck();
    await menu(page, "Оформить уничтожение");
    await form.getByLabel("Для подтверждения введите «П-1»").waitFor();
    await page.close();
  });

  test("a retention reply with another date counts as failed; the others are stored", async () => {
    const { page } = await open([1, 2]);
    await page.evaluate(() => {
      window.__fake.handlers.SetArchiveRetention = (id, { until, basis }) => ({ until: id === "e-2" ? "2031-01-01" : until, basis, actor: "оператор" });
    });
    await menu(page, "Указать срок хранения");
    const form = page.locator("#archive-batch-dialog");
    await form.getByLabel("Хранить по дату включительно").fill("31.12.2030");
    await form.getByRole("button", { name: "Сохранить срок" }).click();
    await form.getByText("Укажите основание.").waitFor();
    await form.getByLabel("Основание срока хранения").fill("Решение комиссии");
    await form.getByLabel("Хранить по дату включительно").fill("31.02.2030");
    await form.getByRole("button", { name: "Сохранить срок" }).click();
    await form.getByText("Введите корректную дату окончания хранения в формате ДД.ММ.ГГГГ.").waitFor();
    await form.getByLabel("Хранить по дату включительно").fill("31.12.2030");
    await form.getByRole("button", { name: "Сохранить срок" }).click();
    await form.getByText("Срок обновлён: 1. Ошибок: 1. Не обработано: 0.").waitFor();
    await form.getByText("П-2 (версия 1): Не удалось сохранить срок. Приложение не подтвердило срок хранения.").waitFor();
    assert.deepEqual((await calls(page, "SetArchiveRetention")).map((c) => c[0]), ["e-2", "e-1"]);
    await page.locator("revo-grid").getByText("31.12.2030", { exact: true }).waitFor();
    await page.close();
  });

  test("stopping after the current entry leaves the rest unprocessed", async () => {
    const { page } = await open([1, 2, 3]);
    await page.evaluate(() => {
      const fake = window.__fake;
      fake.handlers.SetArchiveRetention = (id, request) => fake.defer("retention").then(() => ({ ...request, actor: "оператор" }));
    });
    await menu(page, "Указать срок хранения");
    const form = page.locator("#archive-batch-dialog");
    await form.getByLabel("Хранить по дату включительно").fill("2030-12-31");
    await form.getByLabel("Основание срока хранения").fill("Решение комиссии");
    await form.getByRole("button", { name: "Сохранить срок" }).click();
    const stop = form.getByRole("button", { name: "Остановить после текущего" });
    await stop.click();
    await form.getByRole("button", { name: "Завершаем текущую операцию…" }).waitFor();
    await page.evaluate(() => window.__fake.settle("retention", true, null));
    await form.getByText("Срок обновлён: 1. Ошибок: 0. Не обработано: 2.").waitFor();
    assert.equal((await calls(page, "SetArchiveRetention")).length, 1);
    assert.equal(await form.getByLabel("Хранить по дату включительно").isHidden(), true);
    assert.equal(await form.getByRole("button", { name: "Сохранить срок" }).isHidden(), true);
    await page.close();
  });

  test("cancelling the folder choice of a multi-entry issue calls nothing", async () => {
    const { page } = await open([1, 2]);
    await page.evaluate(() => {
      window.__fake.handlers.chooseFolder = () => "";
    });
    await menu(page, "Оформить выдачу");
    const form = page.locator("#archive-batch-dialog");
    await form.getByText("Для каждого комплекта сохраняются имеющиеся документы выбранных типов.", { exact: false }).waitFor();
    await form.getByRole("button", { name: "Сохранить копии" }).click();
    await form.getByText("Укажите основание.").waitFor();
    await form.getByLabel("Основание выдачи").fill("Запрос");
    await form.getByRole("button", { name: "Сохранить копии" }).click();
    await form.getByText("Укажите получателя выдачи.").waitFor();
    await form.getByLabel("Получатель").fill("Суд");
    await form.getByRole("button", { name: "Сохранить копии" }).click();
    await form.getByText("Выбор папки отменён.").waitFor();
    assert.equal(await page.evaluate(() => window.__fake.count("chooseFolder")), 1);
    assert.deepEqual([...(await calls(page, "ExportArchiveToDirectory")), ...(await calls(page, "ExportArchive"))], []);
    await page.close();
  });

  test("bulk signing: the open chooser shows each certificate inside the dialog, in both themes", async () => {
    const certificates = ["Иванов", "Петров", "Сидоров"].map((subject, i) => ({ subject, thumbprint: `${i}`.repeat(40) }));
    for (const theme of ["light", "dark"]) {
      const page = await fakePage(env.browser, archive, T);
      await page.addInitScript((t) => localStorage.setItem("molvex-storage.theme", t), theme);
      await page.goto(env.server.origin + "/#archive");
      await page.locator("#archive-count").getByText("4").waitFor();
      await page.getByRole("checkbox", { name: "Выбрать протокол П-1" }).check();
      await page.evaluate((list) => (window.__fake.handlers.GetSignatureCertificates = () => list), certificates);
      await menu(page, "Подписать выбранные");
      const dialog = page.locator("#bulk-signature-dialog");
      const reach = await openChooserReach(page, dialog, certificates.length + 1, `bulk-signing-chooser-${theme}-open.png`);
      for (const c of certificates) assert.ok(reach.options.some((o) => o.text.startsWith(c.subject)), JSON.stringify(reach));
      expectReachable(reach, theme);
      await page.close();
    }
  });

  test("bulk signing: plans of the wrong form are refused; an empty plan cannot be confirmed; a plan is signed", async () => {
    const { page, problems } = await open([1, 2]);
    const scan = (status) => ({ path: "protocol.jpg", status, sha256: "h" });
    await page.evaluate(() => {
      window.__fake.handlers.PlanArchiveScanSigning = () => window.__fake.plans.shift();
    });
    const plans = [
      { token: "t1", entries: [{ id: "e-1", number: "П-1", version: 1, scans: [scan("ready")] }, { id: "e-9", number: "П-9", version: 1, scans: [] }], toSign: 1, alreadySigned: 0 },
      { token: "t2", entries: [{ id: "e-1", number: "П-1", version: 1, scans: [scan("ready")] }, { id: "e-1", number: "П-1", version: 1, scans: [scan("ready")] }], toSign: 2, alreadySigned: 0 },
      { token: "", entries: [{ id: "e-2", number: "П-2", version: 1, scans: [scan("alreadySigned")] }, { id: "e-1", number: "П-1", version: 1, scans: [] }], toSign: 0, alreadySigned: 1 },
      { token: "t4", entries: [{ id: "e-2", number: "П-2", version: 1, scans: [scan("ready")] }, { id: "e-1", number: "П-1", version: 1, scans: [] }], toSign: 1, alreadySigned: 0 },
    ];
    await page.evaluate((list) => {
      window.__fake.plans = list;
      window.__fake.handlers.SignArchiveScans = () => window.__fake.defer("sign");
    }, plans);
    await menu(page, "Подписать выбранные");
    const dialog = page.locator("#bulk-signature-dialog");
    await dialog.getByRole("heading", { name: "Массовое подписание сканов" }).waitFor();
    await dialog.getByText("Выбрано комплектов 2. Формат подписи CAdES-X Long Type 1.").waitFor();
    await dialog.getByText("Способ усиления «КриптоСервер Molvex». ", { exact: false }).waitFor();
    const check = dialog.getByRole("button", { name: "Проверить список" });
    await dialog.locator(".ts-control").waitFor();
    await expectChooserUnchosen(page, dialog, "bulk-signing-chooser.png");
    await check.click();
    await dialog.getByText("Выберите сертификат.").waitFor();
    if (!(await page.locator(".ts-dropdown .option").first().isVisible())) await dialog.locator(".ts-control").click();
    await page.locator(".ts-dropdown .option").filter({ hasText: T }).click();
    for (let i = 0; i < 2; i++) {
      await check.click();
      await dialog.getByText("Приложение не вернуло список для подтверждения.").waitFor();
      await page.waitForFunction(() => !document.querySelector("#bulk-signature-dialog [data-bulk-plan-button]").disabled);
      await page.evaluate(() => (document.querySelector("#bulk-signature-dialog [data-bulk-error]").textContent = ""));
    }
    await check.click();
    const confirm = dialog.getByRole("button", { name: "Подписать сканы (0)" });
    await confirm.waitFor();
    assert.equal(await confirm.isDisabled(), true);
    await dialog.getByText("Будет подписано 0. Уже подписано этим сертификатом 1.").waitFor();
    await dialog.getByText("Список сканов").click();
    await dialog.getByText("protocol.jpg (уже подписан)").waitFor();
    const shots = path.join(buildDir, "..", "build", "page-screenshots");
    await mkdir(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, "bulk-signing-planned.png") });
    await dialog.getByRole("button", { name: "Назад" }).click();
    await check.click();
    await dialog.getByRole("button", { name: "Подписать сканы (1)" }).click();
    await dialog.getByText("Подписываем сканы. В списке 1.").waitFor();
    await page.keyboard.press("Escape");
    assert.equal(await dialog.evaluate((d) => d.open), true);
    assert.equal(await dialog.getByRole("button", { name: "Отмена" }).isDisabled(), true);
    await page.evaluate((thumbprint) => {
      const signature = { path: "signatures/protocol.jpg.sig", sha256: "s", kind: "signature", signs: "protocol.jpg", local: true, thumbprint, format: "cades-x-long-type-1" };
      // The service's list after the run carries the signature too.
      const fake = window.__fake;
      fake.entries = fake.entries.map((e) => (e.id === "e-2" ? { ...e, fileCount: 2, documents: [...e.documents, signature] } : e));
      window.__fake.settle("sign", true, { results: [{ entryId: "e-2", number: "П-2", version: 1, path: "protocol.jpg", status: "signed", signature }], signed: 1, alreadySigned: 0, failed: 0, canceled: 0 });
    }, T);
    await dialog.getByText("Подписано 1. Уже подписано 0. Ошибок 0. Отменено 0.").waitFor();
    await dialog.getByText("Результаты по документам").click();
    await dialog.getByText("Подписан", { exact: true }).waitFor();
    assert.deepEqual((await calls(page, "PlanArchiveScanSigning"))[0], [["e-1", "e-2"], { thumbprint: T }]);
    assert.deepEqual(await calls(page, "SignArchiveScans"), [["t4"]]);
    await dialog.getByRole("button", { name: "Закрыть" }).click();
    await page.locator("revo-grid").getByText("Скан с ЭЦП", { exact: true }).first().waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });
});
