// The maker's mark in its light-theme and dark-theme variants (32 x 32),
// as inline SVG. Interim artwork until the maker's own files replace it.

export const BRAND_MARK_LIGHT =
  '<svg viewBox="0 0 32 32" width="32" height="32" aria-hidden="true" focusable="false"><rect width="32" height="32" rx="8" fill="#1f4fd1"/><path d="M8 23V9h3.2l4.8 7.4L20.8 9H24v14h-3.1v-8.6l-4.1 6.2h-1.6l-4.1-6.2V23z" fill="#fff"/></svg>';

export const BRAND_MARK_DARK =
  '<svg viewBox="0 0 32 32" width="32" height="32" aria-hidden="true" focusable="false"><rect width="32" height="32" rx="8" fill="#8fb0ff"/><path d="M8 23V9h3.2l4.8 7.4L20.8 9H24v14h-3.1v-8.6l-4.1 6.2h-1.6l-4.1-6.2V23z" fill="#0d1733"/></svg>';
