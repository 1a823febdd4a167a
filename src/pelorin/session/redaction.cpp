/*
 * Turns one request's path, body and reply into display text with private values masked. The
 * constructor gathers the literal secrets once; the path, body and reply methods then send what
 * they show through text, which masks those secrets first and pattern matches after them. JSON is
 * decoded first, so that values can also be masked by the name of their key. One test of names,
 * privateExchangeKey, serves JSON keys, form fields, query names, path segments and markup
 * elements alike, so a word added to it changes them all. The cut to the display limit comes after
 * masking, so that cut does not split a secret before it is matched.
 */
#include "pelorin/session/redaction.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/text.h"
#include "base/url.h"
#include "pelorin/session/messages.h"
#include "pelorin/wire/html_entities.h"
#include "pelorin/wire/message.h"
#include "pelorin/wire/mime_sniff.h"
#include "pelorin/session/technical.h"

namespace molvex::pelorin {
namespace {

using capmsg::fill;
using capmsg::kMask;

// The result only points into s, so s must outlive it and every match taken from it.
re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// The patterns, compiled once. Each is RE2 syntax with leftmost-first
// matching; "\b" and "\s" are ASCII classes.
struct Patterns {
  // Needs a letter right after "<" or after "<!", "<?" or "</", so "a < b" or "<5" does not make
  // text() treat plain text as markup.
  RE2 markup{R"re(<[!?/]?[A-Za-z])re"};
  // Three forms: an absolute http address, a path that carries "?" or "#", and a bare
  // "?name=value". A path without a query or fragment does not match and stays as it is.
  RE2 url{R"re((?i)https?://[^\s<>"'`]+|/[^\s<>"'`]*[?#][^\s<>"'`]+|\?[a-z0-9%_-]+=[^\s<>"'`]+)re"};
  // Runs to the end of the line, because a cookie header holds several values separated by ";",
  // where the pair rule below would stop after the first.
  RE2 privateLine{
      R"re((?i)(?:\b(?:proxy[-_ ]?)?authorization\b|\b(?:set[-_ ]?)?cookie\b|\b(?:x[-_ ]?)?auth\b)["']?\s*[:=][^\r\n]*)re"};
  // An unquoted value ends at a space, comma, semicolon or angle bracket: "access_token=abc; x"
  // keeps "; x". The Cyrillic names stand outside the "\b" group, since an ASCII word boundary
  // does not exist between a space and a Cyrillic letter.
  RE2 privatePair{
      R"re((?i)\b(?:[a-z][a-z0-9_-]*[-_]?)?(?:token|secret|api[-_ ]?key|passwd|password|snils|passport|inn)\b["']?\s*[:=]\s*(?:"[^"]*"|'[^']*'|[^\s,;<>]+)|(?:СНИЛС|пароль|паспорт|токен|ИНН)\s*[:=]\s*(?:"[^"]*"|'[^']*'|[^\s,;<>]+))re"};
  RE2 scheme{R"re((?i)\b(?:bearer|basic)\s+[A-Za-z0-9._+/=-]+)re"};
  // Either a three-part token starting with "eyJ", whose last part may be empty, or an unbroken
  // run of 64 or more characters from the base64 alphabets, which hexadecimal digits also fit.
  RE2 opaque{R"re((?i)\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]*|[A-Za-z0-9+/_=-]{64,})re"};
  // The word boundaries keep a longer run of digits out: 11 digits match, 12 do not. The grouped
  // form is 3-3-3-2 with hyphens or spaces between the groups.
  RE2 snils{R"re(\b(?:[0-9]{11}|[0-9]{3}[-\p{Zs}]+[0-9]{3}[-\p{Zs}]+[0-9]{3}[-\p{Zs}]+[0-9]{2})\b)re"};
  RE2 email{R"re((?i)[a-z0-9._%+-]+@[a-z0-9.-]+\.[a-z]{2,})re"};
  // Searched inside keys that privateExchangeKey has already lower-cased and stripped of
  // separators. A new stem must be written the same way, "apikey" and not "api_key", or it will
  // never match.
  RE2 privateKey{
      R"re((?:authorization|credential|password|passwd|cookie|secret|token|apikey|privatekey|csrf|xsrf|snils|снилс|passport|паспорт|innnumber|inncode|taxid|taxnumber|socialsecurity|personalid|personaldata|dateofbirth|birthdate|birthplace|birthday|firstname|lastname|fullname|secondname|middlename|surname|patronymic|phonenumber|email|base64|binary|filecontent|scancontent|urlparam|querystring|queryparam|searchparam))re"};
  // Uses the Unicode classes, so Cyrillic letters in a key survive the reduction.
  RE2 notLetterOrDigit{R"re([^\pL\p{Nd}]+)re"};
  // A PEM private key block (to its end when the text was cut inside it):
  // its last line is often shorter than the 64 characters of the opaque
  // token rule, so the block goes as a whole.
  RE2 privateKeyBlock{R"re((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|$))re"};
};

// The local static is built on the first call, which C++ makes thread-safe, and is only read
// afterwards.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Every match of re replaced by fn(match); the text between is kept.
template <class Fn>
std::string replaceMatches(const RE2& re, std::string_view s, Fn&& fn) {
  std::string out;
  re2::StringPiece input = piece(s);
  re2::StringPiece m;
  size_t pos = 0, last = 0;
  bool any = false;
  // The whole input is passed with a start offset, not a shortened view, so "\b" at the start of a
  // later search still sees the character before it.
  while (pos <= s.size() && re.Match(input, pos, s.size(), RE2::UNANCHORED, &m, 1)) {
    any = true;
    size_t start = static_cast<size_t>(m.data() - s.data());
    size_t end = start + m.size();
    out.append(s.substr(last, start - last));
    out += fn(std::string_view(m.data(), m.size()));
    last = end;
    // An empty match moves the search on by one byte, otherwise the loop would not end. The byte
    // passed over is still copied, because last does not move with it.
    pos = end > start ? end : end + 1;
  }
  if (!any) return std::string(s);
  out.append(s.substr(last));
  return out;
}

std::string maskMatches(const RE2& re, std::string_view s) {
  return replaceMatches(re, s, [](std::string_view) { return std::string(kMask); });
}

// Controls of U+0000-U+00FF except TAB, LF and CR are dropped.
std::string removeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    Rune r = decodeRune(s, i);
    // A byte that does not decode is kept; only valid code points are judged here.
    bool drop = r.valid && r.cp <= 0xFF && isControl(r.cp) && r.cp != '\t' && r.cp != '\n' && r.cp != '\r';
    if (!drop) out.append(s.substr(i, r.len));
    i += r.len;
  }
  return out;
}

// The query-component escape: space as "+", everything but the unreserved
// characters as percent escapes.
std::string queryEscape(std::string_view s) {
  // The space is let through the escape and turned into "+" afterwards. A "+" in the input is not
  // in the kept set, so it is already escaped by then and the two cannot be confused.
  std::string out = url::percentEscape(s, "-._~ ");
  std::ranges::replace(out, ' ', '+');
  return out;
}

// The path-segment escape: sub-delimiters that are harmless in a segment
// stay, "/", ";", ",", "?" and everything else are escaped.
std::string pathSegmentEscape(std::string_view s) { return url::percentEscape(s, "-._~$&+:=@"); }

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Gives nothing as soon as one percent escape is broken. The decoded bytes need not be valid
// UTF-8; the users of the values deal with that.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" fails here, while "%41" passes and gives 4 * 16
      // + 1 = 65, the letter A.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Compared with the whole reduced key, not searched in it. As stems, short words such as "key",
// "file" or "inn" would also hit "monkey", "profile" and "winner".
constexpr std::array<std::string_view, 24> kPrivateWords = {
    "fio",     "inn",     "key",   "auth",      "cert",      "file",       "head",        "ogrn",
    "files",   "phone",   "query", "xauth",     "mobile",    "params",     "инн",         "фио",
    "address", "headers", "огрн",  "signature", "telephone", "attachment", "attachments", "certificate"};

// Only a type from this list is repeated in the shown text, so an arbitrary string given as a
// content type does not get there.
constexpr std::array<std::string_view, 16> kShownMedia = {"text/csv",
                                                          "text/xml",
                                                          "text/html",
                                                          "text/plain",
                                                          "image/png",
                                                          "image/jpeg",
                                                          "image/tiff",
                                                          "application/pdf",
                                                          "application/xml",
                                                          "application/zip",
                                                          "application/gzip",
                                                          "application/json",
                                                          "application/xhtml+xml",
                                                          "application/octet-stream",
                                                          "application/problem+json",
                                                          "application/pkcs7-signature"};

constexpr std::array<std::string_view, 6> kBinaryMedia = {"application/octet-stream", "application/pdf",
                                                          "application/zip",          "application/gzip",
                                                          "application/x-gzip",       "application/pkcs7-signature"};

// The content of these elements is dropped without leaving a mask, unlike that of privately named
// ones.
constexpr std::array<std::string_view, 8> kHiddenElements = {"script", "style",  "textarea", "template",
                                                             "iframe", "object", "svg",      "form"};
// Opening and closing tags both give a line break, so "<p>a</p>" becomes a line of its own.
constexpr std::array<std::string_view, 9> kBreakElements = {"br", "p", "div", "li", "title", "td", "tr", "h1", "h2"};

// The comparison is exact and the lists are in lower case, so the text must be lower-cased before
// it comes here.
template <size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool isTagSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The ">" that closes a tag starting at pos, quoted stretches skipped; npos
// when there is none.
size_t tagEnd(std::string_view s, size_t pos) {
  // Quotes matter because an attribute may hold the closing character, as in <a title="x>y">. An
  // unclosed quote counts as a tag without an end.
  for (size_t i = pos; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      size_t close = s.find(c, i + 1);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string_view trimASCII(std::string_view s) {
  while (!s.empty() && (isTagSpace(s.front()) || s.front() == '\f')) s.remove_prefix(1);
  while (!s.empty() && (isTagSpace(s.back()) || s.back() == '\f')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The total goes on counting after data is full, so responseBody can still compare it with the
// declared length. A body of 600000 bytes ends with total 600000 and 524288 bytes kept.
void ExchangeResponsePrefix::record(std::string_view chunk) {
  total += static_cast<int64_t>(chunk.size());
  if (data.size() < kExchangeBodyLimit) data.append(chunk.substr(0, kExchangeBodyLimit - data.size()));
}

// Keeps repeated names and empty values. "a=1&&b;c=2&d" gives (a, 1) and (d, empty): the empty
// pair and the one with ";" are skipped.
QueryValues parseExchangeQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = queryUnescape(pair.substr(0, eq));
    // Splits at the first "=" only, so "a=b=c" has the value "b=c"; a name without "=" has an
    // empty value.
    auto value = queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// "X-Api-Key" is reduced to "xapikey" and found by its stem, and "file" is found as a whole word.
// "file_name" becomes "filename", which is neither, so it is not private.
bool privateExchangeKey(std::string_view key) {
  const Patterns& p = patterns();
  std::string kept = toValidUTF8(key);
  RE2::GlobalReplace(&kept, p.notLetterOrDigit, "");
  std::string normal = toLowerSimple(kept);
  // A key made only of punctuation has nothing left to judge and is not private.
  if (normal.empty()) return false;
  if (listed(kPrivateWords, normal)) return true;
  return RE2::PartialMatch(piece(normal), p.privateKey);
}

// Expects the bare type. With parameters, as in "text/html; charset=utf-8", nothing in the list
// matches, so callers cut at ";" first.
std::string safeExchangeMedia(std::string_view mediaType) {
  std::string lower = asciiLower(mediaType);
  return listed(kShownMedia, lower) ? lower : std::string();
}

bool binaryExchangeMedia(std::string_view m) {
  if (m.starts_with("image/") || m.starts_with("audio/") || m.starts_with("video/")) return true;
  return listed(kBinaryMedia, m);
}

size_t skipExchangeMarkup(std::string_view lower, size_t pos, std::string_view name) {
  std::string closing = "</" + std::string(name);
  size_t at = pos;
  while (true) {
    at = lower.find(closing, at);
    if (at == std::string_view::npos) return lower.size();
    size_t after = at + closing.size();
    // The name must end here, otherwise "</formula>" would close a "form". Such a near match is
    // passed over and the search goes on behind it.
    if (after < lower.size() && (isTagSpace(lower[after]) || lower[after] == '>')) {
      size_t gt = tagEnd(lower, after);
      // Without a proper closing tag the rest of the text counts as content and stays hidden.
      if (gt == std::string_view::npos) return lower.size();
      return gt + 1;
    }
    at = after;
  }
}

std::string visibleExchangeMarkup(std::string_view text) {
  // Names are read from this copy while text is copied from the original. One index serves both,
  // which relies on lower-casing leaving every byte position unchanged.
  std::string lower = asciiLower(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t lt = text.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, lt - i));
    // Comments are handled before tagEnd, since an apostrophe or ">" inside one would mislead its
    // quote handling.
    if (text.substr(lt + 1, 3) == "!--") {
      size_t end = text.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      i = end + 3;
      continue;
    }
    size_t gt = tagEnd(text, lt + 1);
    // An unfinished tag ends the output; what follows could be attribute text.
    if (gt == std::string_view::npos) break;
    std::string_view tag = trimASCII(std::string_view(lower).substr(lt + 1, gt - lt - 1));
    bool closing = tag.starts_with("/");
    bool selfClosing = tag.ends_with("/");
    std::string_view name = closing ? tag.substr(1) : tag;
    size_t stop = 0;
    while (stop < name.size() && !isTagSpace(name[stop]) && name[stop] != '/') ++stop;
    name = name.substr(0, stop);
    i = gt + 1;
    // "head" is one of the private words, but as an element it is ordinary. Without the exception
    // the whole page head, title included, would turn into a mask.
    bool isPrivate = name != "head" && privateExchangeKey(name);
    if (!closing && isPrivate) out.append(kMask);
    if (!closing && (isPrivate || listed(kHiddenElements, name))) {
      // A self-closing element has no content. Skipping here would swallow everything up to some
      // later closing tag of the same name.
      if (!selfClosing) i = skipExchangeMarkup(lower, i, name);
      continue;
    }
    if (listed(kBreakElements, name)) out.push_back('\n');
  }
  // Decoded only after the tags are gone, so that an escaped "&lt;" is not taken for the start of
  // a tag in this pass.
  return decodeHTMLReferences(out);
}

// "/list?id=5" comes out as "/list", while "?id=5" leaves nothing and gives the mask.
std::string stripExchangeURL(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return std::string(kMask);
  const url::URL& u = *parsed;
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    std::string path = u.writtenPath();
    if ((!u.scheme.empty() || !u.host.empty() || u.hasUser) && (!u.host.empty() || !path.empty() || u.hasUser))
      out += "//";
    // A host decoded into bytes that are not UTF-8 is printed escaped again.
    out += isValidUTF8(u.host) ? u.host : url::percentEscape(u.host, url::kHostKeep);
    // Keeps host and path apart when the path has no leading slash of its own.
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += "/";
    out += path;
  }
  if (out.empty()) return std::string(kMask);
  return out;
}

std::string cutExchangeText(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // The limit must be at least the marker's 31 bytes, or this unsigned subtraction wraps around. A
  // limit of 2048 leaves 2017 bytes for the text.
  std::string out(cutUTF8(s, limit - capmsg::kCutMarker.size()));
  out.append(capmsg::kCutMarker);
  return out;
}

ExchangeRedactor::ExchangeRedactor(std::span<const std::string> credentials, const QueryValues& query) {
  std::vector<std::string> values(credentials.begin(), credentials.end());
  for (const auto& [key, value] : query) {
    // A short value under an ordinary name is left out, because it would be masked wherever it
    // occurs: the 12 of "page=12" would vanish from dates and sizes. Under "inn" the same 12 is
    // taken.
    if (value.size() >= 6 || (!value.empty() && privateExchangeKey(key))) values.push_back(value);
  }
  for (const auto& v : values) {
    if (v.empty()) continue;
    // Texts are masked once made valid UTF-8; a secret that is not would
    // match inside a character and leave broken bytes behind.
    secrets_.push_back(toValidUTF8(v));
    secrets_.push_back(queryEscape(v));
    secrets_.push_back(pathSegmentEscape(v));
  }
  // Longer secrets come first, so a replacement that follows the list does not mask "abc" inside
  // "abcdef" and leave "def" readable. The order also puts equal entries side by side, which
  // unique needs.
  std::sort(secrets_.begin(), secrets_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  // Duplicates are usual: a value of plain letters and digits has the same form in all three
  // escapings.
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
}

std::string ExchangeRedactor::text(std::string_view in) const {
  const Patterns& p = patterns();
  // The stored secrets were repaired in the same way, so both sides have the same form when
  // compared.
  std::string s = toValidUTF8(in);
  if (RE2::PartialMatch(piece(s), p.markup)) s = visibleExchangeMarkup(s);
  // Controls go before masking: dropped afterwards, they could join the halves of a secret.
  s = removeControls(s);
  // Literal secrets go before the patterns, which rewrite the text. A mask can then become part of
  // a later match: "token=[скрыто]" is a private pair again and shrinks to a single mask.
  s = maskSecrets(s, secrets_, kMask);
  s = maskMatches(p.privateKeyBlock, s);
  s = replaceMatches(p.url, s, [](std::string_view m) { return stripExchangeURL(m); });
  s = maskMatches(p.privateLine, s);
  s = maskMatches(p.privatePair, s);
  s = maskMatches(p.scheme, s);
  s = maskMatches(p.opaque, s);
  s = maskMatches(p.snils, s);
  s = maskMatches(p.email, s);
  return removeControls(s);
}

// Works segment by segment: "/inn/123/list" gives "/inn/[скрыто]/list". The previous segment is
// remembered in its redacted form, so a masked one is not read as a name for the next.
std::string ExchangeRedactor::path(std::string_view decodedPath) const {
  std::string out;
  std::string previous;
  size_t start = 0;
  bool first = true;
  while (true) {
    size_t slash = decodedPath.find('/', start);
    std::string_view segment = decodedPath.substr(start, slash == std::string_view::npos ? slash : slash - start);
    std::string redacted = !first && privateExchangeKey(previous) ? std::string(kMask) : text(segment);
    if (!first) out.push_back('/');
    out += redacted;
    previous = std::move(redacted);
    first = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // A secret holding "/" spans segments: mask it in the whole path too.
  return cutExchangeText(maskSecrets(out, secrets_, kMask), kExchangePathLimit);
}

json::Value ExchangeRedactor::jsonValue(const json::Value& v, int depth) const {
  // The top value has depth 0, so with a limit of 64 the levels 0 to 63 are shown and anything
  // deeper becomes the short note. This also bounds the recursion.
  if (depth >= kExchangeJSONDepth) return json::Value(capmsg::kNestedCut);
  switch (v.type()) {
    case json::Type::Null:
    case json::Type::Bool:
      return v;
    case json::Type::Number: {
      // A number can be private too: one with 11 digits matches the SNILS rule. The mask is no
      // number, so the value then turns into a string; an untouched number keeps its type and
      // spelling.
      std::string redacted = text(v.asNumber().text);
      if (redacted != v.asNumber().text) return json::Value(std::move(redacted));
      return v;
    }
    case json::Type::String:
      return json::Value(text(v.asString()));
    case json::Type::Array: {
      json::Array out;
      out.reserve(v.asArray().size());
      for (const auto& e : v.asArray()) out.push_back(jsonValue(e, depth + 1));
      return json::Value(std::move(out));
    }
    case json::Type::Object: {
      const json::Object& obj = v.asObject();
      // Catches records that name a field in one member and hold its content in another: in
      // {"name": "inn", "value": "123"} the key "value" says nothing by itself.
      bool describesPrivate = false;
      for (std::string_view k : {"id", "name", "field", "alias"}) {
        const json::Value* m = obj.find(k);
        if (m != nullptr && m->isString() && privateExchangeKey(m->asString())) describesPrivate = true;
      }
      json::Object out;
      for (const auto& [key, value] : obj) {
        // A masked member is replaced as a whole, nested objects and arrays included.
        bool masked = privateExchangeKey(key) || (describesPrivate && key == "value");
        out.set(text(key), masked ? json::Value(std::string(kMask)) : jsonValue(value, depth + 1));
      }
      return json::Value(std::move(out));
    }
  }
  return v;
}

std::optional<ExchangeRedactor::Preview> ExchangeRedactor::jsonPreview(std::string_view bytes) const {
  auto decoded = decodeJSON(bytes);
  if (!decoded) return std::nullopt;
  std::string textForm = json::write(jsonValue(*decoded, 0), {.indent = 2, .sortKeys = true});
  if (!textForm.empty() && textForm.back() == '\n') textForm.pop_back();
  Preview p;
  p.text = cutExchangeText(textForm, kExchangeTextLimit);
  // Moved out only after the text has been built from the same tree. A top-level array gives text
  // but no object.
  if (decoded->isObject()) p.object = std::move(*decoded);
  return p;
}

std::string ExchangeRedactor::requestBody(const RequestContent& content) const {
  if (content.form) {
    std::vector<std::string> lines;
    if (content.fields != nullptr) {
      for (const auto& [name, value] : *content.fields) {
        std::string shownName = text(name);
        if (privateExchangeKey(name)) {
          lines.push_back(fill(capmsg::kFormPrivateField, {shownName, kMask}));
        } else if (name == "json") {
          // The inner content has form unset, so the nested call takes the JSON branch with its
          // size limit and key rules and goes no deeper.
          RequestContent inner;
          inner.json = value;
          lines.push_back(fill(capmsg::kFormJSONField, {shownName, requestBody(inner)}));
        } else {
          lines.push_back(fill(capmsg::kFormField, {shownName, std::to_string(value.size())}));
        }
      }
    }
    if (content.files != nullptr) {
      for (const auto& [field, upload] : *content.files) {
        std::string line = fill(capmsg::kFormFile, {text(field)});
        std::string_view given = upload.ContentType;
        // The type given with the upload comes first, cut at ";" because the list holds bare
        // types. If it may not be shown, the type registered for the file name is tried, and the
        // name itself stays out of the text.
        std::string media = safeExchangeMedia(trimSpace(given.substr(0, given.find(';'))));
        if (media.empty()) {
          std::string registered = mediaTypeByName(upload.Name);
          // The transport falls back to octet-stream for unknown
          // extensions; that is no registered type.
          if (registered != "application/octet-stream") {
            std::string_view r = registered;
            media = safeExchangeMedia(trimSpace(r.substr(0, r.find(';'))));
          }
        }
        if (!media.empty()) line += ", " + media;
        if (upload.Size > 0) line += fill(capmsg::kFormFileSize, {std::to_string(upload.Size)});
        line += ".";
        lines.push_back(std::move(line));
      }
    }
    // Sorting makes the text independent of the order of the fields and files.
    std::sort(lines.begin(), lines.end());
    std::string out = capmsg::kFormHeader;
    for (const auto& l : lines) out += "\n" + l;
    return cutExchangeText(out, kExchangeTextLimit);
  }
  if (content.json.empty()) return capmsg::kNoRequestBody;
  // A body of exactly 524288 bytes is still previewed; one byte more gives only its size and the
  // limit of 512 KiB.
  if (content.json.size() > kExchangeBodyLimit)
    return fill(capmsg::kRequestTooLarge,
                {std::to_string(content.json.size()), std::to_string(kExchangeBodyLimit / 1024)});
  auto preview = jsonPreview(content.json);
  if (!preview) return capmsg::kRequestBadJSON;
  return std::move(preview->text);
}

ExchangeRedactor::Reply ExchangeRedactor::responseBody(const ExchangeResponsePrefix& prefix,
                                                       std::string_view mediaType) const {
  std::string_view bytes = trimSpace(prefix.data);
  const int64_t limit = static_cast<int64_t>(kExchangeBodyLimit);
  const std::string limitKiB = std::to_string(kExchangeBodyLimit / 1024);
  if (bytes.empty()) {
    // An empty body counts as read when its end was reported or when the declared length equals
    // the total, as with a declared length of 0. It may also have held only white space, which was
    // trimmed above.
    bool unread = prefix.failed || (!prefix.eof && (prefix.declared < 0 || prefix.declared != prefix.total));
    return {unread ? capmsg::kReplyNotRead : capmsg::kReplyWithoutBody, std::nullopt};
  }
  // Reaching the declared length is enough, since a reader may stop at the last byte without
  // seeing the end. The total must also fit the limit, because beyond it data holds only the
  // beginning.
  bool complete = !prefix.failed && (prefix.eof || (prefix.declared >= 0 && prefix.total == prefix.declared)) &&
                  prefix.total <= limit;
  bool jsonLooking = bytes.front() == '{' || bytes.front() == '[';
  // A JSON media type alone does not settle it: if decoding fails and the body does not start like
  // JSON, it goes on to the plain text rules.
  if (complete && (mediaType.find("json") != std::string_view::npos || jsonLooking)) {
    if (auto preview = jsonPreview(bytes)) return {std::move(preview->text), std::move(preview->object)};
  }
  // JSON that could not be previewed is not shown as plain text, because masking by key needs the
  // decoded tree.
  if (jsonLooking) {
    // The declared length counts as well: 4096 bytes read of a declared 600000 are reported as too
    // large, not as broken JSON.
    if (prefix.total <= limit && (prefix.declared < 0 || prefix.declared <= limit))
      return {capmsg::kReplyBadJSON, std::nullopt};
    return {fill(capmsg::kReplyJSONTooLarge, {limitKiB}), std::nullopt};
  }
  if (!complete) {
    // A body that broke off may end inside a character. UTF-8 uses at most four bytes for one, so
    // no more than three can be left over.
    for (int k = 0; k < 3 && !isValidUTF8(bytes); ++k) bytes.remove_suffix(1);
  }
  // The content decides, whatever the media type says. Text in another encoding that is not valid
  // UTF-8 is therefore reported as binary too.
  if (!isValidUTF8(bytes) || bytes.find('\0') != std::string_view::npos ||
      binaryExchangeMedia(sniffUnknownMimeType(bytes)))
    return {capmsg::kBinaryReply, std::nullopt};
  std::string shown(bytes);
  if (bytes.front() == '<' || mediaType.find("html") != std::string_view::npos ||
      mediaType.find("xml") != std::string_view::npos)
    shown = visibleExchangeMarkup(shown);
  shown = std::string(trimSpace(text(shown)));
  if (shown.empty()) return {capmsg::kNoVisibleText, std::nullopt};
  // Added before the cut, so in a text over the limit the cut marker takes its place.
  if (!complete) shown += capmsg::kReplyPartial;
  return {cutExchangeText(shown, kExchangeTextLimit), std::nullopt};
}

}  // namespace molvex::pelorin
