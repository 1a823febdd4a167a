// Redaction of captured FGIS exchanges: turns the path, the request content
// and the first 512 KiB of the reply of one request into short readable
// texts in which every credential, secret-looking value, personal number,
// e-mail address, opaque token and private key is replaced by "[скрыто]",
// and binary or oversized bodies are not shown at all.
// An ExchangeRedactor is made per request and used by that request's task
// only; the compiled patterns behind it are shared read-only, so the free
// functions are safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "pelorin/wire/transport.h"

namespace molvex::pelorin {

// Limits of the readable texts.
inline constexpr size_t kExchangePathLimit = 2'048;
inline constexpr size_t kExchangeTextLimit = 262'144;
// JSON request bodies are previewed up to this size; reply bodies are held
// up to it.
inline constexpr size_t kExchangeBodyLimit = 524'288;
inline constexpr int kExchangeJSONDepth = 64;

// What the transport sends with one FGIS request.
struct RequestContent {
  std::string_view json;               // the encoded JSON body; empty when none
  const FormFields* fields = nullptr;  // form fields
  const FormFiles* files = nullptr;    // form files; names and contents never shown
  bool form = false;                   // a multipart form
};

// The first bytes of a reply body as it was read.
struct ExchangeResponsePrefix {
  int64_t declared = -1;  // Content-Length, -1 when unknown
  std::string data;       // at most kExchangeBodyLimit bytes
  int64_t total = 0;      // all bytes read
  bool eof = false;       // the body reported its end
  bool failed = false;    // the body reported another error

  // One chunk as it was read: counted, and kept while room is left.
  void record(std::string_view chunk);
};

// Query parameters in their order, decoded; pairs that do not decode (or
// hold ";") are dropped.
using QueryValues = std::vector<std::pair<std::string, std::string>>;
QueryValues parseExchangeQuery(std::string_view rawQuery);

class ExchangeRedactor {
 public:
  // The secrets: the session's credentials, and the request's query values
  // of 6 bytes or more, or shorter under a private name; each also in its
  // query-component and path-segment escaped forms.
  ExchangeRedactor(std::span<const std::string> credentials, const QueryValues& query);

  // The text rules: visible text of markup, the secrets, addresses stripped
  // to scheme, host and path, private header lines, private name-value
  // pairs, Bearer/Basic values, opaque tokens, SNILS numbers, e-mail
  // addresses, then control characters removed.
  std::string text(std::string_view s) const;
  // A decoded request path: a segment after a private name is masked.
  std::string path(std::string_view decodedPath) const;
  std::string requestBody(const RequestContent& content) const;

  struct Reply {
    std::string text;
    // The unredacted top-level object of a previewed JSON reply, for the
    // identifiers only; never stored.
    std::optional<json::Value> object;
  };
  Reply responseBody(const ExchangeResponsePrefix& prefix, std::string_view mediaType) const;

  json::Value jsonValue(const json::Value& v, int depth) const;
  struct Preview {
    std::string text;
    std::optional<json::Value> object;
  };
  std::optional<Preview> jsonPreview(std::string_view bytes) const;

 private:
  std::vector<std::string> secrets_;
};

// A key is private when, reduced to its letters and digits in lower case,
// it is one of the private words or contains a private stem.
bool privateExchangeKey(std::string_view key);
// The media type (lower-cased) when it is one that may be shown; else empty.
std::string safeExchangeMedia(std::string_view mediaType);
bool binaryExchangeMedia(std::string_view mediaType);

// The visible text of markup: tags dropped, line breaks for block tags,
// comments and the content of scripts, styles, forms and private elements
// dropped (a private element leaves the mask), character references
// decoded.
std::string visibleExchangeMarkup(std::string_view text);
// The position just after the closing tag of name at or after pos in the
// lower-cased text; its end when there is none.
size_t skipExchangeMarkup(std::string_view lower, size_t pos, std::string_view name);
// An address without user information, query and fragment; the mask when
// nothing is left or it does not parse.
std::string stripExchangeURL(std::string_view address);

// s cut to limit bytes on a character boundary, the cut marker included.
std::string cutExchangeText(std::string_view s, size_t limit);

}  // namespace molvex::pelorin
