// The certificate list: certmgr's listings from the stand-in of the tools,
// with extra blocks of its switches for what a real store cannot show, and
// the pure readers of subjects and dates.
#include "signature/certificates.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include <gtest/gtest.h>

#include "fakes/fake_cryptopro.h"
#include "signature/cryptopro.h"
#include "support/tempdir.h"
#include "molvex_test_dirs.h"

namespace molvex::signature {
namespace {

using namespace std::chrono_literals;

// The tool's own form of a moment, in UTC.
std::string toolTime(SystemTime t) {
  // The conversion yields whole seconds, so a moment printed here and read back has no fraction.
  // Expected ends are therefore computed from the printed text and not from the clock value.
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  // The longest text is "15/12/2099 10:00:00 UTC", 23 characters and a terminator, so 32 bytes
  // leave room. strftime leaves the buffer contents unspecified when the text does not fit.
  char buf[32];
  std::strftime(buf, sizeof buf, "%d/%m/%Y %H:%M:%S UTC", &tm);
  return buf;
}

// Renders the list through toJSON, so one string comparison covers the order of the rows, the
// order of the keys, and whether notAfter is present or left out.
std::string rows(const std::vector<Certificate>& list) {
  json::Array a;
  for (const auto& c : list) a.push_back(toJSON(c));
  return json::write(a);
}

// The zone the tests read local abbreviations in.
class MoscowTime {
 public:
  MoscowTime() {
    // The value is copied before setenv, which may invalidate the pointer getenv returned. had_
    // keeps an unset TZ apart from one set to an empty string, so the destructor can put back
    // either state.
    if (const char* tz = std::getenv("TZ")) saved_ = tz, had_ = true;
    ::setenv("TZ", "Europe/Moscow", 1);
    ::tzset();
  }
  // Puts the former zone back and calls tzset again. Without that call libc could go on using the
  // Moscow rules in later tests of the same process.
  ~MoscowTime() {
    if (had_)
      ::setenv("TZ", saved_.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

class CertificatesTest : public ::testing::Test {
 protected:
  CertificatesTest() : fake_(MOLVEX_FAKE_CRYPTOPRO_DIR, dir_.path()) { thumbprint_ = fake_.makeSigner(); }
  cryptoPro provider(std::string tool = "") const {
    if (tool.empty()) tool = fake_.cryptcp();
    return cryptoPro([tool] { return tool; }, runCryptCP);
  }
  // Removes the signer made by the constructor, both certificate and key, so that it adds no row
  // to the listings a test describes itself. Removing a file that is already gone only returns
  // false.
  void dropStore() const {
    std::filesystem::remove(fake_.home() + "/uMy/signer.pem");
    std::filesystem::remove(fake_.home() + "/uMy/signer.key");
  }

  test::TempDir dir_;
  test::FakeCryptoPro fake_;
  std::string thumbprint_;
};

// The plain path through the real store, with no extra blocks. The later checks pin how the tool
// was run: one call, its exact arguments, its folder and its name.
TEST_F(CertificatesTest, TheStoresSignerIsListedWithItsEnd) {
  auto list = provider().Certificates(Context::background());
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].thumbprint, thumbprint_);
  EXPECT_EQ((*list)[0].subject, "Test Signer");
  auto end = parseRFC3339((*list)[0].notAfter);
  ASSERT_TRUE(end) << (*list)[0].notAfter;
  // Only a lower bound is checked, so the exact lifetime of the made certificate and the time the
  // test takes do not matter.
  EXPECT_GT(*end, std::chrono::system_clock::now() + 24h * 9);
  EXPECT_TRUE((*list)[0].notAfter.ends_with("Z"));
  // The whole list of argument lists is compared, so a second run of the tool would fail here as
  // well as a changed switch.
  const std::vector<std::vector<std::string>> want = {{"-list", "-store", "uMy"}};
  EXPECT_EQ(fake_.argumentLists(), want);
  // The provider was given the path of cryptcp, yet the recorded tool is certmgr, started with the
  // tool folder as its working directory.
  EXPECT_EQ(fake_.calls()[0].asObject().find("cwd")->asString(), fake_.toolDir());
  EXPECT_EQ(fake_.calls()[0].asObject().find("tool")->asString(), "certmgr");
}

TEST_F(CertificatesTest, ListingsGiveTheirRows) {
  dropStore();
  const auto now = std::chrono::system_clock::now();
  // One reading of the clock serves all three texts, so they stay consistent with each other.
  // secondAgo is used twice: as an end that has just passed, and as a start that has just been
  // reached.
  const std::string past = toolTime(now - 24h), secondAgo = toolTime(now - 1s), hourAhead = toolTime(now + 1h);
  const std::string later = "15/12/2099 10:00:00 UTC";
  const std::string A(40, 'A'), B(40, 'B'), C(40, 'C');
  auto block = [&](std::string subject, std::string tp, std::string key, std::string before, std::string after) {
    json::Object o{{"subject", subject}, {"thumbprint", tp}, {"key", key}};
    if (!before.empty()) o.set("notBefore", before);
    if (!after.empty()) o.set("notAfter", after);
    return json::Value(std::move(o));
  };
  // The expected rows are sorted by subject and then by thumbprint: Beta is listed first but Alpha
  // comes out first, and of two equal subjects B precedes C. A date of 31/02/2020 does not exist,
  // so that row stays but has no notAfter. In the quoted name the comma inside the quotes does not
  // end the value, and each doubled quote becomes one. Colons are dropped from a thumbprint and
  // its letters upper-cased, giving forty A's, while "abc" is too short.
  struct Case {
    const char* name;
    json::Array blocks;
    std::string want;
  } cases[] = {
      {"the last block counts without a header after it",
       {block("CN=Beta", A, "Yes", past, later), block("CN=Alpha", B, "Yes", past, later)},
       R"([{"thumbprint":")" + B + R"(","subject":"Alpha","notAfter":"2099-12-15T10:00:00Z"},)" + R"({"thumbprint":")" +
           A + R"(","subject":"Beta","notAfter":"2099-12-15T10:00:00Z"}])"},
      {"of one thumbprint the first block wins",
       {block("CN=First", A, "Yes", past, later), block("CN=Second", A, "Yes", past, "01/01/2098 00:00:00 UTC")},
       R"([{"thumbprint":")" + A + R"(","subject":"First","notAfter":"2099-12-15T10:00:00Z"}])"},
      {"a key link of no is left out, YES counts",
       {block("CN=No", A, "No", past, later), block("CN=Caps", B, "YES", past, later),
        block("CN=Missing", C, "", past, later)},
       R"([{"thumbprint":")" + B + R"(","subject":"Caps","notAfter":"2099-12-15T10:00:00Z"}])"},
      {"expired a second ago, or not valid yet, is left out",
       {block("CN=Expired", A, "yes", past, secondAgo), block("CN=Soon", B, "yes", hourAhead, later),
        block("CN=Current", C, "yes", secondAgo, hourAhead)},
       R"([{"thumbprint":")" + C + R"(","subject":"Current","notAfter":")" +
           parseCertificateTime(hourAhead)->rfc3339() + R"("}])"},
      {"unreadable dates keep the row without an end",
       {block("CN=Undated", A, "yes", "someday", "31/02/2020 10:00:00 UTC")},
       R"([{"thumbprint":")" + A + R"(","subject":"Undated"}])"},
      {"a quoted common name with doubled quotes",
       {block(R"(O=Org, CN="ООО ""Ромашка"", филиал", C=RU)", A, "yes", past, "")},
       R"([{"thumbprint":")" + A + R"(","subject":"ООО \"Ромашка\", филиал"}])"},
      {"thumbprints in the tool's forms; unreadable ones are left out",
       {block("CN=Colons", "aa:aa:aa:aa:aa:aa:aa:aa:aa:aa:aa:aa:aa:aa:aa:aa:aa:aa:aa:aa", "yes", "", ""),
        block("CN=Short", "abc", "yes", "", "")},
       R"([{"thumbprint":")" + A + R"(","subject":"Colons"}])"},
      {"equal subjects by thumbprint; no common name",
       {block("CN=Same", C, "yes", "", ""), block("CN=Same", B, "yes", "", ""),
        block("O=Org, XCN=x", A, "yes", "", "")},
       R"([{"thumbprint":")" + B + R"(","subject":"Same"},{"thumbprint":")" + C + R"(","subject":"Same"},)" +
           R"({"thumbprint":")" + A + R"(","subject":"Сертификат без общего имени"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each turn writes a new control, {"certmgr-list": {"blocks": [...]}}, before the provider
    // runs the tool, so a case sees only its own blocks.
    fake_.control(json::write(json::Object{{"certmgr-list", json::Object{{"blocks", c.blocks}}}}));
    auto list = provider().Certificates(Context::background());
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(rows(*list), c.want);
  }
}

