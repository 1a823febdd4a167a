/*
 * Takes URL text apart and puts it back together at two depths. split cuts text into undecoded
 * pieces that print can join again, and splitAuthority then holds the authority to strict host and
 * port rules. parse goes further: it peels off fragment, scheme and query, then checks and decodes
 * host, user details and path into a URL, with the first failure ending the parse as an Invalid
 * error. Both routes share the character tests and the IPv6 check at the top, while the Mode value
 * tells the percent-coding helpers which part of the address they are looking at.
 */
#include "base/url.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.h"

namespace molvex::url {

namespace {

bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// A label is 1 to 63 ASCII letters, digits or hyphens with no hyphen at either end, so an
// underscore or a raw non-ASCII byte is refused.
bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (unsigned char c : l)
    if (!isAlnum(c) && c != '-') return false;
  return true;
}

// One trailing dot is dropped first, so "a.b." passes like "a.b". A second one, or "a..b", leaves
// an empty label, which validLabel refuses.
bool validDNSName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    if (!validLabel(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool validIPv6(std::string_view inner) {
  // inet_pton needs a NUL-terminated string, which a view does not promise, hence the copy.
  std::string text(inner);
  in6_addr a6;
  return ::inet_pton(AF_INET6, text.c_str(), &a6) == 1;
}

bool validPort(std::string_view p) {
  // Ten digits at most keep n far from overflow in the loop. Leading zeros count towards the ten:
  // "0080" passes as 80, while "0" and "65536" fail the range check below.
  if (p.empty() || p.size() > 10) return false;
  long long n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace

// Works byte by byte, so a multi-byte character becomes several escapes: "é" in UTF-8 gives
// "%C3%A9". A '%' in the input is escaped as well unless keep lists it, so text that is already
// escaped would be escaped twice.
std::string percentEscape(std::string_view bytes, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (isAlnum(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::optional<Parts> split(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  for (size_t i = 0; i < sep; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The scheme must start with a letter; digits, '+', '-' and '.' may only follow.
    if (!letter && (i == 0 || !(isAlnum(c) || c == '+' || c == '-' || c == '.'))) return std::nullopt;
  }
  Parts p;
  p.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    p.hasFragment = true;
    p.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    p.hasQuery = true;
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  p.authority = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) p.path = std::string(rest.substr(slash));
  return p;
}

// The two flags tell an empty query or fragment from an absent one, so the result of split prints
// back to the same text, including a bare "?" or "#" at the end.
std::string print(const Parts& p) {
  std::string out = p.scheme + "://" + p.authority + p.path;
  if (p.hasQuery) out += "?" + p.query;
  if (p.hasFragment) out += "#" + p.fragment;
  return out;
}

// Host and port go in as held, without case mapping and without filling in a default port.
std::string Authority::originKey() const { return hasPort ? host + ":" + port : host; }

std::optional<Authority> splitAuthority(std::string_view authority) {
  // User details are not accepted here, so an '@' anywhere refuses the whole authority.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  Authority a;
  std::string_view portPart;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validIPv6(authority.substr(1, close - 1))) return std::nullopt;
    a.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      // hasPort is set by the colon alone. "[::1]:" therefore reaches validPort with an empty port
      // and is refused, instead of passing as a host without a port.
      a.hasPort = true;
      portPart = after.substr(1);
    }
  } else {
    size_t c = authority.find(':');
    std::string_view name = authority.substr(0, c);
    if (c != std::string_view::npos) {
      // A second colon would mean an IPv6 address without brackets, where the port could not be
      // told from the address.
      if (authority.find(':', c + 1) != std::string_view::npos) return std::nullopt;
      a.hasPort = true;
      portPart = authority.substr(c + 1);
    }
    // The lower-case copy serves the checks only; the host is kept in the letter case given.
    std::string lower = asciiLower(name);
    in_addr a4;
    if (::inet_pton(AF_INET, lower.c_str(), &a4) != 1 && !validDNSName(lower)) return std::nullopt;
    a.host = std::string(name);
  }
  if (a.hasPort) {
    if (!validPort(portPart)) return std::nullopt;
    a.port = std::string(portPart);
  }
  return a;
}

namespace {

enum class Mode { Path, Host, Zone, UserPassword, Fragment };

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Tells whether c must be written as an escape in the given part. The same byte can differ by
// part: '/' may stand raw in a path but not in user details. What no case lists, such as a space,
// '%' or a non-ASCII byte, needs escaping. The host and zone list comes first because those parts
// allow characters, such as '<' and '"', that the later rules would escape.
bool shouldEscape(unsigned char c, Mode mode) {
  if (isAlnum(c)) return false;
  if (mode == Mode::Host || mode == Mode::Zone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::Path:
          return c == '?';
        case Mode::UserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::Fragment:
          return false;
        default:
          return true;
      }
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
    }
  }
  return true;
}

// Returns the bare error, so functions with different Result value types can all return it
// directly.
std::unexpected<Error> bad(const char* why) {
  return fail(std::string("некорректный адрес: ") + why, ErrorKind::Invalid);
}

// Decodes escapes and, for a host or zone, also refuses characters that may not stand there. A '+'
// stays a plus; it is not turned into a space.
Result<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return bad("неполная %-последовательность");
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return bad("неверная %-последовательность");
      // In a host, hi < 8 means the escape stands for an ASCII byte, and of those only "%25" is
      // let through. "%41" is refused, while "%C3" decodes.
      if (mode == Mode::Host && hi < 8 && s.substr(i, 3) != "%25")
        return bad("неверная %-последовательность в имени узла");
      if (mode == Mode::Zone) {
        unsigned v = static_cast<unsigned>(hi * 16 + lo);
        // A zone may escape '%', a space and whatever may stand raw in a host. So "%41" decodes
        // here, but "%2F" is refused.
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(static_cast<unsigned char>(v), Mode::Host))
          return bad("неверная %-последовательность в зоне");
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    // Raw bytes from 0x80 up are let through, so a UTF-8 host name passes unchanged.
    if ((mode == Mode::Host || mode == Mode::Zone) && c < 0x80 && shouldEscape(c, mode))
      return bad("недопустимый символ в имени узла");
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Accepts some characters that shouldEscape would escape in a path, such as '[' and ']'. A '%'
// passes without a look at its digits; escapedPath leaves that to unescape.
bool validEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        continue;
      default:
        if (shouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// p includes its colon. An empty string and a lone ":" both pass, and the number's range is not
// checked.
bool validOptionalPort(std::string_view p) {
  if (p.empty()) return true;
  if (p[0] != ':') return false;
  for (char c : p.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return bad("нет закрывающей ']' в имени узла");
    if (!validOptionalPort(host.substr(i + 1))) return bad("некорректный порт");
    // "%25" inside the brackets starts a zone, which has looser escape rules than the address, so
    // three pieces are decoded apart. "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0" and
    // "]:80" and comes out as "[fe80::1%en0]:80".
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      std::string h1 = MX_TRY(unescape(host.substr(0, zone), Mode::Host));
      std::string h2 = MX_TRY(unescape(host.substr(zone, i - zone), Mode::Zone));
      std::string h3 = MX_TRY(unescape(host.substr(i), Mode::Host));
      return h1 + h2 + h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    if (!validOptionalPort(host.substr(i))) return bad("некорректный порт");
  }
  return unescape(host, Mode::Host);
}

// Well-formed "%XX" escapes of any byte.
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

// A host under HostRule::AsTyped, kept as typed.
Result<std::string> hostAsTyped(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return bad("нет закрывающей ']' в имени узла");
    if (!validOptionalPort(host.substr(close + 1))) return bad("некорректный порт");
    if (!validIPv6(host.substr(1, close - 1))) return bad("неверный адрес IPv6");
    return std::string(host);
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) return bad("некорректный порт");
  std::string_view name = host.substr(0, colon);
  // The list holds no ':', and only the last colon was cut off as the port's, so "a:b:80" is
  // refused here. Non-ASCII bytes pass.
  for (unsigned char c : name)
    if (!isAlnum(c) && c < 0x80 &&
        std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) == std::string_view::npos)
      return bad("недопустимый символ в имени узла");
  if (!validEscapes(name)) return bad("неверная %-последовательность в имени узла");
  return std::string(host);
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (isAlnum(c)) continue;
    // strchr also finds the terminating NUL of its list, so a zero byte has to be ruled out
    // separately. '%' is accepted without its digits, which unescape checks afterwards in parse.
    if (std::strchr("-._:~!$&'()*+,;=%@", c) && c != 0) continue;
    return false;
  }
  return true;
}

}  // namespace

