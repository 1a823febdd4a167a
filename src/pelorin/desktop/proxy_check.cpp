/*
 * Sends one HEAD request to an FGIS route through the proxy under test and turns the outcome into
 * success or one sentence for the user. runProxyCheck builds a client for this call alone, then
 * sorts the outcome in a fixed order: an HTTP status or refused tunnel goes through
 * proxyCheckHTTPStatus, then come cancellation, timeout, certificate and SOCKS5 login, with a
 * general sentence last. The failure record passed to the send supplies the CONNECT status and the
 * failure kind.
 */
#include "pelorin/desktop/proxy_check.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pelorin/session/bridge_config.h"
#include "pelorin/wire/transport.h"

namespace molvex::pelorin {

namespace {

constexpr auto kCheckTimeout = std::chrono::seconds(10);

std::string withStatus(const char* pattern, int status) {
  char buf[256];
  std::snprintf(buf, sizeof buf, pattern, status);
  return buf;
}

}  // namespace

Result<void> proxyCheckHTTPStatus(int status, bool tunnel, bool withAuth) {
  if (status == 407) {
    if (withAuth) return fail("Прокси отклонил авторизацию (HTTP 407). Проверьте логин и пароль");
    return fail("Прокси требует авторизацию (HTTP 407). Включите «Требуется авторизация» и введите логин и пароль");
  }
  // Tested before tunnel, so a 502 in reply to CONNECT reads as FGIS being unreachable, while a
  // 403 there falls to the next test and reads as the proxy refusing.
  if (status == 502 || status == 503 || status == 504)
    return fail(withStatus("ФГИС недоступна через прокси (HTTP %d)", status));
  if (tunnel) return fail(withStatus("Прокси отклонил HTTPS-подключение к ФГИС (HTTP %d)", status));
  // 401, 403 and 405 pass because the request carries no FGIS login and uses HEAD, so such a reply
  // still shows that FGIS was reached; 404 or 500 fails.
  if ((status >= 200 && status <= 399) || status == 401 || status == 403 || status == 405) return {};
  return fail(withStatus("ФГИС вернула HTTP %d при проверке через прокси", status));
}

std::optional<Error> proxyCheckSOCKSAuthError(const http::FailureInfo& failure, bool withAuth) {
  if (failure.kind == http::FailureKind::ProxyAuthMethods) {
    if (withAuth) return Error("Прокси SOCKS5 отклонил предложенные способы авторизации");
    return Error("Прокси SOCKS5 требует авторизацию. Включите «Требуется авторизация» и введите логин и пароль");
  }
  if (failure.kind == http::FailureKind::ProxyAuthRefused) return Error("Прокси SOCKS5 отклонил логин или пароль");
  return std::nullopt;
}

Result<void> runProxyCheck(const Context& ctx, const ProxyCheck& check) {
  auto target = endpoint(check.fgisBase, "lk/api/account");
  if (!target || !target->starts_with("https://")) return fail("Не указан HTTPS-адрес ФГИС для проверки прокси");

  BridgeConfig config;
  config.Proxy = check.proxy;
  config.CAFile = check.caFile;
  if (config.CAFile.empty()) {
    if (const char* ca = std::getenv("MOLVEX_SYNC_CA_FILE"); ca != nullptr) config.CAFile = ca;
  }
  config.DisableProxyFromEnvironment = true;
  HTTPClient client = MX_TRY(newBridgeClient(config));
  // Declared after client, so on each return below it is destroyed first and closes the idle
  // connections while client still exists.
  struct CloseIdle {
    const HTTPClient& c;
    ~CloseIdle() { c->closeIdle(); }
  } closeIdle{client};

  http::Request req;
  req.method = "HEAD";
  req.url = *target;
  req.timeout = kCheckTimeout;
  req.discard = true;
  Context checkCtx = ctx.withTimeout(kCheckTimeout);
  http::FailureInfo failure;
  auto reply = client->send(checkCtx, req, &failure);

  // The HTTP layer takes any 2xx reply to CONNECT; only 200 opens the tunnel here.
  bool tunnelRefused = failure.connectCode != 0 && failure.connectCode != 200;
  if (reply && !tunnelRefused) return proxyCheckHTTPStatus(reply->status, false, check.withAuth);
  if (tunnelRefused) return proxyCheckHTTPStatus(static_cast<int>(failure.connectCode), true, check.withAuth);

  const Error& err = reply.error();
  // Asks the caller's ctx, not checkCtx: a cancelled caller gets the cancellation sentence
  // whatever error the send gave, while an expired deadline falls through to the timeout sentence.
  if (ctx.done() && !(ctx.err() && ctx.err()->is(ErrDeadlineExceeded))) return fail("Проверка прокси отменена");
  if (err.is(ErrDeadlineExceeded) || failure.kind == http::FailureKind::TimedOut)
    return fail("Истекло время проверки ФГИС через прокси");
  if (err.is(ErrCanceled)) return fail("Проверка прокси отменена");
  if (err.is(http::ErrCertificate)) return fail("Не удалось проверить TLS-сертификат прокси или ФГИС");
  if (check.protocol == "socks5") {
    if (auto socks = proxyCheckSOCKSAuthError(failure, check.withAuth)) return fail(*socks);
  }
  if (err.isKind(ErrorKind::Invalid)) return fail("Не удалось подготовить проверку прокси");
  return fail("Не удалось установить HTTPS-соединение с ФГИС через прокси");
}

}  // namespace molvex::pelorin
