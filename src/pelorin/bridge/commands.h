// The bridge protocol's names and the two messages the bridge builds
// itself: which commands exist and which of them write to FGIS, which job
// messages wait until the job has ended, "changeStatus" and "error".
// Pure functions, safe on any thread.
#pragma once

#include <string>
#include <string_view>

#include "pelorin/wire/message.h"

namespace molvex::pelorin {

class Session;

inline constexpr int kBridgeProtocolVersion = 58;

// "cmd" through sessionText, with "importSi" read as "importSI".
std::string commandName(const Message& data);
// The ten job commands besides "connect".
bool knownCommand(std::string_view name);
// The six that write to FGIS.
bool writesCommand(std::string_view name);
// The three protocol writers carrying a "list" of protocol ids.
bool protocolWriteCommand(std::string_view name);
// A job's message that is held until the job has released its slot.
bool completesCommand(const Message& message);
// ^[A-Za-z0-9_-]{1,80}$
bool bridgeTag(std::string_view attempt);

// "changeStatus": "connect" true with "info" when a session is given.
Message statusMessage(std::string_view appVersion, const Session* session, std::string_view attempt, bool expired);
// "error" with the text unchanged.
Message socketError(std::string_view text, std::string_view attempt);

}  // namespace molvex::pelorin
