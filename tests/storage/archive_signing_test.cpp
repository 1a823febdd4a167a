// Signing archive scans through the storage service with the real parts:
// the stand-in of the signature tools (real openssl signatures), the
// time-stamp fake and the fake CryptoServer over TLS with the test CA, on a
// store of packages imported the normal way.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <shared_mutex>
#include <thread>

#include "../archive/helpers.h"
#include "archive/json.h"
#include "archive_env.h"
#include "base/json.h"
#include "base/time.h"
#include "fakes/fake_cryptopro.h"
#include "fakes/test_peers.h"
#include "storage/bindings.h"
#include "storage/signing.h"
#include "molvex_test_dirs.h"

namespace molvex::storage {
namespace {

constexpr const char* kNeedCryptoServer = "укажите адрес и код доступа к своему КриптоСерверу в настройках архива";
constexpr const char* kRateLimited = "служба усиления получила слишком много запросов. Повторите позже";
constexpr const char* kPrepare = "подготовьте план массового подписания";
constexpr const char* kChanged = "состав архива или настройки подписи изменились. Подготовьте новый план";

// Every file below folder whose name ends in ".bes".
std::vector<std::string> basicLeftovers(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().ends_with(".bes")) out.push_back(it->path().string());
  return out;
}

bool hasArg(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

class ArchiveSigningTest : public ::testing::Test, public ArchiveEnv {
 protected:
  ArchiveSigningTest() : fake(MOLVEX_FAKE_CRYPTOPRO_DIR, dir.path() + "/cpro") {}

  void SetUp() override {
    ::setenv("MOLVEX_TEST_CRYPTOPRO_DIR", MOLVEX_FAKE_CRYPTOPRO_DIR, 1);
    test::trustTestCA();
    thumbprint = fake.makeSigner();
    fake.trust("root");
    fake.trust("root-online");
    // The time stamps of the fakes are signed under the test CA.
    std::filesystem::copy_file(test::testCA().file("ca.pem"), fake.home() + "/tsa-ca.pem");
    app = makeApp("archive");
    configure(*app);
    setSigning("local", tsaAddress());
    store = coreOf(*app).folders.archiveFor(coreOf(*app).readSettings().value()).value();
  }
  void TearDown() override { ::unsetenv("MOLVEX_TEST_CRYPTOPRO_DIR"); }

  std::string tsaAddress() const { return "https://127.0.0.1:" + std::to_string(tsa.port()) + "/tsa"; }
  std::string cryptoServer() const { return cs.base() + "cryptoserver/enhance"; }
  void setupCryptoServer(const std::string& json) {
    ASSERT_FALSE(cs.request("POST", "/cryptoserver/setup", json).empty()) << json;
  }
  int64_t cryptoServerRequests() {
    auto v = json::parse(cs.request("GET", "/cryptoserver/state"));
    return v ? v->asObject().find("requests")->toInt64().value_or(-1) : -1;
  }

  void setSigning(const std::string& method, const std::string& tsp, const std::string& server = "",
                  const std::string& code = "") {
    Settings in = coreOf(*app).readProfile().value();
    in.ArchiveSignatureMethod = method;
    in.ArchiveTSPURL = tsp;
    in.ArchiveCryptoServer = server;
    in.ArchiveCryptoServerAccessCode = code;
    auto saved = app->SaveSettings(in);
    ASSERT_TRUE(saved) << saved.error().text();
    drainWake(*app);
  }

  // A package of number with n scans imported into the store; its ID.
  std::string importEntry(const std::string& number, int scans) {
    const std::string zip = dir.path() + "/pkg-" + std::to_string(++packages) + ".zip";
    auto made = archive::test::run({"python3", std::string(MOLVEX_SOURCE_DIR) + "/tests/storage/make_scan_package.py",
                                    zip, number, std::to_string(scans)});
    EXPECT_EQ(made.status, 0) << made.out;
    auto e = store.import(zip);
    EXPECT_TRUE(e) << e.error().text();
    return e ? e->ID : "";
  }
  // The local signatures of an entry.
  std::vector<archive::Document> localSignatures(const std::string& id) {
    std::vector<archive::Document> out;
    const archive::Entry entry = store.get(id).value();
    for (const auto& d : entry.Documents)
      if (d.Local) out.push_back(d);
    return out;
  }
  std::string storeRoot() { return store.root().value(); }

  test::FakeCryptoPro fake;
  test::FakeService tsa{"lab", {"fake_tsa"}, true};
  test::FakeService cs{"lab", {"fake_cryptoserver"}, true};
  std::string thumbprint;
  std::unique_ptr<App> app;
  archive::Store store;
  int packages = 0;
};

TEST_F(ArchiveSigningTest, LocalLongFormThroughTheTimeStampService) {
  const std::string id = importEntry("Л-1", 1);
  Signing signing(*app);
  auto st = signing.GetSignatureStatus();
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->canSign);
  EXPECT_EQ(json::compact(toJSON(*st)), R"({"available":true,"name":"КриптоПро CSP","message":")" + st->tools.message +
                                            R"(","canSign":true,"format":"cades-x-long-type-1"})");

  auto card = signing.SignArchiveScan(Context::background(), id, "scans/s1.pdf", " " + thumbprint + " ");
  ASSERT_TRUE(card) << card.error().text();
  EXPECT_EQ(card->Format, "cades-x-long-type-1");
  EXPECT_EQ(card->Thumbprint, thumbprint);
  EXPECT_EQ(card->SignedBy, "lab-user");
  auto runs = fake.argumentLists();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(runs[0].begin(), runs[0].begin() + 5),
            (std::vector<std::string>{"-sign", "-detached", "-xlongtype1", "-cadestsa", tsaAddress()}));
  EXPECT_EQ(std::vector<std::string>(runs[1].begin(), runs[1].begin() + 4),
            (std::vector<std::string>{"-verify", "-detached", "-verall", "-xlongtype1"}));
  for (const auto& r : runs) EXPECT_FALSE(hasArg(r, "-cadesbes"));
  EXPECT_TRUE(basicLeftovers(storeRoot()).empty());

  // Signing it again returns the card; no tool runs.
  auto again = signing.SignArchiveScan(Context::background(), id, "scans/s1.pdf", thumbprint);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *card);
  EXPECT_EQ(fake.argumentLists().size(), 2u);

  // A long-form card is checked in the long form by both checks.
  for (bool online : {false, true}) {
    auto [v, err] = online ? signing.VerifyArchiveSignatureOnline(Context::background(), id, "scans/s1.pdf", card->Path)
                           : signing.VerifyArchiveSignature(Context::background(), id, "scans/s1.pdf", card->Path);
    EXPECT_FALSE(err) << err->text();
    EXPECT_EQ(v.state, "valid") << v.message;
    auto last = fake.argumentLists().back();
    EXPECT_TRUE(hasArg(last, "-xlongtype1")) << online;
  }
}

