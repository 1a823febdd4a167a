/*
 * Reads, checks and writes out the desktop settings, and works out the proxy address they
 * describe. One field table, settingsFields, serves both the page's form and the file; the secret
 * reference and the old proxy address go through a separate table that only readDesktopSettings
 * uses. normalize and proxyURL share the same protocol, host and port checks, so an enabled proxy
 * that passes normalize also yields an address. Reading does not run normalize, so values taken
 * from the file may still be refused later by proxyURL.
 */
#include "pelorin/desktop/settings.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <re2/re2.h>

#include "base/json_fields.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/text.h"
#include "pelorin/session/data_files.h"
#include "pelorin/desktop/messages.h"
#include "base/url.h"
#include "platform/fs/layer.h"

namespace molvex::pelorin {
namespace {

constexpr size_t kSettingsFileLimit = 1 << 20;

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

Error typeError(std::string_view key) {
  char buf[256];
  std::snprintf(buf, sizeof buf, msg::kSettingsType, goQuote(key).c_str());
  return Error(buf, ErrorKind::Invalid);
}

json::Policy settingsPolicy() {
  return json::Policy{
      .match = json::KeyMatch::Exact,
      .strict = false,
      .nullRecord = true,
      .notObject = [] { return typeError("settings"); },
      .mismatch = [](std::string_view key, json::Expect) { return typeError(key); },
      .context = {},
  };
}

constexpr json::FieldOptions kOmit{.omit = json::Omit::Empty};

// The form the page sends and the file keeps (absent or null members keep
// the value; "allowedOrigins": null empties the list, a null item reads as
// an empty text).
const json::Fields<DesktopSettings>& settingsFields() {
  static const json::Fields<DesktopSettings> fields =
      json::Fields<DesktopSettings>(settingsPolicy())
          .field("proxyAuth", &DesktopSettings::proxyAuth)
          .field("proxyUsername", &DesktopSettings::proxyUsername, kOmit)
          .field("proxyPassword", &DesktopSettings::proxyPassword, kOmit)
          .field("proxyPasswordSaved", &DesktopSettings::proxyPasswordSaved, kOmit)
          .field("proxyEnabled", &DesktopSettings::proxyEnabled)
          .field("proxyProtocol", &DesktopSettings::proxyProtocol)
          .field("proxyHost", &DesktopSettings::proxyHost)
          .field("proxyPort", &DesktopSettings::proxyPort)
          .field("caFile", &DesktopSettings::caFile)
          .field("allowedOrigins", &DesktopSettings::allowedOrigins, {.nullResets = true});
  return fields;
}

// Members only the file has: the stored password's reference and the old
// single proxy address.
struct FileOnly {
  std::string proxySecretRef;
  std::string proxy;
};

const json::Fields<FileOnly>& fileOnlyFields() {
  static const json::Fields<FileOnly> fields = json::Fields<FileOnly>(settingsPolicy())
                                                   .field("proxySecretRef", &FileOnly::proxySecretRef, kOmit)
                                                   .field("proxy", &FileOnly::proxy);
  return fields;
}

// An IP literal in canonical form, or nothing.
std::optional<std::string> canonicalIP(std::string_view text, bool& isV6) {
  std::string s(text);
  std::string zone;
  // The zone is cut off first because inet_pton does not take one: "fe80::1%eth0" is parsed as
  // "fe80::1" and gets "%eth0" back at the end. An empty zone, or a zone on an IPv4 address, gives
  // nothing.
  if (size_t z = s.find('%'); z != std::string::npos) {
    zone = s.substr(z + 1);
    s.resize(z);
    if (zone.empty()) return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN];
  in_addr a4;
  if (zone.empty() && s.find(':') == std::string::npos && ::inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    isV6 = false;
    ::inet_ntop(AF_INET, &a4, buf, sizeof buf);
    return std::string(buf);
  }
  in6_addr a6;
  if (s.find(':') != std::string::npos && ::inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    isV6 = true;
    // A zone is copied into the result as typed, so characters that act as delimiters in a URL are
    // refused.
    for (char c : zone)
      if (std::string_view(" \t\r\n:/?#@[]%").find(c) != std::string_view::npos) return std::nullopt;
    ::inet_ntop(AF_INET6, &a6, buf, sizeof buf);
    std::string out = buf;
    if (!zone.empty()) out += "%" + zone;
    return out;
  }
  return std::nullopt;
}

bool parsePort(std::string_view text, unsigned& port) {
  if (text.empty()) return false;
  unsigned long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long run of digits cannot overflow v: "65536" reaches 6553
    // and is refused at the last digit. Zero is accepted here and left to the caller to reject.
    if (v > 65535) return false;
  }
  port = static_cast<unsigned>(v);
  return true;
}

}  // namespace

