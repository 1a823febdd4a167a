// "connect": turning a page's connect payload into an authenticated
// `Session` — field checks and limits, the headers towards the laboratory
// server and FGIS, the version handshake, the FGIS account check and the
// laboratory's showcase and card in the FGIS register. Stateless; safe on
// any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "pelorin/session/bridge_config.h"
#include "pelorin/wire/message.h"
#include "pelorin/session/session.h"
#include "pelorin/wire/transport.h"

namespace molvex::pelorin {

struct JobTable;
struct JobContext;

inline constexpr size_t kHeaderValueLimit = 32'768;

// sessionText kept only when at most 32,768 bytes without control characters.
std::string headerValue(const json::Value* v);
inline std::string headerValue(const Message& m, std::string_view key) { return headerValue(m.find(key)); }

bool validFGISObject(const Message& value);
bool validFGISObject(const json::Value& value);

// The laboratory API base ending in one "/", or "некорректный адрес сервера Molvex".
Result<std::string> normalizeMolvexAPI(std::string_view value, const std::vector<std::string>& allowed);

struct SessionOrganization {
  Message organization;
  std::string key;
  std::string account;
};
Result<SessionOrganization> sessionOrganization(std::string_view code, std::string_view selection);

Result<void> findCompany(const Context& ctx, Session& session);
Result<Message> companyDetails(const Context& ctx, Session& session);

Result<std::shared_ptr<Session>> connectSession(const Context& ctx, const Message& data, HTTPClient client,
                                                const BridgeConfig& config);

// The "connect" job: builds the session and makes it the page's own; the
// status check of a connected page (the laboratory card again).
Result<void> runConnect(JobContext& job);
void registerConnect(JobTable& table);

}  // namespace molvex::pelorin
