// The provider against the stand-in of the tools: real detached CMS
// signatures made by openssl, checked by the stand-in's openssl runs, with
// its switches standing in for the answers openssl cannot give.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_cryptopro.h"
#include "signature/cryptopro.h"
#include "signature/signature.h"
#include "support/tempdir.h"
#include "molvex_test_dirs.h"

namespace molvex::signature {
namespace {

using namespace std::chrono_literals;

// Each test gets its own folder holding a made signer, a data file and a real detached signature
// over it. No root is trusted here, so a plain Verify ends as integrity_only until a test calls
// fake_.trust.
class ProviderTest : public ::testing::Test {
 protected:
  ProviderTest() : fake_(MOLVEX_FAKE_CRYPTOPRO_DIR, dir_.path()) {
    thumbprint_ = fake_.makeSigner();
    data_ = dir_.file("scan.pdf");
    sig_ = dir_.file("scan.pdf.sig");
    // The data has to be on disk before sign reads it. The verdict table writes this same text
    // back for its unchanged cases, so the two literals must stay equal byte for byte or those
    // cases would fail as changed data.
    test::writeTestFile(data_, "%PDF-1.4 a scanned page\n");
    fake_.sign(data_, sig_);
  }
  // The tool's path is taken once, when this is called, and held by value in the lambda, while
  // runCryptCP really starts the process. Only the lookup of the tool is replaced.
  cryptoPro provider() const {
    return cryptoPro([tool = fake_.cryptcp()] { return tool; }, runCryptCP);
  }

