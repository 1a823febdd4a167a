// The colour theme of both windows. The choice is stored under one key, so
// both windows share it; theme-boot.js applies it before the first paint.

import { icon } from "./icons.js";

export const THEME_KEY = "molvex-storage.theme";

export function storedTheme() {
  try {
    const value = window.localStorage.getItem(THEME_KEY);
    return value === "light" || value === "dark" ? value : null;
  } catch {
    return null;
  }
}

function storeTheme(value) {
  try {
    window.localStorage.setItem(THEME_KEY, value);
  } catch {
    // The choice then lasts for this page only.
  }
}

/**
 * Main window: follows the system while no choice is stored; a click on
 * any [data-theme-toggle] stores the opposite of the current theme.
 * `onApply(theme)` runs after every change (the grids re-theme there).
 */
export function startMainTheme({ root = document, onApply = () => {} } = {}) {
  let choice = storedTheme();
  const media = window.matchMedia("(prefers-color-scheme: dark)");
  const effective = () => choice ?? (media.matches ? "dark" : "light");

  const apply = () => {
    const theme = effective();
    document.documentElement.setAttribute("data-theme", theme);
    const label = theme === "dark" ? "Включить светлую тему" : "Включить тёмную тему";
    for (const button of root.querySelectorAll("[data-theme-toggle]")) {
      button.setAttribute("aria-label", label);
      const tooltip = button.querySelector("[data-theme-tooltip]");
      if (tooltip) tooltip.textContent = label;
      else button.title = label;
      const slot = button.querySelector("[data-theme-icon]");
      if (slot) slot.innerHTML = String(icon(theme === "dark" ? "sun" : "moon"));
    }
    for (const grid of root.querySelectorAll("[data-system-theme]")) {
      grid.setAttribute("theme", theme === "dark" ? "darkCompact" : "compact");
    }
    onApply(theme);
  };

  root.addEventListener("click", (event) => {
    const button = event.target instanceof Element ? event.target.closest("[data-theme-toggle]") : null;
    if (!button) return;
    choice = effective() === "dark" ? "light" : "dark";
    storeTheme(choice);
    apply();
  });
  media.addEventListener("change", () => {
    if (choice === null) apply();
  });
  apply();
  return { apply, current: effective };
}

/**
 * Pelorin window: the button flips the document's theme and stores it; it
 * does not follow later changes of the system preference.
 */
export function bindPelorinThemeButton(button) {
  const draw = () => {
    const dark = document.documentElement.getAttribute("data-theme") === "dark";
    button.setAttribute("aria-label", "Переключить тему");
    button.title = dark ? "Светлая тема" : "Тёмная тема";
    button.innerHTML = String(icon(dark ? "sun" : "moon"));
  };
  button.addEventListener("click", () => {
    const next = document.documentElement.getAttribute("data-theme") === "dark" ? "light" : "dark";
    document.documentElement.setAttribute("data-theme", next);
    storeTheme(next);
    draw();
  });
  draw();
  return draw;
}
