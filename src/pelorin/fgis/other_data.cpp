/*
 * Carries the chosen verifications and absences from the laboratory server into FGIS cards, one
 * record at a time. runOtherData validates the selection, opens the receipt journal, reads the
 * rows of each kind and hands them to OtherTransfer::send. That method writes to FGIS, re-reads
 * the laboratory row, acknowledges it and then drops its receipt. The receipt moves from absent to
 * "pending" to "confirmed" and back to absent, so a later run can tell how far an interrupted one
 * got. A failed record is reported on its table row and the loop goes on.
 */
#include "pelorin/fgis/other_data.h"

#include <map>

#include "base/text.h"
#include "pelorin/session/job.h"
#include "pelorin/fgis/fgis_errors.h"
#include "pelorin/fgis/other_data_rows.h"
#include "pelorin/session/technical.h"
#include "pelorin/fgis/receipts.h"
#include "pelorin/fgis/messages.h"

namespace molvex::pelorin {
namespace {

// Used by the emitted messages and by the rowFailure filter at the end, so both must keep the same
// value.
constexpr const char* kTab = "FGISOtherList";
constexpr const char* kLabRoute = "laboratory/fgis/sync";

// One command's work: the session, its journal and the page.
class OtherTransfer {
 public:
  // Dereferences job.session, so the caller has to rule out a null session first, as runOtherData
  // does.
  OtherTransfer(JobContext& job, SyncReceipts& journal) : job_(job), session_(*job.session), journal_(journal) {}

  // The action is the kind plus "s": "verification" asks for "get_verifications". The reply may
  // hold fewer rows than ids; callers look each id up themselves.
  Result<std::vector<OtherRow>> rows(std::string_view kind, const std::vector<int32_t>& ids) {
    json::Array list;
    for (int32_t id : ids) list.push_back(json::Value(id));
    json::Value body = json::Object{{"action", "get_" + std::string(kind) + "s"}, {"list", std::move(list)}};
    json::Value reply;
    MX_CHECK(session_.Molvex(job_.ctx, kLabRoute, &body, &reply, nullptr, Session::Repeat::Yes));  // reads
    return decodeOtherRows(reply.find("res"), kind);
  }

  // Moves one row through the whole exchange. Validation comes before the journal is touched, the
  // FGIS write before the laboratory acknowledgement, and the receipt goes last. A failure at any
  // point therefore leaves a receipt that matches what has been done so far.
  Result<void> send(std::string_view kind, const OtherRow& row) {
    std::optional<int32_t> cardID = otherInt32(otherScalar(&row.FID));
    if (!cardID || *cardID <= 0) return fail(msg::kOtherNotMapped);
    if (!otherPeriod(row.Start, row.End)) return fail(msg::kOtherBadPeriod);
    const std::string fingerprint = row.fingerprint();
    std::optional<SyncReceipt> receipt = journal_.get(kind, row.ID);
    // A receipt with another fingerprint belongs to an earlier write of different contents. Going
    // on would mix the two, so the row stops here and the receipt stays.
    if (receipt && receipt->number != fingerprint) return fail(msg::kOtherChanged);

    // With a "confirmed" receipt the FGIS part is over and only the laboratory acknowledgement
    // remains, so the card is not written again.
    if (!receipt || receipt->phase != "confirmed") {
      // Passed down so that the submit methods can call it right before their POST. Errors found
      // earlier, such as a missing number, then leave no new receipt behind.
      auto markPending = [&]() -> Result<void> {
        return journal_.put(kind, row.ID,
                            SyncReceipt{.phase = "pending", .externalId = *cardID, .number = fingerprint});
      };
      // An absence is never looked up in the card afterwards, so a pending receipt cannot be
      // resolved and the row is refused. A verification can be searched for in the card, so its
      // pending receipt is passed on instead.
      Result<void> written;
      if (kind == kOtherVerification)
        written = submitVerification(row, *cardID, receipt.has_value(), markPending);
      else if (receipt)
        written = fail(msg::kOtherAbsenceUnknown);
      else
        written = submitAbsence(row, *cardID, markPending);
      if (!written) {
        // An explicit refusal means nothing was stored, so a fresh attempt may start without a
        // receipt. Other errors keep the receipt pending. If the removal itself fails, that error
        // is returned in place of the refusal.
        if (written.error().is(ErrOtherRejection)) MX_CHECK(journal_.remove(kind, row.ID));
        return written;
      }
      MX_CHECK(
          journal_.put(kind, row.ID, SyncReceipt{.phase = "confirmed", .externalId = *cardID, .number = fingerprint}));
    }

    // The row may have been edited while FGIS was being written. Acknowledging it then would mark
    // contents that were never sent, so the fingerprint is compared once more. The cast loses
    // nothing, because runOtherData finds rows by int32 ids.
    auto again = MX_TRY(rows(kind, {static_cast<int32_t>(row.ID)}));
    const OtherRow* now = nullptr;
    for (const OtherRow& r : again)
      if (r.ID == row.ID) now = &r;
    if (now == nullptr || now->fingerprint() != fingerprint) return fail(msg::kOtherLabChanged);

    json::Value ack =
        json::Object{{"action", "save_" + std::string(kind) + "s"}, {"id", static_cast<long long>(row.ID)}};
    json::Value reply;
    auto saved = session_.Molvex(job_.ctx, kLabRoute, &ack, &reply);  // a write: sent once
    const json::Value* ok = reply.find("ok");
    const json::Value* error = reply.find("error");
    // Needs a successful request, a boolean "ok": true and no "error": true. A reply with "ok": 1
    // does not count. On failure the confirmed receipt stays, and the next run resumes at the
    // re-read above.
    bool acknowledged = saved && ok != nullptr && ok->isBool() && ok->asBool() &&
                        !(error != nullptr && error->isBool() && error->asBool());
    if (!acknowledged) return fail(msg::kOtherLabNotSaved);
    return journal_.remove(kind, row.ID);
  }

