// Grid benchmark, run by hand: node bench/grid_bench.mjs (after npm ci and
// the pages' build in frontend/). Drives the grid test page and the main
// window's page in headless Chromium and prints:
// - first render of 100,000 journal rows against 1,000 rows (target: at most 3x);
// - scrolling frames per second over 100,000 rows;
// - a text filter over 100,000 rows against 10,000 rows (target: at most 12x);
// - the longest gap between two frames during an Excel export of the
//   protocol journal at 20,000 and at 100,000 rows, from the click to
//   "Таблица сохранена." (target: at most 200 ms), as judged lines
//   "frame gap: …" for bench/run.sh.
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
// entries on the scripted runtime; the service saves every workbook.
function exportJournal(fake, rows) {
  localStorage.clear();
  const field = (key, value, label) => ({ key, label, group: "", value });
  fake.entries = Array.from({ length: rows }, (_, i) => ({
    id: `e-${i}`,
    number: `П-${i + 1}/2026`,
    title: `Протокол испытаний ${i + 1}`,
    version: 1 + (i % 3),
    importedAt: new Date(Date.UTC(2026, 0, 1) + i * 60_000).toISOString(),
    fileCount: 2,
    documents: [
      { path: "protocol.pdf", sha256: "a", kind: "electronic" },
      { path: "techrecord.pdf", sha256: "b", kind: "scan" },
    ],
    retention: { until: "2030-01-01" },
    protocolFields: [field("rcid", `Заказчик ${i % 97}`, "Заявитель"), field("address", `г. Москва, ул. Лесная, д. ${i % 50}`, "Адрес")],
  }));
  fake.saved = 0;
  fake.handlers.Save = () => {
    fake.saved++;
    return true;
  };
  fake.handlers.GetSettings = () => ({ edition: "archive", fontSize: 14, archiveServer: "https://lab.molvex.ru", archiveKeyStored: true, archiveFolder: "", backupProfiles: [] });
  fake.handlers.GetStatus = () => ({ state: "success", message: "Проверено: 1. Принято новых комплектов: 1.", updatedAt: "a" });
  fake.handlers.GetBackground = () => ({ supported: false, enabled: false });
  fake.handlers.ListArchive = () => fake.entries;
  fake.handlers.ListArchiveEvents = () => [];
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
    if ((await page.evaluate(() => window.__fake.saved)) !== EXPORT_RUNS) throw new Error(`${rows} rows: not every export was saved`);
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
  console.log(`first render: 1,000 rows ${fmt(small)}, 100,000 rows ${fmt(large)}, ratio ${renderRatio.toFixed(2)} (target <= 3) ${renderRatio <= 3 ? "ok" : "OVER"}`);
  console.log(`scrolling 100,000 rows: ${fps.toFixed(1)} frames per second`);
  console.log(`text filter: 10,000 rows ${fmt(filter10k)}, 100,000 rows ${fmt(filter100k)}, ratio ${filterRatio.toFixed(2)} (target <= 12) ${filterRatio <= 12 ? "ok" : "OVER"}`);

  // The export on the main window's page, as the journal offers it.
  const main = await startMainServer();
  try {
    for (const rows of [20_000, 100_000]) {
      const gaps = await exportGaps(browser, main.origin, rows);
      const gap = median(gaps);
      console.log(`export of ${rows.toLocaleString("en-US")} rows: longest frame gap of each run ${gaps.map(fmt).join(", ")}`);
      console.log(`frame gap: Excel export of ${rows.toLocaleString("en-US")} rows, longest gap in ms: ${gap.toFixed(1)} (target <= ${EXPORT_GAP_TARGET_MS})`);
    }
  } finally {
    await main.close();
  }
} finally {
  await browser.close();
  await server.close();
}
