#include "storage/addresses.h"

#include <arpa/inet.h>

#include <cstdio>

#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"
#include "storage/backup_standin.h"
#include "storage/messages.h"

#ifndef MOLVEX_DEFAULT_DOMAIN
#define MOLVEX_DEFAULT_DOMAIN "molvex.ru"
#endif

namespace molvex::storage {

namespace {

constexpr size_t kMaxServerBytes = 2048;

bool isDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool hasWhiteSpaceOrControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = decodeRune(s, i);
    if (r.valid && (isUnicodeSpace(r.cp) || isControl(r.cp))) return true;
    i += r.len;
  }
  return false;
}

// A general URL of the forms the signature services use, taken apart the way
// the address checks need it.
struct URL {
  std::string scheme;    // lower case
  bool opaque = false;   // scheme not followed by "//"
  bool userInfo = false;
  std::string host;      // as written (brackets kept for IPv6)
  std::string port;      // digits, may be empty after ":"
  bool hasPortColon = false;
  std::string path;      // as written
  bool hasQuery = false;
  std::string query;
};

bool hostByteAllowed(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validPercent(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size()) return false;
    if (!std::isxdigit(static_cast<unsigned char>(s[i + 1])) || !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return false;
    i += 2;
  }
  return true;
}

std::optional<URL> parseURL(std::string_view s) {
  URL u;
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = s[i];
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
  }
  u.scheme = asciiLower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) {
    u.opaque = true;
    return u;
  }
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('@') != std::string_view::npos) {
    u.userInfo = true;
    return u;
  }
  std::string_view hostport = authority;
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(hostport.substr(0, close + 1));
    std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      u.hasPortColon = true;
      u.port = std::string(after.substr(1));
    }
    std::string inner = u.host.substr(1, u.host.size() - 2);
    in6_addr a6;
    if (inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return std::nullopt;
  } else {
    size_t c = hostport.rfind(':');
    if (c != std::string_view::npos) {
      u.hasPortColon = true;
      u.port = std::string(hostport.substr(c + 1));
      hostport = hostport.substr(0, c);
    }
    for (unsigned char ch : hostport)
      if (!hostByteAllowed(ch)) return std::nullopt;
    if (!validPercent(hostport)) return std::nullopt;
    u.host = std::string(hostport);
  }
  if (!u.port.empty() && !isDigits(u.port)) return std::nullopt;
  size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(rest.substr(q + 1));
  }
  if (!validPercent(u.path) || !validPercent(u.query)) return std::nullopt;
  return u;
}

std::string canonical(const URL& u) {
  std::string out = u.scheme + "://";
  if (u.host.starts_with('[')) {
    out += u.host;
  } else {
    out += url::percentEscape(u.host, "-._~!$&'()*+,;=%");
  }
  if (u.hasPortColon) out += ":" + u.port;
  out += url::percentEscape(u.path, "-._~!$&'()*+,;=:@/%");
  if (u.hasQuery) out += "?" + u.query;
  return out;
}

}  // namespace

std::string_view defaultDomainSuffix() { return MOLVEX_DEFAULT_DOMAIN; }

Result<std::string> serverOrigin(std::string_view value) {
  std::string_view v = trimSpace(value);
  if (v.empty()) return std::string();
  auto refuse = [] { return fail(msg::kServerOrigin, ErrorKind::Invalid); };
  if (v.size() > kMaxServerBytes || hasWhiteSpaceOrControl(v)) return refuse();
  std::string text(v);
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
  if (!authority->isIPv6() && inet_pton(AF_INET, host.c_str(), &a4) != 1 && host.find('.') == std::string::npos &&
      host != "localhost")
    host += "." + std::string(defaultDomainSuffix());
  std::string out = "https://" + host;
  if (authority->hasPort) out += ":" + authority->port;
  return out;
}

Result<std::string> backupAccessCode(std::string_view server, std::string_view value) {
  std::string_view v = trimSpace(value);
  if (v.empty()) return fail(msg::kBackupKeyMissing, ErrorKind::Invalid);
  if (v.size() == 64 && hexDecode(v)) return std::string(v);
  ConfigKey key = MX_TRY(decodeConfigKey(v));
  if (!equalFoldASCII(key.server, server)) return fail(msg::kConfigKeyOtherServer, ErrorKind::Invalid);
  return key.accessCode;
}

Result<std::string> normalizeTSAURL(std::string_view value) {
  std::string_view v = trimSpace(value);
  if (v.empty()) return std::string();
  auto refuse = [] { return fail(msg::kTSAURL, ErrorKind::Invalid); };
  if (hasWhiteSpaceOrControl(v) || v.find('#') != std::string_view::npos) return refuse();
  auto u = parseURL(v);
  if (!u || u->opaque || u->userInfo || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
    return refuse();
  return canonical(*u);
}

Result<std::string> normalizeEnhanceURL(std::string_view value) {
  std::string_view v = trimSpace(value);
  if (v.empty()) return std::string();
  auto refuse = [] { return fail(msg::kEnhanceURL, ErrorKind::Invalid); };
  if (v.size() > 2048 || hasWhiteSpaceOrControl(v) || v.find('#') != std::string_view::npos) return refuse();
  auto u = parseURL(v);
  if (!u || u->opaque || u->userInfo || u->scheme != "https" || u->host.empty() || u->hasQuery) return refuse();
  return canonical(*u);
}

Result<std::string> normalizeAccessCode(std::string_view value, size_t limit) {
  std::string_view v = trimSpace(value);
  if (v.size() > limit) return fail(msg::kEnhanceAccessCode, ErrorKind::Invalid);
  for (unsigned char c : v)
    if (c < 33 || c > 126) return fail(msg::kEnhanceAccessCode, ErrorKind::Invalid);
  return std::string(v);
}

}  // namespace molvex::storage
