// The archive forms as the pages send them: every member a text (null or
// absent giving ""), no other member. A form of another shape is refused
// with the form's own sentence and changes nothing.
#pragma once

#include <string>

#include "archive/store.h"
#include "base/error.h"
#include "base/json.h"

namespace molvex::storage {

// {"basis"} of an issue cancellation.
Result<std::string> decodeCancelIssueRequest(const json::Value& v);
// {"until", "basis"}.
Result<archive::RetentionRequest> decodeRetentionRequest(const json::Value& v);
// {"actNumber", "actDate", "basis", "confirmNumber"}.
Result<archive::DestroyRequest> decodeDestroyRequest(const json::Value& v);
// {"thumbprint"} of the signing dialogs.
Result<std::string> decodeScanSignatureRequest(const json::Value& v);

}  // namespace molvex::storage
