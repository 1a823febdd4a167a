// The record card on the scripted runtime: opening and closing, the
// destruction form's date rule, the signature check and its network retry,
// signing a scan through the certificate chooser, suggestions, the issue
// composition, and outside text shown as text.

import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import path from "node:path";
import { describe, test } from "node:test";
import { buildDir, watchProblems } from "./support/browser.mjs";
import { chooserLook, expectChooserUnchosen, expectReachable, fakePage, mainPageSuite, openChooserReach } from "./support/main-page.mjs";

const XSS = "<img src=x onerror=alert(1)>";
const T1 = "0123456789abcdef0123456789abcdef01234567";
const T2 = "89abcdef0123456789abcdef0123456789abcdef";

// `certificates`: how many the tools list (two when not given), `theme` the stored theme.
function archive(fake, { xss, t1, t2, certificates, theme }) {
  if (theme) localStorage.setItem("molvex-storage.theme", theme);
  else localStorage.removeItem("molvex-storage.theme");
  const day = (offset) => {
    const d = new Date();
    d.setDate(d.getDate() + offset);
    return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
  };
  fake.day = day;
  const format = "cades-x-long-type-1";
  fake.entries = [
    {
      id: "e-1",
      number: "П-1",
      title: "Протокол испытаний",
      version: 2,
      importedAt: "2026-12-01T10:00:00Z",
      fileCount: 3,
      actPresent: true,
      documents: [
        { path: "protocol.jpg", sha256: "a1", kind: "scan" },
        { path: "signatures/protocol.jpg.sig", sha256: "a2", kind: "signature", signs: "protocol.jpg", local: true, thumbprint: t1.toUpperCase(), format, signedBy: "Иванов" },
        { path: "aktn.jpg", sha256: "a3", kind: "scan" },
      ],
      protocolFields: [
        { key: "status", label: "Статус", group: "", value: "15" },
        { key: "rcid", label: "Заявитель", group: "Заказчик", value: xss },
        { key: "note", label: "", group: "Заказчик", value: "" },
      ],
      retention: { until: day(-5), basis: "Приказ 1", actor: "оператор", updatedAt: "2026-12-02T10:00:00Z" },
    },
  ];
  fake.handlers.GetSettings = () => ({ edition: "archive", fontSize: 14, archiveServer: "https://lab.molvex.ru", archiveKeyStored: true, archiveSignatureMethod: "local", backupProfiles: [] });
  fake.handlers.GetStatus = () => ({ state: "success", message: "Проверено: 1. Принято новых комплектов: 1.", updatedAt: "a", problems: [] });
  fake.handlers.GetBackground = () => ({ supported: false, enabled: false });
  fake.handlers.ListArchive = () => fake.entries;
  fake.handlers.ListArchiveEvents = () => [];
  fake.handlers.GetSignatureStatus = () => ({ available: true, name: "КриптоПро CSP", message: "", canSign: true, format });
  const listed = [
    { subject: xss, thumbprint: t1.match(/../g).join(":"), notAfter: "2027-01-01T12:00:00Z" },
    { subject: "Петров", thumbprint: t2.toUpperCase() },
    { subject: "CN=Сидорова Анна Викторовна, O=Испытательная лаборатория", thumbprint: "C".repeat(40), notAfter: "2028-06-30T21:00:00Z" },
  ];
  fake.handlers.GetSignatureCertificates = () => listed.slice(0, certificates ?? 2);
  fake.handlers.VerifyArchiveSignature = () => ({ state: "error", provider: "КриптоПро CSP", message: "КриптоПро не смог проверить подпись: код 0x20000133." });
  fake.handlers.VerifyArchiveSignatureOnline = () => ({ state: "valid", provider: "КриптоПро CSP", message: "Подпись действительна." });
  fake.handlers.SignArchiveScan = (id, path, { thumbprint }) => ({ path: `signatures/${path}.sig`, sha256: "n", kind: "signature", signs: path, local: true, thumbprint, format });
  fake.handlers.GetArchiveFormSuggestions = () => ({ issueRecipient: ["Пётр Иванов", "Отдел кадров"], issueBasis: ["Запрос"], retentionBasis: [], destructionBasis: [] });
  window.alert = () => {
    window.__alerted = true;
  };
}

