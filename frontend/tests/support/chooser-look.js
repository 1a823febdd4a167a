// How a certificate chooser's control looks: the placeholder shown (empty
// when none is), the chosen items, and its height beside that of a text
// field put in its place. One function expression, no module: the page tests
// evaluate it through Playwright, the window tests inside the real window.
(control) => {
  const shown = [...control.querySelectorAll(".items-placeholder")].find((p) => p.getClientRects().length > 0);
  const probe = document.createElement("input");
  probe.type = "text";
  control.closest(".field").append(probe);
  const field = Math.round(probe.getBoundingClientRect().height);
  probe.remove();
  return {
    placeholder: shown?.placeholder ?? "",
    items: control.querySelectorAll(".item").length,
    height: Math.round(control.getBoundingClientRect().height),
    field,
  };
}
