// Technical details of FGIS protocol requests: the `RequestTechnical`
// record (method, path, status, request and trace ids, content type) that a
// failed protocol result carries into the journal and that opens every
// captured exchange; the record a protocol command keeps of its latest
// covered FGIS request (`ProtocolTechnical`); the credentials of a session
// and their masking in error texts.
// A ProtocolTechnical belongs to the one task that runs its command and is
// not synchronised; the binding to that task (ProtocolTechnicalScope) is
// per thread. The free functions are pure and safe on any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/http/http.h"

namespace molvex::pelorin {

class Session;

struct RequestTechnical {
  std::string method;       // "GET", "POST" or "DELETE"
  std::string path;         // without the query, beginning with "/"
  int status = 0;           // of the reply; 0 when none came
  std::string requestID;    // "requestId"
  std::string traceID;      // "traceId"
  std::string contentType;  // one of the accepted reply types

  bool empty() const;
  bool operator==(const RequestTechnical&) const = default;
};

// The members of the record's JSON form, each left out when empty or 0, in
// the order "method", "path", "status", "requestId", "traceId",
// "contentType"; appended to obj (which may hold other members).
void appendTechnicalJSON(json::Object& obj, const RequestTechnical& t);
json::Object technicalJSON(const RequestTechnical& t);
// Reads the members back from an object; unknown members are ignored, a
// member of the wrong type fails ("некорректный JSON: ...").
Result<RequestTechnical> technicalFromJSON(const json::Object& obj);

// The reply content types the record keeps, lower case.
bool acceptedTechnicalContentType(std::string_view essence);

// The session's credentials: from the FGIS header set, then the laboratory
// server's, the values of "Authorization", "Auth", "Token", "TokenID" (in
// that order, names in any letter case), trimmed, and for a "Bearer <key>"
// value the key too. Order and duplicates are kept.
std::vector<std::string> protocolCredentials(const http::Headers& fgis, const http::Headers& molvex);
std::vector<std::string> protocolCredentials(const Session& session);

// Every occurrence of a secret replaced by the mask in one left-to-right
// pass, longest secret first at each position, so a secret holding another
// is replaced whole. Empty secrets are ignored.
std::string maskSecrets(std::string_view text, std::vector<std::string> secrets, std::string_view mask);

// The message with every credential of the session masked ("[скрыто]").
std::string redactProtocolError(std::span<const std::string> credentials, std::string_view message);

// True for 1 to 64 letters, digits, "_" and "-" beginning with a letter or
// digit, holding no credential.
bool technicalIDAllowed(std::span<const std::string> credentials, std::string_view value);
// The first value that is an allowed identifier, or empty.
std::string firstTechnicalID(std::span<const std::string> credentials, std::span<const std::string> values);

// The record a protocol command keeps of its latest FGIS request.
class ProtocolTechnical {
 public:
  const RequestTechnical& last() const { return last_; }
  void clear() { last_ = {}; }

  // A new FGIS request: clears the record, then, when method and route are
  // covered (the protocol list, one protocol, its send, the showcase query
  // and the file upload, by GET, POST or DELETE), keeps method and path and
  // returns true. Uncovered requests leave the record empty.
  bool start(std::string_view method, std::string_view route);

  // The reply headers: status, accepted content type, and the request and
  // trace ids of the first qualifying headers (a W3C "Traceparent" of
  // version 00 as the last resort for the trace id).
  void response(std::span<const std::string> credentials, int status, const http::Headers& headers);

  // Ids from a decoded reply (an object: its top level, then its "error"
  // and "data" objects); ids already found are kept.
  void jsonIDs(std::span<const std::string> credentials, const json::Value& output);
  // The same from JSON text of at most 65,536 bytes; other text gives none.
  void jsonIDsFromText(std::span<const std::string> credentials, std::string_view text);

 private:
  RequestTechnical last_;
};

// The protocol command's record, bound to the thread that runs the command
// for the life of the scope: the seam through which the transport finds it
// without the driver passing it down every call. Scopes nest.
class ProtocolTechnicalScope {
 public:
  explicit ProtocolTechnicalScope(ProtocolTechnical& record);
  ~ProtocolTechnicalScope();
  ProtocolTechnicalScope(const ProtocolTechnicalScope&) = delete;
  ProtocolTechnicalScope& operator=(const ProtocolTechnicalScope&) = delete;

 private:
  ProtocolTechnical* previous_;
};
// The record bound to this thread, or null.
ProtocolTechnical* currentProtocolTechnical();

// The transport's start step for every FGIS request: the record (none when
// null) is cleared and, when the request is covered, returned for the reply
// steps; otherwise null. The short form uses the record bound to the thread.
ProtocolTechnical* startProtocolTechnical(ProtocolTechnical* record, std::string_view method, std::string_view route);
inline ProtocolTechnical* startProtocolTechnical(std::string_view method, std::string_view route) {
  return startProtocolTechnical(currentProtocolTechnical(), method, route);
}

}  // namespace molvex::pelorin
