// The enhancement exchange over a given transport, for the two modes and
// for tests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/http/http.h"

namespace molvex::signature::detail {

inline constexpr std::chrono::milliseconds kCryptoServerTimeout{125'000};
inline constexpr std::chrono::milliseconds kArchiveServerTimeout{165'000};
// The base64 length of the largest signature plus 1,024.
inline constexpr size_t kMaxEnhanceReply = 22'370'648;

// A transport with the time-out of the whole exchange.
struct EnhancementClient {
  std::shared_ptr<const http::Client> transport;
  std::chrono::milliseconds timeout = kCryptoServerTimeout;
};

// The shared CryptoServer client on the default transport.
Result<EnhancementClient> enhancementClient();

// An empty device token means CryptoServer mode.
Result<std::string> enhanceWithClient(const Context& ctx, const EnhancementClient& client, std::string_view address,
                                      std::string_view accessCode, std::string_view signature,
                                      std::string_view deviceToken);

}  // namespace molvex::signature::detail
