/*
 * Encrypts captured FGIS exchanges to a public key and erases their plain bodies. Both protect
 * functions end in one loop that calls sealSupportRequest for a record before clearing its body,
 * so the sealed copy exists before the plain text goes.
 */
#include "pelorin/session/support_seal.h"

#include <sodium.h>

#include "base/encoding.h"
#include "base/json.h"
#include "base/sha256.h"
#include "pelorin/session/messages.h"

namespace molvex::pelorin {
namespace {}  // namespace

Result<std::string> decodeSupportKey(std::string_view encoded) {
  auto raw = base64UrlDecode(encoded);
  if (!raw || raw->size() != crypto_box_PUBLICKEYBYTES) return fail(msg::kSealNoKey, ErrorKind::Invalid);
  return std::move(*raw);
}

Result<std::string> supportPublicKey() { return decodeSupportKey(MOLVEX_SUPPORT_PUBLIC_KEY); }

Result<std::string> sealSupportRequest(std::string_view key, const FGISExchange& exchange) {
  if (key.size() != crypto_box_PUBLICKEYBYTES) return fail(msg::kSealNoKey, ErrorKind::Invalid);
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return fail(msg::kSealFailed);
  const json::Object plain{{"schema", 3},
                           {"source", "Molvex Pelorin"},
                           {"method", exchange.technical.method},
                           {"path", exchange.technical.path},
                           {"requestBody", exchange.requestBody}};
  const std::string text = json::write(plain, {.escapeHTML = true});
  // A sealed box is 48 bytes longer than its input, and crypto_box_seal writes into this buffer
  // without growing it.
  std::string box(text.size() + crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal(reinterpret_cast<unsigned char*>(box.data()), reinterpret_cast<const unsigned char*>(text.data()),
                      text.size(), reinterpret_cast<const unsigned char*>(key.data())) != 0)
    return fail(msg::kSealFailed);
  const std::string id = sha256Hex(key).substr(0, 16);
  return std::string(kSealedRequestPrefix) + id + "." + base64UrlEncode(box);
}

Result<bool> protectExchangesWith(std::string_view key, std::vector<FGISExchange>& pairs) {
  if (key.size() != crypto_box_PUBLICKEYBYTES) return fail(msg::kSealNoKey, ErrorKind::Invalid);
  bool changed = false;
  for (auto& e : pairs) {
    // Existing sealed text is kept, so a second run over the same records changes nothing and
    // returns false.
    if (e.omitted == 0 && e.sealedRequest.empty()) {
      // A failed seal returns here with this record's body intact, while records earlier in the
      // list stay changed.
      e.sealedRequest = MX_TRY(sealSupportRequest(key, e));
      changed = true;
    }
    if (!e.requestBody.empty()) {
      e.requestBody.clear();
      changed = true;
    }
  }
  return changed;
}

Result<bool> protectExchanges(std::vector<FGISExchange>& pairs) {
  const std::string key = MX_TRY(supportPublicKey());
  return protectExchangesWith(key, pairs);
}

}  // namespace molvex::pelorin
