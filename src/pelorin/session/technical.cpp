/*
 * Collects the technical details of a covered FGIS request and masks credentials in text. The
 * order of calls matters: start clears the record and stores method and path, response then sets
 * the status and overwrites both ids, and the JSON steps fill only ids that are still empty. Ids
 * taken from a reply must pass technicalIDAllowed first. ProtocolTechnicalScope keeps the current
 * record in a thread-local pointer, where startProtocolTechnical can find it.
 */
#include "pelorin/session/technical.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "pelorin/session/messages.h"
#include "pelorin/wire/message.h"
#include "pelorin/wire/mime_sniff.h"
#include "pelorin/session/session.h"
#include "base/url.h"

namespace molvex::pelorin {
namespace {

// A protocol number has 1 to 19 digits and no leading zero: "/api/v1/rpi/common/protocols/42/send"
// matches, the same path with "042" does not. The static pattern is compiled once, on first use.
const RE2& coveredRoutes() {
  static const RE2 re(
      R"re(^/(?:api/v1/rpi/common/(?:protocols(?:/[1-9][0-9]{0,18}(?:/send)?)?|showcases/get)|api/v1/storage/common/files)$)re");
  return re;
}

const RE2& traceparent() {
  static const RE2 re(R"re(^00-([a-f0-9]{32})-[a-f0-9]{16}-[a-f0-9]{2}$)re");
  return re;
}

const RE2& identifier() {
  static const RE2 re(R"re(^[A-Za-z0-9][A-Za-z0-9_-]{0,63}$)re");
  return re;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// The first value of a header, names compared ignoring ASCII case; empty
// when the header is missing.
std::string firstHeader(const http::Headers& headers, std::string_view name) {
  for (const auto& h : headers)
    if (equalFoldASCII(h.name, name)) return h.value;
  return "";
}

// A header "Bearer abc" adds both "Bearer abc" and "abc", so the key is still found in text that
// quotes it without the scheme. The outer loop runs over the names, which makes the result follow
// their order and not that of the headers.
void appendCredentials(std::vector<std::string>& out, const http::Headers& headers) {
  static constexpr std::array<std::string_view, 4> kNames = {"Authorization", "Auth", "Token", "TokenID"};
  for (std::string_view name : kNames) {
    for (const auto& h : headers) {
      if (!equalFoldASCII(h.name, name)) continue;
      std::string_view value = trimSpace(h.value);
      if (value.empty()) continue;
      out.emplace_back(value);
      size_t space = value.find(' ');
      if (space == std::string_view::npos) continue;
      std::string_view rest = trimSpace(value.substr(space + 1));
      if (equalFoldASCII(value.substr(0, space), "Bearer") && !rest.empty()) out.emplace_back(rest);
    }
  }
}

// A missing member and a null one both read as an empty string; any other type than a string is an
// error.
Result<std::string> memberText(const json::Object& obj, std::string_view key) {
  const json::Value* v = obj.find(key);
  if (v == nullptr || v->isNull()) return std::string();
  if (!v->isString())
    return fail("некорректный JSON: поле " + std::string(key) + " имеет неверный тип", ErrorKind::Invalid);
  return v->asString();
}

thread_local ProtocolTechnical* tlsTechnical = nullptr;

}  // namespace

bool RequestTechnical::empty() const { return *this == RequestTechnical{}; }

void appendTechnicalJSON(json::Object& obj, const RequestTechnical& t) {
  if (!t.method.empty()) obj.set("method", t.method);
  if (!t.path.empty()) obj.set("path", t.path);
  // Zero means no reply came, and technicalFromJSON reads a missing status back as 0, so leaving
  // it out loses nothing.
  if (t.status != 0) obj.set("status", t.status);
  if (!t.requestID.empty()) obj.set("requestId", t.requestID);
  if (!t.traceID.empty()) obj.set("traceId", t.traceID);
  if (!t.contentType.empty()) obj.set("contentType", t.contentType);
}

json::Object technicalJSON(const RequestTechnical& t) {
  json::Object obj;
  appendTechnicalJSON(obj, t);
  return obj;
}

Result<RequestTechnical> technicalFromJSON(const json::Object& obj) {
  RequestTechnical t;
  t.method = MX_TRY(memberText(obj, "method"));
  t.path = MX_TRY(memberText(obj, "path"));
  if (const json::Value* v = obj.find("status"); v != nullptr && !v->isNull()) {
    auto n = v->toInt64();
    // Rejecting values outside 0 to 999 also keeps the narrowing cast to int below from losing
    // anything.
    if (!n || *n < 0 || *n > 999) return fail("некорректный JSON: поле status имеет неверный тип", ErrorKind::Invalid);
    t.status = static_cast<int>(*n);
  }
  t.requestID = MX_TRY(memberText(obj, "requestId"));
  t.traceID = MX_TRY(memberText(obj, "traceId"));
  t.contentType = MX_TRY(memberText(obj, "contentType"));
  return t;
}

// The comparison is exact, so the caller must pass the bare lower-case type: "text/html;
// charset=utf-8" would not match.
bool acceptedTechnicalContentType(std::string_view essence) {
  static constexpr std::array<std::string_view, 8> kTypes = {"text/xml",
                                                             "text/html",
                                                             "text/plain",
                                                             "application/xml",
                                                             "application/json",
                                                             "application/xhtml+xml",
                                                             "application/octet-stream",
                                                             "application/problem+json"};
  return std::find(kTypes.begin(), kTypes.end(), essence) != kTypes.end();
}

std::vector<std::string> protocolCredentials(const http::Headers& fgis, const http::Headers& molvex) {
  std::vector<std::string> out;
  appendCredentials(out, fgis);
  appendCredentials(out, molvex);
  return out;
}

std::vector<std::string> protocolCredentials(const Session& session) {
  return protocolCredentials(session.fgisHeaders, session.molvexHeaders);
}

std::string maskSecrets(std::string_view text, std::vector<std::string> secrets, std::string_view mask) {
  std::erase_if(secrets, [](const std::string& s) { return s.empty(); });
  if (secrets.empty()) return std::string(text);
  // The scan takes the first secret that matches, so the longest must come first. With "abc" and
  // "abcdef", the text "xabcdef" becomes "x" and one mask; in the other order "def" would remain.
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // Marks the first byte of each secret, so that most positions skip the inner loop. The empty
  // secrets had to go first because s[0] is read here, and the unsigned cast keeps bytes above 127
  // from becoming negative indexes.
  std::array<bool, 256> starts{};
  for (const auto& s : secrets) starts[static_cast<unsigned char>(s[0])] = true;
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const std::string* hit = nullptr;
    if (starts[static_cast<unsigned char>(text[i])]) {
      for (const auto& s : secrets) {
        // compare shortens the range at the end of the text, so a secret longer than what is left
        // simply does not match.
        if (text.compare(i, s.size(), s) == 0) {
          hit = &s;
          break;
        }
      }
    }
    if (hit != nullptr) {
      out.append(mask);
      // Continues behind the whole secret; the mask goes only to the output and is never scanned
      // itself.
      i += hit->size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

std::string redactProtocolError(std::span<const std::string> credentials, std::string_view message) {
  return maskSecrets(message, std::vector<std::string>(credentials.begin(), credentials.end()), capmsg::kMask);
}

// A value that contains a credential is refused whole and not masked, and the search is
// case-sensitive.
bool technicalIDAllowed(std::span<const std::string> credentials, std::string_view value) {
  if (!RE2::FullMatch(piece(value), identifier())) return false;
  for (const auto& c : credentials)
    if (!c.empty() && value.find(c) != std::string_view::npos) return false;
  return true;
}

std::string firstTechnicalID(std::span<const std::string> credentials, std::span<const std::string> values) {
  for (const auto& v : values)
    if (technicalIDAllowed(credentials, v)) return v;
  return "";
}

bool ProtocolTechnical::start(std::string_view method, std::string_view route) {
  // Clearing comes before every check, so a refused request cannot leave the details of the
  // previous one behind.
  clear();
  // Routes with and without a leading slash give the same path: one slash is removed here and one
  // is put back for parsing.
  if (!route.empty() && route[0] == '/') route.remove_prefix(1);
  auto parsed = url::parse(std::string("/").append(route));
  if (!parsed) return false;
  if (method != "GET" && method != "POST" && method != "DELETE") return false;
  // Only the parsed path is matched and stored, so a query neither prevents a match nor reaches
  // the record.
  if (!RE2::FullMatch(piece(parsed->path), coveredRoutes())) return false;
  last_.method = std::string(method);
  last_.path = parsed->path;
  return true;
}

void ProtocolTechnical::response(std::span<const std::string> credentials, int status, const http::Headers& headers) {
  last_.status = status;
  std::string essence = mediaTypeEssence(firstHeader(headers, "Content-Type"));
  // A type that is not accepted leaves the field as it was, which is empty after start.
  if (!essence.empty() && acceptedTechnicalContentType(essence)) last_.contentType = essence;
  std::string requestIDs[] = {firstHeader(headers, "X-Request-ID"), firstHeader(headers, "Request-ID"),
                              firstHeader(headers, "X-Correlation-ID")};
  // The order of the array is the order of preference; a header that is missing or fails the id
  // check gives way to the next.
  last_.requestID = firstTechnicalID(credentials, requestIDs);
  std::string traceIDs[] = {firstHeader(headers, "X-Trace-ID"), firstHeader(headers, "Trace-ID"),
                            firstHeader(headers, "X-B3-TraceId")};
  last_.traceID = firstTechnicalID(credentials, traceIDs);
  if (last_.traceID.empty()) {
    std::string tp = firstHeader(headers, "Traceparent");
    std::string trace;
    // An all-zero trace id is invalid in W3C Trace Context, so it is not kept. The pattern takes
    // lower-case hex only.
    if (RE2::FullMatch(piece(tp), traceparent(), &trace) && trace.find_first_not_of('0') != std::string::npos) {
      std::string one[] = {trace};
      last_.traceID = firstTechnicalID(credentials, one);
    }
  }
}

void ProtocolTechnical::jsonIDs(std::span<const std::string> credentials, const json::Value& output) {
  if (!last_.requestID.empty() && !last_.traceID.empty()) return;
  if (!output.isObject()) return;
  // The top level is searched before "error" and "data". Each id is looked up separately, so the
  // request id may come from one object and the trace id from another.
  const json::Object* sources[3] = {&output.asObject(), nullptr, nullptr};
  if (const json::Value* e = output.find("error"); e != nullptr && e->isObject()) sources[1] = &e->asObject();
  if (const json::Value* d = output.find("data"); d != nullptr && d->isObject()) sources[2] = &d->asObject();
  for (const json::Object* src : sources) {
    if (src == nullptr) continue;
    if (last_.requestID.empty()) {
      std::string values[] = {sessionText(*src, "requestId"), sessionText(*src, "request_id"),
                              sessionText(*src, "correlationId")};
      last_.requestID = firstTechnicalID(credentials, values);
    }
    if (last_.traceID.empty()) {
      std::string values[] = {sessionText(*src, "traceId"), sessionText(*src, "trace_id"),
                              sessionText(*src, "traceIdentifier")};
      last_.traceID = firstTechnicalID(credentials, values);
    }
  }
}

void ProtocolTechnical::jsonIDsFromText(std::span<const std::string> credentials, std::string_view text) {
  if (!last_.requestID.empty() && !last_.traceID.empty()) return;
  // Checked before decoding, so a long text costs no parsing.
  if (text.size() > 65'536) return;
  auto v = decodeJSON(text);
  if (!v || !v->isObject()) return;
  jsonIDs(credentials, *v);
}

// Only the address is kept, so the record must outlive the scope. Nested scopes must end in
// reverse order, on the thread that created them, because the destructor restores the pointer of
// the thread it runs on.
ProtocolTechnicalScope::ProtocolTechnicalScope(ProtocolTechnical& record) : previous_(tlsTechnical) {
  tlsTechnical = &record;
}
ProtocolTechnicalScope::~ProtocolTechnicalScope() { tlsTechnical = previous_; }

ProtocolTechnical* currentProtocolTechnical() { return tlsTechnical; }

// Null means either no record or an uncovered request; in the second case start has still cleared
// the record.
ProtocolTechnical* startProtocolTechnical(ProtocolTechnical* record, std::string_view method, std::string_view route) {
  if (record == nullptr) return nullptr;
  return record->start(method, route) ? record : nullptr;
}

}  // namespace molvex::pelorin
