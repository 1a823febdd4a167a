// Random bytes and identifiers from the cryptographic random source.
// A failing source is fatal: the process writes a message to stderr and
// aborts, because no identifier or key may be made from weak randomness.
// Safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace molvex {

// n bytes from OpenSSL's RAND_bytes.
std::string randomBytes(size_t n);
// base32Encode(randomBytes(nBytes)); 16 bytes give 26 characters.
std::string randomBase32(size_t nBytes);
// nChars characters drawn uniformly from "abcdefghijklmnopqrstuvwxyz234567".
std::string randomLowerBase32(size_t nChars);

}  // namespace molvex