std::string normalizeProxyProtocol(std::string_view value) {
  std::string p = asciiLower(trimSpace(value));
  // Both spellings are kept as "socks5", the only SOCKS name proxyDefaultPort knows.
  if (p == "socks5h") return "socks5";
  return p;
}

std::string proxyDefaultPort(std::string_view protocol) {
  if (protocol == "http") return "80";
  if (protocol == "https") return "443";
  if (protocol == "socks5") return "1080";
  return "";
}

std::string proxyHostname(std::string_view host) {
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
  bool v6 = false;
  if (auto ip = canonicalIP(inner, v6); ip && (!bracketed || v6)) return *ip;
  if (bracketed) return "";
  std::string_view name = host;
  // One trailing dot is ignored for the checks only; the result is made from host, so
  // "Proxy.Example." becomes "proxy.example." with its dot.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.size() > 253) return "";
  if (name.find('.') != std::string_view::npos && name.find_first_not_of("0123456789.") == std::string_view::npos)
    return "";
  // One label is 1 to 63 characters (1 + 61 + 1) with no hyphen at either end. An empty part does
  // not match, so "a..b" and an empty host are refused.
  static const RE2 label("[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?");
  size_t start = 0;
  for (;;) {
    size_t dot = name.find('.', start);
    std::string_view part = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!RE2::FullMatch(re2::StringPiece(part.data(), part.size()), label)) return "";
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return asciiLower(host);
}

Result<std::string> DesktopSettings::proxyURL() const {
  if (!proxyEnabled) return std::string();
  std::string protocol = normalizeProxyProtocol(proxyProtocol);
  if (proxyDefaultPort(protocol).empty()) return fail(msg::kProxyProtocol, ErrorKind::Invalid);
  std::string host = proxyHostname(trimSpace(proxyHost));
  if (host.empty()) return fail(msg::kProxyHost, ErrorKind::Invalid);
  unsigned port = 0;
  if (!parsePort(trimSpace(proxyPort), port) || port == 0) return fail(msg::kProxyPort, ErrorKind::Invalid);
  // proxyHostname returns IPv6 without brackets; they are put back so that the address's colons
  // are not taken for the port separator.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return protocol + "://" + host + ":" + std::to_string(port);
}

