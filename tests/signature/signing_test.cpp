// Detached signing against the stand-in of the tools: real signatures by
// openssl cms, the long form with a real time stamp from the fake
// time-stamp service (fake_tsa.py over TLS with the test CA), and checks by
// openssl of what was published.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "fakes/fake_cryptopro.h"
#include "fakes/fault_fs.h"
#include "fakes/test_peers.h"
#include "platform/fs/layer.h"
#include "signature/cms.h"
#include "signature/cryptopro.h"
#include "signature/detail/signing.h"
#include "support/tempdir.h"
#include "molvex_test_dirs.h"

namespace molvex::signature {
namespace {

using namespace std::chrono_literals;

// One text covers both a wrong scheme, such as ftp, and an address with a fragment.
constexpr const char* kTSAURLText = "укажите HTTP- или HTTPS-адрес службы меток времени без логина, пароля и фрагмента";

// Names in folder that start with the staging prefix.
std::vector<std::string> staging(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    // The signing test below expects the same prefix in the path given to the tool. If the prefix
    // changes in the code, both must follow, or the checks for leftovers would pass without seeing
    // anything.
    if (name.starts_with(".molvex-crypto-")) out.push_back(name);
  }
  return out;
}

// Folds the outcome into one string whose first line is "ok" or "failed", so a test can compare
// three characters and still print what openssl said. If the process cannot be run, the error text
// is returned instead.
std::string openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/openssl");
  auto r = runProcess(Context::background(), args, {.mergeOutput = true});
  if (!r) return r.error().text();
  return (r->success() ? "ok\n" : "failed\n") + r->out;
}

// Unlike ProviderTest, the root is trusted from the start and nothing is signed yet; target_ is
// only a name, because signing refuses a target that exists.
class SigningTest : public ::testing::Test {
 protected:
  SigningTest() : fake_(MOLVEX_FAKE_CRYPTOPRO_DIR, dir_.path()) {
    thumbprint_ = fake_.makeSigner();
    data_ = dir_.file("scan.pdf");
    target_ = dir_.file("scan.pdf.sig");
    test::writeTestFile(data_, "%PDF-1.4 a scanned page\n");
    fake_.trust("root");
  }
  cryptoPro provider() const {
    return cryptoPro([tool = fake_.cryptcp()] { return tool; }, runCryptCP);
  }
  // What openssl cms -verify says of the target against the signer's CA.
  std::string verified() const {
    // The signature holds no document, so the data is passed with -content. The purpose "any"
    // keeps openssl from demanding a certificate meant for mail, and the content it writes out is
    // dropped.
    return openssl({"cms", "-verify", "-binary", "-inform", "DER", "-in", target_, "-content", data_, "-CAfile",
                    dir_.path() + "/ca.pem", "-purpose", "any", "-out", "/dev/null"});
  }
  void expectNothingLeft() const {
    // Looks at the entry itself without following links, so a dangling link left at the target
    // would count as something left.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target_)));
    EXPECT_TRUE(staging(dir_.path()).empty());
  }

  // Declared first because fake_ is built from its path.
  test::TempDir dir_;
  test::FakeCryptoPro fake_;
  std::string thumbprint_;
  std::string data_;
  std::string target_;
};

// With the second switch the tool writes Base64, and the file published must still be DER. Each
// pass signs from scratch.
TEST_F(SigningTest, TheBasicFormIsPublishedAsDERWhateverTheToolWrote) {
  for (const char* control : {"{}", R"({"sign-bes": {"writeBase64": true}})"}) {
    SCOPED_TRACE(control);
    // The target of the pass before has to go, or signing would refuse it; the call log goes too,
    // so that exactly one run is counted below.
    std::filesystem::remove(target_);
    std::filesystem::remove(fake_.home() + "/calls.jsonl");
    fake_.control(control);
    // The blanks around the thumbprint must be gone by the time the tool gets it, which the check
    // of argument 10 shows.
    auto r = provider().SignDetached(Context::background(), data_, target_, " " + thumbprint_ + " ");
    ASSERT_TRUE(r) << r.error().text();
    const std::string published = test::readTestFile(target_);
    auto der = DetachedDER(published);
    ASSERT_TRUE(der) << der.error().text();
    // DetachedDER turns its input into DER, so getting the same bytes back shows that the file was
    // DER already.
    EXPECT_EQ(*der, published);
    EXPECT_EQ(verified().substr(0, 3), "ok\n") << verified();
    struct stat st {};
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    // The mask keeps the special bits along with the permissions, so the mode must be exactly read
    // and write for the owner.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(staging(dir_.path()).empty());

    auto lists = fake_.argumentLists();
    ASSERT_EQ(lists.size(), 1u);
    // Ten fixed options, then the thumbprint, the data and the output path, at indexes 10, 11 and
    // 12 below.
    ASSERT_EQ(lists[0].size(), 13u);
    const std::vector<std::string> head{"-sign",   "-detached", "-cadesbes", "-der",      "-cert",
                                        "-strict", "-umy",      "-1",        "-errchain", "-thumbprint"};
    EXPECT_EQ(std::vector<std::string>(lists[0].begin(), lists[0].begin() + 10), head);
    EXPECT_EQ(lists[0][10], thumbprint_);
    EXPECT_EQ(lists[0][11], data_);
    // The tool writes into a staging folder beside the target and is not given the target's own
    // path.
    const std::string staged = lists[0][12];
    EXPECT_TRUE(staged.starts_with(dir_.path() + "/.molvex-crypto-")) << staged;
    EXPECT_TRUE(staged.ends_with("/signature.sig")) << staged;
  }
}

