// The Pelorin mark as inline SVG (interim artwork until the maker's own
// file replaces it). The build also writes it as the window's favicon,
// assets/images/pelorin-icon.svg.

export const PELORIN_MARK =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 52 52" width="52" height="52" aria-hidden="true" focusable="false"><rect width="52" height="52" rx="13" fill="#0f766e"/><path d="M15 38V14h11.5c5.6 0 9.5 3.4 9.5 8.6 0 5.3-3.9 8.7-9.5 8.7H20.3V38zm5.3-11.3h5.8c2.6 0 4.4-1.6 4.4-4.1s-1.8-4-4.4-4h-5.8z" fill="#fff"/><circle cx="38" cy="37" r="4" fill="#5eead4"/></svg>';

export const PELORIN_ICON_PATH = "/assets/images/pelorin-icon.svg";