TEST_F(CertificatesTest, AnEmptyStoreIsAnEmptyListWhateverTheExitStatus) {
  // The first three controls differ in code and exit status and still mean an empty store, so the
  // status alone decides nothing. Code 0 without a result line is an error although the process
  // ended with 0, because the listing cannot be known to be complete.
  struct Case {
    const char* control;
    const char* error;  // empty: an empty list
  } cases[] = {
      {"{}", ""},  // the stand-in's own answer: 0x80092004 and exit 1
      {R"({"certmgr-list": {"code": "80092004", "exit": 0}})", ""},
      {R"({"certmgr-list": {"code": 2, "exit": 3}})", ""},
      {R"({"certmgr-list": {"code": "2000012D"}})",
       "КриптоПро не смог прочитать локальные сертификаты. Сертификат или связанный с ним ключ не найден. (код "
       "0x2000012D)"},
      {R"({"certmgr-list": {"code": "20000133"}})",
       "КриптоПро не смог прочитать локальные сертификаты. КриптоПро не подтвердил цепочку доверия по локальным "
       "данным. (код 0x20000133)"},
      {R"({"certmgr-list": {"code": 0, "noResultLine": true}})",
       "КриптоПро не смог прочитать локальные сертификаты (код процесса 0)"},
      {R"({"certmgr-list": {"flood": 300000}})", "КриптоПро вернул слишком длинный ответ"},
  };
  // The signer has to go first, otherwise the "{}" case would list it instead of reporting an
  // empty store.
  dropStore();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    fake_.control(c.control);
    // The call log grows with every run, so it is deleted before each case. The count of 1 below
    // then shows that no answer, not even a failing one, makes the provider run the tool again.
    std::filesystem::remove(fake_.home() + "/calls.jsonl");
    auto list = provider().Certificates(Context::background());
    if (*c.error) {
      ASSERT_FALSE(list);
      EXPECT_EQ(list.error().text(), c.error);
    } else {
      ASSERT_TRUE(list) << list.error().text();
      EXPECT_EQ(json::write(json::Array{}), rows(*list));
    }
    EXPECT_EQ(fake_.calls().size(), 1u);
  }
}

