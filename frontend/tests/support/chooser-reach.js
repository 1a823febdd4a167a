// Whether a user can see and click each option of an open certificate list
// and each button below it: every one lies whole inside the visible part of
// the dialog holding `scope` (and of the window, and of the list's own
// scrolled box) and is the element drawn at its own centre, so nothing clips
// or covers it. One function expression, no
// module, as chooser-look.js: the page tests and the window tests run it.
(scope) => {
  const dialog = scope.closest("dialog");
  const d = dialog.getBoundingClientRect();
  const top = Math.max(d.top + dialog.clientTop, 0);
  const left = Math.max(d.left + dialog.clientLeft, 0);
  const view = {
    top,
    left,
    bottom: Math.min(d.top + dialog.clientTop + dialog.clientHeight, innerHeight),
    right: Math.min(d.left + dialog.clientLeft + dialog.clientWidth, innerWidth),
  };
  const within = (r, box) => r.height > 0 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5 && r.left >= box.left - 0.5 && r.right <= box.right + 0.5;
  const look = (el) => {
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    // An option also shows whole in the list's own scrolled box.
    const list = el.closest(".ts-dropdown-content");
    const box = list?.getBoundingClientRect();
    const inList = !list || within(r, { top: box.top + list.clientTop, bottom: box.top + list.clientTop + list.clientHeight, left: box.left, right: box.right });
    return { text: el.textContent.trim(), inside: within(r, view) && inList, drawn: el.contains(hit) };
  };
  return {
    open: scope.querySelector(".ts-wrapper.dropdown-active") !== null,
    options: [...scope.querySelectorAll(".ts-dropdown .option")].map(look),
    buttons: [...scope.querySelectorAll(".dialog-actions button")].filter((b) => !b.hidden).map(look),
    scrollTop: Math.round(dialog.scrollTop),
  };
}
