// Each way out of a publication or removal, run twice against the stateful
// fake FGIS: what the journal holds after the first run, and what the second
// run asks of FGIS and the laboratory server.
#include <gtest/gtest.h>

#include <ostream>
#include <thread>

#include "base/context.h"
#include "pelorin/fgis/publication.h"
#include "publication_fixture.h"

namespace molvex::pelorin::pubtest {
namespace {

// kCard already ends in record 7, which is why the runs below pass 7 as the id.
const std::string kSend = kCard + "/send";
const std::string kGet = "GET " + kCard;
const std::string kDelete = "DELETE " + kCard;
const std::string kPost = "POST " + kSend;

// What one run is given and what it must produce. Fields a row leaves out are expectations too:
// with just .number and .fgis set, the run must end without an error, a receipt or a laboratory
// request.
struct Attempt {
  // Added just before the run. A rule with "times":1 is used up by it, so the second run meets the
  // fake's own behaviour; a rule without it holds for both runs.
  std::vector<std::string> fgisRules;
  std::vector<std::string> labRules;
  // A request that never gets its answer: the run's context ends with a
  // time-out once FGIS has received it.
  std::string timeoutOn;
  std::string text;  // the outcome's error text ("" = none); "…" at the end: a prefix
  // True when the change may have taken effect although it wasn't confirmed. A refusal with 422 or
  // 403 is definite and leaves this false.
  bool uncertain = false;
  bool legacy = false;
  // Empty when nothing has supplied a number yet. A refused publication reads no card and has
  // none, while a refused removal read the card first and has "П-7".
  std::string number;
  // "pending" means the FGIS result is open and the next run starts with a card read. "confirmed"
  // means FGIS is done and just the laboratory side remains.
  std::string phase;              // the receipt afterwards, "" = none
  std::vector<std::string> fgis;  // FGIS requests of this run
  std::vector<std::string> lab;   // laboratory-server requests of this run
};

struct Case {
  std::string name;
  std::string action;
  // The second attempt starts from the journal and the FGIS record as the first left them; nothing
  // is reset in between.
  Attempt first, second;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Follows a refusal: no receipt was kept, so the step posts at once without reading the card.
const Attempt kPublishedAfresh{.number = "П-7", .fgis = {kPost}, .lab = {"public"}};
// A pending receipt whose card shows the record as sent. The card read replaces the missing
// answer, no second POST goes out, and the laboratory is told.
const Attempt kPublishedFromCard{.number = "П-7", .fgis = {kGet}, .lab = {"public"}};
// A pending receipt whose card is still a draft. The earlier POST might yet take effect, so it
// isn't repeated: the receipt stays pending and the laboratory hears nothing.
const Attempt kPublicationBlocked{.text = "Нужна сверка результата во ФГИС для черновика",
                                  .uncertain = true,
                                  .number = "П-7",
                                  .phase = "pending",
                                  .fgis = {kGet}};
// Follows a refused deletion that left no receipt: read the card, delete, then read again to see
// that the record is gone.
const Attempt kRemovedAfresh{.number = "П-7", .fgis = {kGet, kDelete, kGet}, .lab = {"remove", "getInfo"}};
// The same requests, but starting from a pending receipt. Unlike a publication, an unconfirmed
// removal is repeated when the card still shows a draft.
const Attempt kRemovedAgain{.number = "П-7", .fgis = {kGet, kDelete, kGet}, .lab = {"remove", "getInfo"}};
// A pending receipt whose record is already gone. The one card read confirms the deletion, so no
// second DELETE is sent.
const Attempt kRemovalFound{.number = "П-7", .fgis = {kGet}, .lab = {"remove", "getInfo"}};

const char* kUnconfirmed = "ФГИС не подтвердила результат по черновику. Повторный запуск начнётся со сверки";

// In the FGIS rules "commit":true makes the fake carry out the change even though the scripted
// answer is a failure. Rows come in such pairs: after a 500 without commit the second publication
// is blocked, while after a 502 with commit it finishes from the card. Server errors, time-outs
// and resets leave a pending receipt; 422 and 403 leave none.
std::vector<Case> cases() {
  // Rows that fail on the laboratory side keep a "confirmed" receipt, and their second run sends
  // FGIS nothing. In the row published meanwhile, the second card carries a sendDate, so the
  // pending removal stops before deleting. The CARD rules have no "times" and set the record for
  // both runs, which is why those two rows expect the same outcome twice.
  return {
      {"PublicationRefused",
       "publicPro",
       {.fgisRules = {R"({"method":"POST","path":")" + kSend +
                      R"(","status":422,"body":{"message":"Черновик заполнен не полностью"},"times":1})"},
        .text = "ФГИС отклонила изменение черновика. HTTP 422. Черновик заполнен не полностью",
        .fgis = {kPost}},
       kPublishedAfresh},
      {"PublicationServerErrorNotCommitted",
       "publicPro",
       {.fgisRules = {R"({"method":"POST","path":")" + kSend +
                      R"(","status":500,"raw":"<html>Internal</html>","contentType":"text/html","times":1})"},
        .text = std::string(kUnconfirmed) + ". HTTP 500",
        .uncertain = true,
        .phase = "pending",
        .fgis = {kPost}},
       kPublicationBlocked},
      {"PublicationServerErrorCommitted",
       "publicPro",
       {.fgisRules = {R"({"method":"POST","path":")" + kSend + R"(","status":502,"body":{},"commit":true,"times":1})"},
        .text = std::string(kUnconfirmed) + ". HTTP 502",
        .uncertain = true,
        .phase = "pending",
        .fgis = {kPost}},
       kPublishedFromCard},
      {"PublicationTimedOut",
       "publicPro",
       {.fgisRules = {R"({"method":"POST","path":")" + kSend + R"(","delay":30,"times":1})"},
        .timeoutOn = kPost,
        .text = std::string(kUnconfirmed) + ". превышено время ожидания",
        .uncertain = true,
        .phase = "pending",
        .fgis = {kPost}},
       kPublicationBlocked},
      {"PublicationTimedOutCommitted",
       "publicPro",
       {.fgisRules = {R"({"method":"POST","path":")" + kSend + R"(","delay":30,"commit":true,"times":1})"},
        .timeoutOn = kPost,
        .text = std::string(kUnconfirmed) + ". превышено время ожидания",
        .uncertain = true,
        .phase = "pending",
        .fgis = {kPost}},
       kPublishedFromCard},
      {"PublicationCommittedThenReset",
       "publicPro",
       {.fgisRules = {R"({"method":"POST","path":")" + kSend + R"(","reset":true,"commit":true,"times":1})"},
        .text = std::string(kUnconfirmed) + ". …",
        .uncertain = true,
        .phase = "pending",
        .fgis = {kPost}},
       kPublishedFromCard},
      {"PublicationAnsweredWithoutSendDate",
       "publicPro",
       {.fgisRules = {R"({"method":"POST","path":")" + kSend +
                      R"(","body":{"id":7,"requisites":{"protocolNumber":"П-7"}},"times":1})"},
        .text = kUnconfirmed,
        .uncertain = true,
        .number = "П-7",
        .phase = "pending",
        .fgis = {kPost}},
       kPublicationBlocked},
      {"PublicationNotRecordedByTheLaboratory",
       "publicPro",
       {.labRules =
            {R"({"method":"LAB:public","path":"*/laboratory/fgis/sync","body":{},"times":1})",
             R"({"method":"LAB:getInfo","path":"*/laboratory/fgis/sync","body":{"ok":true,"rows":[{"id":7,"pid":12}]},"times":1})",
             R"({"method":"POST","path":"*/laboratory/protocols/info","body":{"res":{"id":12,"status":20,"fgisid":7}},"times":1})"},
        .text = "ФГИС опубликовал запись 7, но Molvex не подтвердил статус",
        .uncertain = true,
        .number = "П-7",
        .phase = "confirmed",
        .fgis = {kPost},
        .lab = {"public", "getInfo", "info 12"}},
       {.number = "П-7", .lab = {"public"}}},
      {"RemovalRefused",
       "removeProt",
       {.fgisRules = {R"({"method":"DELETE","path":")" + kCard +
                      R"(","status":403,"body":{"message":"Недостаточно прав"},"times":1})"},
        .text = "ФГИС отклонила изменение черновика. HTTP 403. Недостаточно прав",
        .number = "П-7",
        .fgis = {kGet, kDelete}},
       kRemovedAfresh},
      {"RemovalServerErrorNotCommitted",
       "removeProt",
       {.fgisRules = {R"({"method":"DELETE","path":")" + kCard + R"(","status":500,"body":{},"times":1})"},
        .text = std::string(kUnconfirmed) + ". HTTP 500",
        .uncertain = true,
        .number = "П-7",
        .phase = "pending",
        .fgis = {kGet, kDelete}},
       kRemovedAgain},
      {"RemovalServerErrorCommitted",
       "removeProt",
       {.fgisRules = {R"({"method":"DELETE","path":")" + kCard +
                      R"(","status":500,"body":{},"commit":true,"times":1})"},
        .text = std::string(kUnconfirmed) + ". HTTP 500",
        .uncertain = true,
        .number = "П-7",
        .phase = "pending",
        .fgis = {kGet, kDelete}},
       kRemovalFound},
      {"RemovalTimedOut",
       "removeProt",
       {.fgisRules = {R"({"method":"DELETE","path":")" + kCard + R"(","delay":30,"times":1})"},
        .timeoutOn = kDelete,
        .text = std::string(kUnconfirmed) + ". превышено время ожидания",
        .uncertain = true,
        .number = "П-7",
        .phase = "pending",
        .fgis = {kGet, kDelete}},
       kRemovedAgain},
      // The card read before the deletion leaves a connection to reuse; the
      // deletion dying on it must not be sent again behind our back.
      {"RemovalCommittedThenReset",
       "removeProt",
       {.fgisRules = {R"({"method":"DELETE","path":")" + kCard + R"(","reset":true,"commit":true,"times":1})"},
        .text = std::string(kUnconfirmed) + ". …",
        .uncertain = true,
        .number = "П-7",
        .phase = "pending",
        .fgis = {kGet, kDelete}},
       kRemovalFound},
      {"RemovalAnsweredWithErrors",
       "removeProt",
       {.fgisRules = {R"({"method":"DELETE","path":")" + kCard +
                      R"(","body":{"errors":["Запись заблокирована"]},"times":1})"},
        .text = std::string(kUnconfirmed) + ". Запись заблокирована",
        .uncertain = true,
        .number = "П-7",
        .phase = "pending",
        .fgis = {kGet, kDelete}},
       kRemovedAgain},
      {"PendingRemovalOfARecordPublishedMeanwhile",
       "removeProt",
       {.fgisRules = {R"({"method":"DELETE","path":")" + kCard + R"(","status":504,"body":{},"times":1})"},
        .text = std::string(kUnconfirmed) + ". HTTP 504",
        .uncertain = true,
        .number = "П-7",
        .phase = "pending",
        .fgis = {kGet, kDelete}},
       {.fgisRules =
            {R"({"method":"GET","path":")" + kCard +
             R"(","body":{"id":7,"sendDate":"2026-12-02","requisites":{"protocolNumber":"П-7","dataStatus":{"id":20}}},"times":1})"},
        .text = "Нужна сверка результата во ФГИС для черновика",
        .uncertain = true,
        .number = "П-7",
        .phase = "pending",
        .fgis = {kGet}}},
      {"RemovalAcknowledgedTheLegacyWay",
       "removeProt",
       {.labRules = {R"({"method":"LAB:remove","path":"*/laboratory/fgis/sync","raw":"","times":1})",
                     R"({"method":"LAB:getInfo","path":"*/laboratory/fgis/sync","status":500,"body":{},"times":1})"},
        .legacy = true,
        .number = "П-7",
        .phase = "confirmed",
        .fgis = {kGet, kDelete, kGet},
        .lab = {"remove", "getInfo"}},
       {.number = "П-7", .lab = {"remove", "getInfo"}}},
      {"RemovalStillLinkedInTheLaboratory",
       "removeProt",
       {.labRules =
            {R"({"method":"LAB:getInfo","path":"*/laboratory/fgis/sync","body":{"ok":true,"rows":[{"id":7,"pid":"12"}]},"times":1})"},
        .text = "Molvex сохраняет связь с удалённым черновиком ФГИС 7",
        .uncertain = true,
        .number = "П-7",
        .phase = "confirmed",
        .fgis = {kGet, kDelete, kGet},
        .lab = {"remove", "getInfo"}},
       {.number = "П-7", .lab = {"remove", "getInfo"}}},
      {"RemovalOfAPublishedRecord",
       "removeProt",
       {.fgisRules =
            {R"({"method":"CARD","path":")" + kCard +
             R"(","body":{"id":7,"requisites":{"protocolNumber":"П-7","sendDate":"2026-12-02","dataStatus":{"id":20}}}})"},
        .text = "Во ФГИС запись 7 не является черновиком",
        .number = "П-7",
        .fgis = {kGet}},
       {.text = "Во ФГИС запись 7 не является черновиком", .number = "П-7", .fgis = {kGet}}},
      {"RemovalOfAMissingRecord",
       "removeProt",
       {.fgisRules = {R"({"method":"CARD","path":")" + kCard + R"(","body":null})"},
        .text = "ФГИС не подтвердила черновик для удаления. HTTP 404. Запись не найдена",
        .fgis = {kGet}},
       {.text = "ФГИС не подтвердила черновик для удаления. HTTP 404. Запись не найдена", .fgis = {kGet}}},
  };
}

