// The built pages in Chromium: they load under their CSP without a single
// complaint, and outside text stays text.

import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { escapeHTML } from "../src/lib/html.js";
import { buildDir, launchBrowser, srcDir, startServer, watchProblems } from "./support/browser.mjs";

const CSP =
  "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; script-src 'self'; connect-src 'self'";
const HOSTILE = `<img src=x onerror=alert(1)> & "Молвекс" 'x'`;

describe("pages", () => {
  let server;
  let browser;

  before(async () => {
    const pelorin = await readFile(path.join(buildDir, "pelorin.html"), "utf8");
    const hostile = pelorin.replace(/<title>[^<]*<\/title>/, `<title>${escapeHTML(HOSTILE)}</title>`);
    assert.notEqual(hostile, pelorin, "pelorin.html has no <title> to replace");
    server = await startServer({
      mounts: { "/": buildDir, "/src/": srcDir },
      pages: {
        "/hostile-title.html": hostile,
        "/lib.html": `<!doctype html><html lang="ru"><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="${CSP}"><title>lib</title></head>
<body><div data-action="outside"><div id="root"></div></div></body></html>`,
      },
    });
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await server?.close();
  });

  // Served without the program, the main window ends on its error card.
  for (const { url, title, heading } of [
    { url: "/", title: "Molvex", heading: "Приложение недоступно" },
    { url: "/pelorin.html", title: "Molvex Pelorin", heading: "Molvex Pelorin" },
  ]) {
    test(`${url} loads under its CSP without errors`, async () => {
      const page = await browser.context.newPage();
      const problems = watchProblems(page);
      await page.goto(server.origin + url);
      await page.getByRole("heading", { level: 1, name: heading }).waitFor();

      assert.equal(await page.title(), title);
      assert.equal(await page.locator("html").getAttribute("lang"), "ru");
      assert.equal(
        await page.locator('meta[http-equiv="Content-Security-Policy"]').getAttribute("content"),
        CSP,
      );
      // Our own Inter, Cyrillic subset included, arrives through font-src 'self'.
      const faces = await page.evaluate(async () =>
        (await document.fonts.load("600 16px Inter", "Molvex Молвекс")).map((f) => `${f.family} ${f.weight} ${f.status}`),
      );
      assert.deepEqual(faces, ["Inter 600 loaded", "Inter 600 loaded"]);
      assert.ok(server.requests.includes("/assets/fonts/inter-cyrillic-600-normal.woff2"));
      assert.deepEqual(problems, []);
      await page.close();
    });
  }

  test("the built page shows a hostile title as text", async () => {
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    await page.goto(server.origin + "/hostile-title.html");
    const heading = page.locator("h1");
    await heading.waitFor();

    assert.equal(await page.title(), HOSTILE);
    assert.equal(await heading.textContent(), HOSTILE);
    assert.equal(await heading.evaluate((h) => h.childElementCount), 0);
    assert.equal(await page.locator("img").count(), 0);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test("html`` and onAction work in the page", async () => {
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    await page.goto(server.origin + "/lib.html");

    const markup = await page.evaluate(async (hostile) => {
      const { html, raw } = await import("/src/lib/html.js");
      const { onAction } = await import("/src/lib/actions.js");
      const root = document.getElementById("root");
      const rows = [hostile, raw("<em>ours</em>"), html`<i>${"<b>"}</i>`, null, undefined, 0];
      root.innerHTML = String(html`<p class="text" title="${hostile}">${hostile}</p>
<ul>${rows.map((row) => html`<li>${row}</li>`)}</ul>
<div data-action="card" class="card">
  <button type="button" data-action="save"><span><b class="deep">Сохранить</b></span></button>
  <button type="button" data-action="unknown" class="unknown">?</button>
  <button type="button" data-action="constructor" class="proto">c</button>
  <span class="plain">card body</span>
</div>
<span class="loose">no action</span>`);
      window.calls = [];
      const record = (name) => (event, element) =>
        window.calls.push([name, event.type, element.dataset.action, event.target.className]);
      window.stopActions = onAction(root, "click", {
        save: record("save"),
        card: record("card"),
        outside: record("outside"),
      });
      return root.innerHTML;
    }, HOSTILE);

    // Interpolated values became text, nested fragments were not escaped twice.
    assert.equal(await page.locator("#root img").count(), 0);
    assert.equal(await page.locator("p.text").textContent(), HOSTILE);
    assert.equal(await page.locator("p.text").getAttribute("title"), HOSTILE);
    assert.deepEqual(await page.locator("li").allTextContents(), [HOSTILE, "ours", "<b>", "", "", "0"]);
    assert.equal(await page.locator("li em").count(), 1);
    assert.equal(await page.locator("li i b").count(), 0);
    assert.ok(markup.includes("&lt;img src=x onerror=alert(1)&gt; &amp; \"Молвекс\" 'x'"), markup);

    // The nearest data-action wins; unknown names stop there without a call,
    // and nothing outside the root is reached.
    await page.locator("b.deep").click();
    await page.locator("button.unknown").click();
    await page.locator("button.proto").click();
    await page.locator("span.plain").click();
    await page.locator("span.loose").click();
    assert.deepEqual(await page.evaluate(() => window.calls), [
      ["save", "click", "save", "deep"],
      ["card", "click", "card", "plain"],
    ]);

    await page.evaluate(() => window.stopActions());
    await page.locator("b.deep").click();
    assert.equal(await page.evaluate(() => window.calls.length), 2);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
