/*
 * Checks the addresses and access codes a user types for signature services and returns them in
 * one settled form. Each check trims the text first, and the address checks pass an empty one as
 * "not set", refuse forbidden characters before parsing, then test the parsed parts. An accepted
 * address is rebuilt by one shared helper, so both kinds are escaped alike.
 */
#include "signature/addresses.h"

#include "base/text.h"
#include "base/url.h"
#include "signature/messages.h"

namespace molvex::signature {

namespace {

constexpr size_t kMaxEnhanceURLBytes = 2048;

// The addresses are printed back as typed: a host of RFC 3986
// registered-name bytes with its escapes kept, a checked query.
constexpr url::ParseOptions kServiceAddress{.host = url::HostRule::AsTyped, .checkQueryEscapes = true};

// Scheme, host and port as typed, the path with what a path must not hold
// escaped (written escapes stay), the query as typed.
std::string canonical(const url::URL& u) {
  std::string_view host = u.host;
  // Finds where the port begins. An IPv6 host is cut after its bracket, since it holds colons
  // itself: "[::1]:8080" gives end 5, name "[::1]" and the rest ":8080". Without brackets or a
  // port, end is npos and the whole host is the name.
  size_t end = host.starts_with('[') ? host.find(']') + 1 : host.find(':');
  std::string_view name = host.substr(0, end);
  std::string out = u.scheme + "://";
  // The percent sign is among the kept characters, or a typed "%20" would turn into "%2520".
  out += name.starts_with('[') ? std::string(name) : url::percentEscape(name, "-._~!$&'()*+,;=%");
  if (end != std::string_view::npos) out += host.substr(end);
  out += url::percentEscape(u.writtenPath(), "-._~!$&'()*+,;=:@/%");
  if (u.hasQuery()) out += "?" + u.rawQuery;
  return out;
}

}  // namespace

Result<std::string> NormalizeTSAURL(std::string_view value) {
  std::string_view v = trimSpace(value);
  if (v.empty()) return std::string();
  auto refuse = [] { return fail(msg::kTSAURL, ErrorKind::Invalid); };
  if (hasSpaceOrControl(v) || v.find('#') != std::string_view::npos) return refuse();
  auto u = url::parse(v, kServiceAddress);
  if (!u || !u->opaque.empty() || u->hasUser || (u->scheme != "http" && u->scheme != "https") || u->hostname().empty())
    return refuse();
  return canonical(*u);
}

Result<std::string> NormalizeEnhanceURL(std::string_view value) {
  std::string_view v = trimSpace(value);
  if (v.empty()) return std::string();
  auto refuse = [] { return fail(msg::kEnhanceURL, ErrorKind::Invalid); };
  // The limit counts the trimmed text before canonical escapes it.
  if (v.size() > kMaxEnhanceURLBytes || hasSpaceOrControl(v) || v.find('#') != std::string_view::npos) return refuse();
  auto u = url::parse(v, kServiceAddress);
  if (!u || !u->opaque.empty() || u->hasUser || u->scheme != "https" || u->hostname().empty() || u->hasQuery())
    return refuse();
  return canonical(*u);
}

Result<std::string> normalizeAccessCode(std::string_view value, size_t limit) {
  std::string_view v = trimSpace(value);
  if (v.size() > limit) return fail(msg::kEnhanceAccessCode, ErrorKind::Invalid);
  // White space inside the code is refused, not removed; only the ends were trimmed.
  for (unsigned char c : v)
    if (c < 0x21 || c > 0x7E) return fail(msg::kEnhanceAccessCode, ErrorKind::Invalid);
  return std::string(v);
}

Result<std::string> NormalizeEnhanceAccessCode(std::string_view value) {
  return normalizeAccessCode(value, kCryptoServerCodeLimit);
}

}  // namespace molvex::signature
