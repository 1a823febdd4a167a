// The proxy password of the settings: bound to the proxy identity it was
// typed for, kept in the system password store, and put into the proxy
// address only in memory.
#include <openssl/crypto.h>

#include "base/path.h"
#include "base/text.h"
#include "pelorin/wire/origins.h"
#include "pelorin/session/data_files.h"
#include "pelorin/desktop/desktop.h"
#include "pelorin/desktop/proxy_check.h"
#include "pelorin/desktop/proxy_secrets.h"
#include "base/url.h"

namespace molvex::pelorin {

namespace {

// SOCKS5 password authentication sends each length in a single byte, hence 255.
constexpr size_t kSOCKSFieldLimit = 255;

// Everything but the unreserved characters escaped, so the URL parser gives
// the login and password back byte for byte.
std::string escapeUserInfo(std::string_view s) { return url::percentEscape(s, url::kUnreserved); }

// The explicit length is needed because the set begins with a NUL, at which a plain literal would
// end.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != s.npos; }

// Wipes what the string holds when the scope ends, including a value assigned later, as it keeps a
// reference. Declare it after the string, so that it is destroyed first. OPENSSL_cleanse is used
// because a plain memset before destruction may be optimised away.
struct Cleanse {
  std::string& s;
  ~Cleanse() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

}  // namespace

// A stored password may serve new settings only if both sides use authentication and name the same
// proxy identity. This stops a password typed for one proxy from being sent to another. An
// identity that comes out empty matches nothing.
bool Desktop::canReusePassword(const DesktopSettings& next) const {
  if (!next.proxyAuth || !settings_.proxyAuth || settings_.secretRef.empty()) return false;
  std::string identity = proxyIdentity(next);
  return !identity.empty() && identity == proxyIdentity(settings_);
}

// Without authentication the bare address is returned. Otherwise a typed password wins over the
// stored one, which is fetched only if canReusePassword agrees. It reads settings_, so CheckProxy
// calls it under mu_.
Result<std::string> Desktop::authenticatedProxy(const DesktopSettings& next) const {
  auto address = next.proxyURL();
  if (!address || address->empty() || !next.proxyAuth) return address;
  // Only the login is trimmed; spaces in a password may be part of it.
  std::string login(trimSpace(next.proxyUsername));
  if (login.empty()) return fail("Введите логин прокси", ErrorKind::Invalid);

  std::string password = next.proxyPassword;
  Cleanse wipe{password};
  if (password.empty() && canReusePassword(next)) {
    Result<std::string> stored =
        secrets_.get ? secrets_.get(secretKey(settings_)) : Result<std::string>(fail(errProxySecretUnavailable));
    if (!stored) {
      // An unavailable store keeps its own error, since typing the password again would not help;
      // other failures ask the user to do just that.
      if (stored.error().is(errProxySecretUnavailable)) return fail(stored.error());
      return fail(
          stored.error().withText("Не удалось прочитать пароль прокси. Введите его заново в настройках и сохраните"));
    }
    password = std::move(*stored);
  }
  if (password.empty()) return fail("Введите пароль прокси", ErrorKind::Invalid);
  if (hasLineBreakOrNul(login) || hasLineBreakOrNul(password))
    return fail("Логин и пароль прокси не должны содержать перевод строки или нулевой символ", ErrorKind::Invalid);

  auto u = url::parse(*address);
  if (!u) return fail("Некорректный адрес прокси", ErrorKind::Invalid);
  if (u->scheme == "socks5") {
    if (login.size() > kSOCKSFieldLimit || password.size() > kSOCKSFieldLimit)
      return fail("Для SOCKS5 длина логина и пароля ограничена 255 байтами для каждого поля", ErrorKind::Invalid);
  } else if (login.find(':') != std::string::npos) {
    // HTTP Basic joins login and password with a colon and splits at the first one, so login "a:b"
    // would be taken as "a".
    return fail("Логин HTTP-прокси не должен содержать двоеточие", ErrorKind::Invalid);
  }
  // Escaping keeps separators inside the credentials from splitting the address: login "a@b" with
  // password "p:1" becomes "a%40b:p%3A1" before the "@".
  return u->scheme + "://" + escapeUserInfo(login) + ":" + escapeUserInfo(password) + "@" + u->host;
}

// Stores the password first and the file second, so a written file does not name a password that
// was never stored. A new password gets a new reference and the old entry is not touched, so the
// settings already on disk still work if the write fails.
Result<void> Desktop::persistProxySettings(DesktopSettings& next) {
  std::string password = std::move(next.proxyPassword);
  Cleanse wipe{password};
  next.proxyPassword.clear();
  next.proxyPasswordSaved = false;
  next.secretRef.clear();

  // A password typed while the proxy or its authentication is switched off is not stored.
  bool fresh = next.proxyEnabled && next.proxyAuth && !password.empty();
  std::string account;
  if (fresh) {
    // The remove call is required up front as well, because undoing a failed file write depends on
    // it.
    if (!secrets_.put || !secrets_.remove) return fail(errProxySecretUnavailable);
    next.secretRef = MX_TRY(newProxySecretRef());
    account = secretKey(next);
    auto put = secrets_.put(account, password);
    if (!put) {
      next.secretRef.clear();
      return fail(put.error());
    }
  } else if (canReusePassword(next)) {
    next.secretRef = settings_.secretRef;
  }

  auto written = syncDesktopWrite(path::join({root_, "settings.json"}), json::Value(next.fileJSON()));
  if (written) {
    next.proxyPasswordSaved = !next.secretRef.empty();
    return {};
  }
  // Takes back the password just stored, as no settings file refers to it. Only if that fails too
  // does the message mention the system store.
  if (fresh && !secrets_.remove(account))
    return fail(
        written.error().withText("Не удалось записать настройки и удалить новый пароль из системного хранилища"));
  return fail(written.error());
}

Result<void> Desktop::CheckProxy(const Context& ctx, DesktopSettings settings) {
  if (!settings.proxyEnabled) return fail("Включите прокси для проверки", ErrorKind::Invalid);
  // The probe does not use the origins, so the form's list is emptied before normalize sees it.
  settings.allowedOrigins = std::vector<std::string>{};
  MX_CHECK(settings.normalize());

  ProxyCheck check;
  {
    // The lock covers only building the address, which reads settings_. The probe itself runs
    // without it, so a slow proxy does not hold up the journal.
    std::lock_guard lock(mu_);
    check.proxy = MX_TRY(authenticatedProxy(settings));
  }
  Cleanse wipe{check.proxy};
  check.protocol = normalizeProxyProtocol(settings.proxyProtocol);
  check.withAuth = settings.proxyAuth;
  check.caFile = settings.caFile;
  if (bridge_) check.fgisBase = bridge_->httpSettings().FGISBase;
  if (check.fgisBase.empty()) check.fgisBase = std::string(builtinFGISRoot());
  return runProxyCheck(ctx, check);
}

}  // namespace molvex::pelorin
