// A URL parser with the rules the agent's address checks are written
// against: scheme, opaque part, user information, host with port, path in
// decoded and escaped form, query (with the "bare ?" case told apart) and
// fragment. Only what the checks need is parsed; nothing is resolved.
// Pure functions, safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace molvex::pelorin::url {

struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // "mailto:x" style rest when the scheme is not followed by "/"
  bool hasUser = false;
  std::string user;      // decoded
  std::string password;  // decoded
  bool hasPassword = false;
  std::string host;      // as written, with the port and IPv6 brackets
  std::string path;      // decoded
  std::string rawPath;   // the written form when it differs from escape(path)
  bool forceQuery = false;  // a bare "?" without a query
  std::string rawQuery;
  bool hasFragment = false;
  std::string fragment;

  // The host without port and without IPv6 brackets.
  std::string hostname() const;
  // The port text after the host, empty when none.
  std::string port() const;
  // The path in its escaped form.
  std::string escapedPath() const;
};

// Parses an absolute URL or a reference. Errors are Invalid with a short
// Russian reason (callers replace it with their own sentence).
Result<URL> parse(std::string_view raw);

// Percent-encoding of a path the way the parser's escapedPath does it.
std::string escapePath(std::string_view path);

// "host:port" or "[v6]:port" split; a port is required (it may be empty
// after the colon).
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> splitHostPort(std::string_view hostport);

// True for an IPv4 or IPv6 literal (an IPv6 zone after "%" allowed) in the
// loopback range 127.0.0.0/8 or ::1.
bool isLoopbackIP(std::string_view host);

}  // namespace molvex::pelorin::url
