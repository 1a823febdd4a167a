// Each way a send step can end, run twice: what the journal holds after the
// first run and what the second run asks of FGIS and the laboratory server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "fakes/fault_fs.h"
#include "protocol_harness.h"

namespace molvex::pelorin::test {
namespace {

// Drives sendProt for protocol 12 through a table of endings and checks that a retry sends no
// second create while a receipt of the first is left. Each row scripts its failure ahead of the
// normal answers, may break one journal write, and states the receipt left behind. The second run
// uses the same harness, so it starts from that receipt, while both fakes are cleared so that
// their logs cover it alone. A separate test at the end checks that the transport does not repeat
// a create whose connection was reset.
const std::string kCreate = "/api/v1/rpi/common/protocols";
const std::string kCard = "/api/v1/rpi/common/protocols/9012";
const std::string kSearch = "/api/v1/rpi/common/showcases/get";
const std::string kUpload = "/api/v1/storage/common/files";

// Fails the n-th journal write of a run (1-based; 0: none) as a full disk
// would: the temporary file of that write cannot be written.
class JournalFailure {
 public:
  // scope_ is built from faults_, so faults_ must stay declared first: members are built in
  // declaration order and destroyed in reverse.
  explicit JournalFailure(int n) : scope_(faults_) {
    if (n > 0) faults_.failCall(fs::Call::Write, n, ENOSPC, "/.receipts-");
  }

 private:
  ::molvex::test::FaultFileSystem faults_;
  fs::ScopedFileSystem scope_;
};

struct Expect2 {
  size_t packages;  // getProtocol requests
  size_t creates;
  size_t searches;
  size_t cards;
  size_t fgisTotal;  // -1: not checked
  bool ok;
};

// An empty receipt means that the journal must be empty after the first run; a set one must be its
// only entry and must equal it in full.
struct Row {
  const char* name;
  std::function<void()> inject;  // rules before the happy ones
  int failWrite;
  std::optional<SyncReceipt> receipt;  // after the first run
  Expect2 second;
};

// fid 0 stands for a create that returned no id, and an empty scan for a protocol sent without
// one.
SyncReceipt pending(int64_t fid, const char* scan) {
  return {.phase = "pending", .externalId = fid, .scanId = scan, .number = kNumber, .date = kDate};
}
SyncReceipt confirmed() {
  return {.phase = "confirmed", .externalId = 9012, .scanId = "f-1", .number = kNumber, .date = kDate};
}

void sync(const std::string& actionType, const json::Value& body, int times = 1) {
  lab().script(rule("POST", std::string(kSyncPath) + "/" + actionType, body, 200, times));
}
void fgisRule(const std::string& raw) { fgis().script(raw); }

const size_t kAny = static_cast<size_t>(-1);

// The rows show the order of journal writes in a run: the first stores pending before the create,
// the second confirms or removes it after the answer, and the third removes the confirmed receipt
// once the link is saved. failWrite 1, 2 or 3 picks one of them.
std::vector<Row> rows() {
  return {
      {"refused package",
       [] {
         sync("getProtocol", json::Object{{"res", json::Object{{"12", "Протокол не подписан"}}}});
       },
       0,
       std::nullopt,
       {1, 1, 0, 0, kAny, true}},
      {"no scan and no skip",
       [] {
         lab().script(R"({"method":"POST","path":"/api/laboratory/fgis/sync/getScan/download","base64":"","times":1})");
         sync("getScan/one", json::Object{{"skip", false}});
       },
       0,
       std::nullopt,
       {1, 1, 0, 0, kAny, true}},
      {"failed scan upload",
       [] {
         // The upload runs before the pending receipt is written, as that receipt holds the scan
         // id, so a failed upload leaves nothing to reconcile.
         fgisRule(rule("POST", kUpload, json::Object{{"reason", "boom"}}, 500, 1));
       },
       0,
       std::nullopt,
       {1, 1, 0, 0, kAny, true}},
      {"failed pending write", [] {}, 1, std::nullopt, {1, 1, 0, 0, kAny, true}},
      {"definite refusal",
       [] {
         // A 422 with an error list is taken as proof that no record was made, so the receipt goes
         // and the next run may create again.
         fgisRule(rule("POST", kCreate,
                       json::Object{{"errors", json::Array{json::Object{{"field", "protocolNumber"},
                                                                        {"message", "Неверный номер"}}}}},
                       422, 1));
       },
       0,
       std::nullopt,
       {1, 1, 0, 0, kAny, true}},
      {"definite refusal whose removal failed",
       [] {
         // The refusal is just as definite, but the failed second write leaves the pending
         // receipt, so the next run has to treat the record as possibly there: one search and one
         // card read, 2 requests in total.
         fgisRule(rule("POST", kCreate, json::Object{{"errors", json::Array{"x"}}}, 422, 1));
       },
       2,
       pending(0, "f-1"),
       {0, 0, 1, 1, 2, true}},
      {"create committed then connection reset",
       [] { fgisRule(R"({"method":"POST","path":"/api/v1/rpi/common/protocols","reset":true,"times":1})"); },
       0,
       pending(0, "f-1"),
       {0, 0, 1, 1, 2, true}},
      {"create answered 500",
       [] { fgisRule(rule("POST", kCreate, "<html>oops</html>", 500, 1)); },
       0,
       pending(0, "f-1"),
       {0, 0, 1, 1, 2, true}},
      {"create named an id with errors",
       [] {
         // An id next to errors settles nothing, but it is kept in the receipt, so the next run
         // reads card 9012 directly and skips the search.
         fgisRule(rule("POST", kCreate, json::Object{{"id", 9012}, {"errors", json::Array{"x"}}}, 200, 1));
       },
       0,
       pending(9012, "f-1"),
       {0, 0, 0, 1, 1, true}},
      {"confirmed write failed", [] {}, 2, pending(0, "f-1"), {0, 0, 1, 1, 2, true}},
      {"unconfirmed link",
       [] {
         // Neither answer confirms the link: finish is false and the protocol has no fgisid. The
         // draft itself is already confirmed, so the second run finishes the laboratory side with
         // 0 FGIS requests.
         sync("changeProtocol/sent", json::Object{{"finish", false}});
         lab().script(rule("POST", "/api/laboratory/protocols/info",
                           json::Object{{"res", json::Object{{"id", 12}, {"status", 10}, {"fgisid", nullptr}}}}, 200,
                           1));
       },
       0,
       confirmed(),
       {0, 0, 0, 0, 0, true}},
      {"confirmed link whose removal failed", [] {}, 3, confirmed(), {0, 0, 0, 0, 0, true}},
      {"success", [] {}, 0, std::nullopt, {1, 1, 0, 0, kAny, true}},
      {"sent without a scan, create reset",
       [] {
         lab().script(R"({"method":"POST","path":"/api/laboratory/fgis/sync/getScan/download","base64":"","times":1})");
         // Without a scan id the second run does not even search: it makes no FGIS request and
         // asks for a manual check.
         sync("getScan/one", json::Object{{"skip", true}});
         fgisRule(R"({"method":"POST","path":"/api/v1/rpi/common/protocols","reset":true,"times":1})");
       },
       0,
       pending(0, ""),
       {0, 0, 0, 0, 0, false}},
  };
}

TEST(ReceiptStates, EveryWayOutThenTheNextRun) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    Harness h;
    lab().clear();
    fgis().clear();
    row.inject();
    scriptHappy({12});
    {
      // The block ends the fault before the journal is read and the second run starts, so only the
      // first run's writes can fail.
      JournalFailure failure(row.failWrite);
      ASSERT_TRUE(h.run("sendProt", {12}));
    }
    ASSERT_EQ(h.results().size(), 1u);
    ReceiptMap after = h.journal();
    // FGIS saw each write once, whatever happened to its answer.
    EXPECT_LE(count(requests(fgis()), "POST", kCreate), 1u);
    SCOPED_TRACE(sessionText(h.results()[0], "message"));
    if (row.receipt) {
      ASSERT_EQ(after.size(), 1u);
      EXPECT_EQ(after.begin()->first, "sendProt:12");
      EXPECT_EQ(after.begin()->second, *row.receipt);
      EXPECT_EQ(h.results()[0].find("ok")->asBool(), false);
    } else {
      EXPECT_TRUE(after.empty());
    }

