/*
 * Checks the helpers behind publication and removal on plain values, then runs single steps
 * against the fakes. A step test scripts answers or seeds a receipt, runs the step, and compares
 * three things: the outcome, the receipt left in the journal and the requests the fakes logged. A
 * seeded "confirmed" receipt for the same record takes a step past FGIS, which lets the laboratory
 * side be tested alone.
 */
#include "pelorin/fgis/publication.h"

#include <gtest/gtest.h>

#include "pelorin/wire/message.h"
#include "pelorin/wire/transport.h"
#include "pelorin/fgis/receipts.h"
#include "publication_fixture.h"

namespace molvex::pelorin::pubtest {
namespace {

Message object(const std::string& text) {
  auto v = decodeJSON(text);
  EXPECT_TRUE(v && v->isObject()) << text;
  // A bad literal is reported above and yields an empty message, so the remaining table rows still
  // run.
  return v && v->isObject() ? v->asObject() : Message{};
}

TEST(PublicationPieces, EmptyRawAnswers) {
  // Blanks around the text don't matter, and an empty list, an empty object and null count as no
  // answer just like no text at all.
  for (const char* empty : {"", "  ", "[]", " {} ", "null\n"}) {
    EXPECT_TRUE(emptyRawAnswer(empty)) << empty;
    EXPECT_TRUE(emptyRawAnswer(empty, true)) << empty;
  }
  // A bare true passes as empty when the second argument allows it, and not otherwise.
  EXPECT_FALSE(emptyRawAnswer("true"));
  EXPECT_TRUE(emptyRawAnswer(" true ", true));
  // Even with true allowed, these carry content: a quoted empty string is a value, and "nul" is
  // not the literal null.
  for (const char* full : {"false", "[1]", "{\"ok\":true}", "0", "\"\"", "nul"}) {
    EXPECT_FALSE(emptyRawAnswer(full, true)) << full;
  }
}

TEST(PublicationPieces, DraftNumberAndState) {
  struct Case {
    std::string card;
    // Expected number, tidied for display: outer blanks go, inner runs shrink to one space and
    // angle brackets are replaced, so "Т  2 <b>" gives "Т 2 ‹b›". An empty number in requisites
    // gives way to the top-level one, and numeric values such as 15 and 16 give "".
    std::string number;
    // True needs status id 20, as a number or as exactly "20" ("020" fails), inside a dataStatus
    // object. It also needs sendDate to be free of non-blank text both at the top and in
    // requisites: " " above with "x" below is no draft, while 1 above with "  " below still is.
    bool draft;
  } cases[] = {
      {R"({"requisites":{"protocolNumber":" П-1 ","dataStatus":{"id":20}}})", "П-1", true},
      {R"({"protocolNumber":"Т  2 <b>","requisites":{"dataStatus":{"id":"20"}}})", "Т 2 ‹b›", true},
      {R"({"protocolNumber":"top","requisites":{"protocolNumber":"","dataStatus":{"id":20}}})", "top", true},
      {R"({"protocolNumber":15,"requisites":{"protocolNumber":16,"dataStatus":{"id":20}}})", "", true},
      {R"({"requisites":{"dataStatus":{"id":21}}})", "", false},
      {R"({"requisites":{"dataStatus":{"id":"020"}}})", "", false},
      {R"({"requisites":{"dataStatus":20}})", "", false},
      {R"({"sendDate":"2026-01-01","requisites":{"dataStatus":{"id":20}}})", "", false},
      {R"({"sendDate":" ","requisites":{"sendDate":"x","dataStatus":{"id":20}}})", "", false},
      {R"({"sendDate":1,"requisites":{"sendDate":"  ","dataStatus":{"id":20}}})", "", true},
  };
  for (const auto& c : cases) {
    Message card = object(c.card);
    EXPECT_EQ(protocolDraftNumber(&card), c.number) << c.card;
    EXPECT_EQ(protocolDraftIsDraft(card), c.draft) << c.card;
  }
  EXPECT_EQ(protocolDraftNumber(nullptr), "");
  // A number of 450 characters is cut to 400 and the ellipsis comes on top, so the result is 401
  // characters long.
  std::string longNumber(450, 'x');
  Message card{{"protocolNumber", longNumber}};
  EXPECT_EQ(protocolDraftNumber(&card), std::string(400, 'x') + "…");
}

TEST(PublicationPieces, DetailAndStatus) {
  // Without a detail the text stays as it is, with no trailing full stop; otherwise ". " joins the
  // two.
  EXPECT_EQ(withFGISDetail("Текст", "").text(), "Текст");
  EXPECT_EQ(withFGISDetail("Текст", "HTTP 404").text(), "Текст. HTTP 404");
  EXPECT_EQ(protocolHTTPStatus(httpError(404)), 404);
  // Wrapping an error keeps its HTTP status readable. An error that came from no HTTP answer gives
  // 0.
  EXPECT_EQ(protocolHTTPStatus(httpError(500).wrap("ФГИС")), 500);
  EXPECT_EQ(protocolHTTPStatus(Error("нет связи")), 0);
}

class Publication : public PublicationFixture {};

TEST_F(Publication, LocalLinkReading) {
  struct Case {
    std::string rule;  // the getInfo answer
    // 0 stands both for a record without a link and for an answer that can't be relied on; the
    // known flag tells the two apart.
    int64_t id;
    // True needs ok to be the literal true and exactly one row, for record 7, whose pid is an
    // explicit null or a usable id such as "31". A missing pid, pid 0, a second row for the same
    // record, another id, ok:1, status 500 or a broken connection all leave the link unknown.
    bool known;
  } cases[] = {
      {R"({"body":{"ok":true,"rows":[{"id":7,"pid":null}]}})", 0, true},
      {R"({"body":{"ok":true,"rows":[{"id":"7","pid":"31"}]}})", 31, true},
      {R"({"body":{"ok":true,"rows":[{"id":7,"pid":0}]}})", 0, false},
      {R"({"body":{"ok":true,"rows":[{"id":7}]}})", 0, false},
      {R"({"body":{"ok":true,"rows":[{"id":8,"pid":null}]}})", 0, false},
      {R"({"body":{"ok":true,"rows":[{"id":7,"pid":null},{"id":7,"pid":null}]}})", 0, false},
      {R"({"body":{"ok":true,"rows":[]}})", 0, false},
      {R"({"body":{"ok":1,"rows":[{"id":7,"pid":null}]}})", 0, false},
      {R"({"body":{"rows":[{"id":7,"pid":null}]}})", 0, false},
      {R"({"body":{"ok":true,"rows":["x"]}})", 0, false},
      {R"({"status":500,"body":{"ok":true,"rows":[{"id":7,"pid":null}]}})", 0, false},
      {R"({"reset":true})", 0, false},
  };
  for (const auto& c : cases) {
    lab_->clear();
    std::string rule = c.rule;
    // Position 1 is just after the opening brace, so {"body":…} becomes
    // {"method":…,"path":…,"body":…}. The trailing comma is valid because each rule already has a
    // member.
    rule.insert(1, R"("method":"LAB:getInfo","path":"*/laboratory/fgis/sync",)");
    ASSERT_TRUE(lab_->script(rule));
    DraftLocalID got = readDraftLocalID(*session_, Context::background(), 7);
    EXPECT_EQ(got.id, c.id) << c.rule;
    EXPECT_EQ(got.known, c.known) << c.rule;
  }
  // The request names the record and leaves the rest of its row empty.
  auto log = decodeJSON(lab_->log());
  // Each case asks about the same record 7, so the first logged request stands for them all. The
  // last case resets the connection, yet its request is still logged.
  ASSERT_TRUE(log && log->isArray() && !log->asArray().empty());
  EXPECT_EQ(
      sessionText(log->asArray()[0].asObject(), "body"),
      R"({"action":"changeProtocol","list":[{"customerName":"","id":7,"protocolDate":"","protocolNumber":""}],"type":"getInfo"})");
}

// The laboratory server's side once FGIS confirmed the change; the receipt
// is "confirmed" before and the table says what it is afterwards.
TEST_F(Publication, LaboratorySide) {
  struct Case {
    std::string action;
    // A publication answer other than ok:true is settled by getInfo. A null pid is accepted; pid
    // 12 leads on to protocol 12, which must name FGIS record 7. With fgisid 8 there the result
    // stays uncertain.
    std::vector<std::string> labRules;
    std::string text;
    // For a removal, ok:1, ok:true next to an error, and the raw text "ok" are uncertain at once.
    // An answer with status 500 still leaves it to getInfo to show whether the link is gone.
    bool uncertain;
    // Set when a successful but empty removal answer, here "[]", is followed by a getInfo that
    // fails. An explicit ok:true with the same failed check is uncertain instead, and so is an
    // empty body sent with status 500.
    bool legacy;
    // The receipt stays after an uncertain result and after a legacy acknowledgement, so that the
    // next run can resume at the laboratory without repeating the FGIS change.
    bool receiptKept;
  } cases[] = {
      {"publicPro", {R"({"method":"LAB:public","body":{"ok":true}})"}, "", false, false, false},
      {"publicPro",
       {R"({"method":"LAB:public","body":{"ok":false}})",
        R"({"method":"LAB:getInfo","body":{"ok":true,"rows":[{"id":7,"pid":null}]}})"},
       "",
       false,
       false,
       false},
      {"publicPro",
       {R"({"method":"LAB:public","status":500,"body":{}})",
        R"({"method":"LAB:getInfo","body":{"ok":true,"rows":[{"id":7,"pid":12}]}})",
        R"({"method":"POST","path":"*/laboratory/protocols/info","body":{"res":{"id":12,"status":21,"fgisid":7}}})"},
       "",
       false,
       false,
       false},
      {"publicPro",
       {R"({"method":"LAB:public","body":{}})",
        R"({"method":"LAB:getInfo","body":{"ok":true,"rows":[{"id":7,"pid":12}]}})",
        R"({"method":"POST","path":"*/laboratory/protocols/info","body":{"res":{"id":12,"status":21,"fgisid":8}}})"},
       "ФГИС опубликовал запись 7, но Molvex не подтвердил статус",
       true,
       false,
       true},
      {"publicPro",
       {R"({"method":"LAB:public","body":{"ok":"true"}})", R"({"method":"LAB:getInfo","status":500,"body":{}})"},
       "ФГИС опубликовал запись 7, но Molvex не подтвердил статус",
       true,
       false,
       true},
      {"removeProt", {R"({"method":"LAB:remove","body":{"ok":true}})"}, "", false, false, false},
      {"removeProt", {R"({"method":"LAB:remove","raw":" null "})"}, "", false, false, false},
      {"removeProt", {R"({"method":"LAB:remove","status":500,"body":{}})"}, "", false, false, false},
      {"removeProt",
       {R"({"method":"LAB:remove","body":{"ok":1}})"},
       "Molvex не подтвердил снятие связи с черновиком ФГИС 7",
       true,
       false,
       true},
      {"removeProt",
       {R"({"method":"LAB:remove","body":{"ok":true,"error":"занято"}})"},
       "Molvex не подтвердил снятие связи с черновиком ФГИС 7",
       true,
       false,
       true},
      {"removeProt",
       {R"({"method":"LAB:remove","raw":"ok"})"},
       "Molvex не подтвердил снятие связи с черновиком ФГИС 7",
       true,
       false,
       true},
      {"removeProt",
       {R"({"method":"LAB:remove","raw":"[]"})", R"({"method":"LAB:getInfo","reset":true})"},
       "",
       false,
       true,
       true},
      {"removeProt",
       {R"({"method":"LAB:remove","body":{"ok":true}})", R"({"method":"LAB:getInfo","status":500,"body":{}})"},
       "Не удалось сверить снятие связи в Molvex для черновика ФГИС 7",
       true,
       false,
       true},
      {"removeProt",
       {R"({"method":"LAB:remove","status":500,"raw":""})", R"({"method":"LAB:getInfo","status":500,"body":{}})"},
       "Не удалось сверить снятие связи в Molvex для черновика ФГИС 7",
       true,
       false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.labRules[0]);
    lab_->clear();
    fgis_->clear();
    // Taken by value because the rule is edited below. Rules for protocols/info bring their own
    // path and are left alone.
    for (std::string rule : c.labRules) {
      if (rule.find("\"path\"") == std::string::npos) rule.insert(1, R"("path":"*/laboratory/fgis/sync",)");
      ASSERT_TRUE(lab_->script(rule));
    }
    // This phase and matching id make the step skip FGIS. The number must come from here too,
    // since no card is read.
    putReceipt(c.action, 7, {.phase = "confirmed", .externalId = 7, .number = "П-7"});
    ProtocolOutcome o = step(c.action, 7);
    EXPECT_EQ(o.err ? o.err->text() : "", c.text);
    EXPECT_EQ(o.uncertain, c.uncertain);
    EXPECT_EQ(o.legacyACK, c.legacy);
    EXPECT_EQ(o.number, "П-7");
    auto r = receipt(c.action, 7);
    EXPECT_EQ(r.has_value(), c.receiptKept);
    if (r) {
      EXPECT_EQ(r->phase, "confirmed");
    }
    EXPECT_EQ(fgisRequests(), std::vector<std::string>{});
  }
}

// FGIS deleted the record whatever it answered; only an answer that is no
// failure lets the card check confirm it.
TEST_F(Publication, DeletionAnswers) {
  const std::string unconfirmed = "ФГИС не подтвердила результат по черновику. Повторный запуск начнётся со сверки";
  struct Case {
    std::string raw;
    std::string text;
    // Whether a second card read follows the deletion. Empty answers, a bare true and an object
    // without errors lead to it. Reported errors or violations, false, a filled array and broken
    // JSON end the step before it, although the record is in fact gone.
    bool cardAsked;
  } cases[] = {
      {"", "", true},
      {" true ", "", true},
      {"{}", "", true},
      {"null", "", true},
      {"[]", "", true},
      {R"({"id":7,"deleted":true})", "", true},
      {R"({"errors":[{"message":"Запись используется","field":"id"}]})",
       unconfirmed + ". Запись используется (поле id)", false},
      {R"({"data":{"violations":["Нельзя удалить"]}})", unconfirmed + ". Нельзя удалить", false},
      {"false", unconfirmed, false},
      {"[1]", unconfirmed, false},
      {"{\"a\":", unconfirmed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // Also brings back the record that the previous case deleted; otherwise the first card read
    // would find nothing to delete.
    fgis_->clear();
    lab_->clear();
    // Built as a value and then serialised, because the raw answers contain quotes that must be
    // escaped inside the rule.
    json::Value rule =
        json::Object{{"method", "DELETE"}, {"path", kCard}, {"raw", c.raw}, {"commit", true}, {"times", 1}};
    ASSERT_TRUE(fgis_->script(json::compact(rule)));
    ProtocolOutcome o = step("removeProt", 7);
    EXPECT_EQ(o.err ? o.err->text() : "", c.text);
    EXPECT_EQ(o.uncertain, !c.text.empty());
    // The first card read makes sure the record is a draft before anything is deleted.
    std::vector<std::string> want{"GET " + kCard, "DELETE " + kCard};
    if (c.cardAsked) want.push_back("GET " + kCard);
    EXPECT_EQ(fgisRequests(), want);
    EXPECT_EQ(receipt("removeProt", 7).has_value(), !c.text.empty());
    auto j = openReceipts(*session_);
    ASSERT_TRUE(j);
    // A failed case leaves a pending receipt, and the next case would then start as a resumed
    // removal. Removing a receipt that isn't there succeeds as well, so successful cases pass here
    // too.
    ASSERT_TRUE(j->remove("removeProt", 7));
  }
}

TEST_F(Publication, ConfirmedRemovalDropsTheSendReceiptsOfTheRecord) {
  // Send receipts are matched by the FGIS record they name, not by the id they are stored under:
  // the one under 3 names record 7 and goes, the one under 4 names record 8 and stays.
  putReceipt("sendProt", 3, {.phase = "confirmed", .externalId = 7, .number = "П-7"});
  putReceipt("sendProt", 4, {.phase = "confirmed", .externalId = 8, .number = "П-8"});
  putReceipt("publicPro", 7, {.phase = "pending", .externalId = 7});
  ProtocolOutcome o = step("removeProt", 7);
  // The streamed text is evaluated only if the check fails, so the empty error is not dereferenced
  // on success.
  EXPECT_FALSE(o.err) << o.err->text();
  EXPECT_FALSE(receipt("removeProt", 7));
  EXPECT_FALSE(receipt("sendProt", 3));
  EXPECT_TRUE(receipt("sendProt", 4));
  // A publication left pending is not the removal's to drop.
  EXPECT_TRUE(receipt("publicPro", 7));
}

TEST_F(Publication, ReceiptsThatAreNeitherPendingNorConfirmedForTheID) {
  // Three unusable receipts for record 7: one naming record 8, one naming no record, and one with
  // an unknown phase. Guessing from any of them could repeat or skip a change, so the step stops.
  for (const SyncReceipt& r : {SyncReceipt{.phase = "confirmed", .externalId = 8}, SyncReceipt{.phase = "confirmed"},
                               SyncReceipt{.phase = "done", .externalId = 7}}) {
    putReceipt("publicPro", 7, r);
    ProtocolOutcome o = step("publicPro", 7);
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err->text(), "В журнале сверки обнаружена неполная запись");
    EXPECT_TRUE(o.uncertain);
    // The receipt is left untouched for someone to look into; a further run would stop in the same
    // way.
    EXPECT_EQ(receipt("publicPro", 7), r);
  }
  // Checked once after the loop, so it covers all three receipts: neither server was asked for
  // anything.
  EXPECT_EQ(fgisRequests(), std::vector<std::string>{});
  EXPECT_EQ(labRequests(), std::vector<std::string>{});
}

TEST_F(Publication, CancelledBeforeTheWrite) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  for (const char* action : {"publicPro", "removeProt"}) {
    fgis_->clear();
    ProtocolOutcome o = step(action, 7, ctx);
    ASSERT_TRUE(o.err) << action;
    // The removal's card read fails under the cancelled context first.
    if (std::string(action) == "publicPro") {
      EXPECT_EQ(o.err->text(), "Операция прервана до изменения черновика");
    }
    // Nothing reached FGIS, so the result is certain. A pending receipt here would force the next
    // run to begin with a needless check.
    EXPECT_FALSE(o.uncertain) << action;
    EXPECT_FALSE(receipt(action, 7)) << action;
    EXPECT_EQ(fgisRequests(), std::vector<std::string>{}) << action;
  }
}

TEST_F(Publication, RequestsSentToFGIS) {
  ProtocolOutcome o = step("publicPro", 7);
  ASSERT_FALSE(o.err) << o.err->text();
  auto log = decodeJSON(fgis_->log());
  ASSERT_TRUE(log && log->isArray());
  // A publication without a receipt posts straight away, with no card read before it.
  ASSERT_EQ(log->asArray().size(), 1u);
  const json::Object& post = log->asArray()[0].asObject();
  EXPECT_EQ(sessionText(post, "path"), kCard + "/send");
  EXPECT_EQ(sessionText(post, "body"), "{}");
  std::string all = fgis_->log();
  // Searched in the log's raw text, so the spacing between header name and value has to match as
  // well.
  EXPECT_NE(all.find(R"(["Authorization", "Bearer secret-key"])"), std::string::npos);
  auto lab = decodeJSON(lab_->log());
  ASSERT_TRUE(lab && lab->isArray());
  ASSERT_EQ(lab->asArray().size(), 1u);
  // Compared as text, so the order of the keys counts along with their values.
  EXPECT_EQ(sessionText(lab->asArray()[0].asObject(), "body"), R"({"action":"changeProtocol","id":7,"type":"public"})");
  // The laboratory server never sees the FGIS key.
  EXPECT_EQ(lab_->log().find("secret-key"), std::string::npos);
}

}  // namespace
}  // namespace molvex::pelorin::pubtest
