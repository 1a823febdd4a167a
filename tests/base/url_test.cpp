// The address parts as typed, the authority's host and port rules, the
// origin key and the percent-encoder.
#include "base/url.h"

#include <gtest/gtest.h>

namespace molvex::url {
namespace {

// Pins split as a pure cut of the text: nothing is decoded and no letter changes case, so "HTTPS"
// and "Lab:8443" come back as typed.
TEST(URLSplit, PartsAsTyped) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* authority;
    const char* path;
    bool hasQuery;
    const char* query;
    bool hasFragment;
    const char* fragment;
  };
  // The first '#' ends everything before it, so in "#a?b/c" the '?' belongs to the fragment. In
  // "?a/b#c" the slash belongs to the query because the authority ended at the '?'.
  const Case cases[] = {
      {"https://lab.example.com", "https", "lab.example.com", "", false, "", false, ""},
      {"HTTPS://Lab:8443/a/b?x=1#top", "HTTPS", "Lab:8443", "/a/b", true, "x=1", true, "top"},
      {"https://lab?", "https", "lab", "", true, "", false, ""},
      {"https://lab#", "https", "lab", "", false, "", true, ""},
      {"https://lab#a?b/c", "https", "lab", "", false, "", true, "a?b/c"},
      {"https://lab?a/b#c", "https", "lab", "", true, "a/b", true, "c"},
      {"https:///host/x", "https", "", "/host/x", false, "", false, ""},
      {"https://user@lab/", "https", "user@lab", "/", false, "", false, ""},
      {"a+b.c-d://x", "a+b.c-d", "x", "", false, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto p = split(c.in);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->authority, c.authority);
    EXPECT_EQ(p->path, c.path);
    EXPECT_EQ(p->hasQuery, c.hasQuery);
    EXPECT_EQ(p->query, c.query);
    EXPECT_EQ(p->hasFragment, c.hasFragment);
    EXPECT_EQ(p->fragment, c.fragment);
    // Printing must give back the exact input, which needs the flags: without them a bare trailing
    // '?' or '#' would be lost.
    EXPECT_EQ(print(*p), c.in);
  }
  // Refusals: one slash or none after the colon, no scheme or an empty one, and a scheme that
  // starts with a digit or holds a space or a slash.
  for (const char* bad : {"https:/host/x", "lab", "://lab", "1https://lab", "ht tp://lab", "a/b://lab", "mailto:x"})
    EXPECT_FALSE(split(bad)) << bad;
}

// These rules are narrower than those of parse: "lab:", "user@lab" and "a_b" are refused here. The
// key keeps case and leading zeros, so "lab:0443" is not folded into "lab:443".
TEST(URLAuthority, HostAndPortRules) {
  struct Case {
    const char* in;
    const char* key;  // nullptr: refused
    bool ipv6;
  };
  // Ports run from 1 to 65535 in digits only, hence the pairs 65535/65536 and 1/0. One trailing
  // dot is accepted, but an empty label ("." or "a..b") or a hyphen at either end of the host is
  // not.
  const Case cases[] = {
      {"lab.example.com", "lab.example.com", false},
      {"Lab.Example.COM", "Lab.Example.COM", false},
      {"lab.", "lab.", false},
      {"localhost:1", "localhost:1", false},
      {"lab:0443", "lab:0443", false},
      {"lab:65535", "lab:65535", false},
      {"10.0.0.5:80", "10.0.0.5:80", false},
      {"[::1]", "[::1]", true},
      {"[FE80::1]:8443", "[FE80::1]:8443", true},
      {"a-b.c1", "a-b.c1", false},
      {"lab:", nullptr, false},
      {"lab:0", nullptr, false},
      {"lab:65536", nullptr, false},
      {"lab:+1", nullptr, false},
      {"lab:1:2", nullptr, false},
      {":80", nullptr, false},
      {"", nullptr, false},
      {".", nullptr, false},
      {"a..b", nullptr, false},
      {"-lab", nullptr, false},
      {"lab-", nullptr, false},
      {"a_b", nullptr, false},
      {"lab%41", nullptr, false},
      {"é.ru", nullptr, false},
      {"user@lab", nullptr, false},
      {"[::1", nullptr, false},
      {"[zz]", nullptr, false},
      {"[::1]x", nullptr, false},
      {"[::1]:", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto a = splitAuthority(c.in);
    // A refused case has no value to look into, so the loop moves on before the result is
    // dereferenced.
    if (c.key == nullptr) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->originKey(), c.key);
    EXPECT_EQ(a->isIPv6(), c.ipv6);
  }
  // A DNS label holds at most 63 bytes; the pair sits on both sides of that limit.
  EXPECT_TRUE(splitAuthority(std::string(63, 'a') + ".ru"));
  EXPECT_FALSE(splitAuthority(std::string(64, 'a') + ".ru"));
  auto a = splitAuthority("Lab:0443");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "Lab");
  EXPECT_TRUE(a->hasPort);
  EXPECT_EQ(a->port, "0443");
}

