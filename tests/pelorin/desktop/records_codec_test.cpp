// The stored forms of the agent's settings file and of a journal row: a
// file decodes and encodes back to the bytes the writer gives, unknown
// members are dropped, and a member of the wrong type is refused with the
// record's own sentence.
#include <gtest/gtest.h>

#include "base/json.h"
#include "pelorin/desktop/desktop.h"
#include "pelorin/desktop/settings.h"
#include "support/tempdir.h"

namespace molvex::pelorin {
namespace {

// The settings file as the agent writes it.
std::string fileBytes(const DesktopSettings& s) {
  return json::write(json::Value(s.fileJSON()), {.escapeHTML = true, .trailingNewline = true});
}

TEST(SettingsCodec, FileRoundTripGivesTodaysBytes) {
  struct Case {
    const char* name;
    std::string file;
    std::string want;  // empty: the file itself
  };
  // The rows fix the order of the members and which of them may be absent: an empty login and an
  // empty secret reference are left out, while an empty host, port and caFile are written as "". A
  // list that was never set is written as null. In the last row the protocol is normalised too,
  // from SOCKS5H to socks5.
  const Case cases[] = {
      {"full",
       "{\"proxyAuth\":true,\"proxyUsername\":\"u\\u003c\\u0026\\u003e\",\"proxyEnabled\":true,"
       "\"proxyProtocol\":\"socks5\",\"proxyHost\":\"proxy.local\",\"proxyPort\":\"1080\",\"caFile\":\"/etc/ca.pem\","
       "\"allowedOrigins\":[\"https://a.example\",\"https://b.example:8443\"],\"proxySecretRef\":\"REF\"}\n",
       ""},
      {"never saved",
       "{\"proxyAuth\":false,\"proxyEnabled\":false,\"proxyProtocol\":\"http\",\"proxyHost\":\"\",\"proxyPort\":\"\","
       "\"caFile\":\"\",\"allowedOrigins\":null}\n",
       ""},
      {"empty object", "{}",
       "{\"proxyAuth\":false,\"proxyEnabled\":false,\"proxyProtocol\":\"http\",\"proxyHost\":\"\",\"proxyPort\":\"\","
       "\"caFile\":\"\",\"allowedOrigins\":null}\n"},
      // Unknown members are dropped, nulls keep the defaults, a password in
      // the file is never read back, null list items become empty texts.
      {"unknown, null and secret members",
       R"({"zzz":[1],"proxyHost":null,"proxyPassword":"pw","proxyPasswordSaved":true,"proxyEnabled":true,)"
       R"("proxyProtocol":"SOCKS5H","allowedOrigins":["https://a.example",null],"proxySecretRef":null})",
       "{\"proxyAuth\":false,\"proxyEnabled\":true,\"proxyProtocol\":\"socks5\",\"proxyHost\":\"\",\"proxyPort\":\"\","
       "\"caFile\":\"\",\"allowedOrigins\":[\"https://a.example\",\"\"]}\n"},
  };
  test::TempDir dir;
  const std::string path = dir.file("settings.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeTestFile(path, c.file);
    auto s = readDesktopSettings(path);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(fileBytes(*s), c.want.empty() ? c.file : c.want);
  }
}

TEST(SettingsCodec, PageFormDecodesOverTheCurrentSettings) {
  DesktopSettings s;
  // Values set beforehand show which members a partial form leaves alone.
  s.proxyHost = "keep.local";
  s.allowedOrigins = std::vector<std::string>{"https://x.example"};
  // Only members present in the form are written, so the host and the origins survive, and the
  // unknown member is ignored without an error.
  ASSERT_TRUE(decodeDesktopSettings(*json::parse(R"({"proxyPort":"8080","proxyPassword":"pw","other":1})"), s));
  EXPECT_EQ(s.proxyHost, "keep.local");
  EXPECT_EQ(s.proxyPort, "8080");
  EXPECT_EQ(s.proxyPassword, "pw");
  EXPECT_TRUE(s.allowedOrigins.has_value());
  ASSERT_TRUE(decodeDesktopSettings(*json::parse(R"({"allowedOrigins":null})"), s));
  // Null is not the same as absent here: leaving the member out kept the list, while an explicit
  // null clears it.
  EXPECT_FALSE(s.allowedOrigins.has_value());
  // A default-constructed value is accepted and changes nothing, while the next test shows an
  // array or a number in the same place being refused.
  ASSERT_TRUE(decodeDesktopSettings(json::Value(), s));
  // The page form carries the password, whereas the file rows above come back without one.
  EXPECT_EQ(json::write(s.toJSON()),
            R"({"proxyAuth":false,"proxyPassword":"pw","proxyEnabled":false,"proxyProtocol":"http",)"
            R"("proxyHost":"keep.local","proxyPort":"8080","caFile":"","allowedOrigins":null})");
}

TEST(SettingsCodec, WrongTypesAreRefusedAndChangeNothing) {
  struct Case {
    const char* json;
    const char* text;
  };
  // The sentence names the member at fault. A wrong element inside allowedOrigins is reported
  // under the list's name, and input that is not an object under the name "settings".
  const Case cases[] = {
      {R"({"proxyEnabled":"yes"})", "некорректный файл настроек: поле \"proxyEnabled\" имеет неверный тип"},
      {R"({"proxyAuth":1})", "некорректный файл настроек: поле \"proxyAuth\" имеет неверный тип"},
      {R"({"proxyPort":8080})", "некорректный файл настроек: поле \"proxyPort\" имеет неверный тип"},
      {R"({"caFile":{}})", "некорректный файл настроек: поле \"caFile\" имеет неверный тип"},
      {R"({"allowedOrigins":"https://a"})", "некорректный файл настроек: поле \"allowedOrigins\" имеет неверный тип"},
      {R"({"allowedOrigins":[1]})", "некорректный файл настроек: поле \"allowedOrigins\" имеет неверный тип"},
      {R"({"proxyHost":"h","proxyPort":1})", "некорректный файл настроек: поле \"proxyPort\" имеет неверный тип"},
      {R"([])", "некорректный файл настроек: поле \"settings\" имеет неверный тип"},
      {R"(7)", "некорректный файл настроек: поле \"settings\" имеет неверный тип"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    DesktopSettings s;
    // A marker for partial writes. One row has a valid proxyHost "h" before a wrong proxyPort, and
    // the host must still be keep.local afterwards, so the decoder may not store any member until
    // all of them have passed.
    s.proxyHost = "keep.local";
    auto r = decodeDesktopSettings(*json::parse(c.json), s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(s.proxyHost, "keep.local");
  }
  // The file's own members follow the same rule.
  test::TempDir dir;
  const std::string path = dir.file("settings.json");
  test::writeTestFile(path, R"({"proxySecretRef":5})");
  auto r = readDesktopSettings(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "некорректный файл настроек: поле \"proxySecretRef\" имеет неверный тип");
  // A wrong type under "proxy" is refused and not dropped as an unknown member would be, so the
  // reader does look at that name.
  test::writeTestFile(path, R"({"proxy":true})");
  r = readDesktopSettings(path);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "некорректный файл настроек: поле \"proxy\" имеет неверный тип");
}

TEST(JournalRowCodec, RoundTripGivesTodaysBytes) {
  // Each row must already be in the writer's order and spacing, since the output is compared with
  // the input itself. The externalId 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // the number has to stay an integer all the way through. The rows also keep a progress of null,
  // 0 and 100 apart.
  const std::string cases[] = {
      R"({"id":"op-1","command":"send","server":"https://lab","lab":"Лаборатория","text":"готово","level":"info",)"
      R"("progress":null,"updatedAt":"2026-01-02T03:04:05Z"})",
      R"({"fgisRequested":false,"id":"op-2","command":"protocols","server":"s","lab":"l","text":"t","level":"error",)"
      R"("progress":100,"updatedAt":"u","batchId":"b","protocolId":-7,"protocolNumber":"№ 5","externalId":9007199254740993,)"
      R"("equipmentId":3,"equipmentName":"Весы","uncertain":true,"notStarted":true,"legacyAck":true,)"
      R"("technical":{"method":"POST","path":"/api","status":502,"requestId":"r","traceId":"t","contentType":"text/xml"}})",
      R"({"fgisRequested":true,"id":"","command":"","server":"","lab":"","text":"","level":"","progress":0,"updatedAt":""})",
  };
  for (const std::string& row : cases) {
    SCOPED_TRACE(row);
    auto e = DesktopEntry::fromJSON(*json::parse(row));
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(json::write(json::Value(e->toJSON())), row);
  }
  // Unknown members dropped, nulls and omitted members as the defaults,
  // zero counters and false flags left out.
  auto e = DesktopEntry::fromJSON(*json::parse(
      R"({"zzz":1,"id":"x","fgisRequested":null,"protocolId":0,"uncertain":false,"batchId":"","technical":null,)"
      R"("progress":null,"level":null,"staffIssues":[1]})"));
  ASSERT_TRUE(e);
  // fgisRequested has three states: null in the input leaves it out here, while an explicit false
  // in the second row above is written back. The text members without a value are written as "",
  // but an empty batchId is left out, and progress stays as null.
  EXPECT_EQ(json::write(json::Value(e->toJSON())),
            R"({"id":"x","command":"","server":"","lab":"","text":"","level":"","progress":null,"updatedAt":""})");
}

TEST(JournalRowCodec, WrongTypesAreRefusedWithTheirField) {
  struct Case {
    const char* json;
    const char* text;
  };
  // Progress must be a whole number from 0 to 100, so 101, -1 and 50.5 all fail. Identifiers must
  // be written as integers, and even 1.0 is refused. When two members are wrong, the one named
  // follows the decoder's own order and not the text's: level comes first in the input, yet id is
  // reported. Input that is not an object gets the sentence without a field, and that includes
  // null.
  const Case cases[] = {
      {R"({"id":1})", "некорректная запись журнала: поле \"id\""},
      {R"({"fgisRequested":"yes"})", "некорректная запись журнала: поле \"fgisRequested\""},
      {R"({"progress":101})", "некорректная запись журнала: поле \"progress\""},
      {R"({"progress":-1})", "некорректная запись журнала: поле \"progress\""},
      {R"({"progress":50.5})", "некорректная запись журнала: поле \"progress\""},
      {R"({"progress":"5"})", "некорректная запись журнала: поле \"progress\""},
      {R"({"protocolId":1.0})", "некорректная запись журнала: поле \"protocolId\""},
      {R"({"externalId":"9"})", "некорректная запись журнала: поле \"externalId\""},
      {R"({"uncertain":1})", "некорректная запись журнала: поле \"uncertain\""},
      {R"({"technical":[]})", "некорректная запись журнала: поле \"technical\""},
      {R"({"level":1,"id":2})", "некорректная запись журнала: поле \"id\""},
      {R"([])", "некорректная запись журнала"},
      {R"(null)", "некорректная запись журнала"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The parse result is dereferenced unchecked, so each case must be valid JSON; what is tested
    // is the shape of the record and not the syntax.
    auto e = DesktopEntry::fromJSON(*json::parse(c.json));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), c.text);
    // The kind is fixed along with the text, so a caller can recognise a damaged row without
    // comparing sentences.
    EXPECT_TRUE(e.error().isKind(ErrorKind::Corrupt));
  }
}

}  // namespace
}  // namespace molvex::pelorin
