// Remote enhancement of a basic detached signature to the long form, by
// the laboratory's own CryptoServer or by the archive server. One request
// per call, never repeated; the returned signature is accepted only when
// its signer and signed content are those of the signature sent.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace molvex::signature {

// The service answered 429. Recognised by identity, also when wrapped.
extern const Error ErrEnhancementRateLimited;

// Through the CryptoServer at address, with its access code.
Result<std::string> EnhanceRemote(const Context& ctx, std::string_view address, std::string_view accessCode,
                                  std::string_view signature);

// Through the archive server at address, with the archive access code and
// this computer's device token.
Result<std::string> EnhanceAtMolvex(const Context& ctx, std::string_view address, std::string_view accessCode,
                                    std::string_view deviceToken, std::string_view signature);

}  // namespace molvex::signature
