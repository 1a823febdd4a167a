// The detached CMS reader against signatures made by openssl cms and
// byte-exact splices of them (make_cms_fixtures.py), and its DER element
// readers on hand-made encodings.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "signature/cms.h"
#include "signature/detail/cms.h"
#include "signature/detail/der.h"
#include "support/tempdir.h"

namespace molvex::signature {
namespace {

using detail::ASN1Class;

// These texts are compared in full, so a change of wording in the reader has to be made here too.
constexpr const char* kMalformed = "не удалось прочитать отсоединённую подпись CMS";
constexpr const char* kAttached = "принимается только отсоединённая подпись без содержимого документа";
constexpr const char* kOneSigner = "подпись должна содержать ровно одного подписанта";
constexpr const char* kSignerChanged = "криптосервис изменил данные подписанта или исходную подпись";
constexpr const char* kContainerChanged = "криптосервис изменил неизменяемые поля контейнера подписи";

// Generates the fixture files once for the whole suite, since starting Python and openssl for each
// test would be slow. The tests only read from the shared folder and must not alter it.
class CMSFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The folder is held by pointer so that it is created when the suite starts and deleted when
    // it ends, not during the program's static initialisation and teardown.
    dir_ = new test::TempDir;
    const std::string cmd = "/usr/bin/python3 -I " + std::string(MOLVEX_SOURCE_DIR) +
                            "/tests/signature/make_cms_fixtures.py " + dir_->path();
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::string fixture(const std::string& name) { return test::readTestFile(dir_->file(name)); }