  // Must stay declared before fake_, whose initializer uses dir_.path(); members are built in the
  // order of declaration.
  test::TempDir dir_;
  test::FakeCryptoPro fake_;
  std::string thumbprint_;
  std::string data_;
  std::string sig_;
};

enum class Check { Verify, VerifyOnline, VerifyLong };

// One row sets up trust, switches and data, then names the expected outcome. A row with a
// non-empty error expects no verdict at all, and its state, message and chainError are not
// compared.
struct VerdictCase {
  const char* name;
  Check check;
  const char* trustIn;  // "root", "root-online" or "" for none
  // JSON switches keyed by the run they change: "verify" is the first local check, "integrity" the
  // second run after a chain failure, "verify-xlong" the long-form check. "{}" changes nothing.
  const char* control;
  // Rewrites the data after it was signed, so the signature no longer matches the file.
  bool changeData;
  const char* state;    // empty: an error is expected instead
  const char* message;  // the whole message, or its ending when endsWith
  bool endsWith;
  // Compared twice: as the field of the verdict and as the presence of its key in the JSON.
  bool chainError;
  const char* error;
};

// Covers how tool codes, exit codes and a second run combine into one verdict. For example,
// without a trusted root the first run reports 0x20000133 and an integrity run follows. If that
// succeeds the state is integrity_only; if it reports 200001F9 the state is invalid; if it reports
// 20000135 the state is error, with the first run's 0x20000133 in the message and chainError set.
TEST_F(ProviderTest, VerdictsFollowTheToolsCodes) {
  const VerdictCase cases[] = {
      {"trusted locally", Check::Verify, "root", "{}", false, "valid",
       "КриптоПро подтвердил подпись по локальным источникам доверия. Квалификация сертификата и исторический "
       "статус отдельно не оценивались.",
       false, false, ""},
      {"changed data", Check::Verify, "root", "{}", true, "invalid",
       "КриптоПро обнаружил некорректную подпись, формат или несоответствие подписанного файла.", false, false, ""},
      {"untrusted chain, intact signature", Check::Verify, "", "{}", false, "integrity_only",
       "Подпись соответствует файлу. КриптоПро не подтвердил доверие к подписи по локальным данным.", false, false, ""},
      {"root trusted only online", Check::VerifyOnline, "root-online", "{}", false, "valid",
       "КриптоПро подтвердил подпись. Квалификация сертификата и исторический статус отдельно не оценивались.", false,
       false, ""},
      {"integrity check without long-form attributes", Check::Verify, "", R"({"integrity": {"code": "200001F9"}})",
       false, "invalid", "КриптоПро обнаружил некорректную подпись, формат или несоответствие подписанного файла.",
       false, false, ""},
      {"integrity check without the key", Check::Verify, "", R"({"integrity": {"code": "20000135"}})", false, "error",
       "КриптоПро не смог проверить подпись. КриптоПро не подтвердил цепочку доверия по локальным данным. (код "
       "0x20000133)",
       false, true, ""},
      {"long form missing, signature intact", Check::VerifyLong, "root", "{}", false, "error",
       "КриптоПро не подтвердил подпись CAdES-X Long Type 1 (код 0x200001F9)", false, false, ""},
      {"long form missing, data changed", Check::VerifyLong, "root", R"({"verify-xlong": {"code": "200001F9"}})", true,
       "invalid", "КриптоПро обнаружил некорректный файл, подпись или штамп времени (код 0x200001F9)", false, false,
       ""},
      {"exit 0 without a result line", Check::Verify, "root", R"({"verify": {"noResultLine": true, "exit": 0}})", false,
       "error", "КриптоПро не смог проверить подпись (код процесса 0)", false, false, ""},
      {"code 0 with exit 1", Check::Verify, "root", R"({"verify": {"code": 0, "exit": 1}})", false, "error",
       " (код процесса 1)", true, false, ""},
      {"lower-case digits count", Check::Verify, "root", R"({"verify": {"code": "80091007", "lowercase": true}})",
       false, "invalid", "КриптоПро обнаружил некорректную подпись, формат или несоответствие подписанного файла.",
       false, false, ""},
      {"text after the bracket does not count", Check::Verify, "root",
       R"({"verify": {"code": "80091007", "trailing": " done"}})", false, "error", " (код процесса 1)", true, false,
       ""},
      {"the last result line counts", Check::Verify, "root",
       R"({"verify": {"code": 0, "extraLines": ["[ErrorCode: 0x20000133]"]}})", false, "valid",
       "КриптоПро подтвердил подпись по локальным источникам доверия. Квалификация сертификата и исторический "
       "статус отдельно не оценивались.",
       false, false, ""},
      {"too much output", Check::Verify, "root", R"({"verify": {"flood": 300000}})", false, "", "", false, false,
       "КриптоПро вернул слишком длинный ответ"},
  };
  // The rows share one fixture, so each pass sets trust, switches, call log and data anew. Without
  // that, a root trusted by one row would turn a later untrusted row valid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing a file that is not there returns false and does not throw, so the first pass and
    // rows without trust need no check.
    std::filesystem::remove(fake_.home() + "/root/ca.pem");
    std::filesystem::remove(fake_.home() + "/root-online/ca.pem");
    // An empty string starts with its terminating zero, so "" trusts nothing.
    if (*c.trustIn) fake_.trust(c.trustIn);
    fake_.control(c.control);
    std::filesystem::remove(fake_.home() + "/calls.jsonl");
    // Written on every pass, also for unchanged rows, because an earlier row may have left the
    // other page behind. The signature itself is made once, in the fixture.
    test::writeTestFile(data_, c.changeData ? "%PDF-1.4 another page\n" : "%PDF-1.4 a scanned page\n");
    auto p = provider();
    auto ctx = Context::background();
    // Check::VerifyLong is the final branch; a new value of Check would land there too unless it
    // gets a branch of its own.
    auto r = c.check == Check::Verify         ? p.Verify(ctx, data_, sig_)
             : c.check == Check::VerifyOnline ? p.VerifyOnline(ctx, data_, sig_)
                                              : p.VerifyLong(ctx, data_, sig_);
    // The flood row ends here: output over the limit is an error of the call and not a verdict
    // with state "error". The result then holds no value, so the checks below must be skipped.
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
      continue;
    }
    // A failed ASSERT leaves the whole test, so the rows after it do not run; the trace gives the
    // name of the row.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->state, c.state);
    EXPECT_EQ(r->provider, "КриптоПро CSP");
    // Rows with endsWith pin only the suffix with the process code, for example " (код процесса
    // 1)", and leave the text before it open.
    if (c.endsWith)
      EXPECT_TRUE(r->message.ends_with(c.message)) << r->message;
    else
      EXPECT_EQ(r->message, c.message);
    EXPECT_EQ(r->chainError, c.chainError);
    // The key is left out of the JSON when chainError is false, so its mere presence is compared.
    EXPECT_EQ(json::write(toJSON(*r)).find("chainError") != std::string::npos, c.chainError);
  }
}

