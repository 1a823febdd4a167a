/*
 * Checks how a signed update feed is judged, from the inputs and the HTTP reply through the
 * envelope, signature and manifest to the offered package. A test puts desktop.json in place with
 * signFeed() or put(), may change how it is served with mode(), then runs check(). The result has
 * two layers: a failed result carries an error whose exact user-facing text is compared, while a
 * successful one may still be empty, meaning there is nothing to offer. The recorded request paths
 * show what was fetched, or that nothing was.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "feed_fixture.h"
#include "platform/http/status.h"

namespace molvex::selfupdate::test {
namespace {

// Compares the whole path, so the name must be given relative to the feed's folder.
bool asked(const std::vector<std::string>& paths, const std::string& name) {
  return std::find(paths.begin(), paths.end(), "/distr/pelorin/" + name) != paths.end();
}

// Each manifest is properly signed, so the refusal must come from the contents check and not from
// the signature. The rows share one error text; the trace names the row that failed.
TEST_F(FeedTest, SignedFeedsWithWrongContentsAreRefused) {
  // These are fragments of the "packages" object, key included, to be joined with commas. A row
  // pairs one good fragment with a bad one, so that just one thing is wrong.
  const std::string mac = R"("macos-universal":)" + packageJSON({"MolvexPelorin-macOS-Universal.zip", 1});
  const std::string win = R"("windows-amd64":)" + packageJSON({"MolvexPelorin.exe", 1});
  struct Row {
    const char* name;
    std::string manifest;
  };
  // Limits are probed one step past the edge: 536870913 is 512 MiB plus one byte, 65537 one byte
  // over the notes limit, and 1000000 the first number with seven digits. The digest ending in "g"
  // has the right 64 characters, so only its alphabet is wrong. A size of 1.0 equals 1 in value
  // but is refused for its notation, and "3.0.06" for its leading zero.
  const Row rows[] = {
      {"no windows-amd64", manifestJSON({.packagesJSON = mac})},
      {"wrong windows file",
       manifestJSON({.packagesJSON = R"("windows-amd64":)" + packageJSON({"Pelorin.exe", 1}) + "," + mac})},
      {"wrong macOS file",
       manifestJSON({.packagesJSON = win + R"(,"macos-universal":)" + packageJSON({"MolvexPelorin.zip", 1})})},
      {"additional key outside the table",
       manifestJSON({.packagesJSON = requiredPackagesJSON() + R"(,"additional":{"linux-amd64":)" +
                                     packageJSON({"MolvexPelorin-x86_64.deb", 1}) + "}"})},
      {"additional with another file",
       manifestJSON({.packagesJSON = requiredPackagesJSON() + R"(,"additional":{"linux-deb-amd64":)" +
                                     packageJSON({"MolvexPelorin-aarch64.deb", 1}) + "}"})},
      {"unknown manifest key",
       R"({"version":"3.0.6","notes":"","extra":1,"packages":{)" + requiredPackagesJSON() + "}}"},
      {"unknown package key",
       manifestJSON({.packagesJSON =
                         win + R"(,"macos-universal":{"file":"MolvexPelorin-macOS-Universal.zip","size":1,"sha256":")" +
                         std::string(64, 'a') + R"(","url":"x"})"})},
      {"size zero", manifestJSON({.packagesJSON = requiredPackagesJSON(std::string(64, 'a'), 0)})},
      {"size past 512 MiB", manifestJSON({.packagesJSON = requiredPackagesJSON(std::string(64, 'a'), 536870913)})},
      {"size as 1.0",
       manifestJSON(
           {.packagesJSON = win +
                            R"(,"macos-universal":{"file":"MolvexPelorin-macOS-Universal.zip","size":1.0,"sha256":")" +
                            std::string(64, 'a') + "\"}"})},
      {"digest of 63 digits", manifestJSON({.packagesJSON = requiredPackagesJSON(std::string(63, 'a'))})},
      {"digest not hexadecimal", manifestJSON({.packagesJSON = requiredPackagesJSON(std::string(63, 'a') + "g")})},
      {"bad version", manifestJSON({.version = "3.0.06"})},
      {"notes past 65,536 bytes", manifestJSON({.notes = std::string(65537, 'n')})},
      {"seven-digit component", manifestJSON({.version = "3.0.1000000"})},
      {"trailing data", manifestJSON({}) + " {}"},
      {"not UTF-8",
       std::string(R"({"version":"3.0.6","notes":")") + "\xff" + R"(","packages":{)" + requiredPackagesJSON() + "}}"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    signFeed(r.manifest);
    auto got = check();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Подписанное описание обновления Pelorin содержит неверные сведения");
  }
  // A refused manifest must not lead to a package request: no path but the feed's own may appear.
  for (const std::string& p : paths()) EXPECT_EQ(p, "/distr/pelorin/desktop.json");
}

TEST_F(FeedTest, SignatureMustHold) {
  struct Row {
    const char* tamper;
    std::string manifest;
  };
  // The manifest itself is valid in both rows, so the signature is the only possible reason for
  // the refusal.
  const std::string valid = manifestJSON({});
  for (const Row& r : {Row{"flip", valid}, Row{"otherkey", valid}}) {
    SCOPED_TRACE(r.tamper);
    signFeed(r.manifest, r.tamper);
    auto got = check();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Подпись описания обновления Pelorin не подтверждена");
  }
  // Another key given to the check, and envelopes whose strings are not strict base64.
  signFeed(valid);
  // The feed was signed again without tampering just before; only the key passed here differs, and
  // the answer is the same as for a spoiled signature.
  auto other = checkForPlatform(Context::background(), client_, feedURL(),
                                "6js3zzdxkDMi2BwXDxdIaBrVlK3Ts6L6V/St3Miel2Q=", "3.0.5", {"darwin", "amd64"});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Подпись описания обновления Pelorin не подтверждена");
  // Both envelopes have the expected shape, two string keys and nothing else, so they get past the
  // format check. The first lacks base64 padding; the second has it and still fails as a
  // signature.
  for (const std::string& body : {std::string(R"({"manifest":"e30","signature":"AAAA"})"),
                                  std::string(R"({"manifest":"e30=","signature":"AAAA"})")}) {
    put("desktop.json", body);
    auto got = check();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Подпись описания обновления Pelorin не подтверждена") << body;
  }
  // Here the envelope's form is at fault, which has its own text: an additional key, data after
  // the object, an array instead of an object, and a byte that is not UTF-8.
  for (const std::string& body : {std::string(R"({"manifest":"e30=","signature":"AAAA","x":1})"),
                                  std::string(R"({"manifest":"e30=","signature":"AAAA"} [])"),
                                  std::string(R"(["e30="])"), std::string("{\"manifest\":\"\xff\"}")}) {
    put("desktop.json", body);
    auto got = check();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Описание обновления Pelorin имеет неверный формат") << body;
  }
}

TEST_F(FeedTest, FeedSizeLimit) {
  signFeed(manifestJSON({}));
  // The signed envelope is read back and padded with spaces after its closing brace. JSON allows
  // these and the signature does not cover them, so only the size changes. It must be shorter than
  // maxFeedBytes for the padding to work.
  std::string envelope = molvex::test::readTestFile(dir_.file("desktop.json"));
  put("desktop.json", envelope + std::string(maxFeedBytes - envelope.size(), ' '));
  auto atLimit = check();
  ASSERT_TRUE(atLimit) << atLimit.error().text();
  EXPECT_TRUE(*atLimit);
  // One byte more than the accepted feed: the limit is inclusive, and going past it gives a size
  // error rather than a format error.
  put("desktop.json", envelope + std::string(maxFeedBytes + 1 - envelope.size(), ' '));
  auto over = check();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "Описание обновления Pelorin превышает допустимый размер");
}

TEST_F(FeedTest, RepliesOtherThan200) {
  signFeed(manifestJSON({}));
  struct Row {
    const char* mode;
    std::string text;
    int status;
  };
  // The feed is valid, so the reply's status alone causes the failure. The status stays readable
  // from the error through statusOf(), next to the text for the user.
  for (const Row& r :
       {Row{"302", "Сервер обновлений Pelorin вернул перенаправление. Требуется прямой HTTPS-адрес", 302},
        Row{"404", "Описание обновления Pelorin пока недоступно (HTTP 404)", 404},
        Row{"500", "Не удалось получить описание обновления Pelorin (HTTP 500)", 500}}) {
    SCOPED_TRACE(r.mode);
    mode("desktop.json", r.mode);
    auto got = check();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), r.text);
    EXPECT_EQ(http::statusOf(got.error()), r.status);
  }
  // A redirect is reported as an error with status 302 and not followed.
  EXPECT_FALSE(asked(paths(), "elsewhere.json"));
}

TEST_F(FeedTest, RequestAsksForTheBytesAsStored) {
  signFeed(manifestJSON({}));
  ASSERT_TRUE(check());
  auto headers = lastHeaders();
  // "identity" asks the server not to compress, so what arrives is the file as stored.
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Accept-Encoding: identity"), headers.end());
  // rfind with position 0 can match only at the start, so it works as a prefix test; no header
  // line may begin with "Cookie:".
  for (const auto& h : headers) EXPECT_NE(h.rfind("Cookie:", 0), 0u) << h;
}

TEST_F(FeedTest, VersionsDecideWhetherAReleaseIsOffered) {
  signFeed(manifestJSON({.version = "3.0.5"}));
  auto equal = check("3.0.5");
  ASSERT_TRUE(equal) << equal.error().text();
  // An equal version is a success with nothing to offer, not an error.
  EXPECT_FALSE(*equal);

  // Components are compared as numbers: 10 is above 9, although "1.10.0" sorts before "1.9.9" as
  // text.
  signFeed(manifestJSON({.version = "1.10.0"}));
  auto newer = check("1.9.9");
  ASSERT_TRUE(newer) << newer.error().text();
  ASSERT_TRUE(*newer);
  EXPECT_EQ((*newer)->Version, "1.10.0");
  EXPECT_EQ((*newer)->Notes, "Исправления");

  // A version is exactly three plain numbers. Refused are a leading zero, two or four components,
  // a sign, and an empty component.
  for (const char* current : {"01.2.3", "1.2", "1.2.3.4", "+1.2.3", "1.2.-3", "1..3"}) {
    auto got = check(current);
    ASSERT_FALSE(got) << current;
    EXPECT_EQ(got.error().text(), "Некорректная текущая версия Pelorin") << current;
  }
}

// No feed is signed here, since a bad address or key must be rejected before the network is
// touched; the empty path list at the end proves it.
TEST_F(FeedTest, InputsCheckedBeforeAnyRequest) {
  auto url =
      checkForPlatform(Context::background(), client_, feedURL() + "?x", updateKey(), "3.0.5", {"darwin", "amd64"});
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().text(), "Укажите HTTPS-адрес файла обновления Pelorin без учётных данных и параметров");
  auto key = checkForPlatform(Context::background(), client_, feedURL(), "AAAA", "3.0.5", {"darwin", "amd64"});
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "Некорректный публичный ключ обновлений Pelorin");
  EXPECT_TRUE(paths().empty());
}

TEST_F(FeedTest, PlatformPairsOverOneSignedFeed) {
  signFeed(manifestJSON({.packagesJSON = requiredPackagesJSON() + R"(,"additional":{"linux-deb-amd64":)" +
                                         packageJSON({"MolvexPelorin-x86_64.deb", 5}) + "}"}));
  struct Row {
    Platform platform;
    std::string file;  // empty: no package for it
  };
  // The version is newer for every pair, so a missing package is an error here. Both macOS
  // architectures share the universal file. A plain "linux" does not fall back to the "linux-deb"
  // package, nor windows/arm64 to the amd64 one.
  for (const Row& r : std::initializer_list<Row>{
           {{"linux", "amd64"}, ""},
           {{"darwin", "amd64"}, "MolvexPelorin-macOS-Universal.zip"},
           {{"darwin", "arm64"}, "MolvexPelorin-macOS-Universal.zip"},
           {{"darwin", "386"}, ""},
           {{"windows", "amd64"}, "MolvexPelorin.exe"},
           {{"windows", "arm64"}, ""},
           {{"linux-deb", "amd64"}, "MolvexPelorin-x86_64.deb"},
       }) {
    SCOPED_TRACE(r.platform.os + "/" + r.platform.arch);
    auto got = check("3.0.5", r.platform);
    if (r.file.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), "Обновление Pelorin для этой платформы недоступно");
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(*got);
    EXPECT_EQ((*got)->Package.file, r.file);
    // The download address is the feed's folder plus the file name from the manifest.
    EXPECT_EQ((*got)->URL, base() + r.file);
  }
  for (const std::string& p : paths()) EXPECT_EQ(p, "/distr/pelorin/desktop.json");

  // With 3.0.4 offered to 3.0.5 the version is compared first, so even a pair without any package
  // gets an empty success instead of the platform error.
  signFeed(manifestJSON({.version = "3.0.4"}));
  for (const Platform& p : {Platform{"linux", "amd64"}, Platform{"darwin", "amd64"}, Platform{"windows", "amd64"},
                            Platform{"plan9", "mips"}}) {
    auto got = check("3.0.5", p);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_FALSE(*got);
  }
}

// Check() takes no platform and uses the pair it was built for. The macOS file is expected, which
// by the table above holds for darwin/amd64 and darwin/arm64 only.
TEST_F(FeedTest, CheckUsesTheBuildPair) {
  signFeed(manifestJSON({}));
  auto got = Check(Context::background(), client_, feedURL(), updateKey(), "3.0.5");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->Package.file, "MolvexPelorin-macOS-Universal.zip");
}

TEST_F(FeedTest, StalledFeedTimesOut) {
  signFeed(manifestJSON({}));
  mode("desktop.json", "stall");
  // Must come before check(), which would otherwise wait for the regular limit. The error has to
  // carry both the user's text and ErrDeadlineExceeded, so callers can recognise a time-out
  // without comparing text.
  setUpdateTimeoutsForTest({.feed = std::chrono::milliseconds(700)});
  auto got = check();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Истекло время ожидания обновления Pelorin");
  EXPECT_TRUE(got.error().is(ErrDeadlineExceeded));
}

}  // namespace
}  // namespace molvex::selfupdate::test
