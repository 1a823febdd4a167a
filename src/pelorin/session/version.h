// The version handshake with the laboratory server ("system/sync"): the
// agent states its version, the server answers with its own and, in newer
// servers, with a demand on the agent. Also the version arithmetic shared
// with "connect". Pure apart from the one request; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace molvex::pelorin {

class Session;

inline constexpr const char* kMinimumServer9 = "9.0.1033";
inline constexpr const char* kMinimumServer10 = "10.0.0033";
inline constexpr int kMinimumDeltaV = 3;

// ^[0-9]{1,2}\.[0-9]{1,4}\.[0-9]{1,6}$ over the whole text.
bool versionPattern(std::string_view v);
// major*10^10 + minor*10^6 + patch for texts of the pattern; parts that
// are not decimal numbers count as 0.
int64_t sessionVersion(std::string_view v);

// Runs the handshake on the session's API, client and laboratory-server
// headers; on success sets serverVersion and minimumSyncVersion.
Result<void> checkCompatibility(const Context& ctx, Session& session, const std::string& agentVersion);

// The re-check before a job of a session whose server stated a demand: a
// fresh session with the same address, client and headers; nothing to do
// when the session has no demand.
Result<void> recheckCompatibility(const Context& ctx, const Session& session, const std::string& agentVersion);

}  // namespace molvex::pelorin
