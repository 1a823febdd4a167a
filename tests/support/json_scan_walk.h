// The value a JSON scanner reads, for checks that hold it against parse().
// Header only: the base tests and the fuzz targets share it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"
#include "base/json_scan.h"

namespace molvex::test {

// The value the scanner reads, built as parse() builds it (a repeated name
// keeps its first place and its last value); nothing when it fails.
inline std::optional<json::Value> scannedValue(json::Scanner& s) {
  switch (s.peek()) {
    case json::Scanner::Kind::Null:
      if (!s.null()) return std::nullopt;
      return json::Value();
    case json::Scanner::Kind::Bool: {
      bool b = false;
      if (!s.boolean(b)) return std::nullopt;
      return json::Value(b);
    }
    case json::Scanner::Kind::Number: {
      std::string_view text;
      if (!s.number(text)) return std::nullopt;
      return json::Value(json::Number{std::string(text)});
    }
    case json::Scanner::Kind::String: {
      std::string_view text;
      if (!s.string(text)) return std::nullopt;
      return json::Value(std::string(text));
    }
    case json::Scanner::Kind::Array: {
      if (!s.beginArray()) return std::nullopt;
      json::Array a;
      while (s.nextItem()) {
        auto item = scannedValue(s);
        if (!item) return std::nullopt;
        a.push_back(std::move(*item));
      }
      if (s.failed()) return std::nullopt;
      return json::Value(std::move(a));
    }
    case json::Scanner::Kind::Object: {
      if (!s.beginObject()) return std::nullopt;
      json::Object o;
      std::string_view name;
      while (s.nextMember(name)) {
        const std::string key(name);
        auto item = scannedValue(s);
        if (!item) return std::nullopt;
        o.set(key, std::move(*item));
      }
      if (s.failed()) return std::nullopt;
      return json::Value(std::move(o));
    }
    case json::Scanner::Kind::Bad:
      break;
  }
  return std::nullopt;
}

}  // namespace molvex::test