// Both forms refuse the target before the tool runs, and with the kind Exists for the basic form,
// so a caller can tell this from other failures.
TEST_F(SigningTest, AnExistingTargetIsRefusedBeforeTheToolRuns) {
  test::writeTestFile(target_, "an earlier signature");
  // A link that leads nowhere looks absent to a check that follows links. It has to be refused
  // too, or the signature could be written through it to another place.
  const std::string link = dir_.file("dangling.sig");
  std::filesystem::create_symlink(dir_.file("nowhere"), link);
  auto p = provider();
  auto ctx = Context::background();
  for (const std::string& target : {target_, link}) {
    SCOPED_TRACE(target);
    auto basic = p.SignDetached(ctx, data_, target, thumbprint_);
    ASSERT_FALSE(basic);
    EXPECT_TRUE(basic.error().text().starts_with("подготовка файла подписи: ")) << basic.error().text();
    EXPECT_EQ(basic.error().kind(), ErrorKind::Exists);
    // Nothing needs to listen at this address, as the target is refused before the tool runs.
    auto longForm = p.SignLong(ctx, data_, target, thumbprint_, "https://127.0.0.1:9/tsa");
    ASSERT_FALSE(longForm);
    EXPECT_TRUE(longForm.error().text().starts_with("подготовка файла подписи: ")) << longForm.error().text();
  }
  EXPECT_EQ(test::readTestFile(target_), "an earlier signature");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_FALSE(std::filesystem::exists(dir_.file("nowhere")));
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_TRUE(staging(dir_.path()).empty());
}

// Each row has one bad argument or no tool. A missing tool is an error here, while Verify reports
// it as a state.
TEST_F(SigningTest, ArgumentsAreCheckedBeforeTheToolRuns) {
  auto ctx = Context::background();
  cryptoPro missing([] { return std::string(); }, runCryptCP);
  struct Case {
    const char* name;
    bool longForm;
    bool withTool;
    std::string data, thumbprint, tsa, error;
    // Set for the missing file only, where the end of the text is not fixed by this test.
    bool prefix;
  } cases[] = {
      {"bad thumbprint", false, true, data_, "12", "",
       "отпечаток сертификата должен содержать 40 шестнадцатеричных знаков", false},
      {"no tools", false, false, data_, thumbprint_, "",
       "Установите КриптоПро CSP с утилитой cryptcp и КриптоПро ЭЦП Runtime.", false},
      {"no data", false, true, dir_.file("none.pdf"), thumbprint_, "", "чтение файла для подписания: ", true},
      {"data is a folder", false, true, dir_.path(), thumbprint_, "",
       "чтение файла для подписания: ожидается обычный файл", false},
      {"blank address", true, true, data_, thumbprint_, " \t ",
       "укажите адрес службы меток времени в настройках электронного архива", false},
      {"ftp address", true, true, data_, thumbprint_, "ftp://127.0.0.1/tsa", kTSAURLText, false},
      {"address with a fragment", true, true, data_, thumbprint_, "https://127.0.0.1/tsa#x", kTSAURLText, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = provider();
    // Picks between the working provider and the one whose lookup finds nothing, by reference.
    cryptoPro& used = c.withTool ? p : missing;
    auto r = c.longForm ? used.SignLong(ctx, c.data, target_, c.thumbprint, c.tsa)
                        : used.SignDetached(ctx, c.data, target_, c.thumbprint);
    ASSERT_FALSE(r);
    if (c.prefix)
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.error);
  }
  // Checked after the loop, so one run started by any row fails the test.
  EXPECT_TRUE(fake_.calls().empty());
  expectNothingLeft();
}

