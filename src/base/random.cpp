#include "base/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/encoding.h"

namespace molvex {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      std::fputs("molvex: the system's random source failed; stopping\n", stderr);
      std::abort();
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

std::string randomBase32(size_t nBytes) { return base32Encode(randomBytes(nBytes)); }

std::string randomLowerBase32(size_t nChars) {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  // Bytes at or above the largest multiple of the alphabet size are dropped,
  // so every character is equally likely. With 32 characters that limit is
  // 256 and nothing is dropped, but the rule stays right if the alphabet
  // changes.
  constexpr unsigned kLimit = 256 - 256 % kAlphabet.size();
  std::string out;
  out.reserve(nChars);
  while (out.size() < nChars) {
    std::string pool = randomBytes(nChars - out.size() + 8);
    for (unsigned char b : pool) {
      if (b >= kLimit) continue;
      out += kAlphabet[b % kAlphabet.size()];
      if (out.size() == nChars) break;
    }
  }
  return out;
}

}  // namespace molvex
