// The searchable select wrapper on its own test page: certificate mode,
// escaping of option texts, disabling and destroying.

import assert from "node:assert/strict";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import * as esbuild from "esbuild";
import { launchBrowser, srcDir, startServer, watchProblems } from "./support/browser.mjs";

const CSP = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; script-src 'self'; connect-src 'self'";
const HOSTILE = `<img src=x onerror="window.hacked=1">`;

describe("searchable selects", () => {
  let server;
  let browser;

  before(async () => {
    const bundle = await esbuild.build({
      entryPoints: [path.join(srcDir, "main/select.js")],
      bundle: true,
      format: "esm",
      write: false,
      logLevel: "silent",
    });
    server = await startServer({
      mounts: {},
      pages: {
        "/select.js": bundle.outputFiles[0].text,
        "/select.html": `<!doctype html><html lang="ru"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="${CSP}"><title>select</title></head>
<body><form><label for="cert">Сертификат</label>
<select id="cert" name="certificate" required><option value="">—</option><option value="AB12">Иванов И. И.</option><option value="CD34">${HOSTILE.replace(/</g, "&lt;")}</option></select>
<label for="unit">Единица срока</label><select id="unit" name="unit"><option value="days">Дни</option><option value="years" selected>Годы</option></select>
</form></body></html>`,
      },
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  test("certificate mode searches inside the dropdown and keeps option text as text", async () => {
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    await page.goto(server.origin + "/select.html");
    await page.evaluate(async () => {
      const { upgradeSelect } = await import("/select.js");
      upgradeSelect(document.getElementById("cert"), { certificate: true });
      upgradeSelect(document.getElementById("unit"));
    });
    assert.equal(await page.locator("#cert").getAttribute("aria-hidden"), "true");
    const control = page.getByRole("combobox", { name: "Сертификат" });
    assert.equal(await control.getAttribute("aria-required"), "true");
    await control.click();
    const search = page.getByRole("textbox", { name: "Поиск по имени или отпечатку" });
    assert.equal(await search.getAttribute("placeholder"), "Поиск по имени или отпечатку");
    // The option's markup-like text stays text.
    assert.equal(await page.locator(".ts-dropdown img").count(), 0);
    await search.fill("cd34");
    await page.waitForFunction(() => document.querySelectorAll(".ts-dropdown .option").length === 1);
    assert.deepEqual(await page.locator(".ts-dropdown .option").allTextContents(), [HOSTILE]);
    await search.fill("нет такого");
    await page.locator(".ts-dropdown .no-results").waitFor();
    assert.equal(await page.locator(".ts-dropdown .no-results").textContent(), "Сертификаты не найдены.");
    await search.fill("иванов");
    await page.locator(".ts-dropdown .option").first().click();
    assert.equal(await page.locator("#cert").inputValue(), "AB12");
    // Without certificate mode there is no search box.
    assert.equal(await page.locator("#unit + .ts-wrapper input").count(), 0);
    assert.equal(await page.evaluate(() => window.hacked), undefined);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("disabling goes through the control; destroying restores select and label", async () => {
    const page = await browser.context.newPage();
    await page.goto(server.origin + "/select.html");
    const state = await page.evaluate(async () => {
      const { upgradeSelect, setSelectDisabled, destroySelects, selectControl } = await import("/select.js");
      const unit = document.getElementById("unit");
      upgradeSelect(unit);
      setSelectDisabled(unit, true);
      const control = selectControl(unit);
      const disabled = [unit.disabled, control.getAttribute("aria-disabled"), unit.tomselect.isDisabled];
      setSelectDisabled(unit, false);
      const enabled = [unit.disabled, control.getAttribute("aria-disabled")];
      destroySelects(document);
      return {
        disabled,
        enabled,
        upgraded: Boolean(unit.tomselect),
        hidden: unit.getAttribute("aria-hidden"),
        labelFor: document.querySelector('label[for="unit"]') !== null,
        wrappers: document.querySelectorAll(".ts-wrapper").length,
        value: unit.value,
      };
    });
    assert.deepEqual(state, {
      disabled: [true, "true", true],
      enabled: [false, "false"],
      upgraded: false,
      hidden: null,
      labelFor: true,
      wrappers: 0,
      value: "years",
    });
    assert.equal(await page.getByLabel("Единица срока").evaluate((el) => el.id), "unit");
    await page.close();
  });
});
