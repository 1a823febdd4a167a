/*
 * Checks the length, alphabet and variety of random bytes and of the base32 strings made from
 * them, including that an identifier decodes back to 16 bytes.
 */
#include "base/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/encoding.h"

namespace molvex {
namespace {

TEST(Random, BytesHaveTheAskedLengthAndDiffer) {
  EXPECT_EQ(randomBytes(0), "");
  EXPECT_EQ(randomBytes(1).size(), 1u);
  EXPECT_EQ(randomBytes(1000).size(), 1000u);
  EXPECT_NE(randomBytes(32), randomBytes(32));
}

TEST(Random, Base32IdentifiersAre26CharactersOf16Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = randomBase32(16);
    // 16 bytes are 128 bits; at 5 bits a character that is 25.6, rounded up to 26 with no padding.
    ASSERT_EQ(id.size(), 26u);
    auto bytes = base32Decode(id);
    ASSERT_TRUE(bytes) << id;
    EXPECT_EQ(bytes->size(), 16u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Random, LowerBase32UsesTheWholeAlphabetOnly) {
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz234567";
  EXPECT_EQ(randomLowerBase32(0), "");
  EXPECT_EQ(randomLowerBase32(12).size(), 12u);
  // 20000 draws leave a given character out with probability ~e^-625.
  std::string s = randomLowerBase32(20000);
  ASSERT_EQ(s.size(), 20000u);
  std::set<char> chars(s.begin(), s.end());
  // Comparing the sets catches both a character that never occurs and one from outside the
  // alphabet.
  EXPECT_EQ(chars, std::set<char>(alphabet.begin(), alphabet.end()));
}

}  // namespace
}  // namespace molvex