// Even '-', '.', '_' and '~' are escaped unless listed as kept. With '%' in the list it passes
// through unchanged, so a caller that keeps it gets no escaping of percent signs.
TEST(URLEscape, KeepsLettersDigitsAndTheGivenBytes) {
  EXPECT_EQ(percentEscape("aZ09-._~ /?%п\x7f", ""), "aZ09%2D%2E%5F%7E%20%2F%3F%25%D0%BF%7F");
  EXPECT_EQ(percentEscape("aZ09-._~ /?%", "-._~/%"), "aZ09-._~%20/%3F%");
  // The explicit length carries the zero byte into the string; a plain literal would end there and
  // test nothing.
  EXPECT_EQ(percentEscape(std::string("\0x", 2), "x"), "%00x");
  EXPECT_EQ(percentEscape("", "-"), "");
}

// Each byte as it stands when it is a letter, a digit or one of kept, else
// "%XX" in upper case.
std::string escapedAs(std::string_view bytes, std::string_view kept) {
  // A second, plain implementation to compare against. The byte must be unsigned: 0xD0 gives the
  // digits 13 and 0, "%D0", while a negative char would index before the table.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kept.find(static_cast<char>(c)) != std::string_view::npos)
      out.push_back(static_cast<char>(c));
    else
      out += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  return out;
}

std::string everyByte() {
  std::string all;
  // The counter is an int because an 8-bit one would wrap before reaching 256 and the loop would
  // not end.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  return all;
}

TEST(URLEscape, PathsKeepTheirDelimitersButTheQuestionMark) {
  EXPECT_EQ(escapePath(everyByte()), escapedAs(everyByte(), "-._~$&+,/:;=@"));
  // The decoded path holds a real '?', which must be escaped again on output or it would begin a
  // query.
  auto u = parse("https://lab/a%3Fb/%D0%BF;x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path, "/a?b/п;x");
  EXPECT_EQ(u->escapedPath(), "/a%3Fb/%D0%BF;x");
  EXPECT_EQ(u->writtenPath(), "/a%3Fb/%D0%BF;x");
  // "/%7e%41" decodes to "/~A", which needs no escapes, so the typed spelling can't be rebuilt
  // from path. It's kept in rawPath, and both output forms must prefer it.
  auto w = parse("https://lab/%7e%41");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->path, "/~A");
  EXPECT_EQ(w->rawPath, "/%7e%41");
  EXPECT_EQ(w->writtenPath(), "/%7e%41");
  EXPECT_EQ(w->escapedPath(), "/%7e%41");
}

// User information escaped with the unreserved characters kept comes back
// byte for byte (the proxy address is built that way).
TEST(URLEscape, UserInformationRoundTrips) {
  // The 256 bytes include ':', '@', '/' and '%', each of which would shift the borders of user,
  // password or host if left bare.
  std::string all = everyByte();
  std::string escaped = percentEscape(all, kUnreserved);
  EXPECT_EQ(escaped, escapedAs(all, "-._~"));
  auto u = parse("http://" + escaped + ":" + escaped + "@proxy:3128");
  ASSERT_TRUE(u) << u.error().text();
  EXPECT_TRUE(u->hasUser && u->hasPassword);
  EXPECT_EQ(u->user, all);
  EXPECT_EQ(u->password, all);
  EXPECT_EQ(u->host, "proxy:3128");
}

