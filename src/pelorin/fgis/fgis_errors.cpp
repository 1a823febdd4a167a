/*
 * Reduces error replies of unpredictable shape to one short line that can be shown to a user.
 * protocolErrorBody first turns raw bytes into a Message; fgisReplyDetail then picks the leading
 * texts, and fgisErrorText walks the rest with an FGISErrorCollector. Texts pass through
 * fgisReadableError before they are collected, and field names and codes through fgisSafeMeta, so
 * cleaning happens on the way in and the joining step only formats. The collector carries the
 * shared state of one walk, its items and its visit count, and needs a fresh instance for each
 * reply.
 */
#include "pelorin/fgis/fgis_errors.h"

#include "pelorin/session/session.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "platform/http/http.h"
#include "pelorin/fgis/messages.h"

namespace molvex::pelorin {
namespace {

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// Compiled once; "\b", "\s", "\w", "\d" and [[:space:]] are ASCII classes,
// (?i) folds Cyrillic as well. The bearer and basic values are ASCII.
struct Patterns {
  RE2 meta{R"re(^[A-Za-z0-9_$.\[\]/~:-]{1,100}$)re"};
  // These shapes consist of characters that meta allows, so they need a test of their own:
  // three-part tokens, 32 or more hex digits, and unbroken runs of 48 or more characters.
  RE2 opaqueMeta{
      R"re((?i)\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*|\b[0-9a-f]{32,}\b|\b[A-Za-z0-9_+=-]{48,}\b)re"};
  // Has no word boundaries because privateFGISField removes separators first. The match may lie
  // anywhere in the name, so "tokenCount" is private as well.
  RE2 privateField{
      R"re((?i)(?:authorization|password|passwd|cookie|credential|secret|token|apikey|sessionid|privatekey|stacktrace|traceid|requestid|debug(?:info|data|context)?|пароль|токен))re"};
  // A sensitive word alone is not enough; it must be followed by ":" or "=", or be a scheme with a
  // value. "token expired" stays readable, "token: abc" matches.
  RE2 privateText{
      R"re((?i)(?:\b(?:authorization|(?:set[-_ ]?)?cookie|(?:access|refresh|id|auth|x[-_ ]?auth)[-_ ]?token|token(?:[-_ ]?id)?|api[-_ ]?key|private[-_ ]?key|(?:client[-_ ]?)?secret|password|passwd|session[-_ ]?id)\b|пароль|токен)\s*["']?\s*[:=]|\bbearer\s+[A-Za-z0-9_+=./-]{3,}|\bbasic\s+[A-Za-z0-9+/=]{12,}|-----BEGIN [^-]*PRIVATE KEY-----)re"};
  RE2 technicalText{
      R"re((?i)(?:^|[[:space:]])(?:stack[ _-]*trace\b|traceback\b|caused by:|exception in thread\b|panic:|at\s+[\w$.<>/]+\([^\r\n)]*\)|goroutine\s+\d+\s+\[|(?:java|javax|sun|kotlin|system|org\.springframework)\.[\w.$]*(?:Exception|Error)\b))re"};
  // Unlike opaqueMeta, the long run may contain "/". Web addresses match here when they hold "?",
  // "#" or "@", the parts that can carry parameters or credentials.
  RE2 opaqueText{
      R"re((?i)\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*|\b[0-9a-f]{32,}\b|\b[A-Za-z0-9_+=/-]{48,}\b|https?://[^\s<>"']*(?:[?#@])[^\s<>"']*)re"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The order here is the order in which the texts of one object become items. "error" is also a
// detail key: as a string it is read as a text, as an object or list it is walked.
constexpr std::array<std::string_view, 8> kTextKeys = {"message", "description", "detail", "caption",
                                                       "title",   "mess",        "msg",    "error"};
constexpr std::array<std::string_view, 6> kDetailKeys = {"error",       "errors",  "violations",
                                                         "fieldErrors", "details", "data"};
// Under these keys an object may map field names to messages, so its unknown member names are
// taken as fields.
constexpr std::array<std::string_view, 3> kFieldMapKeys = {"errors", "violations", "fieldErrors"};
// Members with these names describe the error or the request and are not mistaken for fields when
// a field map is walked.
constexpr std::array<std::string_view, 20> kMetaKeys = {
    "code",   "errorCode", "field",  "path",      "propertyPath", "instancePath", "loc",
    "source", "type",      "status", "context",   "request",      "response",     "headers",
    "body",   "stack",     "trace",  "exception", "payload",      "value"};

template <size_t N>
bool among(const std::array<std::string_view, N>& keys, std::string_view k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

constexpr std::string_view kEllipsis = "…";

// The first n characters of s and whether anything was left out.
std::string_view firstChars(std::string_view s, size_t n, bool* cut) {
  // Moves by whole runes, so a cut cannot fall inside a multibyte sequence, as it could with a
  // byte count in Cyrillic text.
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    if (pos >= s.size()) break;
    pos += decodeRune(s, pos).len;
  }
  *cut = pos < s.size();
  return s.substr(0, pos);
}

// s without any byte that does not belong to a well-formed sequence.
std::string dropInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) {
    Rune r = decodeRune(s, pos);
    if (r.valid) out.append(s.substr(pos, r.len));
    pos += r.len;
  }
  return out;
}

size_t firstMatch(const RE2& re, std::string_view s) {
  re2::StringPiece m;
  if (!re.Match(piece(s), 0, s.size(), RE2::UNANCHORED, &m, 1)) return std::string_view::npos;
  // The match points into s itself, so the pointer difference is a byte offset that can be passed
  // to resize.
  return static_cast<size_t>(m.data() - s.data());
}

const json::Value* member(const json::Object& o, std::string_view key) { return o.find(key); }

std::string codeText(const std::string& code) { return "Код " + code; }

}  // namespace