 private:
  // The one card of an instrument, or the error to report.
  Result<json::Value> readCard(int32_t cardID) {
    json::Value reply;
    MX_CHECK(session_.FGIS(job_.ctx, "GET", "development/equipments/edit/equipment/" + std::to_string(cardID), nullptr,
                           &reply));
    const json::Value* equipment = reply.find("equipment");
    const json::Value* data = equipment != nullptr ? equipment->find("data") : nullptr;
    // Exactly one entry is accepted: with none or several there is no telling which card the form
    // should be built from.
    if (data == nullptr || !data->isArray() || data->asArray().size() != 1) return fail(msg::kOtherIncompleteCard);
    return data->asArray().front();
  }

  // Adds one verification document to an equipment card. The card is read before the save to
  // detect an existing document and again afterwards to judge the outcome, since the save reply
  // alone does not decide it.
  template <class Mark>
  Result<void> submitVerification(const OtherRow& row, int32_t cardID, bool receiptExisted, Mark& markPending) {
    if (trimSpace(row.Number).empty()) return fail(msg::kOtherNoNumber);
    json::Value card = MX_TRY(readCard(cardID));
    std::optional<json::Array> documents = otherFormRows(card, "checkDocuments");
    if (!documents) return fail(msg::kOtherNoDocuments);
    OtherMatch match = otherFindVerification(*documents, row);
    if (match.conflict) return fail(msg::kOtherConflict);
    // The document is already there, for instance from an earlier run that ended before
    // confirming. That counts as written and nothing is posted.
    if (match.found) return {};
    // An earlier run marked a write as pending, yet the card does not show it. Its outcome is
    // unknown, so it is not posted a second time.
    if (receiptExisted) return fail(msg::kOtherVerificationUnknown);
    json::Value form = MX_TRY(otherVerificationForm(card, *documents, row, cardID));
    // The last step before the POST: if the journal cannot be written, nothing is sent.
    MX_CHECK(markPending());
    // The result is held back rather than returned, because the card read below can overrule it in
    // both directions.
    Result<void> saved = saveForm("development/equipments/save/" + std::to_string(cardID), form);

    if (auto after = readCard(cardID)) {
      if (std::optional<json::Array> now = otherFormRows(*after, "checkDocuments")) {
        OtherMatch m = otherFindVerification(*now, row);
        // The form sends the whole document list again, so the documents that were there before
        // must still be present and unchanged.
        bool intact = otherContainsDocuments(*now, *documents);
        // The document in the card wins even if the save reported an error, such as a lost reply.
        if (m.found && !m.conflict && intact) return {};
        // The refusal is passed on only when the card agrees with it: no new document and the old
        // ones intact. send then removes the receipt.
        if (!m.found && !m.conflict && intact && !saved && saved.error().is(ErrOtherRejection)) return saved;
      }
    }
    // The save error's text only: a rejection kept as the cause would drop
    // the pending receipt although the card could not be read back.
    if (!saved) return fail(std::string(msg::kOtherReadBackFailed) + ". " + saved.error().text());
    return fail(msg::kOtherReadBackFailed);
  }

  template <class Mark>
  Result<void> submitAbsence(const OtherRow& row, int32_t cardID, Mark& markPending) {
    std::optional<int64_t> reason = otherInt64(row.Reason);
    if (!reason || *reason <= 0) return fail(msg::kOtherNoReason);
    // Both pages must answer with a non-empty object and no "error": true before the receipt is
    // marked and the absence is posted.
    for (const char* route : {"development/employees/details/", "development/employees/wizard/absence/"}) {
      json::Value reply;
      MX_CHECK(session_.FGIS(job_.ctx, "GET", route + std::to_string(cardID), nullptr, &reply));
      const json::Value* error = reply.find("error");
      if (!reply.isObject() || reply.asObject().empty() || (error != nullptr && error->isBool() && error->asBool()))
        return fail(msg::kOtherNoAbsenceForm);
    }
    json::Value form = otherAbsenceForm(row, *reason);
    MX_CHECK(markPending());
    // There is no read-back here, so the verdict on the save reply decides alone.
    return saveForm("development/employees/save/" + std::to_string(cardID), form);
  }