// A tool that reports success is not believed until its output has been looked at: it must be
// there, be a regular file, not be empty and be a detached signature. The last two rows cover
// failures the tool reports, including code 0 with exit 3.
TEST_F(SigningTest, WhatTheToolLeavesIsCheckedAndNothingStays) {
  // The FIFO row also guards the order of steps: opening a FIFO for reading can wait for a writer
  // without end, so the kind of file has to be known first.
  struct Case {
    const char* control;
    const char* error;  // the whole text, or its beginning when prefix
    bool prefix;
  } cases[] = {
      {R"({"sign-bes": {"writeNothing": true}})", "КриптоПро не создал файл подписи: ", true},
      {R"({"sign-bes": {"writeEmpty": true}})",
       "КриптоПро не создал файл подписи: неподдерживаемый размер файла подписи", false},
      {R"({"sign-bes": {"writeSymlink": true}})", "КриптоПро не создал файл подписи: ожидается обычный файл", false},
      {R"({"sign-bes": {"writeFifo": true}})", "КриптоПро не создал файл подписи: ожидается обычный файл", false},
      {R"({"sign-bes": {"writeAttached": true}})",
       "КриптоПро не создал отсоединённую подпись: принимается только отсоединённая подпись без содержимого документа",
       false},
      {R"({"sign-bes": {"code": "2000012D"}})",
       "КриптоПро не смог подписать файл. Сертификат или связанный с ним ключ не найден. (код 0x2000012D)", false},
      {R"({"sign-bes": {"code": 0, "exit": 3}})", "КриптоПро не смог подписать файл (код процесса 3)", false},
  };
  // Read before the first row and compared after the last, so no failed signing may have altered
  // the document.
  const std::string before = test::readTestFile(data_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    fake_.control(c.control);
    auto r = provider().SignDetached(Context::background(), data_, target_, thumbprint_);
    ASSERT_FALSE(r);
    if (c.prefix)
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    else
      EXPECT_EQ(r.error().text(), c.error);
    expectNothingLeft();
  }
  EXPECT_EQ(test::readTestFile(data_), before);
}

// The cleanup has to work although the context has already ended, and the deadline must reach the
// caller as such and not as a failure code of the tool.
TEST_F(SigningTest, AnEndedContextKillsTheToolAndRemovesTheStaging) {
  fake_.control(R"({"sign-bes": {"sleep": 60}})");
  auto ctx = Context::background().withTimeout(500ms);
  auto r = provider().SignDetached(ctx, data_, target_, thumbprint_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().text();
  expectNothingLeft();
}

// The base part is built first, then the service, and only then does the constructor's body set up
// trust, so the body may use both.
class LongSigningTest : public SigningTest {
 protected:
  LongSigningTest() {
    test::trustTestCA();
    std::filesystem::copy_file(test::testCA().file("ca.pem"), fake_.home() + "/tsa-ca.pem");
  }
  std::string address(const std::string& path = "/tsa") const {
    // The port is asked of the running service, so no number is fixed; another path lets a test
    // reach an address that gives no stamp.
    return "https://127.0.0.1:" + std::to_string(tsa_.port()) + path;
  }
  test::FakeService tsa_{"lab", {"fake_tsa"}, true};
};

TEST_F(LongSigningTest, TheLongFormIsTimeStampedCheckedAndPublished) {
  // The scheme in capitals is taken and handed over in lower case.
  std::string given = address();
  // Replaces the five letters "https" and leaves the rest. The argument list below expects
  // address() as it is, in lower case.
  given.replace(0, 5, "HTTPS");
  auto r = provider().SignLong(Context::background(), data_, target_, thumbprint_, given);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(verified().substr(0, 3), "ok\n") << verified();
  EXPECT_TRUE(staging(dir_.path()).empty());

  auto lists = fake_.argumentLists();
  // Signing makes two runs: the tool signs, then the result gets the long-form check.
  ASSERT_EQ(lists.size(), 2u);
  const std::vector<std::string> head{
      "-sign",   "-detached", "-xlongtype1", "-cadestsa", address(),     "-stampchaincheck", "-cert",
      "-strict", "-umy",      "-1",          "-errchain", "-thumbprint", thumbprint_,        data_};
  // The extra argument is the staged output path, which differs from run to run and is therefore
  // compared apart from the head.
  ASSERT_EQ(lists[0].size(), head.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lists[0].begin(), lists[0].end() - 1), head);
  const std::string staged = lists[0].back();
  // The check runs on the staged file, the same path the signing run wrote, so a signature that
  // fails it has not yet reached the target.
  EXPECT_EQ(lists[1], (std::vector<std::string>{"-verify", "-detached", "-verall", "-xlongtype1", data_, staged}));

  auto log = json::parse(tsa_.log());
  ASSERT_TRUE(log && log->isArray());
  // Exactly one request: the stamp is fetched while signing, and the check that follows asks the
  // service for nothing more.
  ASSERT_EQ(log->asArray().size(), 1u);
  EXPECT_EQ(log->asArray()[0].asObject().find("path")->asString(), "/tsa");

  // The published signature carries a token the test CA's time-stamp
  // certificate signed: the stand-in's own long-form check verifies it
  // with openssl ts -verify, and it fails once that root is gone.
  auto v = provider().VerifyLong(Context::background(), data_, target_);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->state, "valid");
  std::filesystem::remove(fake_.home() + "/tsa-ca.pem");
  auto untrusted = provider().VerifyLong(Context::background(), data_, target_);
  ASSERT_TRUE(untrusted);
  // Only "valid" is ruled out; which other state a missing stamp root gives is left open.
  EXPECT_NE(untrusted->state, "valid");
}

