// Delegated event handling: one listener on a container instead of one per
// button, so re-rendered content needs no re-wiring.

/**
 * Listens for `eventType` on `root` and calls handlers[name](event, element)
 * for the nearest element with data-action="name" on the event's path,
 * looking no further out than `root`. Unknown names are ignored. The path
 * is used rather than Element.closest so targets inside open shadow roots
 * are found too. Returns a function that removes the listener.
 */
export function onAction(root, eventType, handlers) {
  const listener = (event) => {
    for (const node of event.composedPath()) {
      if (node instanceof Element && node.hasAttribute("data-action")) {
        const name = node.getAttribute("data-action");
        // Own properties only: data-action="constructor" must not reach Object.prototype.
        if (Object.hasOwn(handlers, name)) handlers[name](event, node);
        return;
      }
      if (node === root) return;
    }
  };
  root.addEventListener(eventType, listener);
  return () => root.removeEventListener(eventType, listener);
}
