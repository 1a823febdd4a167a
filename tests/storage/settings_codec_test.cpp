// The settings record's stored form: a file decodes and encodes back to the
// bytes the writer gives, unknown members are dropped, and a member of the
// wrong type is refused with the field's own sentence.
#include <gtest/gtest.h>

#include "base/json.h"
#include "storage/settings.h"

namespace molvex::storage {
namespace {

// Takes the text through the parser, decodeSettings over the defaults and toJSON. Gtest's ASSERT
// macros need a void function, so failures are recorded with EXPECT, and the early returns keep a
// failed result from being dereferenced.
std::string reencode(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  if (!v) return "";
  auto s = decodeSettings(*v, defaultSettings());
  EXPECT_TRUE(s) << text << ": " << (s ? "" : s.error().text());
  if (!s) return "";
  return json::indented(toJSON(*s));
}

// Compared byte for byte with its own re-encoding, so member order, the two-space indent, the
// unescaped Cyrillic and the missing final newline all count. The second profile has no
// networkLogin and no legacySyncLock: an empty login and a false flag are left out, while an empty
// serverUrl is still written.
const char* const kFullFile = R"({
  "fontSize": 16,
  "archiveEnabled": true,
  "backupEnabled": true,
  "archiveServer": "https://lab.molvex.ru",
  "archiveFolder": "/home/user/Архив",
  "archivePolicy": {
    "archiveProtocol": true,
    "archiveAct": false,
    "archiveProtocolScans": true,
    "archiveActScans": false,
    "retentionAmount": 5,
    "retentionUnit": "years",
    "retentionStart": "signing"
  },
  "archiveKeyStored": true,
  "archiveTspUrl": "http://tsa.example/tsp",
  "archiveSignatureMethod": "custom",
  "archiveCryptoServer": "https://cs.example",
  "archiveCryptoServerKeyStored": true,
  "backupServer": "https://lab.molvex.ru",
  "backupDestination": "/srv/копии",
  "backupKeyStored": true,
  "backupProfiles": [
    {
      "id": "default",
      "serverUrl": "https://lab.molvex.ru",
      "outputDir": "/srv/копии",
      "keyStored": true,
      "scheduleTime": "03:00",
      "networkLogin": "backup",
      "networkPasswordStored": true,
      "legacySyncLock": true
    },
    {
      "id": "second",
      "serverUrl": "",
      "outputDir": "",
      "keyStored": false,
      "scheduleTime": "23:59",
      "networkPasswordStored": false
    }
  ]
})";

TEST(SettingsCodec, RoundTripGivesTodaysBytes) {
  struct Case {
    const char* name;
    std::string file;
    std::string want;  // empty: the file itself
  };
  // "{}" shows what the defaults fill in, such as size 14 and a term of 3 years, and that a
  // missing profile list is still printed as []. In the last case "edition" comes fifth in the
  // input but is printed first, because the output follows the record and not the input.
  const Case cases[] = {
      {"full", kFullFile, ""},
      {"empty object", "{}", R"({
  "fontSize": 14,
  "archiveEnabled": false,
  "backupEnabled": false,
  "archiveServer": "",
  "archiveFolder": "",
  "archivePolicy": {
    "archiveProtocol": true,
    "archiveAct": true,
    "archiveProtocolScans": true,
    "archiveActScans": true,
    "retentionAmount": 3,
    "retentionUnit": "years",
    "retentionStart": "approved"
  },
  "archiveKeyStored": false,
  "archiveTspUrl": "",
  "archiveSignatureMethod": "molvex",
  "archiveCryptoServer": "",
  "archiveCryptoServerKeyStored": false,
  "backupServer": "",
  "backupDestination": "",
  "backupKeyStored": false,
  "backupProfiles": []
})"},
      // Unknown members are dropped; nulls keep the defaults; a null policy
      // is written as null; view-only and secret members that came in are
      // written with their omit rules.
      {"unknown, null and omitted members",
       R"({"zzz": 1, "fontSize": null, "archivePolicy": null, "edition": "archive",
           "archiveAccessCode": "s3cret", "archiveDefaultFolder": "/d", "backupProfiles": null,
           "archiveEnabled": null, "archiveServer": null, "extra": {"a": [1, 2]}})",
       R"({
  "edition": "archive",
  "fontSize": 14,
  "archiveEnabled": false,
  "backupEnabled": false,
  "archiveServer": "",
  "archiveFolder": "",
  "archivePolicy": null,
  "archiveDefaultFolder": "/d",
  "archiveKeyStored": false,
  "archiveAccessCode": "s3cret",
  "archiveTspUrl": "",
  "archiveSignatureMethod": "molvex",
  "archiveCryptoServer": "",
  "archiveCryptoServerKeyStored": false,
  "backupServer": "",
  "backupDestination": "",
  "backupKeyStored": false,
  "backupProfiles": []
})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reencode(c.file), c.want.empty() ? c.file : c.want);
  }
}

