import { html } from "../lib/html.js";

// Interim window content until the real shell lands: the window title as a
// heading. The title comes from the document, so it goes in escaped.
export function renderPlaceholder(root, title) {
  root.innerHTML = String(html`<main class="placeholder">
  <h1 class="placeholder__title">${title}</h1>
</main>`);
}