describe("record card", () => {
  const env = mainPageSuite();

  async function openCard(options = {}) {
    const page = await fakePage(env.browser, archive, { xss: XSS, t1: T1, t2: T2, ...options });
    const problems = watchProblems(page);
    if (options.viewport) await page.setViewportSize(options.viewport);
    await page.goto(env.server.origin + "/#archive");
    await page.locator("#archive-count").getByText("1").waitFor();
    const card = await reopen(page);
    return { page, problems, card };
  }

  async function reopen(page) {
    await page.locator("revo-grid").getByText("П-1", { exact: true }).click();
    const card = page.locator("#record-dialog");
    await card.getByRole("heading", { name: "Протокол П-1" }).waitFor();
    return card;
  }

  const calls = (page, short) => page.evaluate((s) => window.__fake.calls.filter((c) => c.name.endsWith("." + s)), short);

  test("opens from a row, shows fields as text, closes back to the row", async () => {
    const { page, problems, card } = await openCard();
    assert.equal(await card.evaluate((d) => d.open), true);
    await card.getByText("Срок хранения истёк. Доступно уничтожение по акту.").waitFor();
    assert.equal(await card.getByRole("button", { name: "Оформить уничтожение" }).isEnabled(), true);
    await card.getByText("КриптоПро CSP доступно.").waitFor();
    // Fields: the status through its table, an empty value, outside text as text.
    await card.getByText("Утвержден").waitFor();
    await card.getByText("Пусто").waitFor();
    await card.getByText(XSS, { exact: true }).waitFor();
    assert.equal(await card.locator("img").count(), 0);
    assert.equal(await page.evaluate(() => window.__alerted === true), false);
    await page.keyboard.press("Escape");
    assert.equal(await card.evaluate((d) => d.open), false);
    // The dialog's "close" event comes in a task of its own: its handler
    // empties the card and gives the focus back to the row.
    await page.waitForFunction(() => document.getElementById("record-dialog").childElementCount === 0);
    assert.equal(await page.evaluate(() => document.activeElement?.closest("revo-grid") !== null), true);
    // Enter on the focused row opens the card again.
    await page.keyboard.press("Enter");
    await card.getByRole("heading", { name: "Протокол П-1" }).waitFor();
    await card.getByRole("button", { name: "Закрыть карточку" }).click();
    assert.equal(await card.evaluate((d) => d.open), false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("an act date equal to the retention date is refused without a call", async () => {
    const { page, card } = await openCard();
    await card.getByRole("button", { name: "Оформить уничтожение" }).click();
    const until = await page.evaluate(() => {
      const [y, m, d] = window.__fake.day(-5).split("-");
      return `${d}.${m}.${y}`;
    });
    await card.getByLabel("Номер акта").fill("А-1");
    await card.getByLabel("Дата акта").fill(until);
    await card.getByLabel("Основание уничтожения").fill("Истёк срок");
    await card.getByLabel("Введите номер протокола П-1").fill("П-1");
    await card.getByRole("button", { name: "Уничтожить локальный комплект" }).click();
    await card.getByText("Дата акта должна быть позже срока хранения комплекта.").waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.name), "actDate");
    assert.deepEqual(await calls(page, "DestroyArchive"), []);
    await page.close();
  });

  test("the retention form checks the date and the reply, then stores the new period", async () => {
    const { page, card } = await openCard();
    await card.getByRole("button", { name: "Изменить срок" }).click();
    const until = card.getByLabel("Хранить по дату включительно");
    assert.match(await until.inputValue(), /^\d\d\.\d\d\.\d{4}$/);
    assert.equal(await card.getByLabel("Основание срока хранения").inputValue(), "Приказ 1");
    await until.fill("30.02.2031");
    await card.getByRole("button", { name: "Сохранить срок" }).click();
    await card.getByText("Введите корректную дату окончания хранения в формате ДД.ММ.ГГГГ.").waitFor();
    await page.evaluate(() => {
      const fake = window.__fake;
      fake.handlers.SetArchiveRetention = (id, request) => (fake.retentionReplies++ === 0 ? { until: "никогда" } : { ...request, actor: "оператор", updatedAt: "2026-12-16T10:00:00Z" });
      fake.retentionReplies = 0;
    });
    await until.fill("1.3.2031");
    await card.getByRole("button", { name: "Сохранить срок" }).click();
    await card.getByText("Не удалось сохранить срок хранения. Приложение не подтвердило срок хранения.").waitFor();
    await card.getByRole("button", { name: "Сохранить срок" }).click();
    await card.locator("[data-retention-values]").getByText("01.03.2031").waitFor();
    await card.getByText(/^Срок хранения действует по 01\.03\.2031 включительно\.$/).waitFor();
    assert.equal(await card.getByRole("button", { name: "Оформить уничтожение" }).isDisabled(), true);
    assert.deepEqual((await calls(page, "SetArchiveRetention")).map((c) => c.args), [
      ["e-1", { until: "2031-03-01", basis: "Приказ 1" }],
      ["e-1", { until: "2031-03-01", basis: "Приказ 1" }],
    ]);
    await page.locator("revo-grid").getByText("01.03.2031", { exact: true }).waitFor();
    await page.close();
  });

  test("a trust failure without chainError offers the network retry on a long-form signature", async () => {
    const { page, card } = await openCard();
    await card.getByText("CAdES-X Long Type 1", { exact: true }).waitFor();
    const retry = card.getByRole("button", { name: "Повторить проверку с сетью" });
    assert.equal(await retry.isHidden(), true);
    await card.getByRole("button", { name: "Проверить подпись" }).click();
    await card.getByText("КриптоПро не смог проверить подпись: код 0x20000133. Средство проверки: КриптоПро CSP.").waitFor();
    await retry.click();
    await card.getByText("Подпись действительна. Средство проверки: КриптоПро CSP.").waitFor();
    assert.equal(await retry.isHidden(), true);
    assert.deepEqual(
      (await calls(page, "VerifyArchiveSignatureOnline")).map((c) => c.args),
      [["e-1", "protocol.jpg", "signatures/protocol.jpg.sig"]],
    );
    await page.close();
  });

  test("signing: an already signed scan makes no call; a typed thumbprint reaches the service normalised", async () => {
    const { page, problems, card } = await openCard();
    await card.getByText("КриптоПро CSP доступно.").waitFor();
    const scans = card.locator(".record-document").filter({ has: page.getByRole("button", { name: "Подписать скан" }) });
    // The scan that already carries the local signature of the first certificate.
    await scans.nth(0).getByRole("button", { name: "Подписать скан" }).click();
    await card.getByText("КриптоПро проверяет цепочку сертификата и получает метку времени по сети. Скан остаётся на этом компьютере.", { exact: false }).waitFor();
    const look = await expectChooserUnchosen(page, card, "record-card-chooser.png");
    await card.locator(".ts-control").click();
    // Open, still nothing chosen: the same.
    await page.locator(".ts-dropdown .option").first().waitFor();
    assert.deepEqual(await chooserLook(card), look);
    const option = page.locator(".ts-dropdown .option").filter({ hasText: T1.toUpperCase() });
    assert.match(await option.innerText(), new RegExp(`^${XSS.replace(/[()]/g, "\\$&")} · ${T1.toUpperCase()} · до \\d\\d\\.\\d\\d\\.2027 \\d\\d:\\d\\d$`));
    assert.equal(await page.locator(".ts-dropdown img").count(), 0);
    await option.click();
    await card.getByRole("button", { name: "Подписать", exact: true }).click();
    await card.getByText("Этот скан уже подписан выбранным сертификатом.").waitFor();
    assert.deepEqual(await calls(page, "SignArchiveScan"), []);

    // The other scan, with a thumbprint typed by hand with colons in lower case.
    await scans.nth(1).getByRole("button", { name: "Подписать скан" }).click();
    await card.locator(".ts-control").click();
    await page.locator(".ts-dropdown .option").filter({ hasText: "Ввести отпечаток вручную" }).click();
    await card.getByText("40 шестнадцатеричных символов из свойств сертификата.").waitFor();
    await card.getByLabel("Отпечаток сертификата").fill("12345");
    await card.getByRole("button", { name: "Подписать", exact: true }).click();
    await card.getByText("Отпечаток должен содержать 40 шестнадцатеричных символов.").waitFor();
    await card.getByLabel("Отпечаток сертификата").fill(T2.match(/../g).join(":"));
    await card.getByRole("button", { name: "Подписать", exact: true }).click();
    await card.getByText("Локальная подпись сохранена.").waitFor();
    const shots = path.join(buildDir, "..", "build", "page-screenshots");
    await mkdir(shots, { recursive: true });
    await page.screenshot({ path: path.join(shots, "record-card-signed.png") });
    assert.deepEqual((await calls(page, "SignArchiveScan")).map((c) => c.args), [["e-1", "aktn.jpg", { thumbprint: T2.toUpperCase() }]]);
    await card.getByText("signatures/aktn.jpg.sig", { exact: true }).waitFor();
    await card.getByText("Файлы подписи: signatures/aktn.jpg.sig").waitFor();
    assert.equal(await card.locator("[data-record-file-count]").innerText(), "4");
    assert.equal(await page.evaluate(() => window.__alerted === true), false);
    await page.keyboard.press("Escape");
    await page.locator("revo-grid").getByText("Скан с ЭЦП", { exact: true }).first().waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("the open certificate list and the signing buttons lie inside the card at the window's own and smallest sizes; a card opens at its top", async () => {
    const sizes = [
      { width: 1120, height: 740 },
      { width: 640, height: 510 },
    ];
    for (const theme of ["light", "dark"]) {
      for (const certificates of [2, 3]) {
        const { page, problems } = await openCard({ certificates, theme, viewport: sizes[0] });
        for (const [i, size] of sizes.entries()) {
          const where = `${theme}, ${certificates} certificates, ${size.width}×${size.height}`;
          await page.setViewportSize(size);
          // The card shown before had its list opened and a certificate chosen.
          const card = i === 0 ? page.locator("#record-dialog") : await reopen(page);
          await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
          assert.equal(await card.evaluate((d) => d.scrollTop), 0, `${where}: opens at its top`);
          await card.getByText("КриптоПро CSP доступно.").waitFor();
          await card.getByRole("button", { name: "Подписать скан" }).first().click();
          const form = card.locator('[data-record-form="sign"]');
          const reach = await openChooserReach(page, form, certificates + 1, `record-card-chooser-${theme}-${certificates}-${size.width}x${size.height}.png`);
          expectReachable(reach, where);
          assert.equal(reach.options.length, certificates + 1, where);
          assert.deepEqual(reach.buttons.map((b) => b.text), ["Отмена", "Подписать"], where);
          await form.locator(".ts-dropdown .option").first().click();
          await page.keyboard.press("Escape");
          await card.waitFor({ state: "hidden" });
        }
        assert.deepEqual(problems, [], `${theme}, ${certificates}`);
        await page.close();
      }
    }
  });

  test("the issue form: composition boxes and the suggestions fetched once", async () => {
    const { page, card } = await openCard();
    await card.getByRole("button", { name: "Оформить выдачу" }).click();
    const whole = card.getByRole("checkbox", { name: "Весь комплект" });
    const techRecord = card.getByRole("checkbox", { name: "Техническая запись" });
    assert.equal(await techRecord.isDisabled(), true);
    await card.locator(".record-composition").getByText("Файл отсутствует").waitFor();
    await card.getByRole("checkbox", { name: "Протокол" }).uncheck();
    assert.equal(await whole.isChecked(), false);
    await whole.check();
    assert.equal(await card.getByRole("checkbox", { name: "Протокол" }).isChecked(), true);
    assert.equal(await techRecord.isChecked(), false);

    const recipient = card.getByLabel("Получатель");
    await recipient.click();
    await recipient.pressSequentially("петр");
    const list = card.getByRole("listbox", { name: "Ранее использованные значения" });
    await list.getByRole("option", { name: "Пётр Иванов" }).waitFor();
    assert.equal(await list.getByRole("option").count(), 1);
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("Enter");
    assert.equal(await recipient.inputValue(), "Пётр Иванов");
    assert.equal(await list.isHidden(), true);
    const basis = card.getByLabel("Основание выдачи");
    await basis.click();
    await card.getByRole("listbox", { name: "Ранее использованные значения" }).getByRole("option", { name: "Запрос" }).waitFor();
    await page.keyboard.press("Escape");
    assert.equal(await card.evaluate((d) => d.open), true);
    assert.equal(await page.evaluate(() => window.__fake.count("GetArchiveFormSuggestions")), 1);

    await page.evaluate(() => {
      window.__fake.handlers.ExportArchive = () => ({ path: "", issueId: "" });
    });
    await basis.fill("Запрос суда");
    await card.getByRole("button", { name: "Сохранить копию ZIP" }).click();
    await card.getByText("Сохранение копии отменено.").waitFor();
    assert.deepEqual((await calls(page, "ExportArchive")).map((c) => c.args), [["e-1", { recipient: "Пётр Иванов", basis: "Запрос суда" }]]);
    await page.close();
  });

  test("after a retention change or an issue from the card the next form reads the suggestions again", async () => {
    const { page, problems, card } = await openCard();
    const reads = () => page.evaluate(() => window.__fake.count("GetArchiveFormSuggestions"));
    const offered = card.getByRole("listbox", { name: "Ранее использованные значения" });
    const offer = async (typed, value, count) => {
      await card.getByRole("button", { name: "Оформить выдачу" }).click();
      const recipient = card.getByLabel("Получатель");
      await recipient.click();
      await recipient.fill("");
      await recipient.pressSequentially(typed);
      await offered.getByRole("option", { name: value, exact: true }).waitFor();
      assert.equal(await reads(), count, value);
    };
    await page.evaluate(() => {
      const fake = window.__fake;
      fake.recipients = ["Пётр Иванов"];
      fake.handlers.GetArchiveFormSuggestions = () => ({ issueRecipient: fake.recipients, issueBasis: [], retentionBasis: ["Приказ 7"], destructionBasis: [] });
      fake.handlers.SetArchiveRetention = (_id, { until, basis }) => ({ until, basis, actor: "оператор", updatedAt: "2026-12-10T10:00:00Z" });
      fake.handlers.ExportArchive = (_id, { recipient }) => {
        fake.recipients = [recipient, ...fake.recipients];
        return { path: "/home/user/копия.zip", issueId: "c".repeat(32) };
      };
    });
    await offer("пет", "Пётр Иванов", 1);
    await card.getByRole("button", { name: "Отмена" }).click();

    // A retention change: the card stays open, its next form asks again.
    await card.getByRole("button", { name: "Изменить срок" }).click();
    await card.getByLabel("Хранить по дату включительно").fill("01.01.2031");
    await card.getByLabel("Основание срока хранения").fill("Приказ 8");
    await card.getByRole("button", { name: "Сохранить срок" }).click();
    await card.locator('[data-record-form="retention"]').waitFor({ state: "hidden" });
    await offer("пет", "Пётр Иванов", 2);

    // An issue: the card closes; the next card's form offers its recipient.
    await card.getByLabel("Получатель").fill("Суд Московской области");
    await card.getByLabel("Основание выдачи").fill("Запрос суда");
    await card.getByRole("button", { name: "Сохранить копию ZIP" }).click();
    await page.locator("#notice").getByText("Копия сохранена: /home/user/копия.zip. Выдача зарегистрирована.").waitFor();
    await page.locator("revo-grid").getByText("П-1", { exact: true }).click();
    await card.getByRole("heading", { name: "Протокол П-1" }).waitFor();
    await offer("суд", "Суд Московской области", 3);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
