// A whole "sendProt" batch seen in the Pelorin page: the page test host with
// the real Desktop service (MOLVEX_PAGE_TEST_HOST), its agent pointed at the
// python fakes of FGIS (TLS with a private test CA) and of the laboratory
// server; a web-client page of an admitted origin connects over the bridge
// and sends two protocols. The laboratory's confirmation of the second is
// held at a gate, so the page is seen with the job running and the first
// row, then with both rows and no job; the exchange viewer of a row shows
// its FGIS requests. Skipped without the host, and while the host binds
// only a stand-in Desktop.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { zipSync } from "fflate";
import { launchBrowser, startServer, watchProblems } from "./support/browser.mjs";
import { DESKTOP, bindsDesktop, openPelorin, startPelorinHost, started } from "./pelorin-host.mjs";
import { makeTestCA, startFake, startGate } from "./pelorin-e2e-fakes.mjs";

const SYNC = "/api/laboratory/fgis/sync";
const IDS = [12, 13];
const LAB = { id: "77", name: "Лаборатория", documentNumber: "RA.RU.21AB01" };
const CODE = Buffer.from(JSON.stringify({ key: "fgis-key", lk: { id: "lk-1", orgs: [LAB] } }), "utf8").toString("base64");
const LINKED = "Черновик ФГИС связан с протоколом в Molvex";

// The laboratory's web client: keeps one bridge socket and every message.
const CLIENT_PAGE = `<!doctype html><html lang="ru"><head><meta charset="utf-8"><title>client</title></head>
<body><script>
window.received = [];
window.openBridge = (address) => new Promise((resolve) => {
  const ws = new WebSocket("ws://" + address + "/");
  window.bridgeSocket = ws;
  ws.onopen = () => resolve(true);
  ws.onerror = () => resolve(false);
  ws.onmessage = (e) => window.received.push(JSON.parse(e.data));
});
window.sendBridge = (message) => window.bridgeSocket.send(JSON.stringify(message));
</script></body></html>`;

function scanZipBase64(ids) {
  const entries = {};
  for (const id of ids) entries[`${id}.pdf`] = new TextEncoder().encode(`%PDF-1.7 scan of ${id}`);
  return Buffer.from(zipSync(entries, { level: 0 })).toString("base64");
}

// What the fakes answer for a send of IDS that succeeds: the laboratory's
// card with its address, packages, scans, upload, one create per id in
// order (FGIS ids 9000 + id) and the laboratory's confirmations.
async function scriptSend(lab, fgis) {
  await fgis.script({
    method: "GET",
    path: "/api/v1/ral/common/companies/501",
    body: { id: 501, fullName: "Лаборатория", addresses: [{ id: 9, fullAddress: "г. Тула" }] },
  });
  await fgis.script({ method: "POST", path: "/api/v1/storage/common/files", body: { id: "f-1" } });
  for (const id of IDS) await fgis.script({ method: "POST", path: "/api/v1/rpi/common/protocols", body: { id: 9000 + id }, times: 1 });
  const res = {};
  for (const id of IDS) res[id] = { requisites: { protocolNumber: `П-${id}`, protocolDate: "05.03.2024" }, ALUserInfo: {} };
  await lab.script({ method: "POST", path: `${SYNC}/getProtocol`, body: { res } });
  await lab.script({ method: "POST", path: `${SYNC}/getScan/download`, base64: scanZipBase64(IDS), contentType: "application/zip" });
  await lab.script({ method: "POST", path: `${SYNC}/changeProtocol/sent`, body: { finish: true } });
}

// The received messages of the client page that satisfy `match` (a partial
// message); waits until there are `count` of them.
async function clientMessages(web, match, count = 1) {
  const handle = await web.waitForFunction(
    ([m, n]) => {
      const found = window.received.filter((msg) => Object.entries(m).every(([k, v]) => msg[k] === v));
      return found.length >= n ? found : null;
    },
    [match, count],
  );
  return handle.jsonValue();
}

