// The JSON forms of the archive's records as the store writes them and the
// pages read them: members in record key order, empty optional members left
// out. Pure functions; thread-safe.
#pragma once

#include "archive/store.h"
#include "base/json.h"

namespace molvex::archive {

json::Value toJSON(const ProtocolField& f);
json::Value toJSON(const Document& d);
json::Value toJSON(const Retention& r);
json::Value toJSON(const Event& e);
json::Value toJSON(const Entry& e);
// {"issueRecipient", "issueBasis", "retentionBasis", "destructionBasis"}.
json::Value toJSON(const FormSuggestions& s);

}  // namespace molvex::archive
