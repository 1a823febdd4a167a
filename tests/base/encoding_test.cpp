/*
 * Checks the hex, base32 and base64 codecs in both directions, mostly by encoding bytes and
 * decoding the result back. One table of known vectors serves base32, base64 and base64url, and
 * allBytes() supplies every byte value, NUL included. The other half feeds malformed text to the
 * decoders, which must refuse it with a fixed Russian message instead of repairing it. Base32 and
 * base64url are written without padding, while plain base64 demands it.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace molvex {
namespace {

// The counter is an int because an unsigned char would wrap from 255 to 0 and never end the loop.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

TEST(Hex, EncodeDecode) {
  EXPECT_EQ(hexEncode(""), "");
  // The explicit length 4 is needed: the literal starts with a NUL byte, so building the string
  // from the pointer alone would give an empty one.
  EXPECT_EQ(hexEncode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(hexDecode("0001ABff").value(), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(hexDecode(hexEncode(allBytes())).value(), allBytes());
}

TEST(Hex, InvalidRefused) {
  for (const char* bad : {"0", "abc", "0g", "zz", " 00", "00 ", "+1"}) {
    auto r = hexDecode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "некорректная шестнадцатеричная строка");
    EXPECT_TRUE(r.error().isKind(ErrorKind::Invalid));
  }
}

TEST(Hex, LowerCaseDecodeTakesOnlyWhatHexEncodeWrites) {
  const std::string bytes = allBytes();
  std::string out(bytes.size(), '\0');
  // lowerHexDecode writes through a bare pointer and is given no size, so the caller must provide
  // half as many bytes as there are digits: here 256 for 512.
  ASSERT_TRUE(lowerHexDecode(hexEncode(bytes), reinterpret_cast<unsigned char*>(out.data())));
  EXPECT_EQ(out, bytes);
  unsigned char two[2];
  EXPECT_TRUE(lowerHexDecode("", two));
  for (const char* bad : {"0", "abc", "0A", "AB", "0g", "g0", " 00", "00 ", "+1", "0:"})
    EXPECT_FALSE(lowerHexDecode(bad, two)) << bad;
  // Every byte but the sixteen lower-case digits is refused in either place.
  for (int c = 0; c < 256; ++c) {
    const bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    // Braces with two chars make a two-character string, so c = 0 is tested as a real NUL and does
    // not cut the text short.
    const std::string hi{static_cast<char>(c), '0'}, lo{'0', static_cast<char>(c)};
    EXPECT_EQ(lowerHexDecode(hi, two), digit) << c;
    EXPECT_EQ(lowerHexDecode(lo, two), digit) << c;
  }
}

struct Vector {
  std::string bytes;
  const char* base32;
  const char* base64;
  const char* base64Url;
};

// The last two rows reach the characters where the alphabets differ. The bytes fb ff bf split into
// the six-bit groups 62, 63, 62, 63, which is "+/+/" in base64 and "-_-_" in the URL form.
const Vector kVectors[] = {
    {"", "", "", ""},
    {"f", "MY", "Zg==", "Zg"},
    {"fo", "MZXQ", "Zm8=", "Zm8"},
    {"foo", "MZXW6", "Zm9v", "Zm9v"},
    {"foob", "MZXW6YQ", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "MZXW6YTB", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "MZXW6YTBOI", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff\xbf", "7P736", "+/+/", "-_-_"},
    {"\xfb\xff", "7P7Q", "+/8=", "-_8"},
};

TEST(Base32, KnownVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base32Encode(v.bytes), v.base32);
    EXPECT_EQ(base32Decode(v.base32).value(), v.bytes) << v.base32;
  }
}

TEST(Base32, RoundTripsEveryLength) {
  std::string all = allBytes();
  for (size_t n = 0; n <= 40; ++n) {
    // The slice ends at byte 199 whatever n is, so the inputs have their high bits set; n = 40
    // covers bytes 160 to 199.
    std::string in = all.substr(200 - n, n);
    std::string enc = base32Encode(in);
    // This is 8n/5 rounded up, as each character holds five bits: n = 1 gives 12/5 = 2 and n = 5
    // gives 44/5 = 8.
    EXPECT_EQ(enc.size(), (n * 8 + 4) / 5);
    EXPECT_EQ(base32Decode(enc).value(), in);
  }
  EXPECT_EQ(base32Encode(std::string(16, '\xff')).size(), 26u);
}

TEST(Base32, InvalidRefused) {
  // Leftover bits must be zero so that each byte string has one spelling. "MZ" holds ten bits,
  // eight for the byte and two left over; Z is 11001, so those two are 01 and it is refused, while
  // Y is 11000 and "MY" passes.
  const char* bad[] = {
      "M",           // impossible length
      "MZX",         // impossible length
      "MZXW6A",      // impossible length
      "mzxw6",       // lower case
      "MY======",    // padding
      "MY=",         // padding
      "MZ1",         // not in the alphabet
      "MZ8Q",        // not in the alphabet
      "MZ",          // leftover bits set
      "MZXR",        // leftover bit set
      "MZXW6YTBOJ",  // leftover bit set
      " MY",         // white space
      "MY\n",        // newline
  };
  for (const char* s : bad) {
    auto r = base32Decode(s);
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().text(), "некорректная строка base32");
  }
}

TEST(Base64, KnownVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base64Encode(v.bytes), v.base64);
    EXPECT_EQ(base64Decode(v.base64).value(), v.bytes) << v.base64;
    EXPECT_EQ(base64UrlEncode(v.bytes), v.base64Url);
    EXPECT_EQ(base64UrlDecode(v.base64Url).value(), v.bytes) << v.base64Url;
  }
  EXPECT_EQ(base64Decode(base64Encode(allBytes())).value(), allBytes());
  EXPECT_EQ(base64UrlDecode(base64UrlEncode(allBytes())).value(), allBytes());
}

TEST(Base64, InvalidRefused) {
  const char* bad[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm8",       // padding missing
      "Z===",      // too much padding
      "====",      // only padding
      "Zm9vY===",  // impossible length
      "Zh==",      // trailing bits set
      "Zm9=",      // trailing bits set
      "Zg==Zg==",  // padding inside
      "Zm9v\n",    // newline
      "Zm9v\r\n",  // newline
      " Zm9v",     // white space
      "Zm 9v",     // white space
      "-_8=",      // URL alphabet
      "Zm9v=",     // impossible length
  };
  for (const char* s : bad) {
    auto r = base64Decode(s);
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().text(), "некорректная строка base64");
    EXPECT_TRUE(r.error().isKind(ErrorKind::Invalid));
  }
}

TEST(Base64Url, InvalidRefused) {
  // Here padding itself is an error, as are + and /. "A" and "Zm9vY" leave a single character in
  // the last group, six bits, too few for a byte.
  for (const char* s : {"Zg==", "-_8=", "+/8", "-_9", "A", "Zm9vY", "Zm9v\n", "Zh"}) {
    auto r = base64UrlDecode(s);
    ASSERT_FALSE(r) << s;
    EXPECT_EQ(r.error().text(), "некорректная строка base64");
  }
}

}  // namespace
}  // namespace molvex