TEST_F(CertificatesTest, CertmgrIsLookedForBesideCryptcp) {
  const std::string tools = dir_.file("tools");
  std::filesystem::create_directory(tools);
  auto place = [&](const std::string& name) {
    std::filesystem::copy_file(fake_.cryptcp(), tools + "/" + name);
    ::chmod((tools + "/" + name).c_str(), 0700);
  };
  // With cryptcp alone in the folder the lookup fails before anything is run, and the message
  // offers entering the thumbprint by hand.
  place("my-cryptcp");
  auto none = provider(tools + "/my-cryptcp").Certificates(Context::background());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "КриптоПро certmgr не найден. Отпечаток сертификата можно ввести вручную.");
  // Nothing called my-certmgr exists yet, so certmgr.exe is accepted as a fallback.
  place("certmgr.exe");
  auto exe = provider(tools + "/my-cryptcp").Certificates(Context::background());
  ASSERT_TRUE(exe) << exe.error().text();
  // Now both names are present, and the one that carries the same "my-" prefix as cryptcp takes
  // precedence over certmgr.exe.
  place("my-certmgr");
  auto named = provider(tools + "/my-cryptcp").Certificates(Context::background());
  ASSERT_TRUE(named) << named.error().text();
  EXPECT_EQ(named->size(), 1u);
  // Two entries for three lookups confirm that the first one started no process, and their order
  // shows the change of choice.
  std::vector<std::string> tools_run;
  for (const auto& call : fake_.calls()) tools_run.push_back(call.asObject().find("tool")->asString());
  EXPECT_EQ(tools_run, (std::vector<std::string>{"certmgr.exe", "my-certmgr"}));
  // An empty path for cryptcp gives a different message, about installing the product, and not the
  // one about a missing certmgr.
  auto missing = cryptoPro([] { return std::string(); }, runCryptCP).Certificates(Context::background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Установите КриптоПро CSP с утилитой cryptcp и КриптоПро ЭЦП Runtime.");
}

