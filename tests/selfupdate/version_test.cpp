/*
 * Pins which texts the updater accepts as versions, keys and feed addresses, by feeding literals
 * to its parsing functions and comparing only the verdict or the derived value. Each test stands
 * alone: they share no state and may run in any order. Most tables put accepted texts first and
 * then near misses, so a loosened parser fails on the row naming the text.
 */
#include "selfupdate/version.h"

#include <gtest/gtest.h>

#include "selfupdate/feed.h"
#include "selfupdate/update.h"

namespace molvex::selfupdate {
namespace {

TEST(UpdateVersion, TextRule) {
  struct Row {
    const char* text;
    bool valid;
  };
  // The list type is spelled out because nested braces have no type of their own to deduce Row
  // from.
  for (const Row& r : std::initializer_list<Row>{
           {"3.0.5", true},
           {"0.0.0", true},
           {"18446744073709551615.0.1", true},
           {"18446744073709551616.0.1", false},  // past 64 bits
           {"01.2.3", false},
           {"1.02.3", false},
           {"1.2", false},
           {"1.2.3.4", false},
           {"1.2.-3", false},
           {"+1.2.3", false},
           {"1..3", false},
           {" 1.2.3", false},
           {"1.2.3 ", false},
           {"1.2.3\n", false},
           {"1.2.", false},
           {"", false},
           {"1.2.3a", false},
           {"１.2.3", false},  // full-width digit
       }) {
    EXPECT_EQ(parseUpdateVersion(r.text).has_value(), r.valid) << r.text;
  }
}

TEST(UpdateVersion, ComparesComponentsAsNumbers) {
  // The result is dereferenced without a check, so pass only texts the parser accepts.
  auto v = [](const char* t) { return *parseUpdateVersion(t); };
  // Compared as text, "1.10.0" would sort before "1.9.9", since '1' comes before '9'.
  EXPECT_TRUE(v("1.10.0").newerThan(v("1.9.9")));
  EXPECT_FALSE(v("1.9.9").newerThan(v("1.10.0")));
  // Equal versions are not newer: the comparison is strict.
  EXPECT_FALSE(v("3.0.5").newerThan(v("3.0.5")));
  EXPECT_TRUE(v("3.0.1000000").newerThan(v("3.0.5")));
  EXPECT_TRUE(v("2.0.0").newerThan(v("1.99.99")));
  // The two majors differ by one at the top of 64 bits. As doubles both would round to 2^64, and
  // the minors 0 and 99 would then give the opposite answer.
  EXPECT_TRUE(v("18446744073709551615.0.0").newerThan(v("18446744073709551614.99.99")));
}

// Narrower than the parser: a component of 999999 passes and 1000000 does not, though the
// comparison test above parses "3.0.1000000".
TEST(UpdateVersion, HandOffRule) {
  EXPECT_TRUE(installerVersion("3.0.6"));
  EXPECT_TRUE(installerVersion("999999.0.999999"));
  EXPECT_FALSE(installerVersion("3.0.1000000"));
  EXPECT_FALSE(installerVersion("3.0.6\n"));
  EXPECT_FALSE(installerVersion("3.0"));
  EXPECT_FALSE(installerVersion("3.0.6.1"));
  EXPECT_FALSE(installerVersion("3..6"));
}

TEST(UpdateKey, TrimmedStrictBase64Of32Bytes) {
  const std::string good = "/x2/nJR5ko9GcvYJC68EjHpGK5ngSGGbHWH2lodbf2k=";
  EXPECT_TRUE(decodeUpdateKey(good));
  EXPECT_TRUE(decodeUpdateKey(" \t\n" + good + "\r\n"));
  // 32 bytes take 43 base64 digits and one "=". Those digits hold 258 bits, two more than needed,
  // and the spare ones must be zero: 'k' is 36 (100100), while 'l' is 37 (100101) and is refused.
  for (const std::string& bad : {
           std::string("/x2/nJR5ko9GcvYJC68EjHpGK5ngSGGbHWH2lodbf2k"),    // no padding
           std::string("/x2/nJR5ko9GcvYJC68EjH pGK5ngSGGbHWH2lodbf2k="),  // space inside
           std::string("/x2/nJR5ko9GcvYJC68EjHpGK5ngSGGbHWH2lodbf2l="),   // unused bits set
           std::string("_x2_nJR5ko9GcvYJC68EjHpGK5ngSGGbHWH2lodbf2k="),   // URL alphabet
           std::string("AAAA"),                                           // 3 bytes
           std::string("/x2/nJR5ko9GcvYJC68EjHpGK5ngSGGbHWH2lodbf2kA"),   // 33 bytes
           std::string(""),
       }) {
    EXPECT_FALSE(decodeUpdateKey(bad)) << bad;
  }
}

TEST(UpdateFeedAddress, Rule) {
  struct Row {
    const char* url;
    bool valid;
  };
  // Only one spelling of an address passes: a space must be written "%20", yet "%61" is refused
  // because a plain "a" needs no escape. A bare "?" counts as a query even with nothing after it.
  for (const Row& r : std::initializer_list<Row>{
           {"https://distr.example/distr/pelorin/desktop.json", true},
           {"https://distr.example:8443/distr/pelorin/desktop.json", true},
           {"https://127.0.0.1:4443/distr/pelorin/desktop.json", true},
           {"https://distr.example/distr/pelorin/a%20b.json", true},
           {"http://distr.example/distr/pelorin/desktop.json", false},
           {"HTTPS://distr.example/distr/pelorin/desktop.json", false},
           {"https://user@distr.example/distr/pelorin/desktop.json", false},
           {"https://user:pw@distr.example/distr/pelorin/desktop.json", false},
           {"https://distr.example/distr/pelorin/desktop.json?", false},
           {"https://distr.example/distr/pelorin/desktop.json?x=1", false},
           {"https://distr.example/distr/pelorin/desktop.json#top", false},
           {"https://distr.example/distr/pelorin/", false},
           {"https://distr.example", false},
           {"https://distr.example/distr\\pelorin/desktop.json", false},
           {"https:///distr/pelorin/desktop.json", false},
           {"https://distr.example/distr/pelorin/a%2fb.json", false},  // lower-case escape
           {"https://distr.example/distr/pelorin/%61.json", false},    // needless escape
           {"https://distr.example/distr/pelorin/a b.json", false},
           {"https://distr.example/distr/pelorin/dé.json", false},
           {"desktop.json", false},
       }) {
    EXPECT_EQ(updateFeedURL(r.url), r.valid) << r.url;
  }
}

TEST(UpdateFeedAddress, PackageLiesBesideTheFeed) {
  // The last path segment is replaced, and the host, port and folder stay as they were.
  EXPECT_EQ(packageURL("https://distr.example:8443/distr/pelorin/desktop.json", "MolvexPelorin.exe"),
            "https://distr.example:8443/distr/pelorin/MolvexPelorin.exe");
}

}  // namespace
}  // namespace molvex::selfupdate
