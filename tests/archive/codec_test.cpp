// The stored forms of the archive's records: a file decodes and encodes back
// to the bytes the writer gives, names match exactly or else ignoring ASCII
// case with the later member winning, unknown members are dropped when
// lenient and refused when strict, and a wrong type names the member.
#include <gtest/gtest.h>

#include "archive/detail/codec.h"

namespace molvex::archive {
namespace {

using namespace detail;

// Comparing the result with the input covers decoding and encoding at once. A refused decode is
// recorded as a failure but does not stop the helper, which goes on to encode whatever out holds.
template <class T>
std::string reencode(std::string_view text, bool strict) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  T out;
  auto r = decode(*v, out, strict);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().text());
  return encodeFile(toJSON(out));
}

// Returns the error text of a decode that should fail. An accepted value gives "(accepted)", which
// matches none of the expected texts, so the caller's comparison fails readably. The kind is
// checked here, so each case also demands Invalid.
template <class T>
std::string refusal(std::string_view text, bool strict) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  T out;
  auto r = decode(*v, out, strict);
  if (r) return "(accepted)";
  EXPECT_TRUE(r.error().isKind(ErrorKind::Invalid)) << text;
  return r.error().text();
}

TEST(ArchiveCodec, EntryRoundTripGivesTodaysBytes) {
  const std::string full =
      R"({"id":"e1","number":"\u003cA\u0026B\u003e","title":"Протокол","version":3,"sourceId":42,"actPresent":false,)"
      R"("importedAt":"2024-05-06T07:08:09.12Z","fileCount":2,)"
      R"("protocolFields":[{"key":"k","label":"Метка","group":"g","value":"v"},{"key":"","label":"","group":"","value":""}],)"
      R"("documents":[{"path":"a.pdf","sha256":"ab","kind":"signature","signs":"b.pdf","local":true,)"
      R"("signedAt":"2024-01-01T00:00:00.000000001Z","signedBy":"Иванов","thumbprint":"t","format":"cades"},)"
      R"({"path":"b.pdf","sha256":"cd"}],)"
      R"("retention":{"until":"2030-01-01","basis":"b","actor":"a","updatedAt":"0001-01-01T00:00:00Z"}})"
      "\n";
  // These members are written even when empty. Others, such as sourceId and documents, disappear
  // at their zero value, and an importedAt that was never given comes out as the first moment of
  // year 1.
  const std::string bare =
      R"({"id":"","number":"","title":"","version":0,"importedAt":"0001-01-01T00:00:00Z","fileCount":0})"
      "\n";
  EXPECT_EQ(reencode<Entry>(full, true), full);
  EXPECT_EQ(reencode<Entry>(full, false), full);
  EXPECT_EQ(reencode<Entry>(bare, true), bare);
  // No member is required, even in strict mode: an empty object and a plain null both give the
  // default entry.
  EXPECT_EQ(reencode<Entry>("{}", true), bare);
  EXPECT_EQ(reencode<Entry>("null", true), bare);
  // Lenient: unknown members dropped, names ignoring case, the later member
  // wins, nulls as absent, zero and empty members left out.
  EXPECT_EQ(reencode<Entry>(R"({"ID":"x","id":"y","NUMBER":"n","Number":"m","zzz":[1],"title":null,)"
                            R"("sourceId":0,"protocolFields":[],"documents":null,"retention":null})",
                            false),
            R"({"id":"y","number":"m","title":"","version":0,"importedAt":"0001-01-01T00:00:00Z","fileCount":0})"
            "\n");
  // "ID" comes last and wins although "id" is the exact spelling, so order decides and not
  // exactness. The null under "ACTPRESENT" leaves the earlier true in place instead of clearing
  // it.
  EXPECT_EQ(reencode<Entry>(R"({"id":"y","ID":"x","actPresent":true,"ACTPRESENT":null})", false),
            R"({"id":"x","number":"","title":"","version":0,"actPresent":true,)"
            R"("importedAt":"0001-01-01T00:00:00Z","fileCount":0})"
            "\n");
  // A present zero signing time still counts as set.
  Document d;
  // Strict mode refuses unknown names, not unusual case: "Path" still reaches the path member.
  ASSERT_TRUE(decode(*json::parse(R"({"signedAt":"0001-01-01T00:00:00Z","Path":"p"})"), d, true));
  // Year 1 decodes to SystemTime::min(), which is a value and not an absent time. An encoder that
  // tested for the zero time instead of for presence would drop the member.
  EXPECT_EQ(d.SignedAt, SystemTime::min());
  EXPECT_EQ(d.Path, "p");
  EXPECT_NE(encodeFile(toJSON(d)).find("\"signedAt\":"), std::string::npos);
}

