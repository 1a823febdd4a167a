/*
 * Reads exactly one JSON value from outside input and writes outgoing values. decodeJSON skips
 * leading white space, lets firstValueEnd cut out the first value, parses only that slice, and
 * then looks at what follows it. This split lets extra data be told apart from a malformed value.
 */
#include "pelorin/wire/message.h"

#include "base/text.h"
#include "pelorin/wire/messages.h"

namespace molvex::pelorin {

const Error ErrTrailingJSON(msg::kTrailingJSON, ErrorKind::Invalid);
const Error ErrEmptyJSON(msg::kEmptyJSON, ErrorKind::Invalid);

namespace {

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the first value, found lexically: brackets are matched outside
// strings; a scalar runs to the next white space or structural character.
// The parser then judges the value itself.
size_t firstValueEnd(std::string_view s, size_t pos) {
  // pos must be inside s; decodeJSON has already ruled out input with nothing but white space.
  char c = s[pos];
  if (c == '"') {
    for (size_t i = pos + 1; i < s.size(); ++i) {
      // Skips the escaped character, so the \" in "a\"b" does not end the string.
      if (s[i] == '\\')
        ++i;
      else if (s[i] == '"')
        return i + 1;
    }
    return s.size();
  }
  if (c == '{' || c == '[') {
    size_t depth = 0;
    bool inString = false;
    for (size_t i = pos; i < s.size(); ++i) {
      char ch = s[i];
      if (inString) {
        if (ch == '\\')
          ++i;
        else if (ch == '"')
          inString = false;
        continue;
      }
      if (ch == '"')
        inString = true;
      else if (ch == '{' || ch == '[')
        ++depth;
      else if (ch == '}' || ch == ']') {
        // The first character is an opening bracket, so depth is at least 1 here and cannot wrap.
        // Kinds are not compared: "[}" ends after two characters and is left to the parser.
        if (--depth == 0) return i + 1;
      }
    }
    return s.size();
  }
  size_t i = pos;
  while (i < s.size() && !isJSONSpace(s[i]) && s[i] != '{' && s[i] != '}' && s[i] != '[' && s[i] != ']' &&
         s[i] != ',' && s[i] != ':' && s[i] != '"')
    ++i;
  // A stray "}", "," or ":" gives a slice of one character, not an empty one.
  return i == pos ? pos + 1 : i;
}

}  // namespace

Result<json::Value> decodeJSON(std::string_view data, size_t maxDepth) {
  size_t start = 0;
  while (start < data.size() && isJSONSpace(data[start])) ++start;
  if (start == data.size()) return fail(ErrEmptyJSON);
  json::ReadLimits limits{.maxBytes = data.size(), .maxDepth = maxDepth};
  size_t end = firstValueEnd(data, start);
  // Parsing comes before the trailing check, so a malformed first value reports the parser's error
  // even when more data follows. For "1 2" the slice is "1", which parses, and the "2" then gives
  // ErrTrailingJSON.
  json::Value v = MX_TRY(json::parse(data.substr(0, end), limits));
  size_t rest = end;
  while (rest < data.size() && isJSONSpace(data[rest])) ++rest;
  if (rest != data.size()) return fail(ErrTrailingJSON);
  return v;
}

std::string sessionText(const json::Value* v) {
  if (v == nullptr) return "";
  if (v->isString()) return std::string(trimSpace(v->asString()));
  if (v->isNumber()) return v->asNumber().text;
  return "";
}

std::string wireJSON(const json::Value& v) { return json::write(v, {.escapeHTML = true, .sortKeys = true}); }

}  // namespace molvex::pelorin