Result<void> DesktopSettings::normalize() {
  // All work is done on a copy that replaces *this only at the end, so each early return leaves
  // the record untouched.
  DesktopSettings next = *this;
  next.proxyProtocol = normalizeProxyProtocol(next.proxyProtocol);
  next.proxyHost = trimmed(next.proxyHost);
  next.proxyPort = trimmed(next.proxyPort);
  next.proxyUsername = trimmed(next.proxyUsername);
  // With the proxy off, proxyURL returns before its checks, so an incomplete or invalid host or
  // port can be saved as long as the proxy stays disabled.
  MX_CHECK(next.proxyURL());

  next.caFile = trimmed(next.caFile);
  if (!next.caFile.empty()) {
    if (!path::isAbsolute(next.caFile)) return fail(msg::kCAFileNotAbsolute, ErrorKind::Invalid);
    auto st = fs::current().stat(next.caFile);
    if (!st || st->type != fs::FileType::Regular) return fail(msg::kCAFileMissing, ErrorKind::NotFound);
  }

  std::vector<std::string> origins;
  if (next.allowedOrigins) {
    for (const auto& raw : *next.allowedOrigins) {
      std::string item = trimmed(raw);
      if (item.empty()) continue;
      auto u = url::parse(item);
      if (!u || u->scheme != "https" || u->hostname().empty() || u->hasUser || !u->opaque.empty() ||
          (u->path != "" && u->path != "/") || !u->rawPath.empty() || !u->rawQuery.empty() || u->forceQuery ||
          u->hasFragment)
        return fail(msg::kAllowedOrigins, ErrorKind::Invalid);
      std::string origin = "https://" + asciiLower(u->host);
      bool seen = false;
      for (const auto& o : origins) seen = seen || o == origin;
      if (!seen) origins.push_back(std::move(origin));
    }
  }
  // Assigned even when the list was null, so a normalised record holds a list, possibly empty.
  next.allowedOrigins = std::move(origins);
  *this = std::move(next);
  return {};
}

// secretRef has no entry in settingsFields, so the page neither receives it here nor can set it
// through decodeDesktopSettings.
json::Object DesktopSettings::toJSON() const { return settingsFields().encode(*this); }

json::Object DesktopSettings::fileJSON() const {
  DesktopSettings copy = *this;
  // Both members are marked to be left out when empty, so clearing them in the copy keeps them out
  // of the file.
  copy.proxyPassword.clear();
  copy.proxyPasswordSaved = false;
  json::Object o = copy.toJSON();
  if (!secretRef.empty()) o.set("proxySecretRef", secretRef);
  return o;
}

Result<void> decodeDesktopSettings(const json::Value& v, DesktopSettings& into) {
  return settingsFields().decodeInto(v, into);
}

Result<DesktopSettings> readDesktopSettings(const std::string& path) {
  DesktopSettings s;
  auto content = MX_TRY(syncDesktopRead(path, kSettingsFileLimit));
  if (!content) return s;
  MX_CHECK(decodeDesktopSettings(*content, s));
  FileOnly extra = MX_TRY(fileOnlyFields().decode(*content));
  s.secretRef = extra.proxySecretRef;
  std::string legacy = extra.proxy;
  bool hasEnabled = false;
  if (content->isObject()) {
    const json::Value* e = content->asObject().find("proxyEnabled");
    // A null counts as absent, in line with the decoder, which leaves the member at its default
    // for null.
    hasEnabled = e != nullptr && !e->isNull();
  }
  s.proxyPassword.clear();
  // Worked out afresh, whatever the file says: it means that a login is required and a reference
  // exists. The password store is not asked.
  s.proxyPasswordSaved = s.proxyAuth && !s.secretRef.empty();
  s.proxyProtocol = normalizeProxyProtocol(s.proxyProtocol);
  // No "proxyEnabled" marks a file in the old form, where a non-empty "proxy" address alone meant
  // the proxy was on. Once "proxyEnabled" is present, the old address is ignored.
  if (!hasEnabled) {
    std::string old = trimmed(legacy);
    s.proxyEnabled = false;
    if (!old.empty()) {
      auto u = url::parse(old);
      // A host escaped into bytes that are not UTF-8 is no host name, and
      // would not survive being written back as JSON.
      if (!u || u->hostname().empty() || !isValidUTF8(u->hostname()) || u->hasUser || !u->rawQuery.empty() ||
          u->forceQuery || u->hasFragment || !u->opaque.empty() || (u->path != "" && u->path != "/"))
        return fail(msg::kLegacyProxy, ErrorKind::Invalid);
      s.proxyEnabled = true;
      s.proxyProtocol = normalizeProxyProtocol(u->scheme);
      s.proxyHost = u->hostname();
      s.proxyPort = u->port();
      if (s.proxyPort.empty()) s.proxyPort = proxyDefaultPort(s.proxyProtocol);
    }
  }
  return s;
}

}  // namespace molvex::pelorin
