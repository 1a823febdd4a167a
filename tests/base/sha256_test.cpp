/*
 * Checks the SHA-256 and HMAC-SHA-256 functions against fixed digests, and the incremental hasher
 * against the one-shot functions. The hasher tests also fix its state rules: finishing resets it,
 * and a move carries the partial input along.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace molvex {
namespace {

std::string hex(std::string_view raw) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned so that bytes from 0x80 up do not give a negative index; 0xAB becomes "ab".
  for (unsigned char c : raw) {
    out += k[c >> 4];
    out += k[c & 0xf];
  }
  return out;
}

TEST(Sha256, KnownDigests) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.in), c.want) << c.in.size();
    auto raw = sha256(c.in);
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size())), c.want);
  }
}

TEST(Sha256, IncrementalMatchesOneShotAndRestarts) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data += static_cast<char>(i * 7);
  Sha256 h;
  // 333 is no multiple of the 64-byte block, so pieces straddle block borders; the sixteenth and
  // last one has only 5 bytes.
  for (size_t pos = 0; pos < data.size(); pos += 333) h.update(data.substr(pos, 333));
  // A null pointer with length zero must leave the state as it is.
  h.update(nullptr, 0);
  EXPECT_EQ(h.finishHex(), sha256Hex(data));
  // finish() starts over.
  h.update("abc");
  EXPECT_EQ(h.finish(), sha256("abc"));
  EXPECT_EQ(h.finishHex(), sha256Hex(""));
}

TEST(Sha256, Movable) {
  Sha256 a;
  a.update("ab");
  Sha256 b(std::move(a));
  b.update("c");
  EXPECT_EQ(b.finishHex(), sha256Hex("abc"));
  Sha256 c;
  c.update("zzz");
  // The assignment drops the pending "zzz". As b was finished above, c takes over a fresh state,
  // and only "x" is hashed.
  c = std::move(b);
  c.update("x");
  EXPECT_EQ(c.finishHex(), sha256Hex("x"));
  // A moved-from hasher acts as a new one.
  a.update("abc");  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(a.finishHex(), sha256Hex("abc"));
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key, data;
    const char* want;
  };
  // The keys include one of 131 bytes, longer than the 64-byte block, which HMAC has to hash first
  // before using it.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    std::string mac = hmacSha256(c.key, c.data);
    EXPECT_EQ(mac.size(), 32u);
    EXPECT_EQ(hex(mac), c.want) << c.data;
  }
}

}  // namespace
}  // namespace molvex
