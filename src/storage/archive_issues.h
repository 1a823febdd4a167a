// The issue form of the pages and the answer they get: the request as the
// page sends it and the result of an issue in JSON.
#pragma once

#include "archive/store.h"
#include "base/error.h"
#include "base/json.h"

namespace molvex::storage {

// {"recipient", "basis", "documents"}: "documents" null or absent issues the
// whole package, a list (even an empty one) names kinds. Unknown members and
// wrong types are refused with msg::kBadIssueInput.
Result<archive::IssueRequest> decodeIssueRequest(const json::Value& v);
// {"path", "issueId"}; an empty path: the user cancelled the save dialog.
json::Value toJSON(const archive::IssueResult& r);

}  // namespace molvex::storage
