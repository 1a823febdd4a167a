/*
 * Sorts loosely typed JSON values into set or unset, and into usable ids or none; a null pointer
 * is accepted throughout and unusable input shows in the return value as false, nothing or an
 * empty string.
 */
#include "pelorin/fgis/directory_values.h"

#include <re2/re2.h>

#include <charconv>

namespace molvex::pelorin {

bool directoryTruthy(const json::Value* value) {
  if (value == nullptr) return false;
  switch (value->type()) {
    case json::Type::Null:
      return false;
    case json::Type::Bool:
      return value->asBool();
    case json::Type::Number: {
      std::optional<double> d = value->toDouble();
      return !d || *d != 0;
    }
    case json::Type::String:
      return !value->asString().empty() && value->asString() != "0";
    case json::Type::Array:
      return !value->asArray().empty();
    case json::Type::Object:
      return !value->asObject().empty();
  }
  return true;
}

std::optional<int32_t> directoryPositiveID(const json::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->isNumber()) {
    if (std::optional<int64_t> n = value->toInt64(); n && *n >= 1 && *n <= INT32_MAX) return static_cast<int32_t>(*n);
  }
  const std::string* text = nullptr;
  if (value->isString()) text = &value->asString();
  if (value->isNumber()) text = &value->asNumber().text;
  if (text == nullptr || text->empty() || text->size() > 10) return std::nullopt;
  if ((*text)[0] < '1' || (*text)[0] > '9') return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  // Ten digits fit uint64_t but can pass the id range: "2147483648" parses whole and is refused
  // here. "12a" is refused because parsing ends before the text does.
  if (ec != std::errc() || end != text->data() + text->size() || n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(n);
}

std::string directoryRequestID(const json::Value* value) {
  static const RE2 tag(R"re(^[a-zA-Z0-9_-]{8,80}$)re");
  if (value == nullptr || !value->isString()) return {};
  const std::string& s = value->asString();
  return RE2::FullMatch(s, tag) ? s : std::string();
}

}  // namespace molvex::pelorin
