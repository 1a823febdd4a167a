// Addresses taken apart the way the address checks need them, without a URL
// library (those normalise hosts and convert IDN differently): the split of
// an absolute address into its parts as typed, the authority's host and
// port with the host rules of server addresses, the origin key, and one
// percent-encoder. Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace molvex::url {

// Every byte but ASCII letters, digits and those in keep as "%XX" (upper-case
// hexadecimal).
std::string percentEscape(std::string_view bytes, std::string_view keep);

// The parts of "scheme://authority/path?query#fragment" as typed. The scheme
// is kept as written (compare it ignoring case); the authority ends at the
// first "/", "?" or "#".
struct Parts {
  std::string scheme;
  std::string authority;
  std::string path;  // from its "/", empty when none
  bool hasQuery = false;  // a bare "?" too
  std::string query;
  bool hasFragment = false;
  std::string fragment;
};
// Nothing when text does not start with a scheme ([A-Za-z][A-Za-z0-9+.-]*)
// followed by "://".
std::optional<Parts> split(std::string_view text);
std::string print(const Parts& parts);

// The host and port of an authority as typed (an IPv6 literal keeps its
// brackets). host is an IPv6 literal in brackets, an IPv4 literal or DNS
// labels of 1 to 63 letters, digits and "-" (not first or last; letters in
// any case), with one trailing "." allowed; after a colon the port is 1 to
// 65535 in decimal digits. User information ("@") is refused.
struct Authority {
  std::string host;
  bool hasPort = false;
  std::string port;  // as typed ("0443" stays)

  // host[:port] as typed: the key by which two origins are the same.
  std::string originKey() const;
  bool isIPv6() const { return host.starts_with('['); }
};
std::optional<Authority> splitAuthority(std::string_view authority);

}  // namespace molvex::url
