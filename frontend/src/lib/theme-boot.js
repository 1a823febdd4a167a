// Runs synchronously from the document head, before any style applies, so
// the first paint already has the right theme. A classic script of its own:
// the pages' CSP allows no inline script.
(() => {
  let stored = null;
  try {
    stored = window.localStorage.getItem("molvex-storage.theme");
  } catch {
    // No usable storage: the system preference decides.
  }
  let theme = stored === "light" || stored === "dark" ? stored : null;
  if (theme === null) {
    theme = window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  }
  document.documentElement.setAttribute("data-theme", theme);
})();