std::string fgisUserText(std::string_view text) {
  std::string s = collapseSpace(toValidUTF8(text));
  bool cut = false;
  std::string out(firstChars(s, kFGISUserText, &cut));
  if (cut) out += kEllipsis;
  std::string res;
  res.reserve(out.size());
  // Brackets are replaced after the cut, one character for one, so the character limit still holds
  // although each replacement takes more bytes.
  for (char c : out) {
    if (c == '<')
      res += "‹";
    else if (c == '>')
      res += "›";
    else
      res += c;
  }
  return res;
}

std::string fgisUserText(const json::Value* value) {
  if (value == nullptr || !value->isString()) return {};
  return fgisUserText(std::string_view(value->asString()));
}

std::string fgisReadableError(std::string_view text) {
  std::string_view t = trimSpace(text);
  // Serialized objects, lists of objects and HTML pages are not sentences and give nothing. Nine
  // bytes are enough to recognize "<!doctype" in any letter case.
  if (t.empty() || t.front() == '{' || t.starts_with("[{\"")) return {};
  std::string head = asciiLower(t.substr(0, 9));
  if (head.starts_with("<!doctype") || head.starts_with("<html")) return {};
  std::string s;
  if (t.size() > kFGISErrorString) {
    // Cutting at a byte limit can split the last character; dropping invalid sequences removes the
    // broken half. The limit also bounds the work of the patterns below.
    s = dropInvalidUTF8(t.substr(0, kFGISErrorString));
    s += kEllipsis;
  } else {
    s = std::string(t);
  }
  const Patterns& p = patterns();
  // From a private or technical match onward the whole tail is dropped, since what follows cannot
  // be told apart from the secret or the trace. A text that starts with such a match ends up empty
  // and counts as unreadable.
  if (size_t at = firstMatch(p.privateText, s); at != std::string::npos) s.resize(at);
  if (size_t at = firstMatch(p.technicalText, s); at != std::string::npos) s.resize(at);
  // Masking has to come before the 400-character cut in fgisUserText: a token shortened by that
  // cut could fall below the 32 or 48 characters its pattern needs and would stay visible.
  RE2::GlobalReplace(&s, p.opaqueText, std::string(msg::kFGISErrorMask));
  return fgisUserText(std::string_view(s));
}

std::string fgisReadableError(const json::Value* value) {
  if (value == nullptr || !value->isString()) return {};
  return fgisReadableError(std::string_view(value->asString()));
}

std::string fgisSafeMeta(std::string_view text) {
  const Patterns& p = patterns();
  // Both tests are needed: the first limits the characters and the length to 100, the second
  // refuses values made of allowed characters that look like tokens.
  if (!RE2::FullMatch(piece(text), p.meta)) return {};
  if (RE2::PartialMatch(piece(text), p.opaqueMeta)) return {};
  return std::string(text);
}

