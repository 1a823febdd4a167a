// The one shape of CMS the signing steps look into: a ContentInfo of
// SignedData without encapsulated content and with exactly one SignerInfo
// that has signed attributes. Its identity is the complete encodings of
// the parts an enhancement to the long form must leave unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace molvex::signature::detail {

// Raw input: the base64 length of the largest signature plus 1 MiB.
inline constexpr size_t kMaxDetachedInput = 23'418'200;

extern const Error errMalformedCMS;

struct cmsIdentity {
  // digestAlgorithms, encapContentInfo.
  std::array<std::string, 2> container;
  // version, sid, digestAlgorithm, signedAttrs, signatureAlgorithm, signature.
  std::array<std::string, 6> signer;
  bool operator==(const cmsIdentity&) const = default;
};

struct DetachedSignature {
  std::string der;
  cmsIdentity identity;
};

// DER as it is, or base64 text (line breaks allowed anywhere).
Result<DetachedSignature> readDetached(std::string_view raw);

}  // namespace molvex::signature::detail