// The members arrive shuffled and leave in record order. The unknown "what" is dropped, the false
// legacySyncLock and the absent login are not written, and a null scheduleTime stays an empty
// string instead of becoming a default time.
TEST(SettingsCodec, ProfileKeepsRecordOrderAndOmitRules) {
  auto v = json::parse(R"({"backupProfiles": [{"legacySyncLock": false, "networkSecret": "n",
      "clearNetworkPassword": true, "networkPassword": "p", "accessCode": "a", "id": "x", "what": 1,
      "scheduleTime": null}]})");
  auto s = decodeSettings(*v, defaultSettings());
  ASSERT_TRUE(s);
  // Tells a record whose input had the list from one that lacked it. The list alone cannot, since
  // it is empty both for [] and for null.
  EXPECT_TRUE(s->backupProfilesPresent);
  EXPECT_EQ(json::compact(toJSON(s->BackupProfiles.at(0))),
            R"({"id":"x","serverUrl":"","outputDir":"","accessCode":"a","keyStored":false,"scheduleTime":"",)"
            R"("networkPassword":"p","networkPasswordStored":false,"clearNetworkPassword":true,"networkSecret":"n"})");
}

// Decoding starts from the base: a member missing from the input keeps the base's value, so the
// address survives and the size goes from 12 to 17. A null profile list is different, as it
// empties the list and clears its flag.
TEST(SettingsCodec, DecodesOverTheBase) {
  Settings base = defaultSettings();
  base.ArchiveServer = "https://keep.molvex.ru";
  base.FontSize = 12;
  // The list and its flag are both set beforehand, so a null that left either one alone would be
  // noticed.
  base.BackupProfiles.push_back({.ID = "old"});
  base.backupProfilesPresent = true;
  auto s = decodeSettings(*json::parse(R"({"fontSize": 17, "backupProfiles": null})"), base);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ArchiveServer, "https://keep.molvex.ru");
  EXPECT_EQ(s->FontSize, 17);
  EXPECT_TRUE(s->BackupProfiles.empty());
  EXPECT_FALSE(s->backupProfilesPresent);
  // The base already has the flag set, so this shows that [], unlike null, does not clear it.
  EXPECT_EQ(decodeSettings(*json::parse(R"({"backupProfiles": []})"), base)->backupProfilesPresent, true);
}

// The field named depends on the depth. A bad member inside the policy is reported as
// "archivePolicy", a bad member inside a profile under its own name, and a list element that is no
// object as "backupProfiles".
TEST(SettingsCodec, WrongTypesAreRefusedWithTheirField) {
  struct Case {
    const char* json;
    const char* text;
  };
  // The size has to be written as an integer: 14.0 and 1e1 are refused although their values are
  // whole, and twenty nines do not fit in 64 bits.
  const Case cases[] = {
      {R"({"fontSize": "14"})", "некорректные данные настроек: поле «fontSize»"},
      {R"({"fontSize": 14.5})", "некорректные данные настроек: поле «fontSize»"},
      {R"({"fontSize": 14.0})", "некорректные данные настроек: поле «fontSize»"},
      {R"({"fontSize": 1e1})", "некорректные данные настроек: поле «fontSize»"},
      {R"({"fontSize": 99999999999999999999})", "некорректные данные настроек: поле «fontSize»"},
      {R"({"archiveEnabled": 1})", "некорректные данные настроек: поле «archiveEnabled»"},
      {R"({"archiveServer": false})", "некорректные данные настроек: поле «archiveServer»"},
      {R"({"edition": []})", "некорректные данные настроек: поле «edition»"},
      {R"({"archivePolicy": "on"})", "некорректные данные настроек: поле «archivePolicy»"},
      {R"({"archivePolicy": {"retentionAmount": "5"}})", "некорректные данные настроек: поле «archivePolicy»"},
      {R"({"backupProfiles": {}})", "некорректные данные настроек: поле «backupProfiles»"},
      {R"({"backupProfiles": [1]})", "некорректные данные настроек: поле «backupProfiles»"},
      {R"({"backupProfiles": [null]})", "некорректные данные настроек: поле «backupProfiles»"},
      {R"({"backupProfiles": [{"id": 5}]})", "некорректные данные настроек: поле «id»"},
      {R"({"backupProfiles": [{"keyStored": "yes"}]})", "некорректные данные настроек: поле «keyStored»"},
      // The first field in record order is the one named.
      {R"({"backupEnabled": 0, "fontSize": "x"})", "некорректные данные настроек: поле «fontSize»"},
      {R"([])", "некорректные данные настроек"},
      {R"("x")", "некорректные данные настроек"},
      {R"(null)", "некорректные данные настроек"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The parse result is dereferenced unchecked, so each case must be well-formed JSON. The
    // refusal then comes from decodeSettings and not from the parser.
    auto s = decodeSettings(*json::parse(c.json), defaultSettings());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.text);
    // The kind is checked beside the text, so callers can tell bad input from other failures
    // without comparing sentences.
    EXPECT_TRUE(s.error().isKind(ErrorKind::Invalid));
  }
}

}  // namespace
}  // namespace molvex::storage