TEST(ArchiveCodec, EventAndRetentionRoundTrip) {
  // The empty string in issueDocuments is an element like any other and has to come back in its
  // place.
  const std::string event =
      R"({"kind":"issue","detail":"d","at":"2025-02-03T04:05:06Z","issueId":"i","entryId":"e","recipient":"r",)"
      R"("basis":"b","actor":"a","fileName":"f.zip","issueDocuments":["x.pdf",""],"actNumber":"1","actDate":"2025-01-01",)"
      R"("retainUntil":"2030-01-01","closeBasis":"c"})"
      "\n";
  EXPECT_EQ(reencode<Event>(event, true), event);
  // A null inside a list is not dropped but becomes an empty string, so the list keeps its length
  // and "y" stays second.
  EXPECT_EQ(reencode<Event>(R"({"Kind":"k","issueDocuments":[null,"y"],"other":1})", false),
            R"({"kind":"k","detail":"","at":"0001-01-01T00:00:00Z","issueDocuments":["","y"]})"
            "\n");
  // The fraction of a second is written without padding: half a second stays ".5".
  const std::string retention = R"({"until":"u","basis":"b","actor":"a","updatedAt":"2025-02-03T04:05:06.5Z"})"
                                "\n";
  EXPECT_EQ(reencode<Retention>(retention, true), retention);
  const std::string field = R"({"key":"k","label":"l","group":"g","value":"v"})"
                            "\n";
  EXPECT_EQ(reencode<ProtocolField>(field, true), field);
}

TEST(ArchiveCodec, StrictRecordsRefuseWithTheirTexts) {
  struct Case {
    const char* json;
    bool strict;
    const char* text;
  };
  // An unknown member is refused only when strict, a wrong type in both modes. The name shown is
  // the one spelt in the file, so "Version" keeps its capital, and each level of nesting adds a
  // prefix: a bad path in a document reads as documents, then path. An unknown member gets only
  // the prefixes of what encloses it. 1.0 and 1e2 are whole numbers in value but are refused for
  // how they are written.
  const Case cases[] = {
      {R"({"unknown":1})", true, "некорректный JSON: неизвестное поле \"unknown\""},
      {R"({"id":"x","unknown":null})", true, "некорректный JSON: неизвестное поле \"unknown\""},
      {R"({"documents":[{"x":1}]})", true, "поле \"documents\": некорректный JSON: неизвестное поле \"x\""},
      {R"({"retention":{"x":1}})", true, "поле \"retention\": некорректный JSON: неизвестное поле \"x\""},
      {R"({"version":"2"})", false, "поле \"version\": некорректный JSON: ожидается целое число"},
      {R"({"Version":1.0})", false, "поле \"Version\": некорректный JSON: ожидается целое число"},
      {R"({"fileCount":1e2})", true, "поле \"fileCount\": некорректный JSON: ожидается целое число"},
      {R"({"id":5})", false, "поле \"id\": некорректный JSON: ожидается строка"},
      {R"({"actPresent":"no"})", false, "поле \"actPresent\": некорректный JSON: ожидается логическое значение"},
      {R"({"importedAt":5})", false, "поле \"importedAt\": некорректный JSON: ожидается дата и время"},
      {R"({"protocolFields":{}})", false, "поле \"protocolFields\": некорректный JSON: ожидается список"},
      {R"({"protocolFields":[5]})", false, "поле \"protocolFields\": некорректный JSON: ожидается объект"},
      {R"({"documents":[{"path":1}]})", false,
       "поле \"documents\": поле \"path\": некорректный JSON: ожидается строка"},
      {R"({"documents":[{"local":"yes"}]})", false,
       "поле \"documents\": поле \"local\": некорректный JSON: ожидается логическое значение"},
      {R"({"retention":[]})", false, "поле \"retention\": некорректный JSON: ожидается объект"},
      {R"({"retention":{"updatedAt":true}})", false,
       "поле \"retention\": поле \"updatedAt\": некорректный JSON: ожидается дата и время"},
      {R"([])", false, "некорректный JSON: ожидается объект"},
      {R"("x")", true, "некорректный JSON: ожидается объект"},
      // The first bad member in the file's order is the one named.
      {R"({"title":1,"id":2})", false, "поле \"title\": некорректный JSON: ожидается строка"},
  };
  for (const Case& c : cases) {
    // A mismatch of the texts below would not say which input caused it; the trace adds the JSON.
    SCOPED_TRACE(c.json);
    EXPECT_EQ(refusal<Entry>(c.json, c.strict), c.text);
  }
  EXPECT_EQ(refusal<Event>(R"({"issueDocuments":"x"})", false),
            "поле \"issueDocuments\": некорректный JSON: ожидается список");
  // A bad element is reported under the name of its list, without its index.
  EXPECT_EQ(refusal<Event>(R"({"issueDocuments":[1]})", false),
            "поле \"issueDocuments\": некорректный JSON: ожидается строка");
  // Only the prefix is fixed here. rfind from position 0 can match nowhere but at the start, so
  // this is a starts-with check.
  EXPECT_EQ(refusal<Event>(R"({"at":"yesterday"})", false).rfind("поле \"at\": ", 0), 0u);
  // The tail is taken from parseTime itself, so the codec has to pass that text on unchanged. "zz"
  // is unknown and would be refused as well, but "AT" comes first and must be the one named.
  EXPECT_EQ(
      refusal<Event>(R"({"AT":"x","zz":1})", true), "поле \"AT\": " + [] {
        auto t = parseTime("x");
        return t ? std::string() : t.error().text();
      }());
  EXPECT_EQ(refusal<ProtocolField>(R"({"key":"k","Extra":1})", true), "некорректный JSON: неизвестное поле \"Extra\"");
  EXPECT_EQ(refusal<Retention>(R"({"until":[]})", true), "поле \"until\": некорректный JSON: ожидается строка");
}

}  // namespace
}  // namespace molvex::archive