TEST(CertificateTime, FormsAndZones) {
  // MSK can be resolved only because it is an abbreviation of the local zone while this object
  // lives.
  MoscowTime zone;
  // The offset of an abbreviation depends on the date: 17:52:17 MSK in 2026 is +03:00, hence
  // 14:52:17Z, but 12:00:00 MSK in July 2012 is +04:00, hence 08:00:00Z. PST is not known in the
  // Moscow zone and is read with a zero offset. The refused forms include a mixed pair of
  // separators, a one-digit day, a doubled space, a missing zone and trailing text.
  struct Case {
    const char* in;
    const char* want;  // RFC 3339 with the offset it was read in; "" unknown
    const char* utc;
  } cases[] = {
      {"15/12/2026 17:52:17 UTC", "2026-12-15T17:52:17Z", "2026-12-15T17:52:17Z"},
      {"15.12.2026 17:52:17 UTC", "2026-12-15T17:52:17Z", "2026-12-15T17:52:17Z"},
      {"15/12/2026 17:52:17 MSK", "2026-12-15T17:52:17+03:00", "2026-12-15T14:52:17Z"},
      {"01.07.2012 12:00:00 MSK", "2012-07-01T12:00:00+04:00", "2012-07-01T08:00:00Z"},
      {"15/12/2026 17:52:17 PST", "2026-12-15T17:52:17Z", "2026-12-15T17:52:17Z"},
      {"29/02/2024 00:00:00 UTC", "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"29/02/2026 00:00:00 UTC", "", ""},
      {"15/12/2026 24:00:00 UTC", "", ""},
      {"15/12/2026 17:60:00 UTC", "", ""},
      {"15/13/2026 17:52:17 UTC", "", ""},
      {"15/12.2026 17:52:17 UTC", "", ""},
      {"5/12/2026 17:52:17 UTC", "", ""},
      {"15/12/2026 17:52:17", "", ""},
      {"15/12/2026 17:52:17 UTC extra", "", ""},
      {"15/12/2026  17:52:17 UTC", "", ""},
      {"2026-12-15T17:52:17Z", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parseCertificateTime(c.in);
    if (!*c.want) {
      EXPECT_FALSE(t.has_value());
      continue;
    }
    ASSERT_TRUE(t.has_value());
    // The two checks are separate because the result keeps the offset it was read in as well as
    // the instant: the first compares the local form, the second the same moment in UTC.
    EXPECT_EQ(t->rfc3339(), c.want);
    EXPECT_EQ(formatRFC3339(t->at), c.utc);
  }
}

TEST(CertificateList, ReadsTheListingAtTheGivenMoment) {
  MoscowTime zone;
  // This is 15:00:00 in Moscow. Local ends at 15:00:01 and stays, Ended stopped being valid at
  // 14:59:59 and is left out, so the boundary is tested within a second on either side.
  const auto now = *parseRFC3339("2026-12-15T12:00:00Z");
  // The subject before the first header must not leak into a row. The carriage return after
  // CN=Local and the blanks before its key must not reach the name, and the line without a colon
  // is passed over. The third block, with its link of no followed by yes, is expected to give no
  // row, and the text ends without a line break.
  const std::string listing =
      "Certmgr 1.1\n"
      "Subject: CN=Stray before any header\n"
      "0----\n"
      "1-------\n"
      "  Subject             : CN=Local\r\n"
      "SHA1 Thumbprint     : " +
      std::string(40, 'd') +
      "\n"
      "Not valid after     : 15/12/2026 15:00:01 MSK\n"
      "PrivateKey Link     : yes\n"
      "Extra line without a colon\n"
      "2-------\n"
      "Subject             : CN=Ended\n"
      "SHA1 Thumbprint     : " +
      std::string(40, 'e') +
      "\n"
      "Not valid after     : 15/12/2026 14:59:59 MSK\n"
      "PrivateKey Link     : yes\n"
      "3--\n"
      "subject             : CN=Lower-case key is another key\n"
      "PrivateKey Link     : no\n"
      "PrivateKey Link     : yes\n"
      "SHA1 Thumbprint     : " +
      std::string(40, 'f');
  EXPECT_EQ(rows(parseCertificates(listing, now)),
            R"([{"thumbprint":"DDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDDD","subject":"Local",)"
            R"("notAfter":"2026-12-15T15:00:01+03:00"}])");
}

TEST(DisplayName, TheFirstCommonName) {
  // The key must be CN as a whole, in either case, so OCN and XCN fall back to the placeholder. An
  // empty quoted value is still a common name and gives an empty string, not the placeholder.
  // Control characters U+0001, U+0085 and U+007F are dropped. That literal is split after \x01
  // because a hex escape takes in every hex digit that follows, and "b" is one.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"CN=Иванов Иван, O=Org", "Иванов Иван"},
      {R"(O=Org, CN = "A ""B"" C" , C=RU)", R"(A "B" C)"},
      {"O=Org,cn=lower", "lower"},
      {"O=Org,  Cn  =  spaced  , C=RU", "spaced"},
      {"CN=first, CN=second", "first"},
      {R"(CN="", O=Org)", ""},
      {"CN=a\x01"
       "b\u0085c\x7f",
       "abc"},
      {"OCN=fake, O=Org", "Сертификат без общего имени"},
      {"O=Org, XCN=fake", "Сертификат без общего имени"},
      {"O=Org", "Сертификат без общего имени"},
      {"", "Сертификат без общего имени"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace molvex::signature
