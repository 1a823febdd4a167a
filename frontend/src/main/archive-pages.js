// Installs the two archive pages ("#archive", "#events") into the shell:
// their renderers, the poll's hooks, the grid toolbar's actions and the
// quick searches. The grid layer comes from the entry module.

import { batchHooks, installBatch } from "./archive-batch.js";
import {
  archiveActions,
  archiveGrid,
  installArchivePage,
  renderArchiveList,
  resetArchiveList,
  setArchiveHooks,
  updateArchiveAvailability,
  MODULE,
} from "./archive-page.js";
import { evaluateTransfer, installTransfer, renderTransfer } from "./archive-transfer.js";
import { archiveStatusChanged, eventsActions, eventsGrid, eventsModule, installEventsPage, renderEventsList } from "./events-page.js";
import { setPollHooks } from "./poll.js";
import { installRecordCard, openRecord } from "./record-card.js";
import { setSettingsHooks } from "./settings-page.js";
import { addActions, addFormHandler, callBackend, elements, registerPage, showNotice } from "./shell.js";
import { pageState } from "./state.js";

function rerender() {
  // A reset or a restored view changes the stored search under the field.
  const input = elements.workspace?.querySelector("[data-grid-search]");
  const module = input?.getAttribute("data-grid-search");
  if (input && module) {
    const search = gridLayerRef.viewState(module).search ?? "";
    if (input.value !== search) input.value = search;
  }
  if (pageState.page === "archive") renderArchiveList();
  else if (pageState.page === "events") renderEventsList();
}

let gridLayerRef = null;

export function installArchivePages(gridLayer) {
  gridLayerRef = gridLayer;
  installArchivePage(gridLayer, registerPage);
  installEventsPage(gridLayer, registerPage);
  gridLayer.setGridServices({ notice: showNotice, call: callBackend });
  setPollHooks({
    renderList: (kind) => {
      if (kind === "archive" && pageState.page === "archive") renderArchiveList();
      else if (kind === "events" && pageState.page === "events") renderEventsList();
    },
    updateAvailability: updateArchiveAvailability,
    archiveStatus: archiveStatusChanged,
  });
  addActions({
    ...archiveActions,
    ...eventsActions,
    ...gridLayer.gridActions({
      grid: (kind) => (kind === "archive" ? archiveGrid() : eventsGrid()),
      module: (kind) => (kind === "archive" ? MODULE : eventsModule()),
      rerender,
      onResetFilters: (kind) => kind === "archive" && resetArchiveList(),
    }),
  });
  addFormHandler("input", (event) => gridLayer.onGridSearchInput(event, rerender));
  setArchiveHooks({ openRecord, batch: batchHooks });
  setSettingsHooks({ renderTransfer, evaluateTransfer });
  installRecordCard();
  installBatch();
  installTransfer();
  // The shell exists once the document is parsed; the tooltip lives on its workspace.
  const install = () => gridLayer.installTooltip(elements.workspace ?? document.getElementById("workspace"));
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", install, { once: true });
  else install();
}
