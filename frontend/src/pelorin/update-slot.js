// The hand-over to the self-update subsystem: the slot its update panel
// fills. Until that subsystem provides its panel, the slot stays empty and
// its refresh and settings binding do nothing.

/**
 * `about` is the About dialog element (the panel goes before its features
 * list), `notice` the update notice element, `aboutButton` the About
 * button, `openAbout()` opens the dialog, `backend()` the service object.
 */
export function createUpdatePanel({ about }) {
  const slot = document.createElement("section");
  slot.className = "fsa-update-panel";
  slot.setAttribute("data-update-panel", "");
  slot.hidden = true;
  const features = about?.querySelector("#app-about-features");
  if (features) features.before(slot);
  return {
    element: slot,
    refresh: () => Promise.resolve(),
    bindSettings: () => {},
  };
}
