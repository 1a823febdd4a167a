#include "base/url.h"

#include <arpa/inet.h>

#include "base/text.h"

namespace molvex::url {

namespace {

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool validLabel(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  for (unsigned char c : l)
    if (!isAlnum(c) && c != '-') return false;
  return true;
}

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

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 10) return false;
  long long n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n >= 1 && n <= 65535;
}

}  // namespace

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

std::string print(const Parts& p) {
  std::string out = p.scheme + "://" + p.authority + p.path;
  if (p.hasQuery) out += "?" + p.query;
  if (p.hasFragment) out += "#" + p.fragment;
  return out;
}

std::string Authority::originKey() const { return hasPort ? host + ":" + port : host; }

std::optional<Authority> splitAuthority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  Authority a;
  std::string_view portPart;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string inner(authority.substr(1, close - 1));
    in6_addr a6;
    if (::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return std::nullopt;
    a.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      a.hasPort = true;
      portPart = after.substr(1);
    }
  } else {
    size_t c = authority.find(':');
    std::string_view name = authority.substr(0, c);
    if (c != std::string_view::npos) {
      if (authority.find(':', c + 1) != std::string_view::npos) return std::nullopt;
      a.hasPort = true;
      portPart = authority.substr(c + 1);
    }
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

}  // namespace molvex::url
