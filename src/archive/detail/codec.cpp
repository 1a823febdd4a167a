/*
 * Turns the archive's records into JSON and back, and reads and writes the files that hold them.
 * Decoding runs through one static field table per record type; the tables share a policy built by
 * recordPolicy, and the entry table nests the tables for protocol fields, documents and retention.
 * Beside them stand forMembers with its typed getters, for callers that decode by hand, and a
 * small scanner that finds the span of a value in raw text without parsing it. File access ties
 * these together: a bounded read feeds the parser, and writing encodes, flushes and closes a
 * descriptor in that order.
 */
#include "archive/detail/codec.h"

#include <cerrno>

#include "base/json_fields.h"
#include "platform/fs/fs.h"
#include "base/quote.h"
#include "base/text.h"

namespace molvex::archive::detail {

namespace {

// Stands for an unset Time in both directions, so unset survives a write and a read. parseTime
// compares the whole text with it, and any other spelling goes to the RFC 3339 parser.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Returns s.size() when only white space is left, so callers compare the result with the size
// before they index.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && isJSONSpace(s[i])) ++i;
  return i;
}

// The end of a string starting at s[i] == '"'; npos when unterminated.
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// The shared form of a wrong-type failure: one prefix, the caller's words, kind Invalid. The
// getters and the table policy both build on it, so their messages agree.
std::unexpected<Error> typeError(std::string_view what) {
  return fail("некорректный JSON: " + std::string(what), ErrorKind::Invalid);
}

}  // namespace

std::string formatTime(const Time& t) {
  if (!t) return std::string(kZeroTime);
  return formatRFC3339Nano(*t);
}

// Inverse of formatTime. The zero text has to be tested before parsing, or it would come back as a
// set time in year 1 and not as unset.
Result<Time> parseTime(std::string_view text) {
  if (text == kZeroTime) return Time{};
  auto t = parseRFC3339(text);
  if (!t) return fail(t.error());
  return Time{*t};
}