// PublicationFixture is already a Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class StateTable : public PublicationFixture, public ::testing::WithParamInterface<Case> {
 protected:
  // Plays one attempt: script the fakes, note where their logs stand, run the step, then compare
  // outcome, receipt and new requests.
  void play(const Case& c, const Attempt& run, const char* which) {
    SCOPED_TRACE(which);
    // Rules are added without clearing the fakes, since clearing would lose the record state that
    // the first run left.
    for (const auto& r : run.fgisRules) ASSERT_TRUE(fgis_->script(r)) << r;
    for (const auto& r : run.labRules) ASSERT_TRUE(lab_->script(r)) << r;
    // Taken before the step, so that the comparisons at the end see this run's requests and not
    // those of the run before.
    const size_t fgisFrom = fgisCount(), labFrom = labCount();

    Context ctx = Context::background().withCancel();
    std::thread watcher;
    if (!run.timeoutOn.empty()) {
      // The log may already hold the same request from an earlier run. With 0 matches so far the
      // watcher waits for the first, with 1 for the second. This must be counted before the step
      // starts, or the new request could be included.
      size_t before = 0;
      for (const auto& r : fgisRequests())
        if (r == run.timeoutOn) ++before;
      // Runs beside the blocking step and ends its context once FGIS has logged the request, so
      // the test need not sit through the scripted delay of 30. Cancelling the captured copy has
      // to reach the context passed to step.
      watcher = std::thread([this, ctx, request = run.timeoutOn, before] {
        awaitFGIS(request, before + 1);
        // The cause makes the step report a time-out, as the expected texts end with, rather than
        // a plain cancellation.
        ctx.cancel(ErrDeadlineExceeded);
      });
    }
    ProtocolOutcome o = step(c.action, 7, ctx);
    // Joined before this function can return: destroying a thread that is still joinable ends the
    // program, and the watcher uses the fixture.
    if (watcher.joinable()) watcher.join();

    std::string text = o.err ? o.err->text() : "";
    if (run.text.ends_with("…")) {
      // The ellipsis takes several bytes in UTF-8, so its own size is cut off rather than one
      // character.
      std::string head = run.text.substr(0, run.text.size() - std::string("…").size());
      // Something must follow the prefix. For a reset the wording of the detail is left open, but
      // a message that stops after ". " fails.
      EXPECT_TRUE(text.starts_with(head) && text.size() > head.size()) << text;
    } else {
      EXPECT_EQ(text, run.text);
    }
    EXPECT_EQ(o.uncertain, run.uncertain);
    EXPECT_EQ(o.legacyACK, run.legacy);
    // No row here may stop a batch, and each outcome names record 7, even when the step fails at
    // its first card read.
    EXPECT_FALSE(o.stopBatch);
    EXPECT_EQ(o.externalID, 7);
    EXPECT_EQ(o.number, run.number);

    auto r = receipt(c.action, 7);
    // A missing receipt compares as "", so one left over by mistake fails the row just as a lost
    // one does.
    EXPECT_EQ(r ? r->phase : "", run.phase);
    if (r) {
      EXPECT_EQ(r->externalId, 7);
    }
    // Order and number both count, so a repeated POST or DELETE shows up as an extra entry.
    EXPECT_EQ(fgisRequests(fgisFrom), run.fgis);
    EXPECT_EQ(labRequests(labFrom), run.lab);
  }
};

TEST_P(StateTable, TwoRuns) {
  // The fixture is set up once for both runs, which lets the second find the first one's receipt.
  const Case& c = GetParam();
  play(c, c.first, "first run");
  play(c, c.second, "second run");
}

// The names become part of the test names, so each must be unique and made of letters and digits,
// without spaces.
INSTANTIATE_TEST_SUITE_P(Publication, StateTable, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace molvex::pelorin::pubtest