// Pins the exact options, their order and the number of runs: two provider calls make three runs,
// since the untrusted Verify adds one with -nochain and -nocades. Both local runs carry -nonet and
// the long-form run does not.
TEST_F(ProviderTest, ToolsGetTheirArgumentListsInTheirOwnFolder) {
  auto p = provider();
  auto ctx = Context::background();
  ASSERT_TRUE(p.Verify(ctx, data_, sig_));  // untrusted: the integrity check follows
  ASSERT_TRUE(p.VerifyLong(ctx, data_, sig_));
  const std::vector<std::vector<std::string>> want = {
      {"-verify", "-detached", "-verall", "-errchain", "-nonet", data_, sig_},
      {"-verify", "-detached", "-verall", "-nochain", "-nocades", "-nonet", data_, sig_},
      {"-verify", "-detached", "-verall", "-xlongtype1", data_, sig_},
  };
  // The whole list is compared, so an extra, missing or reordered run fails as well as a wrong
  // argument.
  EXPECT_EQ(fake_.argumentLists(), want);
  // The working folder of each run is the tool's own folder, so relative paths in the arguments
  // would not be resolved against the caller's folder.
  for (const auto& call : fake_.calls()) EXPECT_EQ(call.asObject().find("cwd")->asString(), fake_.toolDir());
}

