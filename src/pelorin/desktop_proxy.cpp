// Stand-in until the keychain-backed proxy password lands: a proxy that
// needs a stored password cannot be assembled.
#include "pelorin/desktop.h"

namespace molvex::pelorin {

bool Desktop::canReusePassword(const DesktopSettings&) const { return false; }

Result<std::string> Desktop::authenticatedProxy(const DesktopSettings& next) const {
  if (!next.proxyEnabled) return std::string();
  if (next.proxyAuth) return std::unexpected(Error("Сохранённый пароль прокси не найден"));
  return next.proxyURL();
}

Result<void> Desktop::persistProxySettings(DesktopSettings& next) {
  next.proxyPassword.clear();
  next.secretRef.clear();
  next.proxyPasswordSaved = false;
  return {};
}

Result<void> Desktop::CheckProxy(const Context&, DesktopSettings) {
  return std::unexpected(Error("Проверка прокси пока недоступна"));
}

}  // namespace molvex::pelorin
