/*
 * Builds the unknown-member error and compares keys for the record codecs.
 */
#include "base/json_fields.h"

#include "base/quote.h"
#include "base/text.h"

namespace molvex::json::detail {

Error unknownMember(std::string_view key) {
  return Error("некорректный JSON: неизвестное поле " + goQuote(key), ErrorKind::Invalid);
}

bool sameKey(KeyMatch match, std::string_view rowKey, std::string_view memberKey) {
  if (rowKey == memberKey) return true;
  // Both folding modes compare alike; the caller's loop order settles several matches.
  return match != KeyMatch::Exact && equalFoldASCII(rowKey, memberKey);
}

}  // namespace molvex::json::detail