size_t firstValueEnd(std::string_view s) {
  size_t i = skipSpace(s, 0);
  if (i >= s.size()) return std::string_view::npos;
  // A string, a scalar and a bracketed value each end by their own rule, so the first character
  // picks the branch.
  if (s[i] == '"') return stringEnd(s, i);
  if (s[i] != '{' && s[i] != '[') {
    // A scalar runs to the next white space, quote or structural character, or to the end of the
    // text; its spelling is not checked. In " 12,3" the result is 3. A text that starts with a
    // comma gives 0, which topLevelMembers takes as a missing value.
    while (i < s.size() && !isJSONSpace(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}' && s[i] != '"' &&
           s[i] != '{' && s[i] != '[')
      ++i;
    return i;
  }
  // Braces and brackets share one counter, so this finds where the value ends without checking
  // that the two kinds pair up. For [{"a":1}] the depth goes 1, 2, 1, 0 and the result is 9. It
  // cannot drop below zero: the first character is an opener, and reaching zero returns.
  size_t depth = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      size_t e = stringEnd(s, i);
      if (e == std::string_view::npos) return e;
      // The loop's own ++i then lands just past the closing quote. Jumping over strings keeps
      // brackets inside them out of the count.
      i = e - 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Walks the object once, alternating key, colon, value and comma. A break in that pattern drops
// the members already found and returns an empty list, the same result as for {}. Each raw span
// points into s, so s must outlive the list.
std::vector<MemberSpan> topLevelMembers(std::string_view s) {
  std::vector<MemberSpan> out;
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return {};
  i = skipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return out;
  for (;;) {
    if (i >= s.size() || s[i] != '"') return {};
    size_t ke = stringEnd(s, i);
    if (ke == std::string_view::npos) return {};
    auto key = json::parse(s.substr(i, ke - i));
    if (!key || !key->isString()) return {};
    i = skipSpace(s, ke);
    if (i >= s.size() || s[i] != ':') return {};
    i = skipSpace(s, i + 1);
    // The offset counts from i, which already stands past white space, so raw starts at the
    // value's first character.
    size_t ve = firstValueEnd(s.substr(i));
    if (ve == std::string_view::npos || ve == 0) return {};
    out.push_back({key->asString(), s.substr(i, ve)});
    i = skipSpace(s, i + ve);
    if (i >= s.size()) return {};
    if (s[i] == '}') return out;
    if (s[i] != ',') return {};
    // After a comma the loop demands a quote again, so a trailing comma as in {"a":1,} gives an
    // empty list.
    i = skipSpace(s, i + 1);
  }
}

Result<void> forMembers(const json::Value& v, std::initializer_list<std::string_view> names, bool strict,
                        const MemberFn& fn) {
  // A null in place of the record counts as a record without members: success, and fn is not
  // called.
  if (v.isNull()) return {};
  if (!v.isObject()) return typeError("ожидается объект");
  for (const json::Member& m : v.asObject()) {
    // names.size() means no match; real indexes are all below it.
    size_t index = names.size();
    size_t i = 0;
    for (std::string_view n : names) {
      if (n == m.first) {
        index = i;
        break;
      }
      ++i;
    }
    // Folding is tried only after the exact pass found nothing, so two names that differ just in
    // case each keep their own member. Nothing records which names were seen: when two members
    // match one name, fn runs for both in document order and the later value can overwrite the
    // earlier.
    if (index == names.size()) {
      i = 0;
      for (std::string_view n : names) {
        if (equalFoldASCII(n, m.first)) {
          index = i;
          break;
        }
        ++i;
      }
    }
    if (index == names.size()) {
      if (strict) return fail("некорректный JSON: неизвестное поле " + goQuote(m.first), ErrorKind::Invalid);
      continue;
    }
    // Comes after the name check on purpose: an unknown member fails a strict read even when its
    // value is null.
    if (m.second.isNull()) continue;
    auto r = fn(index, m.second);
    // The name in the message is the one in the document, not the entry of names it matched. The
    // first failure ends the walk, and what fn stored before it stays.
    if (!r) return fail(r.error().wrap("поле " + goQuote(m.first)));
  }
  return {};
}

// Like the getters below, assigns out only after the type check, so a failure leaves the caller's
// value as it was.
Result<void> getString(const json::Value& v, std::string& out) {
  if (!v.isString()) return typeError("ожидается строка");
  out = v.asString();
  return {};
}

Result<void> getInt(const json::Value& v, int64_t& out) {
  auto n = v.toInt64();
  if (!n) return typeError("ожидается целое число");
  out = *n;
  return {};
}

Result<void> getBool(const json::Value& v, bool& out) {
  if (!v.isBool()) return typeError("ожидается логическое значение");
  out = v.asBool();
  return {};
}

Result<void> getTime(const json::Value& v, Time& out) {
  if (!v.isString()) return typeError("ожидается дата и время");
  out = MX_TRY(parseTime(v.asString()));
  return {};
}

// ---------------------------------------------------------------- records

namespace {

// No default case, so a compiler can warn when a new Expect value lacks a text. Object leaves the
// switch and takes the last return.
const char* expectText(json::Expect e) {
  switch (e) {
    case json::Expect::String:
      return "ожидается строка";
    case json::Expect::Integer:
      return "ожидается целое число";
    case json::Expect::Bool:
      return "ожидается логическое значение";
    case json::Expect::List:
      return "ожидается список";
    case json::Expect::Object:
      break;
  }
  return "ожидается объект";
}

// The store's records: lenient unless the caller asks for strict, names
// matched as forMembers does, a failure named by the member as written.
json::Policy recordPolicy() {
  // strict is only the starting value here; each decode overload passes its own. The callbacks
  // must return a bare Error, hence .error() on what typeError gives, and they reuse the wording
  // of the getters and of forMembers.
  return json::Policy{
      .match = json::KeyMatch::FoldLaterWins,
      .strict = false,
      .nullRecord = true,
      .notObject = [] { return typeError("ожидается объект").error(); },
      .mismatch = [](std::string_view, json::Expect e) { return typeError(expectText(e)).error(); },
      .context = [](std::string_view key, const Error& e) { return e.wrap("поле " + goQuote(key)); },
  };
}

// Marks members left out of the written JSON when empty. Members without it are written even then,
// such as "label":"".
constexpr json::FieldOptions kOmit{.omit = json::Omit::Empty};

// Times as formatTime writes them; the zero time reads as unset.
json::Codec<Time> timeCodec() {
  // The date members that use this codec carry no kOmit, so an unset time is written out as the
  // zero text.
  return {.read = getTime,
          .write = [](const Time& t) { return json::Value(formatTime(t)); },
          .empty = [](const Time& t) { return !t; }};
}

// A signing time: a present zero time still counts as set.
json::Codec<Time> signingTimeCodec() {
  return {.read = [](const json::Value& v, Time& out) -> Result<void> {
            Time t;
            MX_CHECK(getTime(v, t));
            // getTime turns the zero text into unset; SystemTime::min() makes it a set value
            // again. Without this, a document with a zero signing time would look as if it had
            // none, and the member would vanish on the next write.
            out = t.value_or(SystemTime::min());
            return {};
          },
          .write = [](const Time& t) { return json::Value(formatTime(t)); },
          .empty = [](const Time& t) { return !t; }};
}

}  // namespace

const json::Fields<ProtocolField>& protocolFieldFields() {
  // Built on the first call and kept until the program ends; C++ makes the initialisation of a
  // local static safe between threads. The tables below work the same way.
  static const json::Fields<ProtocolField> fields = json::Fields<ProtocolField>(recordPolicy())
                                                        .field("key", &ProtocolField::Key)
                                                        .field("label", &ProtocolField::Label)
                                                        .field("group", &ProtocolField::Group)
                                                        .field("value", &ProtocolField::Value);
  return fields;
}

const json::Fields<Document>& documentFields() {
  // The members from local to format are the ones hasLocalMembers in the entry table tests. A new
  // optional member here needs a place there and in EntryTable::writeJSON, or listings lose it.
  static const json::Fields<Document> fields = json::Fields<Document>(recordPolicy())
                                                   .field("path", &Document::Path)
                                                   .field("sha256", &Document::SHA256)
                                                   .field("kind", &Document::Kind, kOmit)
                                                   .field("signs", &Document::Signs, kOmit)
                                                   .field("local", &Document::Local, kOmit)
                                                   .field("signedAt", &Document::SignedAt, signingTimeCodec(), kOmit)
                                                   .field("signedBy", &Document::SignedBy, kOmit)
                                                   .field("thumbprint", &Document::Thumbprint, kOmit)
                                                   .field("format", &Document::Format, kOmit);
  return fields;
}

const json::Fields<Retention>& retentionFields() {
  // Nothing is optional: a retention that is present is written with all four members.
  static const json::Fields<Retention> fields = json::Fields<Retention>(recordPolicy())
                                                    .field("until", &Retention::Until)
                                                    .field("basis", &Retention::Basis)
                                                    .field("actor", &Retention::Actor)
                                                    .field("updatedAt", &Retention::UpdatedAt, timeCodec());
  return fields;
}

const json::Fields<Event>& eventFields() {
  // Only kind, detail and at are written for every event; the rest appear when they hold
  // something.
  static const json::Fields<Event> fields = json::Fields<Event>(recordPolicy())
                                                .field("kind", &Event::Kind)
                                                .field("detail", &Event::Detail)
                                                .field("at", &Event::At, timeCodec())
                                                .field("issueId", &Event::IssueID, kOmit)
                                                .field("entryId", &Event::EntryID, kOmit)
                                                .field("recipient", &Event::Recipient, kOmit)
                                                .field("basis", &Event::Basis, kOmit)
                                                .field("actor", &Event::Actor, kOmit)
                                                .field("fileName", &Event::FileName, kOmit)
                                                .field("issueDocuments", &Event::IssueDocuments, kOmit)
                                                .field("actNumber", &Event::ActNumber, kOmit)
                                                .field("actDate", &Event::ActDate, kOmit)
                                                .field("retainUntil", &Event::RetainUntil, kOmit)
                                                .field("closeBasis", &Event::CloseBasis, kOmit);
  return fields;
}

const json::Fields<Entry>& entryFields() {
  // EntryTable::writeJSON writes these members by hand, in this order and with the same omissions,
  // so a change here has to be made there as well.
  static const json::Fields<Entry> fields =
      json::Fields<Entry>(recordPolicy())
          .field("id", &Entry::ID)
          .field("number", &Entry::Number)
          .field("title", &Entry::Title)
          .field("version", &Entry::Version)
          .field("sourceId", &Entry::SourceID, kOmit)
          .field("actPresent", &Entry::ActPresent, kOmit)
          .field("importedAt", &Entry::ImportedAt, timeCodec())
          .field("fileCount", &Entry::FileCount)
          .field("protocolFields", &Entry::ProtocolFields, protocolFieldFields(), kOmit)
          .field("documents", &Entry::Documents, documentFields(), kOmit)
          .field("retention", &Entry::Retention, retentionFields(), kOmit);
  return fields;
}

Result<void> decode(const json::Value& v, ProtocolField& out, bool strict) {
  return protocolFieldFields().decodeInto(v, out, {.strict = strict});
}
Result<void> decode(const json::Value& v, Document& out, bool strict) {
  return documentFields().decodeInto(v, out, {.strict = strict});
}
Result<void> decode(const json::Value& v, Retention& out, bool strict) {
  return retentionFields().decodeInto(v, out, {.strict = strict});
}
Result<void> decode(const json::Value& v, Event& out, bool strict) {
  return eventFields().decodeInto(v, out, {.strict = strict});
}
Result<void> decode(const json::Value& v, Entry& out, bool strict) {
  return entryFields().decodeInto(v, out, {.strict = strict});
}
Result<void> decodeTaking(json::Value& v, Entry& out, bool strict) {
  // Strings are moved out of v, so the caller must not read it afterwards.
  return entryFields().decodeInto(v, out, {.strict = strict, .take = true});
}

// ---------------------------------------------------------------- files

std::string encodeFile(const json::Value& v) { return json::write(v, {.escapeHTML = true, .trailingNewline = true}); }

Result<json::Value> readJSONFile(const std::string& path, bool noFollow) {
  // The read and the parser get the same size bound, and nesting is held to 64 levels.
  std::string data =
      MX_TRY(fs::readFile(path, {.maxBytes = kMaxRecordFile, .noFollow = noFollow, .regularOnly = true}));
  return json::parse(data, {.maxBytes = kMaxRecordFile, .maxDepth = 64});
}

Result<std::optional<fs::FileInfo>> entryInfo(const std::string& path) {
  // lstat describes a symbolic link itself, not its target. ENOENT becomes a success without a
  // value, so callers can tell an absent entry from one that could not be examined.
  auto st = fs::current().lstat(path);
  if (st) return std::optional<fs::FileInfo>(*st);
  if (st.error().sysErrno() == ENOENT) return std::optional<fs::FileInfo>{};
  return fail(Error::fromErrno("чтение " + goQuote(path), st.error().sysErrno()));
}

// Takes over fd: it is closed on every path, also after a failed write, and the caller must not
// close it again. The flush comes before the close because it needs the open descriptor, and a
// close error is reported even when the write succeeded.
Result<void> writeJSONFd(fs::Fd fd, const json::Value& v, bool flush) {
  fs::FileSystem& fs = fs::current();
  Result<void> written = fs.writeAll(fd, encodeFile(v));
  if (written && flush) written = fs.sync(fd);
  Result<void> closed = fs.close(fd);
  return joinResults({written, closed});
}

}  // namespace molvex::archive::detail
