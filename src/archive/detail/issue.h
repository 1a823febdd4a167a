// The issue journal: the check every journal file must pass, and the two
// records of one issue in "events" ("event-issue-<id>.json", rewritten from
// "issue_pending" to "issue_prepared"; "event-delivery-<id>.json", written
// once when the issue is closed). Records appear by rename; the folder is not
// flushed. Functions only; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "archive/store.h"

namespace molvex::archive::detail {

inline constexpr std::string_view kIssuePending = "issue_pending";
inline constexpr std::string_view kIssuePrepared = "issue_prepared";
inline constexpr std::string_view kIssueDelivered = "issue_delivered";
inline constexpr std::string_view kIssueCancelled = "issue_cancelled";

// 32 characters that decode as hexadecimal.
bool validIssueID(std::string_view id);
// "event-issue-<id>.json" and "event-delivery-<id>.json".
std::string issueRecordName(std::string_view issueID);
std::string outcomeRecordName(std::string_view issueID);

// Whether a journal file is valid under its name.
bool validEvent(std::string_view fileName, const Event& e);

// The outcome record when it has the expected kind; "выдача уже закрыта с
// другим результатом" when it has the other one; a missing file as it is.
Result<Event> readIssueOutcome(const std::string& path, std::string_view expectedKind);
// Written beside path under a temporary name, renamed over it, and the
// folder flushed.
Result<void> saveIssueEvent(const std::string& path, const Event& e);
// A missing file is no error.
Result<void> removeIfExists(const std::string& path);

}  // namespace molvex::archive::detail
