// Row stripes: every second visible row, from its visible index (rows are
// virtualised, so :nth-child would follow the recycled elements instead).

import { BasePlugin } from "@revolist/revogrid";

export const STRIPE_CLASS = "mv-row-stripe";

function addClass(attrs, name) {
  const current = attrs?.class;
  if (current && typeof current === "object") return { ...attrs, class: { ...current, [name]: true } };
  return { ...attrs, class: current ? `${current} ${name}` : name };
}

export class RowStripesPlugin extends BasePlugin {
  constructor(revogrid, providers) {
    super(revogrid, providers);
    this.addEventListener("beforerowrender", (event) => {
      const { node, item } = event.detail;
      if (node && item && item.itemIndex % 2 === 1) node.$attrs$ = addClass(node.$attrs$, STRIPE_CLASS);
    });
  }
}
