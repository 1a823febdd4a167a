/*
 * Turns archive records into JSON through the field tables of detail/codec.h, so member names and
 * order are changed there. Form suggestions are the exception: their object is put together here
 * by hand.
 */
#include "archive/json.h"

#include "archive/detail/codec.h"

namespace molvex::archive {

json::Value toJSON(const ProtocolField& f) { return detail::protocolFieldFields().encode(f); }
json::Value toJSON(const Document& d) { return detail::documentFields().encode(d); }
json::Value toJSON(const Retention& r) { return detail::retentionFields().encode(r); }
json::Value toJSON(const Event& e) { return detail::eventFields().encode(e); }
json::Value toJSON(const Entry& e) { return detail::entryFields().encode(e); }

json::Value toJSON(const FormSuggestions& s) {
  // An empty vector becomes an empty array, so the four members are present even without
  // suggestions.
  auto list = [](const std::vector<std::string>& values) {
    json::Array a;
    for (const std::string& v : values) a.push_back(v);
    return a;
  };
  return json::Object{{"issueRecipient", list(s.IssueRecipient)},
                      {"issueBasis", list(s.IssueBasis)},
                      {"retentionBasis", list(s.RetentionBasis)},
                      {"destructionBasis", list(s.DestructionBasis)}};
}

}  // namespace molvex::archive
