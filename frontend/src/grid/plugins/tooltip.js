// The one cell tooltip of the workspace (role tooltip): for elements with
// data-grid-tooltip, grid cells holding one, and every cell of grids marked
// data-grid-cell-tooltips; the text is the attribute, else the element's
// text when it is cut off.

const DELAY_MS = 160;
const GAP = 5;
const MARGIN = 8;

function tooltipTarget(node) {
  if (!(node instanceof Element)) return null;
  const marked = node.closest("[data-grid-tooltip]");
  if (marked) return marked;
  const cell = node.closest(".rgCell");
  if (!cell) return null;
  if (cell.querySelector("[data-grid-tooltip]")) return cell.querySelector("[data-grid-tooltip]");
  return cell.closest("[data-grid-cell-tooltips]") ? cell : null;
}

function textOf(element) {
  const own = element.getAttribute("data-grid-tooltip");
  if (own) return own;
  const cut = element.scrollWidth > element.clientWidth + 1;
  return cut ? element.textContent.trim() : "";
}

/** Installs the tooltip on `workspace`; returns a function that removes it. */
export function installTooltip(workspace) {
  const tip = document.createElement("div");
  tip.className = "mv-tooltip";
  tip.setAttribute("role", "tooltip");
  tip.id = "grid-tooltip";
  tip.hidden = true;
  document.body.append(tip);
  let timer = 0;
  let current = null;
  let shownText = "";
  let shownBox = null;
  let watch = 0;

  const hide = () => {
    clearTimeout(timer);
    cancelAnimationFrame(watch);
    if (current) current.removeAttribute("aria-describedby");
    current = null;
    tip.hidden = true;
  };

  const place = (element) => {
    const box = element.getBoundingClientRect();
    const width = tip.offsetWidth;
    const height = tip.offsetHeight;
    let top = box.bottom + GAP;
    if (top + height > window.innerHeight - MARGIN) top = box.top - GAP - height;
    const left = Math.min(Math.max(MARGIN, box.left + box.width / 2 - width / 2), window.innerWidth - width - MARGIN);
    tip.style.left = `${Math.round(left)}px`;
    tip.style.top = `${Math.round(Math.max(MARGIN, top))}px`;
  };

  const follow = () => {
    if (!current) return;
    const box = current.getBoundingClientRect();
    const gone = !current.isConnected || current.closest("[hidden]") || box.width === 0;
    const moved = shownBox && (box.left !== shownBox.left || box.top !== shownBox.top);
    if (gone || moved || textOf(current) !== shownText) {
      hide();
      return;
    }
    watch = requestAnimationFrame(follow);
  };

  const show = (element) => {
    const text = textOf(element);
    if (!text) return;
    current = element;
    shownText = text;
    tip.textContent = text;
    tip.hidden = false;
    place(element);
    shownBox = element.getBoundingClientRect();
    element.setAttribute("aria-describedby", tip.id);
    watch = requestAnimationFrame(follow);
  };

  const onOver = (event) => {
    if (event.pointerType === "touch") return;
    const element = tooltipTarget(event.target);
    if (element === current) return;
    hide();
    if (!element) return;
    timer = setTimeout(() => show(element), DELAY_MS);
  };
  const onFocus = (event) => {
    const element = tooltipTarget(event.target);
    hide();
    if (element) show(element);
  };
  const onKey = (event) => {
    if (event.key === "Escape") hide();
  };
  workspace.addEventListener("pointerover", onOver);
  workspace.addEventListener("pointerleave", hide);
  workspace.addEventListener("focusin", onFocus);
  workspace.addEventListener("focusout", hide);
  window.addEventListener("pointerdown", hide, true);
  window.addEventListener("wheel", hide, true);
  window.addEventListener("resize", hide);
  window.addEventListener("keydown", onKey, true);
  return () => {
    hide();
    tip.remove();
    workspace.removeEventListener("pointerover", onOver);
    workspace.removeEventListener("pointerleave", hide);
    workspace.removeEventListener("focusin", onFocus);
    workspace.removeEventListener("focusout", hide);
    window.removeEventListener("pointerdown", hide, true);
    window.removeEventListener("wheel", hide, true);
    window.removeEventListener("resize", hide);
    window.removeEventListener("keydown", onKey, true);
  };
}