// A bad path has to fail in the provider itself, with a prefix that says which of the two files is
// at fault.
TEST_F(ProviderTest, FilesAreCheckedBeforeAnyToolRuns) {
  auto p = provider();
  auto ctx = Context::background();
  // The link leads to good, signed data, so a refusal can only come from its being a link.
  std::filesystem::create_symlink(data_, dir_.file("link.pdf"));
  test::writeTestFile(dir_.file("empty.sig"), "");
  // Two spaces count as an empty path. A link and a folder share one text, while the empty
  // signature file fails on its size.
  struct Case {
    std::string data, sig, error;
  } cases[] = {
      {"  ", sig_, "чтение подписанных данных: путь к файлу пуст"},
      {dir_.file("link.pdf"), sig_, "чтение подписанных данных: ожидается обычный файл"},
      {dir_.path(), sig_, "чтение подписанных данных: ожидается обычный файл"},
      {data_, dir_.file("empty.sig"), "чтение файла подписи: неподдерживаемый размер файла подписи"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto r = p.Verify(ctx, c.data, c.sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  // Only the prefix is compared, because the rest of the text for a missing file is not fixed by
  // this test.
  auto missing = p.Verify(ctx, dir_.file("none.pdf"), sig_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("чтение подписанных данных: "));
  // Checked once at the end, so it holds for all the bad paths above.
  EXPECT_TRUE(fake_.calls().empty());
}

// Without the tool, Verify still returns a verdict, with state "unavailable", while Certificates
// returns an error with the same text. Callers therefore have to handle both ways of being told.
TEST(Provider, WithoutTheToolsNothingIsAvailable) {
  test::TempDir dir;
  test::writeTestFile(dir.file("scan.pdf"), "data");
  test::writeTestFile(dir.file("scan.sig"), "sig");
  // New() in a test build looks only in the folder the test names.
  ::setenv("MOLVEX_TEST_CRYPTOPRO_DIR", dir.path().c_str(), 1);
  // Made while the folder is still empty and used again after the tool is copied in, with the
  // variable set all along.
  auto viaNew = New();
  cryptoPro seam([] { return std::string(); }, runCryptCP);
  // The real factory and the constructor with a lookup that finds nothing must behave alike. The
  // cast gives both entries the one pointer type that a braced list in a range loop needs.
  for (Provider* p : {viaNew.get(), static_cast<Provider*>(&seam)}) {
    auto r = p->Verify(Context::background(), dir.file("scan.pdf"), dir.file("scan.sig"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->state, "unavailable");
    EXPECT_EQ(r->provider, "КриптоПро CSP");
    EXPECT_EQ(r->message, "Установите КриптоПро CSP с утилитой cryptcp и КриптоПро ЭЦП Runtime.");
    auto s = p->Status();
    EXPECT_FALSE(s.available);
    EXPECT_EQ(json::write(toJSON(s)),
              R"({"available":false,"name":"КриптоПро CSP","message":"Установите КриптоПро CSP с утилитой cryptcp и )"
              R"(КриптоПро ЭЦП Runtime."})");
    auto certs = p->Certificates(Context::background());
    ASSERT_FALSE(certs);
    EXPECT_EQ(certs.error().text(), "Установите КриптоПро CSP с утилитой cryptcp и КриптоПро ЭЦП Runtime.");
  }
  // A folder with the tool in it makes them available at once.
  std::filesystem::copy_file(std::string(MOLVEX_FAKE_CRYPTOPRO_DIR) + "/cryptcp", dir.file("cryptcp"));
  ::chmod(dir.file("cryptcp").c_str(), 0700);
  // This is the object that reported the tool as missing before, so the lookup is made anew and
  // its first answer is not kept.
  EXPECT_TRUE(viaNew->Status().available);
  EXPECT_EQ(viaNew->Status().message,
            "Найдена локальная утилита КриптоПро. Для подписания нужен сертификат с доступным закрытым ключом.");
  ::unsetenv("MOLVEX_TEST_CRYPTOPRO_DIR");
}

// Alive and not a zombie waiting for its reaper.
bool running(pid_t pid) {
  // The line reads like "4242 (sleep) S 1 ...", with the program's name in brackets and the state
  // letter after it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // With no such process the file cannot be opened, no line is read and the answer is false.
  if (!std::getline(stat, line)) return false;
  // The name may itself hold spaces and brackets, so the last bracket is the one that ends it. In
  // "4242 (sleep) S 1" it is at index 11 and the state letter at 13.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Returns 0 while the file is missing or still empty, because a read that finds nothing leaves the
// starting value. The polling below depends on that 0.
pid_t grandchildOf(const test::FakeCryptoPro& fake) {
  std::ifstream in(fake.home() + "/grandchild.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// The tool itself ends with code 0, but a process it started keeps the output open. The run must
// give up after a while, report an error in spite of the code, and leave that process alone.
TEST_F(ProviderTest, AGrandchildHoldingTheOutputIsLeftRunning) {
  fake_.control(R"({"verify": {"code": 0, "holdPipe": 60}})");
  auto start = std::chrono::steady_clock::now();
  auto r = runCryptCP(Context::background(), fake_.cryptcp(),
                      {"-verify", "-detached", "-verall", "-errchain", "-nonet", data_, sig_});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "запуск утилиты КриптоПро: утилита завершилась, но её вывод остался открытым");
  // A wide bound that tells giving up on the open output from waiting for it to close, without
  // depending on the exact grace.
  EXPECT_LT(took, 30s);
  pid_t grandchild = grandchildOf(fake_);
  // Has to stop the test when there is no pid: kill with pid 0 signals the caller's whole process
  // group and would end the test run itself.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(running(grandchild));
  ::kill(grandchild, SIGKILL);
}

// The opposite of the test before: once the context ends, the process holding the output is killed
// as well. The second half covers a tool that is itself still running when its time is up.
TEST_F(ProviderTest, AnEndedContextKillsTheToolAndItsGrandchild) {
  fake_.control(R"({"verify": {"code": 0, "holdPipe": 60}})");
  // Ended as soon as the grandchild is there, within the grace after the
  // tool itself ended.
  auto ctx = Context::background().withCancel();
  // Polls up to 3000 times 10 ms, about 30 seconds, and then cancels in any case, so the run below
  // cannot be left without its cancel.
  std::thread canceller([&] {
    for (int i = 0; i < 3000 && grandchildOf(fake_) == 0; ++i) std::this_thread::sleep_for(10ms);
    ctx.cancel();
  });
  auto r = runCryptCP(ctx, fake_.cryptcp(), {"-verify", "-detached", "-verall", "-errchain", "-nonet", data_, sig_});
  // Joined before any ASSERT, because leaving the test with a joinable thread would call
  // std::terminate. The thread also refers to ctx, which must outlive it.
  canceller.join();
  ASSERT_FALSE(r);
  // The cancel has to win over the text about output left open, which the same setup gives without
  // a cancel.
  EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().text();
  pid_t grandchild = grandchildOf(fake_);
  ASSERT_GT(grandchild, 0);
  // A killed process does not vanish at once, so this waits up to 500 times 10 ms, about 5
  // seconds. A zombie already counts as not running.
  for (int i = 0; i < 500 && running(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(running(grandchild));

  // Here nothing cancels by hand: the timeout ends the context, and the error must be the deadline
  // and not ErrCanceled.
  fake_.control(R"({"verify": {"sleep": 60}})");
  auto slow = Context::background().withTimeout(500ms);
  auto killed =
      runCryptCP(slow, fake_.cryptcp(), {"-verify", "-detached", "-verall", "-errchain", "-nonet", data_, sig_});
  ASSERT_FALSE(killed);
  EXPECT_TRUE(killed.error().is(ErrDeadlineExceeded));
}

// A tool that ends without a result line is still a completed run: the result has a value,
// reportedCode is false, ok() is false, and failure() falls back to the process code.
TEST_F(ProviderTest, OtherArgumentListsGetNoResultLine) {
  auto r = runCryptCP(Context::background(), fake_.cryptcp(), {"-verify", data_, sig_});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->reportedCode);
  EXPECT_EQ(r->exitCode, 2);
  EXPECT_FALSE(r->ok());
  EXPECT_EQ(r->failure("КриптоПро не смог проверить подпись", false).text(),
            "КриптоПро не смог проверить подпись (код процесса 2)");
  // A tool that cannot be started is an error of the run, unlike a tool that starts and exits with
  // 2.
  auto missing = runCryptCP(Context::background(), dir_.file("no-such-tool"), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("запуск утилиты КриптоПро: ")) << missing.error().text();
}

// The stand-in's own signing and listing, which the signing and certificate
// list build on.
TEST_F(ProviderTest, TheStandInSignsAndListsItsStore) {
  const std::string made = dir_.file("made.sig");
  auto ctx = Context::background();
  auto r = runCryptCP(ctx, fake_.cryptcp(),
                      {"-sign", "-detached", "-cadesbes", "-der", "-cert", "-strict", "-umy", "-1", "-errchain",
                       "-thumbprint", thumbprint_, data_, made});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok()) << r->output;
  // Trust is added only after signing, for the check below; without it the state would be
  // integrity_only.
  fake_.trust("root");
  auto v = provider().Verify(ctx, data_, made);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->state, "valid");

  // The thumbprint has the right length but belongs to no certificate here, so the search in the
  // store fails. The run still returns a value, with the code and exit 1.
  auto unknown = runCryptCP(ctx, fake_.cryptcp(),
                            {"-sign", "-detached", "-cadesbes", "-der", "-cert", "-strict", "-umy", "-1", "-errchain",
                             "-thumbprint", std::string(40, 'A'), data_, dir_.file("other.sig")});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->code, 0x2000012Du);
  EXPECT_EQ(unknown->exitCode, 1);

  auto list = runCryptCP(ctx, fake_.certmgr(), {"-list", "-store", "uMy"});
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->ok());
  // The listing prints the thumbprint in lower case, so the expected one is lowered before the
  // search.
  std::string lower = thumbprint_;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  EXPECT_NE(list->output.find("SHA1 Thumbprint     : " + lower), std::string::npos) << list->output;
  EXPECT_NE(list->output.find("PrivateKey Link     : Yes"), std::string::npos);
  // With the store gone, the list run reports 0x80092004 and exit 1 and not a successful empty
  // list. Code that reads the list must tell this from a real failure.
  std::filesystem::remove_all(fake_.home() + "/uMy");
  auto empty = runCryptCP(ctx, fake_.certmgr(), {"-list", "-store", "uMy"});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->code, 0x80092004u);
  EXPECT_EQ(empty->exitCode, 1);
}