TEST_F(ArchiveSigningTest, CustomWithoutAccessCodeFailsBeforeAnyTool) {
  const std::string id = importEntry("К-1", 1);
  setSigning("custom", "", cryptoServer(), "");
  Signing signing(*app);
  auto st = signing.GetSignatureStatus();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->canSign);
  EXPECT_EQ(st->signingMessage, kNeedCryptoServer);
  EXPECT_EQ(errText(signing.SignArchiveScan(Context::background(), id, "scans/s1.pdf", thumbprint)), kNeedCryptoServer);
  EXPECT_TRUE(fake.calls().empty());

  // Without the tools their status message wins.
  ::setenv("MOLVEX_TEST_CRYPTOPRO_DIR", dir.path().c_str(), 1);
  st = signing.GetSignatureStatus();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->canSign);
  EXPECT_EQ(st->signingMessage, "Установите КриптоПро CSP с утилитой cryptcp и КриптоПро ЭЦП Runtime.");
}

TEST_F(ArchiveSigningTest, CustomEnhancementIsCheckedInTheLongForm) {
  const std::string id = importEntry("К-2", 2);
  setSigning("custom", "", cryptoServer(), "cs-code");
  Signing signing(*app);

  // Sent back unenhanced: refused by the long-form check, no card.
  setupCryptoServer(R"({"accessCode": "cs-code", "mode": "unenhanced"})");
  auto refused = signing.SignArchiveScan(Context::background(), id, "scans/s1.pdf", thumbprint);
  EXPECT_EQ(errText(refused), "КриптоПро не подтвердил подпись CAdES-X Long Type 1 (код 0x200001F9)");
  EXPECT_TRUE(localSignatures(id).empty());
  EXPECT_TRUE(basicLeftovers(storeRoot()).empty());
  auto runs = fake.argumentLists();
  // The basic form, its online check, then the long-form check.
  ASSERT_GE(runs.size(), 3u);
  EXPECT_TRUE(hasArg(runs.front(), "-cadesbes"));
  EXPECT_TRUE(hasArg(runs[1], "-verify"));
  EXPECT_FALSE(hasArg(runs[1], "-xlongtype1"));
  EXPECT_TRUE(hasArg(runs[2], "-xlongtype1"));

  // Enhanced: the card is made.
  setupCryptoServer(R"({"accessCode": "cs-code"})");
  auto card = signing.SignArchiveScan(Context::background(), id, "scans/s2.pdf", thumbprint);
  ASSERT_TRUE(card) << card.error().text();
  EXPECT_EQ(localSignatures(id).size(), 1u);
  EXPECT_EQ(cryptoServerRequests(), 1);
  EXPECT_TRUE(basicLeftovers(storeRoot()).empty());

  // A basic signature the online check finds not trusted is never sent.
  std::filesystem::remove(fake.home() + "/root-online/ca.pem");
  std::filesystem::remove(fake.home() + "/root/ca.pem");
  const int64_t before = cryptoServerRequests();
  auto untrusted = signing.SignArchiveScan(Context::background(), id, "scans/s1.pdf", thumbprint);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(cryptoServerRequests(), before);
  EXPECT_TRUE(basicLeftovers(storeRoot()).empty());
}

