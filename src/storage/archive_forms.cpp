/*
 * Decodes the archive forms of the pages. Each decoder pairs its member names with pointers to its
 * own fields and gives them, with its refusal text, to textMembers, which checks the shape and
 * fills the fields. Only the shape is judged: dates and numbers stay unchecked texts.
 */
#include "storage/archive_forms.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/messages.h"

namespace molvex::storage {

namespace {

using Member = std::pair<const char*, std::string*>;

Result<void> textMembers(const json::Value& v, std::initializer_list<Member> members, const char* bad) {
  Error refused(bad, ErrorKind::Invalid);
  if (!v.isObject()) return fail(refused);
  const json::Object& o = v.asObject();
  std::vector<std::string_view> names;
  for (const Member& m : members) names.push_back(m.first);
  // Unknown names are refused before a value is copied.
  for (const auto& [key, value] : o) {
    (void)value;
    if (std::find(names.begin(), names.end(), key) == names.end()) return fail(refused);
  }
  for (const Member& m : members) {
    const json::Value* x = o.find(m.first);
    // Null counts as absent and leaves the target as the decoder made it.
    if (!x || x->isNull()) continue;
    // A wrong type may be met after earlier members were filled; the decoders then return the
    // error and drop their local record, so no partial form gets out.
    if (!x->isString()) return fail(refused);
    *m.second = x->asString();
  }
  return {};
}

}  // namespace

Result<std::string> decodeCancelIssueRequest(const json::Value& v) {
  std::string basis;
  MX_CHECK(textMembers(v, {{"basis", &basis}}, msg::kBadCancelIssueInput));
  return basis;
}

Result<archive::RetentionRequest> decodeRetentionRequest(const json::Value& v) {
  archive::RetentionRequest r;
  MX_CHECK(textMembers(v, {{"until", &r.Until}, {"basis", &r.Basis}}, msg::kBadRetentionInput));
  return r;
}

Result<archive::DestroyRequest> decodeDestroyRequest(const json::Value& v) {
  archive::DestroyRequest r;
  MX_CHECK(textMembers(
      v,
      {{"actNumber", &r.ActNumber}, {"actDate", &r.ActDate}, {"basis", &r.Basis}, {"confirmNumber", &r.ConfirmNumber}},
      msg::kBadDestroyInput));
  return r;
}

Result<std::string> decodeScanSignatureRequest(const json::Value& v) {
  std::string thumbprint;
  MX_CHECK(textMembers(v, {{"thumbprint", &thumbprint}}, msg::kBadSigningInput));
  return thumbprint;
}

}  // namespace molvex::storage
