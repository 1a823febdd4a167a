// The setup-key decoder on arbitrary text, and on arbitrary plain text
// enciphered the way the issuing tool does (the first byte chooses): a key
// is refused with its one text and no cause, or gives an https address and
// an access code a header can carry.
// fuzz-packages: backup
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "backup/messages.h"
#include "backup/setup_key.h"
#include "base/encoding.h"
#include "base/text.h"
#include "fuzz_support.h"

using namespace molvex;

namespace {

// AES-256-CBC under the build's key, the IV first, then base64 twice.
std::string encipher(std::string_view plain) {
  static const unsigned char iv[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                       0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const std::string_view key = MOLVEX_SETUP_KEY;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(plain.size() + 32, '\0');
  int n = 0, m = 0;
  if (EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv) !=
          1 ||
      EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1)
    fuzz::die("encipher failed");
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return base64Encode(std::string(reinterpret_cast<const char*>(iv), 16) + base64Encode(out));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::text(data + 1, size - 1);
  const std::string text =
      (data[0] & 1) != 0 && std::string_view(MOLVEX_SETUP_KEY).size() == 32 ? encipher(rest) : std::string(rest);
  auto key = backup::decodeConfigKey(text);
  if (!key) {
    if (key.error().text() != backup::msg::kBadConfigKey) fuzz::die("a key refused with another text", text);
    return 0;
  }
  if (key->server.rfind("https://", 0) != 0) fuzz::die("a key without an https address", key->server);
  if (trimSpace(key->accessCode).empty()) fuzz::die("a key with a blank code");
  for (unsigned char c : key->accessCode)
    if (c < 0x20 || c == 0x7F) fuzz::die("a code a header cannot carry", key->accessCode);
  return 0;
}
