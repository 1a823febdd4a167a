// The proxy check of the settings form: one HEAD request to the FGIS
// account route through the proxy as typed, every outcome turned into one
// sentence that says what to fix. Nothing is saved; each check builds its
// own client. Stateless, safe on any thread.
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/http.h"

namespace molvex::pelorin {

// An HTTP status met during the check: tunnel says the proxy gave it in
// reply to CONNECT, withAuth is the form's authentication switch.
Result<void> proxyCheckHTTPStatus(int status, bool tunnel, bool withAuth);

// The two authentication failures of a SOCKS5 handshake (no acceptable
// method, login and password refused); nothing for any other failure.
std::optional<Error> proxyCheckSOCKSAuthError(const http::FailureInfo& failure, bool withAuth);

struct ProxyCheck {
  std::string proxy;     // the address with credentials, in memory only
  std::string protocol;  // "http", "https" or "socks5"
  bool withAuth = false;
  std::string caFile;    // empty: "MOLVEX_SYNC_CA_FILE"
  std::string fgisBase;  // the bridge's FGIS base address
};

// Runs the check; success when FGIS answered through the proxy.
Result<void> runProxyCheck(const Context& ctx, const ProxyCheck& check);

}  // namespace molvex::pelorin
