// Grid benchmark, run by hand: node bench/grid_bench.mjs (after npm ci and
// the pages' build in frontend/). Drives the grid test page and the main
// window's page in headless Chromium and prints:
// - first render of 100,000 journal rows against 1,000 rows (target: at most 3x);
// - scrolling frames per second over 100,000 rows;
// - a text filter over 100,000 rows against 10,000 rows (target: at most 12x);
// - the longest gap between two frames during an Excel export of the
//   protocol journal at 20,000 and at 100,000 rows, from the click to
//   "Таблица сохранена." (target: at most 200 ms), as judged lines
//   "ratio: …" for bench/run.sh.
// Each figure is the median of several runs.

import { launchBrowser } from "../frontend/tests/support/browser.mjs";
import { fakePage, startMainServer } from "../frontend/tests/support/main-page.mjs";
import { startGridServer } from "../frontend/tests/support/grid-page.mjs";

const RUNS = 5;
// An export of 100,000 rows takes seconds: fewer runs of it.
const EXPORT_RUNS = 3;
const EXPORT_GAP_TARGET_MS = 200;

function makeRows(count) {
  const statuses = ["Подписан", "Черновик", "Выдан", "Уничтожен"];
  const labs = ["Север", "Юг", "Запад", "Восток", "Центр"];
  const customers = ["Альфа", "Бета", "Гамма", "Дельта", "Эпсилон", "Зета", "Эта", "Тета"];
  const rows = new Array(count);
  for (let i = 0; i < count; i++) {
    const day = String((i % 28) + 1).padStart(2, "0");
    const month = String((i % 12) + 1).padStart(2, "0");
    rows[i] = {
      id: `r${i}`,
      number: `П-${String(i).padStart(6, "0")}`,
      protocolDate: `${day}.${month}.2026`,
      status: statuses[i % statuses.length],
      customer: `${customers[i % customers.length]} ${i % 977}`,
      "protocol:lab": labs[i % labs.length],
      "protocol:note": i % 10 === 0 ? "срочно" : "",
      fileCount: i % 7,
    };
  }
  return rows;
}

// In the page: the main window's archive edition with a journal of `rows`
// entries (the page tests' large journal), its real binding script and
// page runtime, and in place of the window's message handler one that
// answers as the shell would, in a later task; the service saves every
// workbook. (The tests' scripted runtime copies every argument, which a
// workbook's megabytes would add here.)
function exportJournal(fake, rows) {
  localStorage.clear();
  const entries = fake.journalEntries(rows, "2030-01-01");
  const answers = {
    GetSettings: { edition: "archive", fontSize: 14, archiveServer: "https://lab.molvex.ru", archiveKeyStored: true, archiveFolder: "", backupProfiles: [] },
    GetStatus: { state: "success", message: "Проверено: 1. Принято новых комплектов: 1.", updatedAt: "a" },
    GetBackground: { supported: false, enabled: false },
    ListArchive: entries,
    ListArchiveEvents: [],
  };
  const SAVE = '{"name":"molvex/storage/internal/storage.JournalExporter.Save"';
  window.__saved = 0;
  const postMessage = (body) =>
    new Promise((resolve) => {
      // The workbook's call is known by its start and not read: in the
      // window the shell reads it in another process.
      let reply;
      if (body.startsWith(SAVE)) {
        window.__saved++;
        reply = { ok: true };
      } else {
        const short = String(JSON.parse(body).name).split(".").pop();
        reply = Object.hasOwn(answers, short) ? { ok: answers[short] } : { error: `нет ответа для ${short}` };
      }
      setTimeout(() => resolve(JSON.stringify(reply)), 0);
    });
  window.webkit = { messageHandlers: { molvex: { postMessage } } };
}

