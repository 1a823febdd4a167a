// The exchange viewer: the captured FGIS requests and replies of one
// journal entry, in a modal dialog. Response bodies are outside text: they
// go in as text nodes, with the keys at line starts wrapped in spans.

import { html } from "../lib/html.js";
import { iconHTML } from "../lib/icons.js";
import { setStatus, setText } from "../lib/dom.js";
import {
  entryTime,
  exchangeLabel,
  highlightPieces,
  molvexID,
  operationTitle,
  positiveID,
  recordFields,
  splitOmitted,
  statusTone,
  subjectText,
} from "./rules.js";

const SEALED_PREFIX = "MVCLIENT1.";

function metaLine(entry) {
  const parts = [operationTitle(entry)];
  const subject = subjectText(entry);
  if (subject !== "") parts.push(subject);
  const id = molvexID(entry);
  const fgis = positiveID(entry.externalId);
  if (id > 0) parts.push(`ID ${id}`);
  else if (fgis > 0) parts.push(`ФГИС ${fgis}`);
  const at = entryTime(entry.updatedAt);
  if (at) parts.push(`${at.date} ${at.time}`);
  return parts.join(" · ");
}

function fieldsBlock(entry, open) {
  return html`<details class="fsa-fields"${open ? html` open` : ""}><summary>Сведения о записи</summary><dl class="fsa-fields__list">${recordFields(entry).map(
    ([label, value]) => html`<div><dt>${label}</dt><dd>${value}</dd></div>`,
  )}</dl></details>`;
}

function emptyText(entry) {
  if (entry.fgisRequested === false) return "В ходе этой операции запросов к ФГИС не было.";
  if (entry.fgisRequested === true) return "Запросы к ФГИС были, но их содержимое не сохранилось или уже удалено.";
  return "Для этой записи запросы и ответы не сохранены.";
}

/** Fills a <pre> with the body: text nodes and key spans. */
export function fillBody(pre, body) {
  pre.textContent = "";
  const pieces = highlightPieces(body);
  if (!pieces) {
    pre.textContent = body;
    pre.removeAttribute("data-highlighted");
    return;
  }
  const fragment = document.createDocumentFragment();
  for (const piece of pieces) {
    if (piece.key) {
      const span = document.createElement("span");
      span.className = "fsa-key";
      span.textContent = piece.text;
      fragment.append(span);
    } else {
      fragment.append(document.createTextNode(piece.text));
    }
  }
  pre.append(fragment);
  pre.setAttribute("data-highlighted", "");
}

