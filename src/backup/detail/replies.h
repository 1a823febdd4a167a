// The server's reply bodies read apart from the exchange that fetched
// them: the checks every JSON reply passes and each action's decoding, as
// SyncClient applies them (and as the fuzz target feeds them).
#pragma once

#include <string_view>

#include "backup/protocol.h"
#include "base/error.h"
#include "base/json.h"

namespace molvex::backup::detail {

// A 200 reply's body: whole (not cut at the reply limit), JSON, and no
// "ok" other than true or null.
[[nodiscard]] Result<json::Value> replyJSON(std::string_view action, std::string_view body, bool limitReached);

// Each action's reply decoded and checked as far as it stands alone (what
// depends on the request is checked by the caller).
[[nodiscard]] Result<Receipt> checkReply(const json::Value& v);
[[nodiscard]] Result<ListReceipt> listReply(const json::Value& v);
[[nodiscard]] Result<ListState> listStateReply(const json::Value& v);
[[nodiscard]] Result<PlanReply> planReply(const json::Value& v);
[[nodiscard]] Result<HashesReply> hashesReply(const json::Value& v);
[[nodiscard]] Result<PackReceipt> packReply(std::string_view action, const json::Value& v);
[[nodiscard]] Result<FinishReceipt> finishReply(const json::Value& v);

}  // namespace molvex::backup::detail