TEST_F(ArchiveSigningTest, AWaitingSignerEndsWithItsContext) {
  const std::string id = importEntry("О-1", 1);
  Signing signing(*app);
  auto held = signing.lockArchiveSigning(Context::background());
  ASSERT_TRUE(held);
  Context waiting = Context::background().withCancel();
  Result<archive::Document> r = fail("not run");
  std::thread t([&] { r = signing.SignArchiveScan(waiting, id, "scans/s1.pdf", thumbprint); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  waiting.cancel();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().text();
  EXPECT_TRUE(fake.calls().empty());
  (*held)();
  EXPECT_TRUE(signing.SignArchiveScan(Context::background(), id, "scans/s1.pdf", thumbprint));
}

TEST_F(ArchiveSigningTest, ARateLimitFailsTheRestOfTheBatch) {
  const std::string a = importEntry("Б-1", 2);
  const std::string b = importEntry("Б-2", 3);
  setSigning("custom", "", cryptoServer(), "cs-code");
  setupCryptoServer(R"({"accessCode": "cs-code", "status": 429, "statusFrom": 3})");
  Signing signing(*app);

  auto plan = signing.PlanArchiveScanSigning(Context::background(), {a, b, a}, thumbprint);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->token.size(), 26u);
  EXPECT_EQ(plan->token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos);
  ASSERT_EQ(plan->entries.size(), 2u);
  EXPECT_EQ(plan->entries[0].id, a);
  EXPECT_EQ(plan->toSign, 5);
  EXPECT_EQ(plan->alreadySigned, 0);

  auto done = signing.SignArchiveScans(Context::background(), plan->token);
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(done->results.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const auto& row = done->results[i];
    if (i < 2) {
      EXPECT_EQ(row.status, "signed") << row.message;
      EXPECT_TRUE(row.signature);
    } else {
      EXPECT_EQ(row.status, "failed");
      EXPECT_EQ(row.message, kRateLimited);
      EXPECT_FALSE(row.signature);
    }
  }
  EXPECT_EQ(done->signedCount, 2);
  EXPECT_EQ(done->alreadySigned, 0);
  EXPECT_EQ(done->failed, 3);
  EXPECT_EQ(done->canceled, 0);
  EXPECT_EQ(cryptoServerRequests(), 3);
  auto js = toJSON(*done).asObject();
  EXPECT_EQ(json::compact(*js.find("signed")), "2");
  EXPECT_EQ(js.find("results")->asArray()[3].asObject().find("message")->asString(), kRateLimited);
  EXPECT_TRUE(basicLeftovers(storeRoot()).empty());

  // The token is spent.
  EXPECT_EQ(errText(signing.SignArchiveScans(Context::background(), plan->token)), kPrepare);

  // A changed time-stamp address after the plan: nothing runs.
  auto next = signing.PlanArchiveScanSigning(Context::background(), {a}, thumbprint);
  ASSERT_TRUE(next) << next.error().text();
  setSigning("custom", tsaAddress(), cryptoServer(), "cs-code");
  const size_t runs = fake.calls().size();
  EXPECT_EQ(errText(signing.SignArchiveScans(Context::background(), next->token)), kChanged);
  EXPECT_EQ(fake.calls().size(), runs);
  EXPECT_EQ(cryptoServerRequests(), 3);
}

TEST_F(ArchiveSigningTest, PlansAreSpentReplacedExpiredAndCheckedAgainstTheArchive) {
  const std::string a = importEntry("П-1", 1);
  const std::string empty = importEntry("П-2", 0);
  Signing signing(*app);

  EXPECT_EQ(errText(signing.PlanArchiveScanSigning(Context::background(), {}, thumbprint)),
            "выберите комплекты для подписания");
  EXPECT_EQ(errText(signing.PlanArchiveScanSigning(Context::background(), {a}, "12")),
            "отпечаток сертификата должен содержать 40 шестнадцатеричных знаков");
  EXPECT_EQ(errText(signing.PlanArchiveScanSigning(Context::background(), {a, "no-such"}, thumbprint))
                .rfind("не удалось прочитать выбранный архивный комплект: ", 0),
            0u);
  EXPECT_EQ(errText(signing.SignArchiveScans(Context::background(), "AAAAAAAAAAAAAAAAAAAAAAAAAA")), kPrepare);

  // An entry without scans is listed and counts nothing.
  auto first = signing.PlanArchiveScanSigning(Context::background(), {empty, a}, thumbprint);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(first->entries[0].scans.empty());
  EXPECT_EQ(first->toSign, 1);
  EXPECT_EQ(json::compact(toJSON(*first).asObject().find("entries")->asArray()[0].asObject().find("scans")->asArray()),
            "[]");

  // A new plan replaces it.
  auto second = signing.PlanArchiveScanSigning(Context::background(), {a}, thumbprint);
  ASSERT_TRUE(second);
  EXPECT_EQ(errText(signing.SignArchiveScans(Context::background(), first->token)), kPrepare);

  // A signature made between plan and confirmation changes the plan.
  ASSERT_TRUE(signing.SignArchiveScan(Context::background(), a, "scans/s1.pdf", thumbprint));
  const size_t runs = fake.calls().size();
  EXPECT_EQ(errText(signing.SignArchiveScans(Context::background(), second->token)), kChanged);

  // Everything signed already: no signer is built, every row has its card.
  auto signedPlan = signing.PlanArchiveScanSigning(Context::background(), {a}, thumbprint);
  ASSERT_TRUE(signedPlan);
  EXPECT_EQ(signedPlan->alreadySigned, 1);
  auto all = signing.SignArchiveScans(Context::background(), signedPlan->token);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->results.size(), 1u);
  EXPECT_EQ(all->results[0].status, "alreadySigned");
  EXPECT_TRUE(all->results[0].signature);
  EXPECT_EQ(fake.calls().size(), runs);

  // Fifteen minutes on, the plan has expired and is spent.
  auto late = signing.PlanArchiveScanSigning(Context::background(), {a}, thumbprint);
  ASSERT_TRUE(late);
  clock.advance(kArchiveSigningPlanLifetime);
  EXPECT_EQ(errText(signing.SignArchiveScans(Context::background(), late->token)),
            "срок подтверждения истёк. Подготовьте новый план");
  EXPECT_EQ(errText(signing.SignArchiveScans(Context::background(), late->token)), kPrepare);

  // A cancelled run marks its rows "canceled".
  auto cancelled = signing.PlanArchiveScanSigning(Context::background(), {a, empty}, thumbprint);
  ASSERT_TRUE(cancelled);
  Context ended = Context::background().withCancel();
  ended.cancel();
  EXPECT_TRUE(errText(signing.SignArchiveScans(ended, cancelled->token)) == "операция отменена");
}