// The tool's signing succeeds in the first two rows and the check afterwards fails. Its verdict
// then becomes the error of SignLong, in the words VerifyLong uses, and the staged file is
// removed. In the third row signing itself fails.
TEST_F(LongSigningTest, ALongFormThatIsNotValidIsNotPublished) {
  struct Case {
    const char* control;
    std::string path;
    const char* error;
  } cases[] = {
      {R"({"verify-xlong": {"code": "80091007"}})", "/tsa",
       "КриптоПро обнаружил некорректный файл, подпись или штамп времени (код 0x80091007)"},
      {R"({"verify-xlong": {"code": "200001F9"}})", "/tsa",
       "КриптоПро не подтвердил подпись CAdES-X Long Type 1 (код 0x200001F9)"},
      // The service answers 404 here: the tool gets no time stamp.
      {"{}", "/elsewhere", "КриптоПро не смог подписать файл (код 0xE0000001)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    fake_.control(c.control);
    auto r = provider().SignLong(Context::background(), data_, target_, thumbprint_, address(c.path));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    expectNothingLeft();
  }
}

// Publishing either creates a complete new file or leaves nothing; it does not replace a file that
// exists.
TEST(PublishSignature, TheTargetIsNewWholeOrAbsent) {
  test::TempDir dir;
  const std::string source = dir.file("staged.sig");
  const std::string target = dir.file("target.sig");
  // A large body, so that a copy cut short would show in the comparison.
  test::writeTestFile(source, std::string(100000, 's'));
  ASSERT_TRUE(detail::publishSignature(source, target));
  EXPECT_EQ(test::readTestFile(target), std::string(100000, 's'));

  // An existing target is left as it is.
  test::writeTestFile(source, "other");
  auto again = detail::publishSignature(source, target);
  ASSERT_FALSE(again);
  // The system's error number must survive, since callers tell an existing target from other
  // failures by it.
  EXPECT_EQ(again.error().sysErrno(), EEXIST);
  EXPECT_EQ(test::readTestFile(target), std::string(100000, 's'));
  // Needed for the loop below, which would otherwise meet EEXIST before reaching the planned
  // fault.
  std::filesystem::remove(target);

  // Each step that can fail after the target was created is made to fail once. Sync and close
  // count as well, because a write error may show up only there.
  for (fs::Call call : {fs::Call::Write, fs::Call::Sync, fs::Call::Close}) {
    SCOPED_TRACE(static_cast<int>(call));
    test::FaultFileSystem faults;
    // Declared after faults and so ended before it, which keeps the faulty file system alive for
    // as long as it is installed.
    fs::ScopedFileSystem scope(faults);
    // Tied to the target's name, so the calls on staged.sig go through untouched.
    faults.failCall(call, 1, EIO, "target.sig");
    auto r = detail::publishSignature(source, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sysErrno(), EIO) << r.error().text();
    // Shows that the EIO came from the planned fault and that the step really was reached.
    EXPECT_EQ(faults.fired(), 1);
    // The target was already created when the step failed, so publishSignature has to remove it
    // again.
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

}  // namespace
}  // namespace molvex::signature