  static test::TempDir* dir_;
};
test::TempDir* CMSFixtures::dir_ = nullptr;

// error is tested by its first character, so "" stands for success. With ownDER the file is a
// signature in its own right and must come back byte for byte; otherwise it is another form of
// detached.der and must give the same DER and identity.
struct ReadCase {
  const char* file;
  const char* error;  // empty: reads, with the DER of detached.der unless ownDER
  bool ownDER = false;
};

TEST_F(CMSFixtures, ReadsOnlyTheDetachedSingleSignerShape) {
  const std::string der = fixture("detached.der");
  // Everything below is measured against this one reading, so the test stops here if it fails.
  const auto reference = detail::readDetached(der);
  ASSERT_TRUE(reference.has_value()) << reference.error().text();
  EXPECT_EQ(reference->der, der);

  const std::vector<ReadCase> cases = {
      {"detached.der", ""},
      {"detached.b64", ""},  // 64-character lines
      {"crlf.b64", ""},      // carriage returns, a leading line break and trailing spaces
      {"keyid.der", "", true},
      {"extended.der", "", true},
      {"space.b64", kMalformed},
      {"linefeed-first.der", kMalformed},  // taken as base64
      {"stream.der", kMalformed},          // indefinite lengths
      {"trailing.der", kMalformed},
      {"noattr.der", kMalformed},
      {"nodetach.der", kAttached},
      {"two.der", kOneSigner},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string raw = fixture(c.file);
    auto got = detail::readDetached(raw);
    // The public DetachedDER and the internal readDetached get the same bytes and must agree, both
    // on the DER they return and on the text of the error.
    auto plain = DetachedDER(raw);
    if (*c.error != 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
      ASSERT_FALSE(plain.has_value());
      EXPECT_EQ(plain.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(*plain, got->der);
    if (c.ownDER) {
      EXPECT_EQ(got->der, raw);
    } else {
      EXPECT_EQ(got->der, der);
      EXPECT_EQ(got->identity, reference->identity);
    }
  }
  // An attached signature is refused, but not as malformed, so callers can tell the two reasons
  // apart by the error value and need not compare texts.
  EXPECT_FALSE(DetachedDER(fixture("nodetach.der")).error().is(detail::errMalformedCMS));
  EXPECT_TRUE(DetachedDER(fixture("stream.der")).error().is(detail::errMalformedCMS));
}

TEST_F(CMSFixtures, IdentityIsTheSignerAndTheContainer) {
  const std::string der = fixture("detached.der");
  auto id = detail::readDetached(der);
  ASSERT_TRUE(id.has_value());
  // Each part is a complete encoding found in the signature as it is.
  for (const std::string& part : id->identity.container) EXPECT_NE(der.find(part), std::string::npos);
  for (const std::string& part : id->identity.signer) EXPECT_NE(der.find(part), std::string::npos);
  // The first byte of each part is its DER identifier and shows which field sits at which index.
  // In the container, 0x31 is the set of digest algorithms and 0x30 the sequence describing the
  // content. In the signer, 0x02 is the version integer, 0xa0 the signed attributes under tag [0],
  // and 0x04 the octet string of the signature value.
  EXPECT_EQ(id->identity.container[0][0], '\x31');
  EXPECT_EQ(id->identity.container[1][0], '\x30');
  EXPECT_EQ(id->identity.signer[0][0], '\x02');
  EXPECT_EQ(id->identity.signer[3][0], '\xa0');
  EXPECT_EQ(id->identity.signer[5][0], '\x04');

  auto keyid = detail::readDetached(fixture("keyid.der"));
  ASSERT_TRUE(keyid.has_value());
  EXPECT_EQ(keyid->identity.signer[1][0], '\x80');  // subject key identifier
}

// before is the signature as it was handed out and after is what came back. An empty error means
// the second is accepted as the same signer.
struct SameCase {
  const char* before;
  const char* after;
  const char* error;
};

TEST_F(CMSFixtures, SameSignerAllowsOnlyAdditions) {
  // The two inputs need not share a form: DER against base64 of the same signature passes. A
  // changed signature value, signed attribute or signer identifier is reported as a changed
  // signer, a changed digest algorithm as a changed container. Both sides are also read in full
  // first, so an attached before or a malformed after gives the reader's own error.
  const std::vector<SameCase> cases = {
      {"detached.der", "detached.der", ""},
      {"detached.der", "detached.b64", ""},
      {"detached.b64", "extended.der", ""},  // a certificate and an unsigned attribute added
      {"detached.der", "sigvalue.der", kSignerChanged},
      {"detached.der", "signedattr.der", kSignerChanged},
      {"detached.der", "keyid.der", kSignerChanged},
      {"detached.der", "digestalg.der", kContainerChanged},
      {"detached.der", "two.der", kOneSigner},
      {"nodetach.der", "detached.der", kAttached},
      {"detached.der", "trailing.der", kMalformed},
  };
  for (const SameCase& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " / " + c.after);
    auto r = SameDetachedSigner(fixture(c.before), fixture(c.after));
    if (*c.error == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

TEST(CMSLimits, RawAndDecodedSizes) {
  // Empty input, one byte over the raw limit, white space alone and padding alone all end in the
  // same message as a broken encoding.
  for (const std::string& raw :
       {std::string(), std::string(detail::kMaxDetachedInput + 1, 'A'), std::string("\n\r \t"), std::string("====")}) {
    auto r = DetachedDER(raw);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), kMalformed);
  }
  // Base64 of more than 16 MiB within the raw limit.
  std::string big = base64Encode(std::string((16 << 20) + 3, '\x30'));
  // The 16,777,219 bytes make 5,592,407 groups of four, or 22,369,628 characters. This check
  // ensures that the raw limit lets them through, so the refusal below comes from something other
  // than the size of the text.
  ASSERT_LE(big.size(), detail::kMaxDetachedInput);
  // M has the value 12, bits 001100, and the D after it supplies two zero bits, so the first
  // decoded byte is 0x30, the identifier of a sequence.
  big.front() = 'M';
  auto r = DetachedDER(big);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), kMalformed);
}

struct ElementCase {
  const char* name;
  std::string bytes;
  bool ok;
  size_t left = 0;  // bytes after the element when ok
};

TEST(DERElements, StrictDefiniteLengths) {
  using namespace std::string_literals;
  // The s suffix makes strings that keep their zero bytes. Literals are split where letters such
  // as "ab" follow an escape, as they would otherwise be read as more hex digits. 0x81 0x80 is one
  // length byte meaning 128, the smallest length that needs the long form; 0x81 0x05 is refused
  // because 5 fits the short form, and 0x82 0x00 0x80 because 128 needs no second byte. The tag
  // 0x1f 0x04 is refused because 4 fits a single-byte tag.
  const std::vector<ElementCase> cases = {
      {"short form",
       "\x04\x02"
       "ab"s,
       true},
      {"followed",
       "\x04\x01"
       "ab"s,
       true, 1},
      {"empty contents", "\x04\x00"s, true},
      {"long form", "\x04\x81\x80"s + std::string(128, 'x'), true},
      {"long form for a short length",
       "\x04\x81\x05"
       "abcde"s,
       false},
      {"leading zero length byte", "\x04\x82\x00\x80"s + std::string(128, 'x'), false},
      {"indefinite",
       "\x24\x80\x04\x01"
       "a\x00\x00"s,
       false},
      {"five length bytes", "\x04\x85\x00\x00\x00\x00\x01x"s, false},
      {"longer than what remains",
       "\x04\x03"
       "ab"s,
       false},
      {"no length", "\x04"s, false},
      {"high tag for a low number", "\x1f\x04\x01x"s, false},
      {"high tag with a leading zero digit", "\x1f\x80\x21\x01x"s, false},
  };
  for (const ElementCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The reader moves this view past the element it takes, so what remains in it shows how far
    // the reading went.
    std::string_view cursor = c.bytes;
    auto e = detail::takeAnyASN1(cursor);
    EXPECT_EQ(e.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(cursor.size(), c.left);
      // encoding covers the identifier and length bytes as well as the contents. For the
      // "followed" case that is 3 of 4 bytes, with 1 left.
      EXPECT_EQ(e->encoding.size(), c.bytes.size() - c.left);
    } else {
      // A failed read leaves the cursor where it was, so a caller may try another kind of element
      // at the same place.
      EXPECT_EQ(cursor.size(), c.bytes.size());
    }
  }

  // A high tag number reads; class, number and form must all match.
  const std::string high = "\xbf\x21\x01x"s;  // [33] constructed
  // 0xbf is binary 10 1 11111: context-specific, constructed, with the number in the bytes that
  // follow. 0x21 is 33, and the length 1 covers the single "x".
  std::string_view cursor = high;
  // These attempts differ from the encoding in one property each, first the form and then the
  // class. Since neither moves the cursor, the third attempt can still read the element.
  EXPECT_FALSE(detail::takeASN1(cursor, ASN1Class::ContextSpecific, 33, false));
  EXPECT_FALSE(detail::takeASN1(cursor, ASN1Class::Universal, 33, true));
  EXPECT_EQ(cursor.size(), high.size());
  auto e = detail::takeASN1(cursor, ASN1Class::ContextSpecific, 33, true);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->contents, "x");
  EXPECT_TRUE(cursor.empty());
}