std::string fgisSafeMeta(const json::Value* value) { return fgisSafeMeta(std::string_view(sessionText(value))); }

bool privateFGISField(std::string_view name) {
  // Separators are removed so that one pattern covers all spellings: "X-Api-Key" becomes "XApiKey"
  // and matches "apikey".
  std::string s;
  s.reserve(name.size());
  for (char c : name)
    if (c != '-' && c != '_' && c != '.' && c != '/') s += c;
  return RE2::PartialMatch(piece(s), patterns().privateField);
}

FGISErrorField fgisErrorField(const json::Object& obj) {
  std::array<const json::Value*, 6> candidates = {member(obj, "field"),        member(obj, "path"),
                                                  member(obj, "propertyPath"), member(obj, "instancePath"),
                                                  member(obj, "loc"),          nullptr};
  if (const json::Value* source = member(obj, "source"); source != nullptr) candidates[5] = source->find("pointer");
  std::string field;
  // The first candidate that gives a safe name wins, but the loop goes on, because a private name
  // in any later candidate must still mark the whole object private.
  for (const json::Value* c : candidates) {
    if (c == nullptr) continue;
    std::string text = sessionText(c);
    if (privateFGISField(text)) return {"", true};
    if (c->isArray()) {
      const json::Array& list = c->asArray();
      // All elements are tested for private names, including those past the item limit that are
      // not joined below.
      for (const json::Value& el : list)
        if (privateFGISField(sessionText(&el))) return {"", true};
      std::vector<std::string> parts;
      // A path is joined only when it is complete: ["body", "items", "name"] becomes
      // "body.items.name". With more than 8 elements or one unsafe element, the text from
      // sessionText is judged as it is.
      bool complete = list.size() <= kFGISErrorItems;
      for (size_t i = 0; i < list.size() && i < kFGISErrorItems; ++i) {
        parts.push_back(fgisSafeMeta(&list[i]));
        if (parts.back().empty()) complete = false;
      }
      if (complete) {
        text.clear();
        for (size_t i = 0; i < parts.size(); ++i) {
          if (i > 0) text += '.';
          text += parts[i];
        }
      }
    }
    if (field.empty()) field = fgisSafeMeta(std::string_view(text));
  }
  return {field, false};
}

std::string fgisErrorCode(const json::Object& obj) {
  std::string code = fgisSafeMeta(member(obj, "code"));
  // An unsafe "code" is treated like a missing one, so "errorCode" still gets its chance.
  if (code.empty()) code = fgisSafeMeta(member(obj, "errorCode"));
  return code;
}

bool FGISErrorCollector::add(std::string_view value, const std::string& field, const std::string& code) {
  std::string text = fgisReadableError(value);
  if (text.empty()) return false;
  FGISErrorItem item{std::move(text), field, code};
  bool bare = item.field.empty() && item.code.empty();
  // One sentence often appears at several levels. After a bare "A", an "A" with field x replaces
  // it in place; an "A" with field y is then a second item, and another bare "A" adds nothing.
  for (FGISErrorItem& have : items) {
    if (have.text != item.text) continue;
    if (have == item || bare) return true;
    if (have.field.empty() && have.code.empty()) {
      have = std::move(item);
      return true;
    }
  }
  if (items.size() < kFGISErrorItems) items.push_back(std::move(item));
  // True means the text was readable, even if it was a repeat or the list was full. read relies on
  // this to avoid adding a bare code beside a text it has already seen.
  return true;
}

bool FGISErrorCollector::add(const json::Value* value, const std::string& field, const std::string& code) {
  if (value == nullptr || !value->isString()) return false;
  return add(std::string_view(value->asString()), field, code);
}

void FGISErrorCollector::children(const json::Object& obj, const std::string& field, int depth) {
  for (std::string_view key : kDetailKeys) {
    const json::Value* v = obj.find(key);
    if (v == nullptr) continue;
    // "data" is walked only as an object, since lists or strings there may be ordinary content. A
    // string "error" is left to the text keys.
    if (key == "data" && !v->isObject()) continue;
    if (key == "error" && v->isString()) continue;
    read(v, field, among(kFieldMapKeys, key), depth + 1);
  }
}

