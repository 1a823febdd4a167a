// The archive sync display in the heads of the archive pages: summary
// indicators or the status indicator, the background indicator, and the
// progress panel of a running sync.

import { html } from "../lib/html.js";
import { iconHTML } from "../lib/icons.js";
import { setText } from "../lib/dom.js";
import { formatCount, progressView, statusTone, syncSummary } from "./rules.js";
import { pageState, runningOperations } from "./state.js";

export const SYNC_RUNNING_TEXT = "Синхронизация с Molvex выполняется.";
const FAILED_DETAILS = " Подробности в журнале «Синхронизация».";

/** Markup of the display; drawSyncDisplay fills it. */
export function syncDisplayHTML() {
  return html`<div class="sync-display" role="group" aria-label="Синхронизация архива" data-sync-display>
  <span class="indicator" data-archive-indicator="seen" role="img" hidden>${iconHTML("events")}<span data-indicator-text></span></span>
  <span class="indicator" data-archive-indicator="imported" role="img" hidden>${iconHTML("archive")}<span data-indicator-text></span></span>
  <span class="indicator" data-archive-indicator="failed" role="img" hidden>${iconHTML("warning")}<span data-indicator-text></span></span>
  <span class="indicator" data-archive-indicator="status" data-tone="neutral"><span data-indicator-icon>${iconHTML("info")}</span><span data-indicator-text>Проверяем состояние синхронизации.</span></span>
  <span class="indicator" data-archive-indicator="background" data-tone="neutral"><span data-indicator-icon>${iconHTML("clock")}</span><span data-indicator-text>Проверяем состояние фонового задания.</span></span>
</div>
<section class="sync-progress" data-archive-progress aria-labelledby="archive-progress-title" hidden>
  <h2 id="archive-progress-title" class="sync-progress__title">Прогресс синхронизации</h2>
  <p class="sync-progress__stage" data-progress-stage></p>
  <div class="sync-progress__row">
    <div class="meter" role="meter" aria-label="Ход синхронизации" aria-valuemin="0" aria-valuemax="100" data-progress-meter><span class="meter__bar"></span></div>
    <span class="sync-progress__percent" data-progress-percent></span>
  </div>
  <p class="sync-progress__count" data-progress-count></p>
  <p class="sync-progress__detail" data-progress-detail hidden></p>
</section>`;
}

export function syncRunning() {
  return runningOperations.has("archiveSync") || pageState.archiveStatus?.state === "running";
}

function setAttr(node, name, value) {
  if (value === null) {
    if (node.hasAttribute(name)) node.removeAttribute(name);
  } else if (node.getAttribute(name) !== value) node.setAttribute(name, value);
}

function setIcon(indicator, name) {
  const slot = indicator.querySelector("[data-indicator-icon]");
  if (slot && slot.getAttribute("data-icon-name") !== name) {
    slot.setAttribute("data-icon-name", name);
    slot.innerHTML = String(iconHTML(name));
  }
}

function drawSummary(display, summary) {
  const items = [
    ["seen", "Проверено комплектов", summary?.seen],
    ["imported", "Принято новых комплектов", summary?.imported],
    ["failed", "Требуют внимания", summary?.failed],
  ];
  for (const [key, label, value] of items) {
    const node = display.querySelector(`[data-archive-indicator="${key}"]`);
    if (!node) continue;
    if (summary === null) {
      if (!node.hidden) node.hidden = true;
      continue;
    }
    let name = `${label} ${formatCount(value)}.`;
    if (key === "failed" && value > 0) name += FAILED_DETAILS;
    setAttr(node, "aria-label", name);
    setAttr(node, "title", name);
    setText(node.querySelector("[data-indicator-text]"), formatCount(value));
    const tone = key === "failed" && value > 0 ? "warn" : key === "imported" && value > 0 ? "good" : "neutral";
    setAttr(node, "data-tone", tone);
    if (node.hidden) node.hidden = false;
  }
}

/** Redraws the indicators and the progress panel of every display. */
export function drawSyncDisplay(root = document) {
  const status = pageState.archiveStatus;
  const running = runningOperations.has("archiveSync");
  const showSummary = !running && status && status.state !== "running" && status.state !== "error";
  const summary = showSummary ? syncSummary(status) : null;
  for (const display of root.querySelectorAll("[data-sync-display]")) {
    drawSummary(display, summary);
    const indicator = display.querySelector('[data-archive-indicator="status"]');
    if (!indicator) continue;
    indicator.hidden = summary !== null;
    if (summary !== null) continue;
    let text;
    let tone;
    let name;
    if (running || status?.state === "running") {
      text = SYNC_RUNNING_TEXT;
      tone = "warn";
      name = "waiting";
    } else if (pageState.archiveStatusError) {
      text = pageState.archiveStatusError;
      tone = "error";
      name = "warning";
    } else {
      tone = statusTone(status?.state);
      text = String(status?.message ?? "").trim() || "Проверяем состояние синхронизации.";
      name = tone === "error" || tone === "warn" ? "warning" : "info";
    }
    setText(indicator.querySelector("[data-indicator-text]"), text);
    setAttr(indicator, "data-tone", tone);
    setIcon(indicator, name);
  }
  drawProgress(root);
}

function drawProgress(root) {
  const visible = syncRunning();
  const view = progressView(pageState.archiveStatus);
  for (const panel of root.querySelectorAll("[data-archive-progress]")) {
    panel.hidden = !visible;
    if (!visible) continue;
    setText(panel.querySelector("[data-progress-stage]"), view.stage);
    setText(panel.querySelector("[data-progress-count]"), view.count);
    setText(panel.querySelector("[data-progress-detail]"), view.detail);
    const percent = view.percent === null ? "" : `${view.percent}%`;
    const label = panel.querySelector("[data-progress-percent]");
    if (label.textContent !== percent) label.textContent = percent;
    const meter = panel.querySelector("[data-progress-meter]");
    setAttr(meter, "aria-valuetext", view.count);
    setAttr(meter, "aria-valuenow", view.percent === null ? null : String(view.percent));
    const width = view.percent === null ? "35%" : `${view.percent}%`;
    if (meter.style.getPropertyValue("--archive-progress-width") !== width) meter.style.setProperty("--archive-progress-width", width);
    meter.toggleAttribute("data-indeterminate", view.percent === null);
  }
}

/** The background indicator, written by the background switch. */
export function drawBackgroundIndicator({ text, icon: name, tone }, root = document) {
  for (const indicator of root.querySelectorAll('[data-archive-indicator="background"]')) {
    setText(indicator.querySelector("[data-indicator-text]"), text);
    setAttr(indicator, "data-tone", tone);
    setIcon(indicator, name);
    setAttr(indicator, "title", text);
  }
}
