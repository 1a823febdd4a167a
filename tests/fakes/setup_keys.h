// Setup keys as the issuing tool makes them: the JSON enciphered by the
// openssl tool with the test build's key, then wrapped in base64 twice.
#pragma once

#include <string>

#include "base/json.h"

namespace molvex::test {

// The IV the keys made here carry, in hexadecimal.
inline const std::string kSetupKeyIV = "00112233445566778899aabbccddeeff";

// AES-256-CBC with the test key and a fixed IV; raw leaves the padding to
// the caller.
std::string encipherSetupKey(const std::string& plain, bool raw = false);
// The key text around an enciphered body.
std::string setupKeyOf(const std::string& cipherText);
std::string setupKeyFor(const json::Value& plain);
// The decryption key of the test build.
std::string setupKeySecret();

}  // namespace molvex::test