describe("pelorin page: a sendProt batch from a web client", () => {
  let ca;
  let lab;
  let fgis;
  let gate;
  let client;
  let host;
  let browser;
  let standin = false;

  before(async () => {
    ca = await makeTestCA();
    fgis = await startFake("fgis", { ca, extensions: ["fake_fgis_protocols"] });
    lab = await startFake("lab", { extensions: ["fake_fgis_protocols"] });
    gate = await startGate(lab.base);
    client = await startServer({ pages: { "/client.html": CLIENT_PAGE } });
    host = await startPelorinHost({
      MOLVEX_TEST_FGIS_BASE: fgis.base,
      MOLVEX_SYNC_CA_FILE: ca.file("ca.pem"),
      // The web client's origin and the laboratory server's (the gate).
      MOLVEX_SYNC_ALLOWED_ORIGINS: `${client.origin},${gate.origin}`,
    });
    standin = !(await bindsDesktop(host));
    browser = await launchBrowser();
  });

  after(async () => {
    await browser?.close();
    await gate?.close();
    if (host) {
      const end = await host.stop();
      assert.equal(end.code, 0, `test host ended with ${JSON.stringify(end)}`);
    }
    await client?.close();
    await lab?.stop();
    await fgis?.stop();
    await ca?.remove();
  });

  test("the job shows running, then one journal row per protocol with its FGIS exchanges", async () => {
    assert.ok(!standin, "the test host binds a stand-in Desktop");
    await scriptSend(lab, fgis);
    const held = gate.hold((body) => body?.action === "changeProtocol" && body?.type === "sent" && body?.id === 13);

    const { page } = await openPelorin(browser, { ...host, real: true });
    const problems = watchProblems(page);
    await started(page);
    assert.equal(await page.locator(".fsa-empty__title").textContent(), "В журнале пока нет записей");

    // The web client connects with the laboratory's session and code.
    const { address } = (await host.call(`${DESKTOP}GetState`)).ok.bridge;
    const web = await browser.context.newPage();
    await web.goto(`${client.origin}/client.html`);
    assert.equal(await web.evaluate((a) => window.openBridge(a), address), true);
    await web.evaluate(
      (m) => window.sendBridge(m),
      { cmd: "connect", version: "9.0.0960", api: `${gate.base}api`, head: { tokenid: "t1", uid: "u1", token: "tk" }, code: CODE, attemptId: "c-1" },
    );
    const [status] = await clientMessages(web, { cmd: "changeStatus", attemptId: "c-1" });
    assert.equal(status.connect, true, JSON.stringify(await web.evaluate(() => window.received)));
    assert.equal(status.info?.name, "Лаборатория");

    await web.evaluate((m) => window.sendBridge(m), { cmd: "sendProt", list: IDS, messID: "m-1" });

    // Held at the second confirmation: the job runs, the first row is in.
    await held.reached;
    const job = page.locator(".fsa-job");
    await job.filter({ hasText: "Протокол 13, 2 из 2" }).waitFor();
    assert.equal(await job.count(), 1);
    assert.equal(await job.locator(".fsa-job__title").textContent(), "Отправка протоколов");
    assert.equal(await job.locator(".fsa-job__lab").textContent(), "Лаборатория");
    const rows = page.locator(".fsa-row");
    await page.waitForFunction(() => document.querySelectorAll(".fsa-row").length === 1);
    assert.deepEqual(await rows.locator(".fsa-op__subject").allTextContents(), ["№\u00a0П-12"]);

    held.release();

    // Done: no job, both rows newest first, each once.
    await page.waitForFunction(() => document.querySelectorAll(".fsa-job").length === 0 && document.querySelectorAll(".fsa-row").length === 2);
    assert.deepEqual(await rows.locator(".fsa-op__title").allTextContents(), ["Отправка протокола", "Отправка протокола"]);
    assert.deepEqual(await rows.locator(".fsa-op__subject").allTextContents(), ["№\u00a0П-13", "№\u00a0П-12"]);
    assert.deepEqual(await rows.locator(".fsa-op__meta").allTextContents(), ["ID 13", "ФГИС 9013", "ID 12", "ФГИС 9012"]);
    assert.deepEqual(await rows.locator(".fsa-result__label").allTextContents(), ["Выполнено", "Выполнено"]);
    assert.deepEqual(await rows.locator(".fsa-journal-reason").allTextContents(), [LINKED, LINKED]);
    assert.deepEqual(await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.tone)), ["good", "good"]);

    // The service's journal holds one row per protocol, not more.
    const state = (await host.call(`${DESKTOP}GetState`)).ok;
    assert.deepEqual(state.jobs, []);
    assert.deepEqual(
      state.journal.map((r) => [r.protocolId, r.externalId, r.level, r.text]),
      [
        [13, 9013, "success", "Черновик подтверждён во ФГИС и связан с протоколом в Molvex"],
        [12, 9012, "success", "Черновик подтверждён во ФГИС и связан с протоколом в Molvex"],
      ],
    );

    // The web client got both results and the summary.
    const results = await clientMessages(web, { cmd: "protocolResult" }, 2);
    assert.deepEqual(results.map((r) => [r.id, r.ok, r.externalId]), [[12, true, 9012], [13, true, 9013]]);
    const [summary] = await clientMessages(web, { cmd: "editMessage", mess: "Отправлено 2 из 2." });
    assert.equal(summary.color, "success");

    // The exchange viewer of the first protocol's row: its upload and create.
    await rows.nth(1).locator(".fsa-row-actions").click();
    await page.getByRole("menuitem", { name: "Обмен с ФГИС" }).click();
    const dialog = page.locator("#fsa-exchange");
    await dialog.locator("[data-fsa-exchange-one], .fsa-exchange__empty, .fsa-exchange__error").waitFor();
    assert.equal(await dialog.locator(".fsa-exchange__empty, .fsa-exchange__error").count(), 0);
    const pick = dialog.locator("[data-fsa-exchange-pick]");
    assert.deepEqual(await pick.locator("option").allTextContents(), ["1 из 2 · Загрузка файла · HTTP 200", "2 из 2 · Создание черновика · HTTP 200"]);
    const line = dialog.locator(".fsa-exchange__line");
    const response = dialog.locator(".fsa-exchange__response");
    assert.equal(await line.textContent(), "POST /api/v1/rpi/common/protocols");
    assert.match(await response.textContent(), /9012/);
    await pick.selectOption("0");
    await line.filter({ hasText: "POST /api/v1/storage/common/files" }).waitFor();
    assert.match(await response.textContent(), /f-1/);
    await dialog.locator("[data-fsa-exchange-close]").click();

    // The second row has its own create.
    await rows.nth(0).locator(".fsa-row-actions").click();
    await page.getByRole("menuitem", { name: "Обмен с ФГИС" }).click();
    await dialog.locator("[data-fsa-exchange-one], .fsa-exchange__empty, .fsa-exchange__error").waitFor();
    assert.deepEqual(await pick.locator("option").allTextContents(), ["1 из 2 · Загрузка файла · HTTP 200", "2 из 2 · Создание черновика · HTTP 200"]);
    assert.match(await response.textContent(), /9013/);

    // FGIS saw the laboratory's key; the laboratory server never did.
    const fgisLog = await fgis.log();
    assert.ok(fgisLog.some((r) => r.headers.some(([k, v]) => k.toLowerCase() === "authorization" && v === "Bearer fgis-key")));
    assert.ok((await lab.log()).every((r) => !JSON.stringify(r).includes("fgis-key")));
    assert.deepEqual(problems, []);
    await web.close();
    await page.close();
  });
});
