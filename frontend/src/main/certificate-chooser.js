// The certificate chooser of the record card's signing form and of the bulk
// signing dialog: a searchable list of the certificates the signature tools
// know, or a field for a thumbprint typed by hand.

import { html } from "../lib/html.js";
import { failureText } from "../lib/connection.js";
import { setText } from "../lib/dom.js";
import { normalizeThumbprint } from "./record-rules.js";
import { formatDateTime } from "./rules.js";
import { destroySelect, setSelectDisabled, upgradeSelect } from "./select.js";
import { callBackend } from "./shell.js";

const MANUAL = "manual";
const MANUAL_HINT = "40 шестнадцатеричных символов из свойств сертификата.";
let serial = 0;

/** The chooser's markup; `mount` makes it work. */
export function chooserHTML() {
  const id = `certificate-${++serial}`;
  return html`<div class="certificate-chooser" data-certificate-chooser="${id}">
  <p class="field-note" data-certificate-status>Получаем список сертификатов.</p>
  <div class="field" data-certificate-list hidden>
    <label for="${id}-select"><span data-label-text>Сертификат</span></label>
    <select id="${id}-select" name="certificate"></select>
  </div>
  <div class="field" data-certificate-manual hidden>
    <label for="${id}-manual"><span data-label-text>Отпечаток сертификата</span></label>
    <input type="text" id="${id}-manual" name="thumbprint" autocomplete="off" spellcheck="false" aria-describedby="${id}-hint">
    <p class="field-note" id="${id}-hint">${MANUAL_HINT}</p>
  </div>
</div>`;
}

function optionText(certificate) {
  const subject = String(certificate?.subject ?? "").trim() || "Сертификат";
  const thumbprint = normalizeThumbprint(certificate?.thumbprint);
  const until = String(certificate?.notAfter ?? "").trim();
  return `${subject} · ${thumbprint}${until ? ` · до ${formatDateTime(until)}` : ""}`;
}

/**
 * Scrolls the dialog holding the chooser `box` so that its open list and the
 * buttons that follow it are in view; when they do not all fit, the control
 * and the top of the list stay in view.
 */
function revealOpenList(box) {
  const dialog = box.closest("dialog");
  const control = box.querySelector(".ts-control");
  if (!dialog || !control) return;
  const actions = [...dialog.querySelectorAll(".dialog-actions")].find((a) => box.compareDocumentPosition(a) & Node.DOCUMENT_POSITION_FOLLOWING);
  const end = actions ?? box;
  const frame = dialog.getBoundingClientRect();
  const style = getComputedStyle(dialog);
  const visibleTop = frame.top + dialog.clientTop + parseFloat(style.paddingTop);
  const visibleBottom = frame.top + dialog.clientTop + dialog.clientHeight - parseFloat(style.paddingBottom);
  const top = control.getBoundingClientRect().top;
  let delta = Math.max(0, end.getBoundingClientRect().bottom - visibleBottom);
  if (top - delta < visibleTop) delta = top - visibleTop;
  if (delta !== 0) dialog.scrollTop += delta;
}

/**
 * Loads the certificates into the chooser inside `root`. Returns the
 * chooser: loading(), thumbprint() -> {value, error}, setDisabled(off),
 * destroy(). `onChange` runs when loading ends or the choice changes.
 */
export function mountChooser(root, { onChange = () => {} } = {}) {
  const box = root.querySelector("[data-certificate-chooser]");
  const status = box.querySelector("[data-certificate-status]");
  const listBox = box.querySelector("[data-certificate-list]");
  const select = listBox.querySelector("select");
  const manualBox = box.querySelector("[data-certificate-manual]");
  const manual = manualBox.querySelector("input");
  let loading = true;
  let mode = "list";
  let disabled = false;

  const showManual = (text) => {
    mode = MANUAL;
    setText(status, text);
    manualBox.hidden = false;
    manual.disabled = disabled;
  };

  select.addEventListener("change", () => {
    if (select.value === MANUAL) {
      listBox.hidden = true;
      if (select.tomselect) select.tomselect.close();
      showManual("");
      manual.focus();
    }
    onChange();
  });

  const done = (async () => {
    try {
      let list = await callBackend("getSignatureCertificates");
      if (list === null) list = [];
      if (!Array.isArray(list)) throw new Error("Приложение не вернуло список сертификатов.");
      const rows = [];
      const seen = new Set();
      for (const c of list) {
        const thumbprint = normalizeThumbprint(c?.thumbprint);
        if (thumbprint === "" || seen.has(thumbprint)) continue;
        seen.add(thumbprint);
        rows.push({ thumbprint, text: optionText(c) });
      }
      if (!box.isConnected) return;
      if (rows.length === 0) {
        showManual("Доступных сертификатов в списке нет. Можно ввести известный отпечаток вручную.");
        return;
      }
      select.innerHTML = String(
        html`<option value=""></option>${rows.map((r) => html`<option value="${r.thumbprint}">${r.text}</option>`)}<option value="${MANUAL}">Ввести отпечаток вручную</option>`,
      );
      setText(status, "");
      listBox.hidden = false;
      upgradeSelect(select, { certificate: true })?.on("dropdown_open", () => revealOpenList(box));
      setSelectDisabled(select, disabled);
    } catch (err) {
      if (box.isConnected) showManual(failureText("Не удалось получить список сертификатов. Можно ввести отпечаток вручную.", err));
    } finally {
      loading = false;
      if (box.isConnected) onChange();
    }
  })();

  return {
    done,
    loading: () => loading,
    manual: () => mode === MANUAL,
    /** The chosen thumbprint, or the error text and the field to focus. */
    thumbprint() {
      if (mode === MANUAL) {
        const value = normalizeThumbprint(manual.value);
        return value ? { value } : { error: "Отпечаток должен содержать 40 шестнадцатеричных символов.", focus: manual };
      }
      const value = normalizeThumbprint(select.value);
      const focus = select.tomselect ? (select.tomselect.focus_node ?? select.tomselect.control) : select;
      return value ? { value } : { error: "Выберите сертификат.", focus };
    },
    setDisabled(off) {
      disabled = off;
      manual.disabled = off;
      if (select.tomselect) setSelectDisabled(select, off);
      else select.disabled = off;
    },
    destroy() {
      destroySelect(select);
    },
  };
}
