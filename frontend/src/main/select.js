// Searchable selects on Tom Select. The underlying select stays the form's
// control (its value is what the form reads); the upgrade only draws it.

import TomSelect from "tom-select/base";
import DropdownInput from "tom-select/plugins/dropdown_input/plugin.js";

TomSelect.define("dropdown_input", DropdownInput);

const CERTIFICATE_SEARCH = "Поиск по имени или отпечатку";

/** The focusable control of an upgraded select, else the select itself. */
export function selectControl(select) {
  const ts = select?.tomselect;
  return ts ? (ts.focus_node ?? ts.control) : select;
}

function mirror(select) {
  const ts = select.tomselect;
  if (!ts) return;
  const node = ts.focus_node ?? ts.control;
  node.setAttribute("aria-disabled", select.disabled ? "true" : "false");
  node.setAttribute("aria-required", select.required ? "true" : "false");
}

/** Upgrades a select; `certificate` adds the search box inside the dropdown. */
export function upgradeSelect(select, { certificate = false } = {}) {
  if (!select || select.tomselect) return select?.tomselect ?? null;
  const labels = Array.from(select.labels ?? []).map((label) => [label, label.getAttribute("for")]);
  const options = {
    create: false,
    hideSelected: false,
    closeAfterSelect: true,
    maxItems: 1,
    allowEmptyOption: true,
  };
  if (certificate) {
    Object.assign(options, {
      plugins: ["dropdown_input"],
      // The list's empty first option is no choice: the placeholder shows
      // until a certificate is chosen.
      allowEmptyOption: false,
      placeholder: "Выберите сертификат",
      searchField: ["text", "value"],
      render: {
        no_results: () => '<div class="no-results">Сертификаты не найдены.</div>',
      },
    });
  } else {
    options.controlInput = null;
  }
  const ts = new TomSelect(select, options);
  ts.__molvexLabels = labels;
  select.setAttribute("aria-hidden", "true");
  if (certificate) {
    const input = ts.dropdown?.querySelector("input");
    if (input) {
      input.setAttribute("aria-label", CERTIFICATE_SEARCH);
      input.placeholder = CERTIFICATE_SEARCH;
    }
  }
  const node = ts.focus_node ?? ts.control;
  const label = labels[0]?.[0];
  if (label && node && !node.hasAttribute("aria-label")) {
    if (!label.id) label.id = `${select.id || select.name}-label`;
    node.setAttribute("aria-labelledby", label.id);
  }
  mirror(select);
  return ts;
}

export function destroySelect(select) {
  const ts = select?.tomselect;
  if (!ts) return;
  const labels = ts.__molvexLabels ?? [];
  ts.destroy();
  select.removeAttribute("aria-hidden");
  for (const [label, target] of labels) {
    if (target === null) label.removeAttribute("for");
    else label.setAttribute("for", target);
  }
}

/** Destroys every upgrade inside `root` (before a page is re-rendered). */
export function destroySelects(root) {
  for (const select of root.querySelectorAll("select.tomselected")) destroySelect(select);
}

/** Enables or disables a select, through its upgrade when there is one. */
export function setSelectDisabled(select, disabled) {
  if (!select) return;
  const ts = select.tomselect;
  if (ts) {
    if (disabled) ts.disable();
    else ts.enable();
  }
  select.disabled = disabled;
  mirror(select);
}
