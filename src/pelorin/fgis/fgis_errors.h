// FGIS error texts: the walk of an FGIS error body into one short readable
// line, the cleaning of one error string, safe field names and codes, the
// readable detail of a reply or a failed request, and the reading of a
// protocol reply body outside 2xx. Pure functions over compiled patterns
// shared read-only: safe on any thread. Nothing here fails; unreadable or
// unsafe parts give empty texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "pelorin/wire/message.h"
#include "pelorin/wire/transport.h"

namespace molvex::http {
class BodySource;
}

namespace molvex::pelorin {

class Session;

// Limits of the walk and of the texts.
inline constexpr int kFGISErrorDepth = 5;             // levels 0..5 are walked
inline constexpr int kFGISErrorNodes = 64;            // values visited
inline constexpr size_t kFGISErrorItems = 8;          // items collected
inline constexpr size_t kFGISFieldMapMembers = 64;    // larger field maps are not walked
inline constexpr size_t kFGISErrorLine = 1'500;       // characters of the joined line
inline constexpr size_t kFGISErrorString = 8'192;     // bytes of one string examined
inline constexpr size_t kFGISUserText = 400;          // characters of a user text
inline constexpr size_t kProtocolErrorBody = 65'536;  // bytes of a protocol error body
inline constexpr size_t kProtocolPlainError = 1'200;  // bytes of a plain-text error

struct FGISErrorItem {
  std::string text;   // cleaned sentence
  std::string field;  // safe field name or empty
  std::string code;   // safe code or empty
  bool operator==(const FGISErrorItem&) const = default;
};

// Collects the readable sentences of an error body, at most 8 items over at
// most 64 visited values.
class FGISErrorCollector {
 public:
  std::vector<FGISErrorItem> items;
  int nodes = 0;

  // The readable error of value as an item; false when it reads as nothing.
  bool add(const json::Value* value, const std::string& field, const std::string& code);
  bool add(std::string_view text, const std::string& field, const std::string& code);
  // The nested error members of obj.
  void children(const json::Object& obj, const std::string& field, int depth);
  void read(const json::Value* value, const std::string& field, bool fieldMap, int depth);

  bool full() const { return items.size() >= kFGISErrorItems; }
};

// One line of an error body, opening texts first.
std::string fgisErrorText(const Message& reply, const std::vector<std::string>& opening = {});

struct FGISErrorField {
  std::string field;
  bool isPrivate = false;
};
FGISErrorField fgisErrorField(const json::Object& obj);
std::string fgisErrorCode(const json::Object& obj);
// The value's text when it looks like a safe field name or code, else "".
std::string fgisSafeMeta(const json::Value* value);
std::string fgisSafeMeta(std::string_view text);
// A field name that names a credential or debugging data.
bool privateFGISField(std::string_view name);

// One error string cleaned: no markup pages, private or technical tails,
// opaque tokens; one line of at most 400 characters. Non-strings give "".
std::string fgisReadableError(const json::Value* value);
std::string fgisReadableError(std::string_view text);
// White space collapsed, 400 characters at most, angle brackets replaced.
// Non-strings give "".
std::string fgisUserText(const json::Value* value);
std::string fgisUserText(std::string_view text);

// The readable detail of an FGIS reply.
std::string fgisReplyDetail(const Message& reply);
// The readable detail of a failed FGIS request: "HTTP %d. detail" for a
// reply outside 2xx (its body from httpErr), else the reply's detail, else
// the error's text. err may be null.
std::string fgisRequestDetail(const Message& reply, const Error* err, const HTTPError* httpErr = nullptr);

// The body of a protocol reply outside 2xx as a Message, or nothing. body
// is the bytes read; truncated says more came than were kept (gives
// nothing). mediaType is the technical record's media type of the reply.
std::optional<Message> protocolErrorBody(std::string_view body, std::string_view mediaType, bool truncated = false);
// The same, reading at most 65,537 bytes from reader.
std::optional<Message> protocolErrorBody(http::BodySource& reader, std::string_view mediaType);
// The error replies of protocol requests read by protocolErrorBody (done
// when "connect" builds the session).
void readProtocolErrors(Session& session);

}  // namespace molvex::pelorin
