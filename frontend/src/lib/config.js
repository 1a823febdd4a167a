// Values fixed at build time for both windows. The default domain must be
// the one the storage service appends to a bare server name
// (MOLVEX_DEFAULT_DOMAIN of the C++ build), or the page's access-code notes
// would disagree with what the service stores.

export const DEFAULT_SERVER_DOMAIN = "molvex.ru";

/** Example host shown in the empty server field. */
export const SERVER_PLACEHOLDER = "lab.molvex.ru";

export const SITE_URL = "https://molvex.ru/";
export const DOCUMENTATION_URL = "https://molvex.ru/docs/";
export const GUIDE_URLS = {
  archive: "https://molvex.ru/docs/archive/",
  backup: "https://molvex.ru/docs/rendix/",
};
export const SUPPORT_EMAIL = "support@molvex.ru";
// Written for people; the About dialog links it as "tel:" with the digits.
export const SUPPORT_PHONE = "+7 (800) 000-00-00";

export const MAIN_VERSION = "0.1.0";
export const PELORIN_VERSION = "3.0.5";