  Result<void> saveForm(const std::string& route, const json::Value& form) {
    FormFields fields{{"json", otherFormJSON(form)}};
    json::Value reply;
    HTTPError httpErr;
    // A failed request is rebuilt from text and is not an ErrOtherRejection, so send keeps the
    // pending receipt: the form may have arrived all the same.
    auto sent = session_.FGISForm(job_.ctx, "POST", route, fields, {}, &reply, &httpErr);
    if (!sent) {
      Message replied = reply.isObject() ? reply.asObject() : Message{};
      std::string detail = fgisRequestDetail(replied, &sent.error(), &httpErr);
      return fail(detail.empty() ? std::string(msg::kOtherNotConfirmed)
                                 : std::string(msg::kOtherNotConfirmed) + ". " + detail);
    }
    return otherSaveVerdict(reply);
  }

  JobContext& job_;
  Session& session_;
  SyncReceipts& journal_;
};

json::Value messID(const Message& data) {
  const json::Value* v = data.find("messID");
  return v != nullptr ? *v : json::Value();
}

}  // namespace

// A bad selection, a missing session, a journal that does not open, a failed list read or a
// cancellation ends the job with an error. A failure inside send only marks its row, and the job
// still returns success.
Result<void> runOtherData(JobContext& job) {
  OtherSelection selection = MX_TRY(otherSelection(job.data.find("list")));
  if (!job.session) return fail(ErrCanceled);
  SyncReceipts journal = MX_TRY(openReceipts(*job.session));
  const json::Value mid = messID(job.data);
  const std::vector<std::string> credentials = protocolCredentials(*job.session);
  // FGIS and transport texts may carry the session's own secrets.
  auto masked = [&](const std::string& text) { return redactProtocolError(credentials, text); };

  job.emit(Message{{"cmd", "editMessage"}, {"messID", mid}, {"mess", "Подготовка сведений"}, {"proc", 0}});
  OtherTransfer transfer(job, journal);
  const size_t total = selection.total();
  size_t done = 0, transferred = 0, failed = 0;
  for (std::string_view kind : {kOtherVerification, kOtherVocation}) {
    const std::vector<int32_t>& ids = kind == kOtherVerification ? selection.verifications : selection.vocations;
    if (ids.empty()) continue;
    std::vector<OtherRow> rows = MX_TRY(transfer.rows(kind, ids));
    std::map<int64_t, OtherRow> byID;
    // Rows are matched by id, not by position. If an id comes twice the last row wins, and rows
    // nobody asked for are ignored.
    for (OtherRow& row : rows) byID[row.ID] = std::move(row);
    for (int32_t id : ids) {
      MX_CHECK(job.ctx.check());
      const std::string canonical = std::string(kind) + "-" + std::to_string(id);
      auto it = byID.find(id);
      Result<void> sent =
          it == byID.end() ? Result<void>(fail(msg::kOtherRowMissing)) : transfer.send(kind, it->second);
      if (sent) {
        ++transferred;
        job.emit(Message{{"cmd", "removeRow"}, {"tab", kTab}, {"id", canonical}});
      } else {
        ++failed;
        job.emit(Message{{"cmd", "setData"},
                         {"tab", kTab},
                         {"id", canonical},
                         {"col", "description"},
                         {"val", masked(sent.error().text())}});
      }
      ++done;
      // total is at least 1, since an empty selection is refused. The division rounds down: 2 of 3
      // gives 66.
      job.emit(Message{{"cmd", "editMessage"},
                       {"messID", mid},
                       {"mess", "Обработано " + std::to_string(done) + " из " + std::to_string(total)},
                       {"proc", static_cast<long long>(done * 100 / total)}});
    }
  }
  const std::string confirmed = "Подтверждено " + std::to_string(transferred) + " из " + std::to_string(total);
  if (failed == 0) {
    job.emit(Message{{"cmd", "editMessage"},
                     {"messID", mid},
                     {"proc", 100},
                     {"color", "success"},
                     {"hide", 3000},
                     {"mess", confirmed}});
  } else {
    job.emit(Message{{"cmd", "editMessage"},
                     {"messID", mid},
                     {"proc", 100},
                     {"color", "warning"},
                     {"mess", confirmed + ". Требуют проверки: " + std::to_string(failed)}});
  }
  return {};
}

void registerOtherData(JobTable& table) {
  // A row's failure is the description the page shows in its FGIS table.
  table.jobs["sendOtherData"] = {.run = runOtherData, .writes = true, .rowFailure = [](const Message& m) {
                                   // Must match the failure message emitted by runOtherData. If
                                   // cmd, tab or col changes there alone, this returns an empty
                                   // string and the failure is no longer recognised.
                                   if (sessionText(m, "cmd") != "setData" || sessionText(m, "tab") != kTab ||
                                       sessionText(m, "col") != "description")
                                     return std::string();
                                   return sessionText(m, "val");
                                 }};
}

}  // namespace molvex::pelorin