// A result line may have blanks, tabs and a carriage return after the bracket and letters of
// either case, but no other text before or after, and seven digits are too few. Bytes that are not
// UTF-8 on other lines do not disturb the search.
TEST(ResultLine, OnlyWholeLinesCountAndTheLastOneWins) {
  struct Case {
    const char* output;
    uint32_t code;
    // Needed beside the code, since 0 is both a reported success and the value given when no line
    // was found.
    bool found;
  } cases[] = {
      {"[ErrorCode: 0x20000133]\nmore\n[ErrorCode: 0x00000000]\n", 0, true},
      {"[errorcode: 0x8009310b]\r\n", 0x8009310B, true},
      {"[ErrorCode: 0x0000000]\n", 0, false},
      {"[ErrorCode: 0x20000133] done\n", 0, false},
      {"x [ErrorCode: 0x20000133]\n", 0, false},
      {"[ErrorCode: 0x20000133] \t\r", 0x20000133, true},
      {"\xff\xfe\n[ErrorCode: 0x80091007]\n\xff", 0x80091007, true},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto [code, found] = lastResultCode(c.output);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(found, c.found);
  }
}

// A reported code is written as eight hex digits, with a hint where one is known; without a
// reported code the process code stands in, even -1.
TEST(Failure, HintsAndSuffixes) {
  struct Case {
    commandResult r;
    // When true, the chain hint also tells the user to check that the authority's services can be
    // reached. The local Verify rows above get a different wording for the same 0x20000133.
    bool network;
    const char* text;
  } cases[] = {
      {{0x20000133, true, 1, ""},
       true,
       "m. КриптоПро не подтвердил цепочку доверия сертификата. Проверьте доверие к удостоверяющему центру и "
       "доступность его служб. (код 0x20000133)"},
      {{0x2000012D, true, 1, ""}, true, "m. Сертификат или связанный с ним ключ не найден. (код 0x2000012D)"},
      {{0x200001F6, true, 1, ""}, false, "m. Алгоритм или криптопровайдер недоступен. (код 0x200001F6)"},
      {{0x20000136, true, 1, ""}, false, "m. КриптоПро не получил доступ к закрытому ключу. (код 0x20000136)"},
      {{0xE0000001, true, 1, ""}, false, "m (код 0xE0000001)"},
      {{0, false, -1, ""}, false, "m (код процесса -1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.failure("m", c.network).text(), c.text);
  // 0x200001F9 alone does not prove a bad signature: in the verdict table it ends as "error" for
  // intact data and "invalid" for changed data, after the integrity run has decided.
  EXPECT_TRUE((commandResult{0x200001F9, true, 1, ""}.mayBeTrustFailure()));
  EXPECT_FALSE((commandResult{0x200001F9, true, 1, ""}.invalid()));
}

// Blanks, colons and hyphens go, the 40 digits stay and come out in upper case.
TEST(Thumbprint, SeparatorsAreDroppedAndTheLengthIsExact) {
  const std::string lower(40, 'a');
  auto grouped = NormalizeThumbprint("  01:23-45 67 89abcdef0123456789abcdef01234567 \n");
  ASSERT_TRUE(grouped) << grouped.error().text();
  EXPECT_EQ(*grouped, "0123456789ABCDEF0123456789ABCDEF01234567");
  // The lengths 38 and 42 are even, so checking for whole pairs of digits would not be enough. The
  // tab case has 40 good digits, yet a tab between them is not a separator that is dropped.
  for (std::string bad :
       {std::string(38, 'a'), std::string(42, 'a'), std::string(20, 'a') + "\t" + std::string(20, 'a'),
        std::string(39, 'a') + "g", std::string()}) {
    auto r = NormalizeThumbprint(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "отпечаток сертификата должен содержать 40 шестнадцатеричных знаков");
  }
  EXPECT_EQ(*NormalizeThumbprint(" " + lower + " "), std::string(40, 'A'));
}

TEST(RegularFile, SignatureSizesAndLinks) {
  test::TempDir dir;
  // The stream is a temporary and closes at the end of its statement, so the full size is on disk
  // before the path is returned.
  auto sized = [&](const std::string& name, size_t n) {
    std::ofstream(dir.file(name)) << std::string(n, 's');
    return dir.file(name);
  };
  // The limit is inclusive: exactly maxSignatureSize passes and one byte more is refused.
  EXPECT_TRUE(regularFile(sized("max", maxSignatureSize), maxSignatureSize));
  auto over = regularFile(sized("over", maxSignatureSize + 1), maxSignatureSize);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "неподдерживаемый размер файла подписи");
  // With a limit given, an empty file is refused; the next line passes 0, which lifts the size
  // check, and the same empty file is accepted.
  EXPECT_FALSE(regularFile(sized("empty", 0), maxSignatureSize));
  EXPECT_TRUE(regularFile(dir.file("empty"), 0));
  std::filesystem::create_symlink(dir.file("max"), dir.file("link"));
  // The target is a regular file and no size is checked, so only the link itself can be the reason
  // for the refusal.
  auto link = regularFile(dir.file("link"), 0);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), "ожидается обычный файл");
}

