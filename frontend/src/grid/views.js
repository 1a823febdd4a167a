// Saved views: the "Мои фильтры" menu below its toolbar button and the view
// dialog that saves, renames and marks a view as the default.

import { html } from "../lib/html.js";
import { iconHTML } from "../lib/icons.js";
import { applyView, columnSet, defaultViewId, deleteView, newViewId, putView, savedViews, viewState } from "./store.js";

export const TEXT_UPDATED = "Настройки вида обновлены.";
export const TEXT_NAME_REQUIRED = "Укажите название вида.";
export const TEXT_NAME_TAKEN = "Вид с таким названием уже существует.";
const NAME_LIMIT = 80;

let menu = null; // {element, button, cleanup}

export function closeViewsMenu({ focus = false } = {}) {
  if (!menu) return;
  const { element, button, cleanup } = menu;
  menu = null;
  cleanup();
  element.remove();
  button.setAttribute("aria-expanded", "false");
  if (focus && button.isConnected) button.focus();
}

function placeBelow(element, button) {
  const box = button.getBoundingClientRect();
  const width = element.offsetWidth;
  const height = element.offsetHeight;
  const left = Math.max(4, Math.min(box.left, window.innerWidth - width - 4));
  const top = Math.max(4, Math.min(box.bottom + 5, window.innerHeight - height - 4));
  element.style.left = `${Math.round(left)}px`;
  element.style.top = `${Math.round(top)}px`;
}

/**
 * Opens (or, on a second click, closes) the views menu of `module`.
 * `onApply()` runs after a view became the live state; `onNotice(text)`
 * reports a change.
 */
export function toggleViewsMenu(button, module, onApply, onNotice) {
  if (menu && menu.button === button) {
    closeViewsMenu({ focus: true });
    return;
  }
  closeViewsMenu();
  const element = document.createElement("div");
  element.className = "mv-views-menu";
  element.setAttribute("role", "group");
  element.setAttribute("aria-label", "Мои фильтры");
  const views = savedViews(module);
  const def = defaultViewId(module);
  element.innerHTML = String(html`<ul class="mv-views-menu__list">${views.map(
    (v) => html`<li class="mv-views-menu__row">
  <button type="button" class="mv-views-menu__apply" data-view-apply="${v.id}">${v.name}${v.id === def ? " (по умолчанию)" : ""}</button>
  <button type="button" class="button button--ghost" data-view-edit="${v.id}">Изменить</button>
  <button type="button" class="button button--ghost" data-view-delete="${v.id}">Удалить</button>
</li>`,
  )}</ul>
<button type="button" class="button" data-view-new>Сохранить текущий вид</button>`);
  document.body.append(element);
  placeBelow(element, button);
  button.setAttribute("aria-expanded", "true");

  const find = (id) => savedViews(module).find((v) => v.id === id);
  element.addEventListener("click", (event) => {
    const t = event.target instanceof Element ? event.target : null;
    let e;
    if ((e = t?.closest("[data-view-apply]"))) {
      const view = find(e.getAttribute("data-view-apply"));
      closeViewsMenu();
      if (view) {
        applyView(module, view);
        onApply?.(view);
      }
    } else if ((e = t?.closest("[data-view-edit]"))) {
      const view = find(e.getAttribute("data-view-edit"));
      closeViewsMenu();
      if (view) openViewDialog(button, module, onNotice, view);
    } else if ((e = t?.closest("[data-view-delete]"))) {
      deleteView(module, e.getAttribute("data-view-delete"));
      closeViewsMenu({ focus: true });
      onNotice?.(TEXT_UPDATED);
    } else if (t?.closest("[data-view-new]")) {
      closeViewsMenu();
      openViewDialog(button, module, onNotice, null);
    }
  });
  const onKey = (event) => {
    if (event.key === "Escape") {
      event.preventDefault();
      closeViewsMenu({ focus: true });
    }
  };
  const outside = (event) => {
    if (!element.contains(event.target) && !button.contains(event.target)) closeViewsMenu();
  };
  element.addEventListener("keydown", onKey);
  document.addEventListener("pointerdown", outside, true);
  menu = { element, button, cleanup: () => document.removeEventListener("pointerdown", outside, true) };
  element.querySelector("button")?.focus();
}

/** A name check: "" when fine, else the message. */
export function viewNameProblem(name, views, exceptId) {
  const trimmed = name.trim();
  if (trimmed === "") return TEXT_NAME_REQUIRED;
  const folded = trimmed.toLocaleLowerCase("ru");
  if (views.some((v) => v.id !== exceptId && String(v.name).trim().toLocaleLowerCase("ru") === folded)) return TEXT_NAME_TAKEN;
  return "";
}

/**
 * The view dialog: a new view (view null) or editing one. Resolves when the
 * dialog closed: true when saved.
 */
export function openViewDialog(button, module, onNotice, view = null) {
  const editing = view !== null;
  const isDefault = editing && defaultViewId(module) === view.id;
  const dialog = document.createElement("dialog");
  dialog.className = "dialog mv-view-dialog";
  dialog.setAttribute("aria-labelledby", "grid-view-dialog-title");
  dialog.innerHTML = String(html`<form method="dialog" class="dialog__form" novalidate>
  <h2 class="dialog__title" id="grid-view-dialog-title">${iconHTML(editing ? "settings" : "save")}<span>${editing ? "Изменить вид" : "Сохранить вид таблицы"}</span></h2>
  <label class="field"><span class="field__label" data-label-text>Название вида</span>
    <input class="mv-input" name="viewName" required maxlength="${NAME_LIMIT}" autocomplete="off" value="${editing ? view.name : ""}"></label>
  <label class="check"><input type="checkbox" name="viewDefault" ${isDefault ? html`checked` : ""}><span>Открывать по умолчанию</span></label>
  ${editing ? html`<label class="check"><input type="checkbox" name="viewOverwrite"><span>Записать текущие настройки таблицы</span></label>` : ""}
  <p class="form-error" role="alert" data-dialog-error></p>
  <div class="dialog__buttons">
    <button type="button" class="button" data-view-cancel>Отмена</button>
    <button type="submit" class="button button--primary" data-view-save>Сохранить</button>
  </div>
</form>`);
  document.body.append(dialog);
  const form = dialog.querySelector("form");
  const input = form.elements.viewName;
  const error = form.querySelector("[data-dialog-error]");

  return new Promise((resolve) => {
    let saved = false;
    const close = () => {
      if (dialog.open) dialog.close();
    };
    dialog.addEventListener("close", () => {
      dialog.remove();
      if (button?.isConnected) button.focus();
      resolve(saved);
    });
    form.querySelector("[data-view-cancel]").addEventListener("click", close);
    input.addEventListener("input", () => {
      input.setCustomValidity("");
      error.textContent = "";
    });
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      const problem = viewNameProblem(input.value, savedViews(module), view?.id);
      input.setCustomValidity(problem);
      if (problem) {
        error.textContent = problem;
        input.focus();
        return;
      }
      const name = Array.from(input.value.trim()).slice(0, NAME_LIMIT).join("");
      const overwrite = !editing || form.elements.viewOverwrite.checked;
      const next = overwrite
        ? { id: view?.id ?? newViewId(), name, current: structuredClone(viewState(module)), visibility: { ...columnSet(module) } }
        : { ...view, name };
      const makeDefault = form.elements.viewDefault.checked;
      putView(module, next, { makeDefault, clearDefault: !makeDefault });
      saved = true;
      onNotice?.(TEXT_UPDATED);
      close();
    });
    dialog.showModal();
    input.focus();
  });
}
