// The agent's JSON values: `Message` (one JSON object whose numbers stay
// exact decimal text), the strict one-value decoder `decodeJSON` used for
// every outside input, `sessionText`, and the wire form of outgoing
// messages. Pure functions, safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace molvex::pelorin {

using Message = json::Object;

// "после JSON получены лишние данные": a value was followed by more data.
extern const Error ErrTrailingJSON;
// The input held nothing but white space (end of input before any value).
extern const Error ErrEmptyJSON;

// Exactly one JSON value, white space around it allowed. Numbers stay their
// exact text. Errors: ErrEmptyJSON, ErrTrailingJSON, or the parser's own
// (ErrorKind::Invalid) for anything that is not JSON.
Result<json::Value> decodeJSON(std::string_view data, size_t maxDepth = 128);

// A text trimmed of white space; a number as its exact text; anything else
// (absent, null, boolean, list, object) the empty text.
std::string sessionText(const json::Value* v);
inline std::string sessionText(const Message& m, std::string_view key) { return sessionText(m.find(key)); }

// One outgoing message: compact, keys in byte order, "<", ">", "&" escaped.
std::string wireJSON(const json::Value& v);

}  // namespace molvex::pelorin
