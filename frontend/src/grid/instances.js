// The grid instances of the page, found by their region or revo-grid
// element. A module of its own so the export and the menus can reach an
// instance without importing the grid module that makes them.

const byRegion = new WeakMap(); // region -> grid instance
const byGrid = new WeakMap(); // revo-grid element -> grid instance

export function regionInstance(region) {
  return byRegion.get(region);
}

export function setRegionInstance(region, inst) {
  byRegion.set(region, inst);
}

export function setGridInstance(grid, inst) {
  byGrid.set(grid, inst);
}

/** The instance of a revo-grid element or of the container holding it. */
export function instanceOf(gridOrContainer) {
  if (!gridOrContainer) return null;
  if (byGrid.has(gridOrContainer)) return byGrid.get(gridOrContainer);
  const region = gridOrContainer.querySelector?.(".grid-region");
  return region ? (byRegion.get(region) ?? null) : null;
}