void FGISErrorCollector::read(const json::Value* value, const std::string& field, bool fieldMap, int depth) {
  // The depth, node and item limits together bound the walk, whatever the shape of the body.
  // Arrays and strings use up nodes too.
  if (value == nullptr || value->isNull() || depth > kFGISErrorDepth || full()) return;
  if (nodes >= kFGISErrorNodes) return;
  ++nodes;
  if (value->isArray()) {
    for (const json::Value& el : value->asArray()) {
      if (full() || nodes >= kFGISErrorNodes) break;
      read(&el, field, false, depth + 1);
    }
    return;
  }
  if (value->isString()) {
    add(value, field, "");
    return;
  }
  if (!value->isObject()) return;
  const json::Object& obj = value->asObject();
  auto [own, isPrivate] = fgisErrorField(obj);
  std::string code = fgisErrorCode(obj);
  // The texts of an object about a private field may quote its value, so neither they nor its
  // children are read; just the code is reported, without the field.
  if (isPrivate) {
    if (!code.empty()) add(codeText(code), "", "");
    return;
  }
  // The object's own field name replaces the one inherited from its parent, and its children
  // inherit the result.
  std::string f = own.empty() ? field : own;
  size_t before = items.size();
  bool texted = false;
  for (std::string_view key : kTextKeys)
    if (add(obj.find(key), f, code)) texted = true;
  children(obj, f, depth);
  if (const json::Value* detail = obj.find("detail"); detail != nullptr && !detail->isString())
    read(detail, f, false, depth + 1);
  if (fieldMap && obj.size() <= kFGISFieldMapMembers) {
    // Members are visited in name order, so which ones make it under the limits does not depend on
    // their order in the body. Under "errors", {"name": "required"} gives the text "required" with
    // field "name".
    std::vector<const json::Member*> sorted;
    for (const json::Member& m : obj) sorted.push_back(&m);
    std::sort(sorted.begin(), sorted.end(),
              [](const json::Member* a, const json::Member* b) { return a->first < b->first; });
    for (const json::Member* m : sorted) {
      if (full() || nodes >= kFGISErrorNodes) break;
      const std::string& name = m->first;
      if (among(kTextKeys, name) || among(kDetailKeys, name) || among(kMetaKeys, name)) continue;
      std::string safe = fgisSafeMeta(std::string_view(name));
      if (safe.empty() || privateFGISField(safe)) continue;
      read(&m->second, safe, false, depth + 1);
    }
  }
  // The code becomes a sentence of its own only when neither the texts nor the children said
  // anything; otherwise it already stands beside a text or would add little.
  if (!texted && items.size() == before && !code.empty()) add(codeText(code), f, "");
}

std::string fgisErrorText(const Message& reply, const std::vector<std::string>& opening) {
  FGISErrorCollector c;
  auto [field, isPrivate] = fgisErrorField(reply);
  std::string code = fgisErrorCode(reply);
  if (!isPrivate) {
    for (const std::string& t : opening) c.add(std::string_view(t), field, code);
    // Opening texts take the place of "error" and "msg". A caller that has chosen its own leading
    // text thus does not get these two added after it.
    if (opening.empty()) {
      c.add(reply.find("error"), field, code);
      c.add(reply.find("msg"), field, code);
    }
    c.add(reply.find("detail"), field, code);
    c.add(reply.find("caption"), field, code);
    c.children(reply, field, 0);
    if (const json::Value* detail = reply.find("detail"); detail != nullptr && !detail->isString())
      c.read(detail, field, false, 1);
  }
  // Even a reply about a private field can show its code, but the field name is left out.
  if (c.items.empty() && !code.empty()) c.add(codeText(code), isPrivate ? "" : field, "");

  std::string line;
  // Items become sentences joined by ". ", each with its origin in brackets, such as "text (поле
  // name, код 12)".
  for (const FGISErrorItem& item : c.items) {
    if (!line.empty()) line += ". ";
    line += item.text;
    if (!item.field.empty() || !item.code.empty()) {
      line += " (";
      if (!item.field.empty()) line += "поле " + item.field;
      if (!item.field.empty() && !item.code.empty()) line += ", ";
      if (!item.code.empty()) line += "код " + item.code;
      line += ")";
    }
  }
  bool cut = false;
  firstChars(line, kFGISErrorLine, &cut);
  if (!cut) return line;
  // One character is given up for the ellipsis, so a cut line has exactly 1,500 characters.
  std::string out(firstChars(line, kFGISErrorLine - 1, &cut));
  out += kEllipsis;
  return out;
}

