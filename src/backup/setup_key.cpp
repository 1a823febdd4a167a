/*
 * Turns the text of a setup key into a server origin and an access code, and separately tries such
 * a pair against the server. decodeConfigKeyWith peels the layers in order: base64, a 16-byte IV
 * before a second base64 text, AES, padding, JSON, fields. Once a secret is present, each failure
 * goes through bad(), so the error does not tell which layer refused. decodeConfigKey only
 * supplies the build's secret.
 */
#include "backup/setup_key.h"

#include <openssl/evp.h>

#include <memory>

#include "backup/detail/setup_key_secret.h"
#include "backup/messages.h"
#include "backup/protocol.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

#ifndef MOLVEX_SETUP_KEY
#error "MOLVEX_SETUP_KEY is set by the build"
#endif

namespace molvex::backup {
namespace {

constexpr size_t kMaxKeyText = 16'384;
constexpr auto kCheckLimit = std::chrono::seconds(15);

std::unexpected<Error> bad() { return fail(msg::kBadConfigKey, ErrorKind::Invalid); }

// A CR or LF could end the header line early. The bytes are read unsigned, so that UTF-8 bytes
// from 0x80 up do not count as controls.
bool hasHeaderControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// AES-256-CBC without padding; the padding is checked by the caller.
bool decrypt(std::string_view key, std::string_view iv, std::string_view in, std::string& out) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!c) return false;
  if (EVP_DecryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(iv.data())) != 1)
    return false;
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  // OpenSSL may need one block more than the input while it writes; the real length, n + m, is set
  // at the end.
  out.resize(in.size() + 16);
  int n = 0, m = 0;
  if (EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
    return false;
  if (EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1) return false;
  out.resize(static_cast<size_t>(n + m));
  return true;
}

}  // namespace

Result<ConfigKey> decodeConfigKey(std::string_view text) { return detail::decodeConfigKeyWith(MOLVEX_SETUP_KEY, text); }

Result<ConfigKey> detail::decodeConfigKeyWith(std::string_view secret, std::string_view text) {
  if (secret.empty()) return fail(msg::kNoSetupKeyInBuild, ErrorKind::Unsupported);
  // AES-256 reads 32 bytes from the pointer whatever the view's size, so a shorter secret must
  // stop here.
  if (secret.size() != 32) return bad();
  std::string_view t = trimSpace(text);
  if (t.size() > kMaxKeyText) return bad();
  std::string joined;
  joined.reserve(t.size());
  // Line breaks from a wrapped paste are dropped anywhere in the text; other inner characters are
  // left for base64Decode to judge.
  for (char c : t)
    if (c != '\r' && c != '\n') joined.push_back(c);
  auto outer = base64Decode(joined);
  // Exactly 16 bytes would be an IV with nothing after it.
  if (!outer || outer->size() <= 16) return bad();
  std::string_view iv(outer->data(), 16);
  auto cipher = base64Decode(std::string_view(*outer).substr(16));
  // CBC without padding takes whole 16-byte blocks only.
  if (!cipher || cipher->empty() || cipher->size() % 16 != 0) return bad();
  std::string plain;
  if (!decrypt(secret, iv, *cipher, plain) || plain.empty()) return bad();
  // The last byte tells how many padding bytes there are, and each must hold that same number: 27
  // bytes of JSON end in five bytes of value 5, making 32, and n = 5 is cut off. Text that already
  // fills its blocks carries 16 more.
  const unsigned char n = static_cast<unsigned char>(plain.back());
  if (n < 1 || n > 16 || n > plain.size()) return bad();
  for (size_t i = plain.size() - n; i < plain.size(); ++i)
    if (static_cast<unsigned char>(plain[i]) != n) return bad();
  plain.resize(plain.size() - n);
  auto v = json::parse(plain, {.maxBytes = kMaxKeyText, .maxDepth = 16});
  if (!v || !v->isObject()) return bad();
  const json::Value* domain = v->find("domain");
  const json::Value* key = v->find("key");
  if (!domain || !domain->isString() || !key || !key->isString()) return bad();
  // The code goes into a request header.
  if (trimSpace(key->asString()).empty() || hasHeaderControl(key->asString())) return bad();
  auto origin = parseServer(domain->asString());
  if (!origin) return bad();
  return ConfigKey{std::move(*origin), key->asString()};
}

Result<void> checkConnection(const Context& parent, std::string_view server, std::string_view accessCode) {
  auto http = MX_TRY(newHTTPClient());
  auto client = MX_TRY(SyncClient::create(std::move(http), server, accessCode));
  Context ctx = parent.withTimeout(kCheckLimit);
  // Cancels the timed context on every way out, including the early return of MX_CHECK.
  struct Release {
    Context c;
    ~Release() { c.cancel(); }
  } release{ctx};
  MX_CHECK(client->check(ctx));
  return {};
}

}  // namespace molvex::backup