// The longest frame gap of each export of a `rows`-row journal, in ms.
async function exportGaps(browser, origin, rows) {
  const page = await fakePage(browser, exportJournal, rows);
  try {
    await page.goto(`${origin}/#archive`);
    await page.locator("#archive-count").getByText(new Intl.NumberFormat("ru-RU").format(rows)).waitFor({ timeout: 120_000 });
    const gaps = [];
    for (let i = 0; i < EXPORT_RUNS; i++) {
      await page.evaluate(() => {
        const text = document.getElementById("notice-text");
        text.textContent = "";
        const watch = (window.__exportWatch = { gap: 0, done: false });
        let last = performance.now();
        const frame = (now) => {
          watch.gap = Math.max(watch.gap, now - last);
          last = now;
          if (text.textContent === "Таблица сохранена.") watch.done = true;
          else requestAnimationFrame(frame);
        };
        requestAnimationFrame(frame);
      });
      await page.getByRole("button", { name: "Экспорт в Excel" }).click();
      await page.waitForFunction(() => window.__exportWatch.done, null, { timeout: 300_000 });
      gaps.push(await page.evaluate(() => window.__exportWatch.gap));
    }
    if ((await page.evaluate(() => window.__saved)) !== EXPORT_RUNS) throw new Error(`${rows} rows: not every export was saved`);
    return gaps;
  } finally {
    await page.close();
  }
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const fmt = (ms) => `${ms.toFixed(1)} ms`;

const server = await startGridServer();
const browser = await launchBrowser({ viewport: { width: 1400, height: 900 } });
try {
  const page = await fakePage(browser, () => window.localStorage.clear());
  await page.goto(`${server.origin}/grid.html`);
  await page.waitForFunction(() => window.gridTest?.ready === true);
  await page.evaluate(`window.__makeRows = ${makeRows.toString()};`);

  const renderTime = async (count) => {
    const times = [];
    for (let i = 0; i < RUNS; i++) times.push(await page.evaluate((n) => window.gridTest.remount(window.__makeRows(n)), count));
    return median(times);
  };
  const small = await renderTime(1000);
  const large = await renderTime(100000);

  // Scrolling: wheel steps over the 100,000-row grid while counting frames.
  const box = await page.locator("revo-grid").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.evaluate(() => {
    window.__frames = 0;
    window.__counting = true;
    const tick = () => {
      window.__frames++;
      if (window.__counting) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    window.__scrollStart = performance.now();
  });
  for (let i = 0; i < 120; i++) {
    await page.mouse.wheel(0, 340);
    await page.waitForTimeout(16);
  }
  const fps = await page.evaluate(() => {
    window.__counting = false;
    return window.__frames / ((performance.now() - window.__scrollStart) / 1000);
  });

  const filterTime = async (count) => {
    await page.evaluate((n) => window.gridTest.remount(window.__makeRows(n)), count);
    const times = [];
    for (let i = 0; i < RUNS; i++) {
      times.push(await page.evaluate(() => window.gridTest.filterTiming("гамма 1")));
      await page.evaluate(() => window.gridTest.filterTiming(""));
    }
    return median(times);
  };
  const filter10k = await filterTime(10000);
  const filter100k = await filterTime(100000);

  const renderRatio = large / small;
  const filterRatio = filter100k / filter10k;
  // Lines beginning "ratio:" are judged by bench/run.sh.
  console.log(`ratio: first render of 100,000 rows / of 1,000 rows: ${renderRatio.toFixed(2)} (target <= 3) [1,000 rows ${fmt(small)}, 100,000 rows ${fmt(large)}]`);
  console.log(`scrolling 100,000 rows: ${fps.toFixed(1)} frames per second`);
  console.log(`ratio: text filter over 100,000 rows / over 10,000 rows: ${filterRatio.toFixed(2)} (target <= 12) [10,000 rows ${fmt(filter10k)}, 100,000 rows ${fmt(filter100k)}]`);

  // The export on the main window's page, as the journal offers it.
  const main = await startMainServer({ binding: null });
  try {
    for (const rows of [20_000, 100_000]) {
      const gaps = await exportGaps(browser, main.origin, rows);
      const gap = median(gaps);
      console.log(`export of ${rows.toLocaleString("en-US")} rows: longest frame gap of each run ${gaps.map(fmt).join(", ")}`);
      console.log(`ratio: Excel export of ${rows.toLocaleString("en-US")} rows, longest frame gap in ms: ${gap.toFixed(1)} (target <= ${EXPORT_GAP_TARGET_MS})`);
    }
  } finally {
    await main.close();
  }
} finally {
  await browser.close();
  await server.close();
}
