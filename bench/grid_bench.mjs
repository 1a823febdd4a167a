// Grid benchmark, run by hand: node bench/grid_bench.mjs (after npm ci in
// frontend/). Drives the grid test page in headless Chromium and prints:
// - first render of 100,000 journal rows against 1,000 rows (target: at most 3x);
// - scrolling frames per second over 100,000 rows;
// - a text filter over 100,000 rows against 10,000 rows (target: at most 12x).
// Each figure is the median of several runs.

import { launchBrowser } from "../frontend/tests/support/browser.mjs";
import { fakePage } from "../frontend/tests/support/main-page.mjs";
import { startGridServer } from "../frontend/tests/support/grid-page.mjs";

const RUNS = 5;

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
} finally {
  await browser.close();
  await server.close();
}