TEST_F(ArchiveSigningTest, ACancelledBatchMarksTheRestCanceled) {
  const std::string a = importEntry("Х-1", 3);
  Signing signing(*app);
  auto plan = signing.PlanArchiveScanSigning(Context::background(), {a}, thumbprint);
  ASSERT_TRUE(plan) << plan.error().text();
  fake.control(R"({"sign-xlong": {"sleep": 60}})");
  Context run = Context::background().withCancel();
  Result<ArchiveScanSigningResult> done = fail("not run");
  std::thread t([&] { done = signing.SignArchiveScans(run, plan->token); });
  // The first scan's tool sleeps; the run is cancelled while it does.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  run.cancel();
  t.join();
  ASSERT_TRUE(done) << done.error().text();
  ASSERT_EQ(done->results.size(), 3u);
  for (const auto& row : done->results) EXPECT_EQ(row.status, "canceled") << row.message;
  EXPECT_EQ(done->canceled, 3);
  EXPECT_TRUE(fake.calls().empty());  // the killed tool logs nothing
  EXPECT_TRUE(localSignatures(a).empty());
  EXPECT_TRUE(basicLeftovers(storeRoot()).empty());
}

TEST_F(ArchiveSigningTest, ChangesWaitForATransfer) {
  const std::string id = importEntry("Т-1", 1);
  ArchiveService archive(*app);
  std::shared_mutex& data = coreOf(*app).locks.archiveDataMu;
  data.lock();  // what a transfer holds
  std::atomic<bool> finished = false;
  std::thread t([&] {
    EXPECT_TRUE(archive.SetArchiveRetention(id, {"2031-12-31", "Приказ №1"}));
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(finished);
  data.unlock();
  t.join();
  EXPECT_TRUE(finished);
  // Suggestions take no lock.
  data.lock();
  auto s = archive.GetArchiveFormSuggestions(Context::background());
  data.unlock();
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->RetentionBasis, std::vector<std::string>{"Приказ №1"});
}

// The local calendar day of t, "YYYY-MM-DD".
std::string localDay(SystemTime t) {
  const std::string c = formatLocalCompact(t);
  return c.substr(0, 4) + "-" + c.substr(4, 2) + "-" + c.substr(6, 2);
}

TEST_F(ArchiveSigningTest, DestructionByActThroughItsBinding) {
  const std::string id = importEntry("Д-1", 1);
  BindingTable table;
  registerStorage(table, *app);
  CallContext call{Context::background()};
  const std::string p = kBindingPrefix;
  auto kept = table.dispatch(
      p + "SetArchiveRetention",
      json::Array{id, json::Object{{"until", localDay(clock.now() + std::chrono::hours(24))}, {"basis", "Приказ"}}},
      call);
  ASSERT_TRUE(kept) << kept.error().text();
  clock.advance(std::chrono::hours(72));
  json::Object act{{"actNumber", "А-5"},
                   {"actDate", localDay(clock.now())},
                   {"basis", "акт экспертной комиссии"},
                   {"confirmNumber", "Д-1"}};
  auto e = table.dispatch(p + "DestroyArchive", json::Array{id, act}, call);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->asObject().find("kind")->asString(), "destroyed");
  EXPECT_EQ(e->asObject().find("actor")->asString(), "lab-user");
  auto list = ArchiveService(*app).ListArchive();
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_TRUE(list->empty());
  auto s = ArchiveService(*app).GetArchiveFormSuggestions(Context::background());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->DestructionBasis, std::vector<std::string>{"акт экспертной комиссии"});
}