/** `ctx`: call(member, ...args). */
export function createViewer(ctx) {
  const dialog = document.getElementById("fsa-exchange");
  const meta = dialog.querySelector("[data-fsa-exchange-meta]");
  const status = dialog.querySelector("[data-fsa-exchange-status]");
  const body = dialog.querySelector("[data-fsa-exchange-body]");
  const closeButton = dialog.querySelector("[data-fsa-exchange-close]");
  closeButton.innerHTML = String(iconHTML("close"));

  let generation = 0;
  let shown = 0; // token of the exchange on screen, for copy results

  closeButton.addEventListener("click", () => dialog.close());
  dialog.addEventListener("click", (event) => {
    if (event.target === dialog) dialog.close();
  });
  dialog.addEventListener("close", () => {
    generation += 1;
    shown += 1;
  });

  function drawExchange(slot, exchange) {
    const token = ++shown;
    setText(status, "");
    const method = typeof exchange.method === "string" ? exchange.method : "";
    const path = typeof exchange.path === "string" ? exchange.path : "";
    const code = positiveID(exchange.status);
    const responseBody = typeof exchange.responseBody === "string" ? exchange.responseBody : "";
    const sealed = typeof exchange.sealedRequest === "string" && exchange.sealedRequest.startsWith(SEALED_PREFIX) ? exchange.sealedRequest : "";
    const values = [
      ["Тип ответа", exchange.contentType],
      ["ID запроса", exchange.requestId],
      ["ID трассировки", exchange.traceId],
    ].filter(([, v]) => typeof v === "string" && v !== "");
    slot.innerHTML = String(html`<div class="fsa-exchange__request">
<span class="fsa-exchange__line">${[method, path].filter((s) => s !== "").join(" ")}</span>${
      code > 0 ? html`<span class="fsa-badge" data-tone="${statusTone(code)}">HTTP ${code}</span>` : ""
    }</div>
<section class="fsa-exchange__section"><div class="fsa-exchange__section-head"><h3>Ответ ФГИС</h3>
<button type="button" class="button button--small" data-fsa-copy="response"${responseBody === "" ? html` disabled` : ""}>${iconHTML("copy")}<span>Скопировать ответ</span></button></div>
<pre class="fsa-exchange__response" tabindex="0"></pre></section>${
      sealed !== ""
        ? html`<div class="fsa-exchange__sealed"><button type="button" class="button button--small" data-fsa-copy="sealed" aria-label="Скопировать зашифрованный запрос">${iconHTML("key")}<span>Зашифрованный запрос</span></button><p class="fsa-exchange__note">Для расшифровки откройте Центр поддержки → Скрипты → Лог.</p></div>`
        : ""
    }${
      values.length > 0 ? html`<dl class="fsa-exchange__values">${values.map(([l, v]) => html`<div><dt>${l}</dt><dd>${v}</dd></div>`)}</dl>` : ""
    }`);
    const pre = slot.querySelector(".fsa-exchange__response");
    if (responseBody === "") pre.textContent = "Без тела";
    else fillBody(pre, responseBody);
    const copy = async (value, failure) => {
      let ok = true;
      try {
        await ctx.call("copy", value);
      } catch {
        ok = false;
      }
      if (token === shown && dialog.open) setStatus(status, ok ? "Скопировано" : failure, ok ? "good" : "alert");
    };
    slot.querySelector('[data-fsa-copy="response"]').addEventListener("click", () => copy(responseBody, "Не удалось скопировать. Выделите текст вручную."));
    slot.querySelector('[data-fsa-copy="sealed"]')?.addEventListener("click", () => copy(sealed, "Не удалось скопировать зашифрованный запрос."));
  }

  function drawList(entry, exchanges) {
    const { skipped, list } = splitOmitted(exchanges);
    const parts = [];
    if (skipped > 0) parts.push(html`<p class="fsa-exchange__skipped">Показаны последние запросы. Пропущено в начале: ${skipped}.</p>`);
    if (list.length > 1) {
      parts.push(html`<label class="fsa-exchange__pick"><span>Запрос</span><select data-fsa-exchange-pick>${list.map((exchange, i) => {
        const code = positiveID(exchange.status);
        const label = `${i + 1} из ${list.length} · ${exchangeLabel(exchange)}${code > 0 ? ` · HTTP ${code}` : ""}`;
        return html`<option value="${i}"${i === list.length - 1 ? html` selected` : ""}>${label}</option>`;
      })}</select></label>`);
    }
    if (list.length > 0) parts.push(html`<div data-fsa-exchange-one></div>`);
    else parts.push(html`<p class="fsa-exchange__empty">${emptyText(entry)}</p>`);
    parts.push(fieldsBlock(entry, list.length === 0));
    body.innerHTML = String(html`${parts}`);
    if (list.length === 0) return;
    const slot = body.querySelector("[data-fsa-exchange-one]");
    drawExchange(slot, list[list.length - 1]);
    body.querySelector("[data-fsa-exchange-pick]")?.addEventListener("change", (event) => {
      const index = Number(event.target.value);
      if (Number.isInteger(index) && list[index]) drawExchange(slot, list[index]);
    });
  }

  return {
    async open(entry, fromArchive) {
      const run = ++generation;
      shown += 1;
      setText(meta, metaLine(entry));
      setText(status, "");
      body.innerHTML = String(html`<p class="fsa-exchange__loading">Открываем запись…</p>`);
      if (!dialog.open) dialog.showModal();
      const id = typeof entry.id === "string" ? entry.id : "";
      let exchanges;
      try {
        exchanges = await ctx.call(fromArchive ? "archiveExchanges" : "exchanges", id);
      } catch (err) {
        if (run !== generation) return;
        body.innerHTML = String(html`<p class="fsa-exchange__error" data-tone="alert">${String(err?.message ?? err)}</p>${fieldsBlock(entry, true)}`);
        return;
      }
      if (run !== generation) return;
      drawList(entry, exchanges);
    },
    close() {
      if (dialog.open) dialog.close();
    },
  };
}