// Drops the port and the brackets: "[::1]:80" gives "::1" and "h:80" gives "h".
std::string URL::hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t i = h.find(']');
    if (i != std::string_view::npos) return std::string(h.substr(1, i - 1));
  }
  size_t c = h.find(':');
  if (c != std::string_view::npos) return std::string(h.substr(0, c));
  return std::string(h);
}

std::string URL::port() const {
  std::string_view h = host;
  size_t c = h.rfind(':');
  if (c == std::string_view::npos) return "";
  if (!h.empty() && h[0] == '[') {
    size_t r = h.find(']');
    // A last colon before the ']' belongs to the IPv6 address: "[::1]" has no port.
    if (r == std::string_view::npos || c < r) return "";
  }
  std::string_view p = h.substr(c + 1);
  for (char ch : p)
    if (ch < '0' || ch > '9') return "";
  return std::string(p);
}

// parse leaves rawPath empty when escaping path gives the typed text back, so either branch yields
// the path as it was typed.
std::string URL::writtenPath() const { return rawPath.empty() ? escapePath(path) : rawPath; }

std::string URL::escapedPath() const {
  // rawPath counts only while it still decodes to path. With path "/a/b" a rawPath of "/a%2Fb" is
  // returned as it is; once path is changed to something else, the stale rawPath is passed over
  // and path is escaped afresh.
  if (!rawPath.empty() && validEncoded(rawPath, Mode::Path)) {
    auto p = unescape(rawPath, Mode::Path);
    if (p && *p == path) return rawPath;
  }
  return escapePath(path);
}

