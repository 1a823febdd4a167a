// Sealed support copies of FGIS request bodies: every request body kept on
// disk is sealed to the support public key (an anonymous sealed box), so
// only support can read it. The key is a build setting. Stateless; safe on
// any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pelorin/session/capture.h"

namespace molvex::pelorin {

inline constexpr std::string_view kSealedRequestPrefix = "MVCLIENT1.";

// The built-in support key: 32 bytes decoded from unpadded base64url, or
// "Недоступен открытый ключ поддержки".
Result<std::string> supportPublicKey();
// Decodes a key given as 43 characters of unpadded base64url.
Result<std::string> decodeSupportKey(std::string_view encoded);

// "MVCLIENT1." + the key's identifier (the first 8 bytes of the SHA-256 of
// its 32 raw bytes, in hex) + "." + the sealed box of {"schema": 3,
// "source": "Molvex Pelorin", "method", "path", "requestBody"} in unpadded
// base64url. key is the raw 32-byte key.
Result<std::string> sealSupportRequest(std::string_view key, const FGISExchange& exchange);

// Seals every record that is not an omission marker and has no
// "sealedRequest", and drops every plain request body. True when anything
// changed. With the built-in key, or with the given raw key.
Result<bool> protectExchanges(std::vector<FGISExchange>& pairs);
Result<bool> protectExchangesWith(std::string_view key, std::vector<FGISExchange>& pairs);

}  // namespace molvex::pelorin