// The two host rules side by side; "-" marks a refusal, otherwise the host
// as parse keeps it.
TEST(URLParse, HostRules) {
  struct Case {
    const char* in;
    const char* decoded;
    const char* asTyped;
  };
  // By default an escaped ASCII letter (%41) is refused while %D0%BF is decoded; AsTyped keeps
  // both as text but still refuses the malformed %zz. AsTyped also refuses "a:b:80", "[zz]" and
  // the zone, which the default accepts. An empty port and an empty host pass under both.
  const Case cases[] = {
      {"https://Lab.Example.com:8443/x", "Lab.Example.com:8443", "Lab.Example.com:8443"},
      {"https://lab%41.ru", "-", "lab%41.ru"},
      {"https://lab%D0%BF.ru", "labп.ru", "lab%D0%BF.ru"},
      {"https://labп.ru", "labп.ru", "labп.ru"},
      {"https://lab%zz.ru", "-", "-"},
      {"https://a:b:80", "a:b:80", "-"},
      {"https://a<b>", "a<b>", "-"},
      {"https://a_b~c!$&'()*+,;=", "a_b~c!$&'()*+,;=", "a_b~c!$&'()*+,;="},
      {"https://lab:", "lab:", "lab:"},
      {"https://lab:x", "-", "-"},
      {"https://[::1]:8443", "[::1]:8443", "[::1]:8443"},
      {"https://[zz]", "[zz]", "-"},
      {"https://[fe80::1%25eth0]", "[fe80::1%eth0]", "-"},
      {"https://[::1", "-", "-"},
      {"https://[::1]x", "-", "-"},
      {"https://", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = parse(c.in);
    // Turning a refusal into "-" lets one comparison cover both outcomes; no case expects that
    // text as a real host.
    EXPECT_EQ(d ? d->host : "-", c.decoded);
    auto t = parse(c.in, {.host = HostRule::AsTyped});
    EXPECT_EQ(t ? t->host : "-", c.asTyped);
  }
  auto u = parse("https://[::1]:8443");
  ASSERT_TRUE(u);
  // hostname() drops the brackets that host keeps.
  EXPECT_EQ(u->hostname(), "::1");
  EXPECT_EQ(u->port(), "8443");
}

TEST(URLParse, QueriesAndFragments) {
  auto bare = parse("https://lab/x?");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->forceQuery && bare->hasQuery());
  EXPECT_EQ(bare->rawQuery, "");
  // The query stays raw, so the malformed "%zz" survives unless checkQueryEscapes is set, while
  // the fragment is decoded.
  auto q = parse("https://lab/x?a=%zz#f%20g");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->rawQuery, "a=%zz");
  EXPECT_TRUE(q->hasFragment);
  EXPECT_EQ(q->fragment, "f g");
  EXPECT_FALSE(parse("https://lab/x?a=%zz", {.checkQueryEscapes = true}));
  EXPECT_TRUE(parse("https://lab/x?a=%41", {.checkQueryEscapes = true}));
  auto empty = parse("https://lab#");
  ASSERT_TRUE(empty);
  // Unlike split, parse reports no fragment for a bare '#'.
  EXPECT_FALSE(empty->hasFragment);
  for (const char* bad : {"https://lab/\x01", "https://lab/%", "https://lab/%4", ":x", "1a:b/c"}) {
    auto r = parse(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text().starts_with("некорректный адрес: ")) << bad;
  }
}

// A port separator is required, though the port may be empty: "lab:" passes and "lab" doesn't.
// Brackets are removed from the host, and an unbracketed host may not contain a colon.
TEST(URLHostPort, SplitAndLoopback) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: refused
    const char* port;
  };
  const Case cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:9", "::1", "9"},
      {"lab:", "lab", ""},
      {"lab", nullptr, ""},
      {"a:b:1", nullptr, ""},
      {"[::1]x:80", nullptr, ""},
      {"[::1]", nullptr, ""},
      {"a]:1", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = splitHostPort(c.in);
    if (c.host == nullptr) {
      EXPECT_FALSE(hp);
      continue;
    }
    ASSERT_TRUE(hp);
    EXPECT_EQ(hp->host, c.host);
    EXPECT_EQ(hp->port, c.port);
  }
  for (const char* yes : {"127.0.0.1", "127.255.0.9", "::1", "::1%lo", "::ffff:127.0.0.2"})
    EXPECT_TRUE(isLoopbackIP(yes)) << yes;
  // Only bare address literals count: the name "localhost" and the bracketed form are both
  // refused.
  for (const char* no : {"128.0.0.1", "localhost", "::2", "::ffff:10.0.0.1", "", "[::1]"})
    EXPECT_FALSE(isLoopbackIP(no)) << no;
}

}  // namespace
}  // namespace molvex::url