// The architecture's folder of the Linux packages first, then the common
// one; the test builds' variable replaces both.
TEST(CryptCPPaths, ArchitectureFolderThenCommonFolder) {
  const char* set = std::getenv("MOLVEX_TEST_CRYPTOPRO_DIR");
  // Copied into a string, because the pointer from getenv may no longer be good after the calls
  // that change the variable. Later it is only tested for null.
  const std::string saved = set ? set : "";
  ::unsetenv("MOLVEX_TEST_CRYPTOPRO_DIR");
  const std::vector<std::string> fixed = cryptCPPaths();
  ::setenv("MOLVEX_TEST_CRYPTOPRO_DIR", "/tmp/tools", 1);
  const std::vector<std::string> named = cryptCPPaths();
  // Puts the variable back as found, telling unset from set but empty, since other tests in the
  // same process may read it.
  if (set) {
    ::setenv("MOLVEX_TEST_CRYPTOPRO_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("MOLVEX_TEST_CRYPTOPRO_DIR");
  }
#if defined(__x86_64__)
  EXPECT_EQ(fixed, (std::vector<std::string>{"/opt/cprocsp/bin/amd64/cryptcp", "/opt/cprocsp/bin/cryptcp"}));
#elif defined(__aarch64__)
  EXPECT_EQ(fixed, (std::vector<std::string>{"/opt/cprocsp/bin/aarch64/cryptcp", "/opt/cprocsp/bin/cryptcp"}));
#elif defined(__i386__)
  EXPECT_EQ(fixed, (std::vector<std::string>{"/opt/cprocsp/bin/ia32/cryptcp", "/opt/cprocsp/bin/cryptcp"}));
#endif
  EXPECT_EQ(named, (std::vector<std::string>{"/tmp/tools/cryptcp"}));
}

// The first candidate that fits wins. The empty and relative names, the file without an execute
// bit and the folder are passed over. Unlike regularFile, a link to an executable is accepted, and
// the path returned is the link and not its target.
TEST(FindExecutable, OnlyAbsoluteExecutableRegularFiles) {
  test::TempDir dir;
  test::writeTestFile(dir.file("plain"), "");
  test::writeTestFile(dir.file("tool"), "");
  ::chmod(dir.file("tool").c_str(), 0710);
  std::filesystem::create_symlink(dir.file("tool"), dir.file("link"));
  EXPECT_EQ(findExecutable({"", "tool", dir.file("plain"), dir.path(), dir.file("link"), dir.file("tool")}),
            dir.file("link"));
  // No fitting candidate gives an empty string, the same answer that stands for missing tools in
  // the seam above.
  EXPECT_EQ(findExecutable({dir.file("plain"), dir.file("none")}), "");
}

}  // namespace
}  // namespace molvex::signature
