/*
 * Reduces a typed server address to an https origin and takes the backup access code out of a
 * typed key. Both functions trim their input first; an empty address is accepted as not set, an
 * empty key is refused.
 */
#include "storage/addresses.h"

#include <arpa/inet.h>

#include <cstdio>

#include "backup/setup_key.h"
#include "base/encoding.h"
#include "base/server_domain.h"
#include "base/text.h"
#include "base/url.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {

constexpr size_t kMaxServerBytes = 2048;

}  // namespace

Result<std::string> serverOrigin(std::string_view value) {
  std::string_view v = trimSpace(value);
  if (v.empty()) return std::string();
  auto refuse = [] { return fail(msg::kServerOrigin, ErrorKind::Invalid); };
  if (v.size() > kMaxServerBytes || hasSpaceOrControl(v)) return refuse();
  std::string text(v);
  // The split needs a scheme, so "//host" and a bare "host:8443" both get https before it.
  if (text.starts_with("//")) {
    text = "https:" + text;
  } else if (text.find("://") == std::string::npos) {
    text = "https://" + text;
  }
  auto parts = url::split(text);
  if (!parts) return refuse();
  std::string scheme = asciiLower(parts->scheme);
  if (scheme != "http" && scheme != "https") return refuse();
  auto authority = url::splitAuthority(parts->authority);
  if (!authority) return refuse();
  std::string host = asciiLower(authority->host);
  in_addr a4;
  // Only a single-label name gets the default domain; IP addresses, dotted names and localhost
  // stay as typed.
  if (!authority->isIPv6() && inet_pton(AF_INET, host.c_str(), &a4) != 1 && host.find('.') == std::string::npos &&
      host != "localhost")
    host.append(".").append(defaultServerDomain());
  // An accepted http scheme becomes https too, while an explicit port such as 8080 is kept.
  std::string out = "https://" + host;
  if (authority->hasPort) out += ":" + authority->port;
  return out;
}

Result<std::string> backupAccessCode(std::string_view server, std::string_view value) {
  std::string_view v = trimSpace(value);
  if (v.empty()) return fail(msg::kBackupKeyMissing, ErrorKind::Invalid);
  // A bare key names no server, so there is nothing to compare; a configuration key must match the
  // server, ignoring ASCII case.
  if (v.size() == 64 && hexDecode(v)) return std::string(v);
  backup::ConfigKey key = MX_TRY(backup::decodeConfigKey(v));
  if (!equalFoldASCII(key.server, server)) return fail(msg::kConfigKeyOtherServer, ErrorKind::Invalid);
  return key.accessCode;
}

}  // namespace molvex::storage
