// "Ранее использованные значения" under the text fields of the archive
// dialogs (input[data-suggest="<list name>"]): the service's recent values,
// fetched once until the settings are next applied or the page changes the
// archive.

import { html } from "../lib/html.js";
import { matchSuggestions } from "./record-rules.js";
import { callBackend } from "./shell.js";
import { pageState } from "./state.js";

const CAPTION = "Ранее использованные значения";
let fetching = null; // {revision, promise}
let serial = 0;

function suggestions() {
  if (pageState.formSuggestions) return Promise.resolve(pageState.formSuggestions);
  const revision = pageState.formSuggestionsRevision;
  if (fetching?.revision !== revision) {
    const promise = callBackend("getArchiveFormSuggestions")
      .then((reply) => {
        const lists = typeof reply === "object" && reply !== null ? reply : {};
        // An answer read before a change of the archive would offer old values.
        if (pageState.formSuggestionsRevision === revision) pageState.formSuggestions = lists;
        return lists;
      })
      .catch(() => ({}))
      .finally(() => {
        if (fetching?.promise === promise) fetching = null;
      });
    fetching = { revision, promise };
  }
  return fetching.promise;
}

function listFor(input) {
  let list = input.__suggestList;
  if (list?.isConnected) return list;
  const id = `suggest-${++serial}`;
  const wrap = document.createElement("div");
  wrap.innerHTML = String(html`<div class="suggestions" id="${id}" hidden><p class="suggestions__caption">${CAPTION}</p><div role="listbox" aria-label="${CAPTION}" data-suggest-options></div></div>`);
  list = wrap.firstElementChild;
  input.after(list);
  input.__suggestList = list;
  input.setAttribute("role", "combobox");
  input.setAttribute("aria-autocomplete", "list");
  input.setAttribute("aria-expanded", "false");
  input.setAttribute("aria-controls", id);
  return list;
}

function close(input) {
  const list = input.__suggestList;
  if (!list) return;
  list.hidden = true;
  input.setAttribute("aria-expanded", "false");
  input.removeAttribute("aria-activedescendant");
}

function isOpen(input) {
  return input.__suggestList?.hidden === false;
}

async function show(input) {
  const lists = await suggestions();
  if (!input.isConnected || input.readOnly || input.disabled || document.activeElement !== input) return;
  const values = matchSuggestions(lists[input.getAttribute("data-suggest")], input.value).filter((v) => v !== input.value.trim());
  const list = listFor(input);
  const options = list.querySelector("[data-suggest-options]");
  options.replaceChildren();
  values.forEach((value, i) => {
    const option = document.createElement("div");
    option.id = `${list.id}-${i}`;
    option.className = "suggestions__option";
    option.setAttribute("role", "option");
    option.setAttribute("aria-selected", "false");
    option.textContent = value;
    option.addEventListener("mousedown", (event) => {
      event.preventDefault();
      take(input, value);
    });
    options.append(option);
  });
  list.hidden = values.length === 0;
  input.setAttribute("aria-expanded", String(values.length > 0));
  input.removeAttribute("aria-activedescendant");
}

function take(input, value) {
  input.value = value;
  close(input);
  input.__taking = true;
  try {
    input.dispatchEvent(new Event("input", { bubbles: true }));
  } finally {
    input.__taking = false;
  }
}

function move(input, step) {
  const options = Array.from(input.__suggestList.querySelectorAll('[role="option"]'));
  if (options.length === 0) return;
  const current = options.findIndex((o) => o.getAttribute("aria-selected") === "true");
  const next = current < 0 ? (step > 0 ? 0 : options.length - 1) : (current + step + options.length) % options.length;
  options.forEach((o, i) => o.setAttribute("aria-selected", String(i === next)));
  input.setAttribute("aria-activedescendant", options[next].id);
  options[next].scrollIntoView?.({ block: "nearest" });
}

function field(event) {
  const target = event.target;
  return target instanceof HTMLInputElement && target.hasAttribute("data-suggest") ? target : null;
}

/** Offers the suggestions in every marked field inside `root`. */
export function installSuggestions(root) {
  for (const type of ["focusin", "click"]) {
    root.addEventListener(type, (event) => {
      const input = field(event);
      if (input && !isOpen(input)) show(input);
    });
  }
  root.addEventListener("input", (event) => {
    const input = field(event);
    if (input && !input.__taking) show(input);
  });
  root.addEventListener("focusout", (event) => {
    const input = field(event);
    if (input) close(input);
  });
  root.addEventListener("keydown", (event) => {
    const input = field(event);
    if (!input) return;
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      if (!isOpen(input)) {
        show(input);
        return;
      }
      event.preventDefault();
      move(input, event.key === "ArrowDown" ? 1 : -1);
    } else if (event.key === "Enter" && isOpen(input)) {
      const active = input.__suggestList.querySelector('[aria-selected="true"]');
      if (!active) return;
      event.preventDefault();
      take(input, active.textContent);
    } else if (event.key === "Escape" && isOpen(input)) {
      event.preventDefault();
      event.stopPropagation();
      close(input);
    }
  });
}
