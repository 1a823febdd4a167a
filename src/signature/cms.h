// Detached CMS signatures as the signing steps see them: the DER form of a
// signature given as DER or as base64 text, and whether a signature
// returned by an enhancement service is still the same signer's over the
// same content.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace molvex::signature {

// The DER of a detached signature with exactly one signer, given as DER or
// base64; only when the whole structure reads.
Result<std::string> DetachedDER(std::string_view raw);

// Nothing when after has the same signer, signed attributes, signature
// value, digest algorithms and content type as before; certificates,
// revocation data, unsigned attributes and the text form may differ.
Result<void> SameDetachedSigner(std::string_view before, std::string_view after);

}  // namespace molvex::signature