// parse compares this result with the typed path, so a change to the kept characters also changes
// which URLs carry a rawPath.
std::string escapePath(std::string_view path) { return percentEscape(path, kPathKeep); }

Result<URL> parse(std::string_view raw, ParseOptions options) {
  for (unsigned char c : raw)
    if (c < 0x20 || c == 0x7F) return bad("управляющий символ");
  URL u;
  std::string_view rest = raw;
  std::string_view frag;
  // The fragment is cut before the scheme and query are looked for, so a ':' or '?' in it cannot
  // be taken for a delimiter. It is decoded last, at the label below.
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    frag = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // Without a leading letter there is no scheme, and the text is read as a relative reference.
      // "1a:b" then fails at the check for a colon in the first segment.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return bad("нет схемы");
      for (char ch : rest.substr(0, i))
        u.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
      rest = rest.substr(i + 1);
    }
    break;
  }
  size_t q = rest.find('?');
  // A lone '?' at the end is recorded in forceQuery, since an empty rawQuery could not show that
  // it was there. For "p?a?" the first '?' is not the last character, so rawQuery is "a?".
  if (q != std::string_view::npos && q == rest.size() - 1) {
    u.forceQuery = true;
    rest = rest.substr(0, q);
  } else if (q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
    if (options.checkQueryEscapes && !validEscapes(u.rawQuery))
      return bad("неверная %-последовательность в параметрах");
  }
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      // With a scheme but no slash after it, the remainder stays undecoded: "mailto:a@b" has the
      // opaque part "a@b" and neither host nor path.
      u.opaque = std::string(rest);
      // The variables between here and the label stay in inner blocks, because a goto may not jump
      // into the scope of an initialised variable.
      goto fragment;
    }
    std::string_view seg = rest.substr(0, rest.find('/'));
    if (seg.find(':') != std::string_view::npos) return bad("двоеточие в первом сегменте пути");
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t s = authority.find('/'); s != std::string_view::npos) {
      rest = authority.substr(s);
      authority = authority.substr(0, s);
    }
    // The last '@' ends the user details, so "u@v@h" has the user "u@v" and the host "h".
    size_t at = authority.rfind('@');
    std::string_view hostPart = at == std::string_view::npos ? authority : authority.substr(at + 1);
    u.host = MX_TRY(options.host == HostRule::AsTyped ? hostAsTyped(hostPart) : parseHost(hostPart));
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return bad("некорректные сведения о пользователе");
      u.hasUser = true;
      // The cut comes before decoding, so an escaped colon stays in the name: "a%3Ab:c" gives the
      // user "a:b" and the password "c".
      size_t colon = userinfo.find(':');
      if (colon == std::string_view::npos) {
        u.user = MX_TRY(unescape(userinfo, Mode::UserPassword));
      } else {
        u.user = MX_TRY(unescape(userinfo.substr(0, colon), Mode::UserPassword));
        u.password = MX_TRY(unescape(userinfo.substr(colon + 1), Mode::UserPassword));
        u.hasPassword = true;
      }
    }
  }
  {
    u.path = MX_TRY(unescape(rest, Mode::Path));
    // The typed form is kept only when decoding lost something. "/a%2Fb" decodes to "/a/b", which
    // does not escape back to the same text, so rawPath holds the original.
    if (escapePath(u.path) != rest) u.rawPath = std::string(rest);
  }