TEST_F(ArchiveSigningTest, TheMolvexMethodReadsTheDeviceTokenOnce) {
  const std::string token(64, 'd');
  test::FakeService lab{"lab", {"fake_archive_sync"}, true};
  ASSERT_FALSE(
      lab.request("POST", "/archive/setup", R"({"accessCode": "code-1", "token": ")" + token + R"("})").empty());
  int deviceReads = 0;
  Collaborators c;
  c.keychain = keychain;
  c.opener = opener;
  c.clock = &clock;
  c.userName = []() -> Result<std::string> { return std::string("lab-user"); };
  c.archiveDevice = [&](const std::string&) -> Result<archivepull::Device> {
    ++deviceReads;
    return archivepull::Device{token, "lab-pc"};
  };
  app = newAppWithCollaborators(root, std::move(c));
  withEdition(*app, "archive");
  std::string server = lab.base();
  server.pop_back();
  configure(*app, server, "code-1");
  setSigning("molvex", "");
  store = coreOf(*app).folders.archiveFor(coreOf(*app).readSettings().value()).value();
  const std::string id = importEntry("М-1", 2);

  Signing signing(*app);
  auto plan = signing.PlanArchiveScanSigning(Context::background(), {id}, thumbprint);
  ASSERT_TRUE(plan) << plan.error().text();
  auto done = signing.SignArchiveScans(Context::background(), plan->token);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->signedCount, 2) << (done->results.empty() ? "" : done->results[0].message);
  EXPECT_EQ(deviceReads, 1);
  auto state = json::parse(lab.request("GET", "/archive/state"));
  ASSERT_TRUE(state);
  EXPECT_EQ(json::compact(*state->asObject().find("enhances")), "2");
}