    lab().clear();
    fgis().clear();
    scriptHappy({12});
    ASSERT_TRUE(h.run("sendProt", {12}));
    auto labLog = requests(lab());
    auto fgisLog = requests(fgis());
    EXPECT_EQ(syncCount(labLog, "getProtocol"), row.second.packages);
    EXPECT_EQ(count(fgisLog, "POST", kCreate), row.second.creates);
    EXPECT_EQ(count(fgisLog, "POST", kSearch), row.second.searches);
    EXPECT_EQ(count(fgisLog, "GET", kCard), row.second.cards);
    if (row.second.fgisTotal != kAny) {
      EXPECT_EQ(fgisLog.size(), row.second.fgisTotal);
    }
    if (row.receipt) {
      // The record may exist already: never a package, a scan or a second create.
      EXPECT_EQ(count(fgisLog, "POST", kCreate), 0u);
      EXPECT_EQ(count(fgisLog, "POST", kUpload), 0u);
      EXPECT_EQ(syncCount(labLog, "getScan/download"), 0u);
    }
    auto results = h.results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].find("ok")->asBool(), row.second.ok) << sessionText(results[0], "message");
    if (row.second.ok) {
      EXPECT_TRUE(h.journal().empty());
      EXPECT_EQ(sessionText(results[0], "externalId"), "9012");
      EXPECT_EQ(sessionText(results[0], "protocolNumber"), kNumber);
    } else {
      EXPECT_EQ(sessionText(results[0], "message"),
                "Нужна ручная сверка черновика для протокола 12. Повторное создание заблокировано");
      EXPECT_TRUE(results[0].contains("uncertain"));
      // The receipt must outlive the blocked run, or a third run would find no trace of the first
      // create and send it again.
      EXPECT_EQ(h.journal().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace molvex::pelorin::test

namespace molvex::pelorin::test {
namespace {

// A write answered by a reset on a connection kept alive from an earlier
// request must reach FGIS once: the transport may not resend it on a fresh
// connection by itself (libcurl does so for reused connections unless told
// not to reuse them for writes).
TEST(ReceiptStates, WriteIsNotResentAfterAResetOnAKeptAliveConnection) {
  Harness h;
  lab().clear();
  fgis().clear();
  fgis().script(R"({"method":"POST","path":"/api/v1/rpi/common/protocols","reset":true,"times":1})");
  fgis().script(R"({"method":"POST","path":"/api/v1/storage/common/files","body":{"id":"f-1"}})");
  scriptHappy({12});
  ASSERT_TRUE(h.run("sendProt", {12}));
  EXPECT_EQ(count(requests(fgis()), "POST", "/api/v1/rpi/common/protocols"), 1u);
  ReceiptMap after = h.journal();
  ASSERT_EQ(after.size(), 1u);
  // A reset does not tell whether the record was made, so the receipt must stay pending.
  EXPECT_EQ(after.begin()->second.phase, "pending");
}

}  // namespace
}  // namespace molvex::pelorin::test