fragment:
  // A bare '#' at the end leaves hasFragment false, whereas split sets its flag for it.
  if (!frag.empty()) {
    u.fragment = MX_TRY(unescape(frag, Mode::Fragment));
    u.hasFragment = true;
  }
  return u;
}

// The host comes back without brackets and the port as plain text, unchecked and possibly empty:
// "[::1]:80" gives "::1" and "80", "h:" gives "h" and "". Text without a colon gives nullopt.
std::optional<HostPort> splitHostPort(std::string_view hp) {
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  HostPort r;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 != colon) return std::nullopt;  // "[::1]x:80" or "[::1]" without a port
    r.host = std::string(hp.substr(1, end - 1));
  } else {
    r.host = std::string(hp.substr(0, colon));
    if (r.host.find(':') != std::string::npos) return std::nullopt;  // too many colons
  }
  if (r.host.find('[') != std::string::npos || r.host.find(']') != std::string::npos) return std::nullopt;
  r.port = std::string(hp.substr(colon + 1));
  if (r.port.find('[') != std::string::npos || r.port.find(']') != std::string::npos) return std::nullopt;
  return r;
}

// Judges address literals only and looks nothing up, so "localhost" gives false.
bool isLoopbackIP(std::string_view host) {
  std::string h(host);
  in_addr a4;
  if (h.find(':') == std::string::npos) {
    if (::inet_pton(AF_INET, h.c_str(), &a4) != 1) return false;
    return (ntohl(a4.s_addr) >> 24) == 127;
  }
  // inet_pton takes no zone, so "::1%lo" is cut to "::1" first.
  if (size_t z = h.find('%'); z != std::string::npos) h.resize(z);
  in6_addr a6;
  if (::inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  // An IPv4-mapped loopback (::ffff:127.x.y.z) is loopback too.
  if (IN6_IS_ADDR_V4MAPPED(&a6)) return a6.s6_addr[12] == 127;
  return false;
}

}  // namespace molvex::url