TEST_F(ArchiveSigningTest, TheBindingsDecodeTheirArgumentsFirst) {
  const std::string id = importEntry("Р-1", 1);
  BindingTable table;
  registerStorage(table, *app);
  CallContext call{Context::background()};
  const std::string p = kBindingPrefix;

  auto st = table.dispatch(p + "GetSignatureStatus", json::Array{}, call);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->asObject().find("canSign")->asBool(), true);

  EXPECT_EQ(errText(table.dispatch(p + "SignArchiveScan", json::Array{id, "scans/s1.pdf", "x"}, call)),
            "некорректные данные подписания");
  EXPECT_EQ(errText(table.dispatch(p + "PlanArchiveScanSigning",
                                   json::Array{json::Array{id, 5}, json::Object{{"thumbprint", thumbprint}}}, call)),
            "некорректные данные подписания");
  EXPECT_EQ(errText(table.dispatch(p + "VerifyArchiveSignature", json::Array{id, "scans/s1.pdf"}, call)),
            "некорректные данные проверки подписи");
  auto plan = table.dispatch(p + "PlanArchiveScanSigning",
                             json::Array{json::Array{id}, json::Object{{"thumbprint", thumbprint}}}, call);
  ASSERT_TRUE(plan) << plan.error().text();
  const std::string token = plan->asObject().find("token")->asString();
  auto signedAll = table.dispatch(p + "SignArchiveScans", json::Array{token}, call);
  ASSERT_TRUE(signedAll) << signedAll.error().text();
  EXPECT_EQ(json::compact(*signedAll->asObject().find("signed")), "1");

  // Retention through its binding, then offered again as a suggestion.
  EXPECT_EQ(errText(table.dispatch(p + "SetArchiveRetention", json::Array{id, json::Object{{"until", 5}}}, call)),
            "некорректные данные срока хранения");
  auto kept =
      table.dispatch(p + "SetArchiveRetention",
                     json::Array{id, json::Object{{"until", "2031-12-31"}, {"basis", "Приказ о хранении №7"}}}, call);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->asObject().find("until")->asString(), "2031-12-31");
  EXPECT_EQ(kept->asObject().find("actor")->asString(), "lab-user");
  auto s = table.dispatch(p + "GetArchiveFormSuggestions", json::Array{}, call);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(json::compact(*s->asObject().find("retentionBasis")), R"(["Приказ о хранении №7"])");

  EXPECT_EQ(errText(table.dispatch(p + "DestroyArchive", json::Array{id, json::Array{}}, call)),
            "некорректные данные уничтожения");
  EXPECT_EQ(errText(table.dispatch(p + "CancelArchiveIssue", json::Array{"x", json::Object{{"reason", "a"}}}, call)),
            "некорректные данные отмены выдачи");
  EXPECT_TRUE(table.contains(p + "CancelArchiveIssue"));
  EXPECT_TRUE(table.contains(p + "VerifyArchiveSignatureOnline"));
  EXPECT_TRUE(table.contains(p + "GetSignatureCertificates"));
}

}  // namespace
}  // namespace molvex::storage
