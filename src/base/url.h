// Addresses taken apart the way the address checks need them, without a URL
// library (those normalise hosts and convert IDN differently): the split of
// an absolute address into its parts as typed, the authority's host and
// port with the host rules of server addresses, the origin key, a general
// parser of URLs and references, and one percent-encoder. Pure functions,
// safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace molvex::url {

// Every byte but ASCII letters, digits and those in keep as "%XX" (upper-case
// hexadecimal).
std::string percentEscape(std::string_view bytes, std::string_view keep);

// What percentEscape keeps besides letters and digits, by where the bytes go.
inline constexpr std::string_view kUnreserved = "-._~";
// A whole path: "?" and everything outside the sub-delimiters, ":", "@" and
// "/" escaped.
inline constexpr std::string_view kPathKeep = "-._~$&+,/:;=@";
// A host as parse allows it typed.
inline constexpr std::string_view kHostKeep = "-._~!$&'()*+,;=:[]<>\"";

// The parts of "scheme://authority/path?query#fragment" as typed. The scheme
// is kept as written (compare it ignoring case); the authority ends at the
// first "/", "?" or "#".
struct Parts {
  std::string scheme;
  std::string authority;
  std::string path;       // from its "/", empty when none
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

// A URL or a reference taken apart by parse: scheme, opaque part, user
// information, host with port, path in decoded and written form, query
// (with the bare "?" told apart) and fragment. Nothing is resolved.
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" style rest when the scheme is not followed by "/"
  bool hasUser = false;
  std::string user;      // decoded
  std::string password;  // decoded
  bool hasPassword = false;
  std::string host;         // with the port and IPv6 brackets; decoded or as typed (HostRule)
  std::string path;         // decoded
  std::string rawPath;      // the written form when it differs from escapePath(path)
  bool forceQuery = false;  // a bare "?" without a query
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;

  // The host without port and without IPv6 brackets.
  std::string hostname() const;
  // The port text after the host, empty when none.
  std::string port() const;
  // The path in its escaped form (the written one when that is a valid
  // escape of the same path).
  std::string escapedPath() const;
  // The path exactly as it was written.
  std::string writtenPath() const;
  // A "?" was written, bare or with a query.
  bool hasQuery() const { return forceQuery || !rawQuery.empty(); }
};

// How parse checks and keeps a host. The two differ on purpose: one is for
// hosts handed on decoded, the other for addresses printed back as typed.
enum class HostRule {
  // Escapes only of bytes from 0x80 up (and "%25"); the sub-delimiters,
  // ":", "[", "]", "<", ">" and '"' as typed; an IPv6 literal may carry a
  // "%25" zone. The host is kept decoded.
  Decoded,
  // Letters, digits, bytes from 0x80, "-._~!$&'()*+,;=" and well-formed
  // "%XX" of any byte, or a valid IPv6 literal without a zone; after the
  // last ":" only digits. The host is kept as typed.
  AsTyped,
};

struct ParseOptions {
  HostRule host = HostRule::Decoded;
  // A query with a malformed "%" escape is refused too.
  bool checkQueryEscapes = false;
};

// Parses an absolute URL or a reference; control characters are refused.
// Errors are Invalid with a short Russian reason (callers replace it with
// their own sentence).
Result<URL> parse(std::string_view raw, ParseOptions options = {});

// Percent-encoding of a path the way URL::escapedPath does it.
std::string escapePath(std::string_view path);

// "host:port" or "[v6]:port" split; a port is required (it may be empty
// after the colon).
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view hostport);

// True for an IPv4 or IPv6 literal (an IPv6 zone after "%" allowed) in the
// loopback range 127.0.0.0/8 or ::1 (an IPv4-mapped loopback too).
bool isLoopbackIP(std::string_view host);

}  // namespace molvex::url
