// Small DOM helpers the shell and the module pages share.

/** Sets an element's text only when it differs; hides it when empty. */
export function setText(element, text) {
  if (!element) return;
  const value = text ?? "";
  if (element.textContent !== value) element.textContent = value;
  const hidden = value === "";
  if (element.hidden !== hidden) element.hidden = hidden;
}

/** Sets a status element's text and tone (data-tone), writing only changes. */
export function setStatus(element, text, tone) {
  if (!element) return;
  setText(element, text);
  if (tone !== undefined && element.getAttribute("data-tone") !== tone) element.setAttribute("data-tone", tone);
}

export function setAriaDisabled(element, disabled) {
  if (!element) return;
  const value = disabled ? "true" : "false";
  if (element.getAttribute("aria-disabled") !== value) element.setAttribute("aria-disabled", value);
}

export function isAriaDisabled(element) {
  return element?.getAttribute("aria-disabled") === "true";
}
