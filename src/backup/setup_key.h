// The setup key ("ключ конфигурации"): one line of text from the server
// administrator's tool carrying the server address and the access code,
// enciphered under a key shared with that tool (a build setting). And the
// connection check of an address and a code. Safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace molvex::backup {

struct ConfigKey {
  std::string server;      // "https://host[:port]"
  std::string accessCode;  // exactly as in the key
};

// Decodes completely or fails with the one text "некорректный ключ
// конфигурации Rendix Sync"; nothing of the key is in any error. A build
// made without the decryption key fails every key with "в этой сборке не
// задан ключ расшифровки ключей установки Rendix".
[[nodiscard]] Result<ConfigKey> decodeConfigKey(std::string_view text);

// None when the server accepts the code for protocol version 2; limited to
// 15 seconds.
[[nodiscard]] Result<void> checkConnection(const Context& ctx, std::string_view server, std::string_view accessCode);

}  // namespace molvex::backup
