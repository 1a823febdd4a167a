/*
 * Enciphers JSON text with the external openssl program and wraps the IV and the result as key
 * text.
 */
#include "fakes/setup_keys.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/process.h"

namespace molvex::test {

std::string encipherSetupKey(const std::string& plain, bool raw) {
  std::vector<std::string> argv = {"openssl", "enc",      "-aes-256-cbc", "-K", hexEncode(MOLVEX_TEST_SETUP_KEY),
                                   "-iv",     kSetupKeyIV};
  // With -nopad openssl fails unless the input length is a multiple of 16 bytes.
  if (raw) argv.push_back("-nopad");
  auto r = runProcess(Context::background(), argv, {.stdinData = plain});
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().text());
  return r ? r->out : "";
}

std::string setupKeyOf(const std::string& cipherText) {
  // The inner base64 covers the ciphertext alone; the outer one covers the 16 raw IV bytes
  // followed by that text.
  return base64Encode(hexDecode(kSetupKeyIV).value() + base64Encode(cipherText));
}

std::string setupKeyFor(const json::Value& plain) { return setupKeyOf(encipherSetupKey(json::compact(plain))); }

std::string setupKeySecret() { return MOLVEX_TEST_SETUP_KEY; }

}  // namespace molvex::test
