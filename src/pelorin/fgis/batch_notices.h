// The short explanation appended to a protocol batch's summary when not
// every protocol succeeded: counts for several protocols, the reason itself
// (at most 200 characters) for one. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelorin/wire/message.h"
#include "pelorin/fgis/staff_issues.h"

namespace molvex::pelorin {

inline constexpr size_t kProtocolNoticeLimit = 200;  // characters

// single: the result of the only protocol of a one-protocol batch, else
// nothing.
std::string protocolNoticeDetails(const Message* single, int failed, int uncertain, int legacyAcks, int skipped);
inline std::string protocolNoticeDetails(const std::optional<Message>& single, int failed, int uncertain,
                                         int legacyAcks, int skipped) {
  return protocolNoticeDetails(single ? &*single : nullptr, failed, uncertain, legacyAcks, skipped);
}

std::string shortProtocolReason(const Message& result);
std::string protocolNoticeSubject(const Message& result, std::string_view reason, size_t available);
bool protocolReasonUsesID(std::string_view reason, std::string_view id);
std::string protocolNoticeText(std::string_view value);
std::string staffRolesSummary(const std::vector<StaffIssue>& issues);

}  // namespace molvex::pelorin
