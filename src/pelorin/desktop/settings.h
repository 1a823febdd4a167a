// The agent's settings record (`DesktopSettings`): the proxy for every
// connection to FGIS and the laboratory server, the extra trusted-roots
// file and the extra web origins of the bridge; its validation, the proxy
// address it yields, and its file "settings.json" with the migration of
// the single proxy URL older versions stored. Plain values and stateless
// functions: safe on any thread, the caller serialises writers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace molvex::pelorin {

struct DesktopSettings {
  bool proxyAuth = false;
  std::string proxyUsername;
  // Only on input: a newly typed password. Never written, never returned.
  std::string proxyPassword;
  // Output only: a password for the current proxy identity is stored.
  bool proxyPasswordSaved = false;
  // The stored password's reference; in the file as "proxySecretRef".
  std::string secretRef;
  bool proxyEnabled = false;
  std::string proxyProtocol = "http";
  std::string proxyHost;
  std::string proxyPort;
  std::string caFile;
  // Null until a first save; then a list, possibly empty.
  std::optional<std::vector<std::string>> allowedOrigins;

  // Validates and normalises in place; on failure nothing changes.
  Result<void> normalize();
  // "protocol://host:port" without credentials; empty when the proxy is off.
  Result<std::string> proxyURL() const;

  // The page's form ("proxyPassword" and "proxyPasswordSaved" only when set).
  json::Object toJSON() const;
  // The content of "settings.json": no password, no saved flag, and
  // "proxySecretRef" last when not empty.
  json::Object fileJSON() const;

  bool operator==(const DesktopSettings&) const = default;
};

// Decodes the page's settings form over `into` (unknown keys ignored, null
// leaves a member as it is, a wrong type fails).
Result<void> decodeDesktopSettings(const json::Value& v, DesktopSettings& into);

// The canonical proxy host, or empty when invalid.
std::string proxyHostname(std::string_view host);
std::string normalizeProxyProtocol(std::string_view value);
// "80", "443", "1080" for "http", "https", "socks5"; empty otherwise.
std::string proxyDefaultPort(std::string_view protocol);

// Reads "settings.json" over the defaults; a missing file gives them.
Result<DesktopSettings> readDesktopSettings(const std::string& path);

}  // namespace molvex::pelorin
