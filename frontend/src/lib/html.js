// HTML building for the pages. Outside text reaches the DOM only escaped:
// html`` escapes every interpolated value unless it is already markup made
// by html`` or raw().

const ESCAPES = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#39;",
};

/** Escapes & < > " ' for use in element content and quoted attributes. */
export function escapeHTML(value) {
  if (value === null || value === undefined) return "";
  return String(value).replace(/[&<>"']/g, (ch) => ESCAPES[ch]);
}

/** Markup that html`` inserts unchanged. */
export class SafeHTML {
  #text;
  constructor(text) {
    this.#text = text;
    Object.freeze(this);
  }
  toString() {
    return this.#text;
  }
}

/** Marks trusted markup (our own constants, never outside text). */
export function raw(markup) {
  if (markup instanceof SafeHTML) return markup;
  return new SafeHTML(markup === null || markup === undefined ? "" : String(markup));
}

function interpolate(value) {
  if (value instanceof SafeHTML) return value.toString();
  // Lists of fragments, e.g. rows.map((row) => html`<li>${row.name}</li>`).
  if (Array.isArray(value)) return value.map(interpolate).join("");
  return escapeHTML(value);
}

/**
 * Tagged template: html`<b>${name}</b>` escapes `name`. The result is a
 * SafeHTML, so fragments nest without being escaped twice; assign it with
 * `element.innerHTML = String(fragment)`.
 */
export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) {
    out += interpolate(values[i]) + strings[i + 1];
  }
  return new SafeHTML(out);
}
