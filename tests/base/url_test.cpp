// The address parts as typed, the authority's host and port rules, the
// origin key and the percent-encoder.
#include "base/url.h"

#include <gtest/gtest.h>

namespace molvex::url {
namespace {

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
    EXPECT_EQ(print(*p), c.in);
  }
  for (const char* bad : {"https:/host/x", "lab", "://lab", "1https://lab", "ht tp://lab", "a/b://lab", "mailto:x"})
    EXPECT_FALSE(split(bad)) << bad;
}

TEST(URLAuthority, HostAndPortRules) {
  struct Case {
    const char* in;
    const char* key;  // nullptr: refused
    bool ipv6;
  };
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
    if (c.key == nullptr) {
      EXPECT_FALSE(a);
      continue;
    }
    ASSERT_TRUE(a);
    EXPECT_EQ(a->originKey(), c.key);
    EXPECT_EQ(a->isIPv6(), c.ipv6);
  }
  EXPECT_TRUE(splitAuthority(std::string(63, 'a') + ".ru"));
  EXPECT_FALSE(splitAuthority(std::string(64, 'a') + ".ru"));
  auto a = splitAuthority("Lab:0443");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "Lab");
  EXPECT_TRUE(a->hasPort);
  EXPECT_EQ(a->port, "0443");
}

TEST(URLEscape, KeepsLettersDigitsAndTheGivenBytes) {
  EXPECT_EQ(percentEscape("aZ09-._~ /?%п\x7f", ""), "aZ09%2D%2E%5F%7E%20%2F%3F%25%D0%BF%7F");
  EXPECT_EQ(percentEscape("aZ09-._~ /?%", "-._~/%"), "aZ09-._~%20/%3F%");
  EXPECT_EQ(percentEscape(std::string("\0x", 2), "x"), "%00x");
  EXPECT_EQ(percentEscape("", "-"), "");
}

}  // namespace
}  // namespace molvex::url