std::string fgisReplyDetail(const Message& reply) {
  // A readable data.caption outranks all top-level texts. Next, "message" and "description" open
  // together if they differ; after that the first readable key in the list below opens alone.
  if (const json::Value* data = reply.find("data"); data != nullptr && data->isObject()) {
    std::string caption = fgisReadableError(data->find("caption"));
    if (!caption.empty()) return fgisErrorText(reply, {caption});
  }
  std::string message = fgisReadableError(reply.find("message"));
  std::string description = fgisReadableError(reply.find("description"));
  if (!message.empty() && !description.empty() && message != description)
    return fgisErrorText(reply, {message, description});
  for (std::string_view key : {"message", "description", "caption", "mess", "title", "error"}) {
    std::string t = fgisReadableError(reply.find(key));
    if (!t.empty()) return fgisErrorText(reply, {t});
  }
  return fgisErrorText(reply, {});
}

std::string fgisRequestDetail(const Message& reply, const Error* err, const HTTPError* httpErr) {
  if (err != nullptr) {
    // With an HTTP status the detail comes from the error's own body and reply is ignored. Without
    // httpErr or a readable body, the bare "HTTP 400" remains.
    if (std::optional<int> status = httpStatus(*err)) {
      std::string d = httpErr != nullptr ? fgisReplyDetail(httpErr->Body) : std::string();
      std::string head = "HTTP " + std::to_string(*status);
      return d.empty() ? head : head + ". " + d;
    }
  }
  std::string d = fgisReplyDetail(reply);
  if (!d.empty()) return d;
  return err != nullptr ? err->text() : std::string();
}

std::optional<Message> protocolErrorBody(std::string_view body, std::string_view mediaType, bool truncated) {
  // A truncated body is refused outright: cut JSON would not decode, and under text/plain its raw
  // beginning could pass for a message.
  if (truncated || body.size() > kProtocolErrorBody || !isValidUTF8(body)) return std::nullopt;
  json::Value v;
  if (auto decoded = decodeJSON(body)) {
    v = std::move(*decoded);
  } else if (mediaType == "text/plain") {
    v = json::Value(std::string(body));
  } else {
    return std::nullopt;
  }
  if (v.isObject()) return std::move(v.asObject());
  // Wrapped under "errors" so that fgisErrorText finds the list through its detail keys.
  if (v.isArray()) return Message{{"errors", std::move(v)}};
  if (v.isString()) {
    std::string_view s = trimSpace(v.asString());
    if (s.size() > kProtocolPlainError) return std::nullopt;
    // The explicit length 9 keeps the NUL in the set; without it the view would end before that
    // character. Trimming came first, so a final line break does not cause a refusal, but a break
    // inside the text does.
    if (s.find_first_of(std::string_view("<>{}[]\r\n\0", 9)) != std::string_view::npos) return std::nullopt;
    std::string readable = fgisReadableError(s);
    if (readable.empty()) return std::nullopt;
    return Message{{"message", std::move(readable)}};
  }
  return std::nullopt;
}

std::optional<Message> protocolErrorBody(http::BodySource& reader, std::string_view mediaType) {
  std::string body;
  char buf[8192];
  while (body.size() <= kProtocolErrorBody) {
    // Reads up to one byte past the limit, which is how an oversized body is recognized: 65,536
    // bytes are accepted, and a 65,537th makes the body truncated.
    size_t want = std::min(sizeof buf, kProtocolErrorBody + 1 - body.size());
    auto n = reader.read(buf, want);
    // A failed read discards what has already arrived, since a partial body could be misread.
    if (!n) return std::nullopt;
    if (*n == 0) break;
    body.append(buf, *n);
  }
  return protocolErrorBody(body, mediaType, body.size() > kProtocolErrorBody);
}

void readProtocolErrors(Session& session) {
  // The lambda captures nothing, so the session can keep it after this call returns.
  session.readProtocolError = [](const HTTPError& he) {
    return protocolErrorBody(he.RawBody, he.MediaType, he.Truncated);
  };
}

}  // namespace molvex::pelorin