TEST(DERElements, IdentifiersAlgorithmsAndAttributes) {
  using namespace std::string_literals;
  const std::string sha256 = "\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01"s;
  for (const auto& [bytes, ok] : std::vector<std::pair<std::string, bool>>{
           {sha256, true},
           {"\x06\x00"s, false},
           {"\x06\x02\x2a\x86"s, false},      // unfinished subidentifier
           {"\x06\x03\x2a\x80\x01"s, false},  // leading zero digit
           {"\x26\x01\x2a"s, false},          // constructed
       }) {
    std::string_view cursor = bytes;
    auto oid = detail::takeOID(cursor);
    EXPECT_EQ(oid.has_value(), ok) << hexEncode(bytes);
    if (ok) {
      // takeOID returns the contents only, so the tag and the one length byte are cut off before
      // comparing.
      EXPECT_EQ(*oid, std::string_view(bytes).substr(2));
    }
  }

  // The length is written as a single byte, so this helper is good only for contents under 128
  // bytes. The longest here is far below: an attribute holds 11 bytes of identifier and 4 of set,
  // 15 in all.
  auto seq = [](const std::string& inner) { return "\x30"s + static_cast<char>(inner.size()) + inner; };
  const std::string null = "\x05\x00"s;
  // An algorithm is an identifier followed by at most one parameter element, whose kind is not
  // checked. A second parameter, a missing identifier or an empty sequence is refused.
  for (const auto& [bytes, ok] : std::vector<std::pair<std::string, bool>>{
           {seq(sha256), true},
           {seq(sha256 + null), true},
           {seq(sha256 + "\x30\x00"s), true},  // parameters of any kind
           {seq(sha256 + null + null), false},
           {seq(null), false},
           {seq(""), false},
       }) {
    std::string_view cursor = bytes;
    EXPECT_EQ(detail::takeAlgorithm(cursor).has_value(), ok) << hexEncode(bytes);
    // Success must consume the whole sequence, while failure must leave bytes in the cursor.
    EXPECT_EQ(cursor.empty(), ok);
  }

  auto set = [](const std::string& inner) { return "\x31"s + static_cast<char>(inner.size()) + inner; };
  // The smallest valid attribute: an identifier and a set with one value.
  const std::string attr = seq(sha256 + set(null));
  // The input is the run of attributes without an outer tag. It must hold at least one attribute,
  // repeated ones are accepted, and each needs an identifier and a set that is not empty. Nothing
  // may follow the set inside an attribute or the last attribute in the run.
  for (const auto& [contents, ok] : std::vector<std::pair<std::string, bool>>{
           {attr, true},
           {attr + attr, true},
           {"", false},
           {seq(sha256 + set("")), false},
           {seq(sha256), false},
           {seq(sha256 + set(null) + null), false},
           {attr + null, false},
           {seq(null + set(null)), false},
       }) {
    EXPECT_EQ(detail::validCMSAttributes(contents), ok) << hexEncode(contents);
  }
}

}  // namespace
}  // namespace molvex::signature
