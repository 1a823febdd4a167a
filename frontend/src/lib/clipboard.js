// Copying cell text: through the browser's clipboard interface, else a
// temporary read-only text area and the copy command. The focus returns.

export const TEXT_NO_CLIPBOARD = "Буфер обмена недоступен.";

/** Runs of tabs and line breaks become one blank. */
export function clipboardCell(value) {
  return String(value ?? "").replace(/[\t\r\n]+/g, " ");
}

export async function copyText(text) {
  const focus = document.activeElement;
  try {
    if (navigator.clipboard?.writeText) {
      try {
        await navigator.clipboard.writeText(text);
        return;
      } catch {
        // Fall through to the copy command.
      }
    }
    const area = document.createElement("textarea");
    area.value = text;
    area.readOnly = true;
    area.className = "mv-offscreen";
    document.body.append(area);
    area.select();
    let ok = false;
    try {
      ok = document.execCommand("copy");
    } finally {
      area.remove();
    }
    if (!ok) throw new Error(TEXT_NO_CLIPBOARD);
  } finally {
    if (focus instanceof HTMLElement && focus.isConnected) focus.focus();
  }
}
