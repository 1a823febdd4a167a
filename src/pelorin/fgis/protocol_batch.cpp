/*
 * Runs one operation over a list of protocols and reports each result to the page.
 * runProtocolBatch reads the ids and gives them to Batch, which opens the receipt journal, obtains
 * the actual step from the caller's prepare function and calls it for one id after another. Each
 * outcome goes through report, which emits the message, passes on a journal row and updates the
 * counters that summary reads at the end. The free functions around it parse ids, judge replies
 * and turn request failures into texts for display.
 */
#include "pelorin/fgis/protocol_batch.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "base/text.h"
#include "pelorin/fgis/batch_notices.h"
#include "pelorin/fgis/messages.h"
#include "pelorin/session/job.h"
#include "pelorin/wire/html_entities.h"
#include "pelorin/fgis/directory_values.h"
#include "pelorin/fgis/fgis_errors.h"
#include "pelorin/fgis/lab_texts.h"
#include "pelorin/fgis/receipts.h"
#include "pelorin/session/session.h"
#include "pelorin/session/technical.h"

namespace molvex::pelorin {

namespace {

// The whole text must be the number. An empty string, a leading "+", spaces or an overflow give
// nullopt.
std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return n;
}

// Looks at JSON booleans only: an absent member or the string "false" matches neither value.
bool boolIs(const json::Value* v, bool want) { return v != nullptr && v->isBool() && v->asBool() == want; }

// "errors", "violations", "fieldErrors" holding something.
bool fgisErrorMembers(const json::Object& o) {
  // Empty lists and objects do not count, so a reply that always carries "errors": [] is not taken
  // for a failure.
  for (std::string_view key : {"errors", "violations", "fieldErrors"}) {
    const json::Value* v = o.find(key);
    if (v == nullptr) continue;
    if (v->isArray() && !v->asArray().empty()) return true;
    if (v->isObject() && !v->asObject().empty()) return true;
    if (!v->isArray() && !v->isObject() && directoryTruthy(v)) return true;
  }
  return false;
}

}  // namespace

// Returns 0 for anything that is not a positive id in its plain spelling. Writing the number back
// and comparing refuses "007", which would return as "7".
int64_t protocolID(const json::Value* v) {
  std::string text = sessionText(v);
  auto n = parseInt64(text);
  if (!n || *n <= 0 || std::to_string(*n) != text) return 0;
  return *n;
}

// Keeps the order of first appearance. Invalid ids and repeats are dropped without an error, and a
// value that is not a list gives an empty result, which runProtocolBatch refuses.
std::vector<int64_t> protocolIDs(const json::Value* v) {
  std::vector<int64_t> out;
  if (v == nullptr || !v->isArray()) return out;
  std::set<int64_t> seen;
  for (const auto& item : v->asArray()) {
    int64_t id = protocolID(&item);
    if (id > 0 && seen.insert(id).second) out.push_back(id);
  }
  return out;
}

// Looks for signs of failure only, so false does not prove success. A reply that is not an object
// is not judged and gives false.
bool protocolReplyFailed(const json::Value& reply) {
  if (!reply.isObject()) return false;
  const json::Object& o = reply.asObject();
  if (boolIs(o.find("ok"), false) || boolIs(o.find("success"), false)) return true;
  // Null, false and an empty string mean no error. Any other value counts as one, even 0 or an
  // empty object.
  if (const json::Value* e = o.find("error");
      e != nullptr && !e->isNull() && !boolIs(e, false) && !(e->isString() && e->asString().empty()))
    return true;
  std::string status = asciiLower(sessionText(o.find("status")));
  if (status == "fail" || status == "failed" || status == "error") return true;
  // A status made of digits is read as an HTTP-like code: "200" passes and "404" fails. A word not
  // listed above passes too.
  if (!status.empty() && status.find_first_not_of("0123456789") == std::string::npos) {
    auto n = parseInt64(status);
    if (!n || *n >= 400) return true;  // more digits than int64 holds is still a whole number above 400
  }
  return false;
}

// Adds the error lists to the general check, at the top level and directly inside "data", but no
// deeper.
bool fgisProtocolReplyFailed(const json::Value& reply) {
  if (protocolReplyFailed(reply)) return true;
  if (!reply.isObject()) return false;
  const json::Object& o = reply.asObject();
  if (fgisErrorMembers(o)) return true;
  const json::Value* data = o.find("data");
  return data != nullptr && data->isObject() && fgisErrorMembers(data->asObject());
}

// True only for the statuses listed. Without an HTTP status, or with others such as 409 or 500, it
// returns false, so the caller must not conclude that the write was turned down.
bool protocolWriteRefused(const Error& err) {
  auto status = httpStatus(err);
  if (!status) return false;
  switch (*status) {
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 413:
    case 415:
    case 422:
      return true;
    default:
      return false;
  }
}

// Builds the text shown for a failed request. The beginning of operation matters: with "ФГИС " the
// details go through fgisErrorText, otherwise they are filtered by laboratoryText and joined.
Error protocolRequestError(std::string_view operation, const std::optional<Error>& err, const HTTPError* httpErr,
                           const json::Value* reply) {
  std::string head(operation);
  std::optional<Error> cause = err;
  // Declared out here because reply may be pointed at it below and is read until the end of the
  // function.
  json::Value bodyValue;
  if (err) {
    // With an HTTP status, the code and the response body describe the failure, so the original
    // error is dropped and the body replaces the reply passed in.
    if (auto status = httpStatus(*err)) {
      head = std::string(operation) + " (HTTP " + std::to_string(*status) + ")";
      cause.reset();
      bodyValue = httpErr != nullptr ? json::Value(httpErr->Body) : json::Value(json::Object{});
      reply = &bodyValue;
    }
  }
  std::vector<std::string> details;
  if (reply != nullptr && reply->isObject()) {
    // The order of the keys is the order of the sentences. Servers may repeat a text under two
    // keys, so equal ones are kept once.
    for (std::string_view key : {"error", "title", "message", "description", "mess"}) {
      const json::Value* v = reply->asObject().find(key);
      if (v == nullptr || !v->isString()) continue;
      std::string t(trimSpace(v->asString()));
      if (t.empty() || std::find(details.begin(), details.end(), t) != details.end()) continue;
      // The laboratory server's own words reach the page only when they pass its text check.
      if (!head.starts_with("ФГИС ") && !laboratoryText(t)) continue;
      details.push_back(std::move(t));
    }
  }
  std::string detail;
  if (head.starts_with("ФГИС ")) {
    // Static, so the reference below stays valid when there is no reply object to use.
    static const json::Value empty{json::Object{}};
    const json::Value& r = reply != nullptr && reply->isObject() ? *reply : empty;
    detail = fgisErrorText(r.asObject(), details);
  } else {
    for (size_t i = 0; i < details.size(); ++i) detail += (i ? ". " : "") + details[i];
  }
  // Details from the reply take precedence, and the result is then plain text. The original error
  // is carried on only when there are no details and no HTTP status.
  if (!detail.empty()) return Error(head + ". " + detail);
  if (cause) return cause->withText(head + ". " + cause->text());
  return Error(head);
}

// Only the limit and the number vary. Without a number the filter is null, and with offset 0 a
// call returns the first page at most.
json::Object protocolDraftQuery(int64_t limit, const std::optional<std::string>& number) {
  json::Object status{{"id", 20},
                      {"masterId", "20"},
                      {"name", "Черновик"},
                      {"maleName", "Черновик"},
                      {"femaleName", "Черновик"},
                      {"averageName", "Черновик"},
                      {"displayName", "Черновик"},
                      {"isActual", true},
                      {"FDM-54246", "23.10.2017 00:00:00"},
                      {"FDM-56110", 0},
                      {"FDM-54249", "system"},
                      {"FDM-54248", "23.10.2017 00:00:00"},
                      {"FDM-1000159", 0}};
  json::Object q;
  q.set("protocolNumber", number ? json::Value(*number) : json::Value(nullptr));
  // Unused filters are sent as explicit nulls, so the set of keys stays the same for each query.
  for (const char* key : {"protocolDate", "protocolSendDate", "protocolRedacted", "ALRegisterNumber", "ALName",
                          "objectType", "fullObjectName", "statementDate", "clientType", "status", "clientName"})
    q.set(key, nullptr);
  q.set("limit", static_cast<long long>(limit));
  q.set("offset", 0);
  q.set("dataStatus", std::move(status));
  q.set("hardwareNumber", "");
  q.set("columns", json::Array{});
  return q;
}

std::string escapeProgressText(std::string_view text) { return escapeHTML(text); }

namespace {

// The state of one run: the ids, the operation's name through job_, and counters that report fills
// and summary reads. It holds a reference to the job, so it must not outlive it.
class Batch {
 public:
  Batch(JobContext& job, std::vector<int64_t> ids)
      : job_(job),
        ids_(std::move(ids)),
        send_(job.name == "sendProt"),
        credentials_(job.session ? protocolCredentials(*job.session) : std::vector<std::string>{}) {
    if (const json::Value* m = job.data.find("messID")) messID_ = *m;
  }

  // Errors do not leave this method: a journal that fails to open or an early stop becomes a
  // result for each id not yet reached. Every id thus gets exactly one report, followed by one
  // summary.
  void run(const ProtocolBatchPrepare& prepare) {
    ProtocolTechnicalScope scope(technical_);
    progress("Подготовка протоколов", 0, {});
    std::string stopReason;
    // Index of the first id not yet handled. It stays 0 if the journal does not open, so all ids
    // are then reported as not started.
    size_t stopAt = 0;
    // Declared before steps, so it is destroyed after them: the steps are made with a reference to
    // this journal.
    std::optional<SyncReceipts> journal;
    ProtocolBatchSteps steps;
    Result<SyncReceipts> opened =
        job_.session ? openReceipts(*job_.session) : Result<SyncReceipts>(fail("Не удалось открыть журнал сверки"));
    if (!opened) {
      stopReason = opened.error().text();
    } else {
      journal.emplace(std::move(*opened));
      ProtocolProgress fn = [this](std::string_view text, int64_t percent, const json::Object& fields) {
        progress(text, percent, fields);
      };
      steps = prepare(job_, ids_, *journal, fn);
      const size_t n = ids_.size();
      for (size_t i = 0; i < n; ++i) {
        stopAt = i;
        // Cancellation and an expired session are checked between protocols, before the next one
        // starts. The current id is then among those reported as not started.
        if (job_.ctx.done()) {
          stopReason = msg::kBatchCancelledBefore;
          break;
        }
        if (uint32_t exp = job_.session->expired.load(); exp != 0) {
          stopReason = exp == 1 ? msg::kBatchStopFGISExpired : msg::kBatchStopMolvexExpired;
          break;
        }
        int64_t id = ids_[i];
        std::string label = std::string(send_ ? "Протокол " : "Запись ФГИС ") + std::to_string(id);
        // Counts finished protocols only: the second of three shows 33.
        progress(label + ", " + std::to_string(i + 1) + " из " + std::to_string(n), static_cast<int64_t>(i * 100 / n),
                 {});
        // Clears what the previous protocol recorded, so report cannot attach it to this one.
        technical_.clear();
        ProtocolOutcome outcome = steps.step ? steps.step(id) : ProtocolOutcome{Error(msg::kBatchCancelledBefore)};
        if (!outcome.err) {
          if (send_)
            job_.emit(
                Message{{"cmd", "changeIco"}, {"tab", "FGISProList"}, {"col", "status"}, {"id", id}, {"val", 20}});
          else
            job_.emit(Message{{"cmd", "removeRow"}, {"tab", "FGISdraftList"}, {"id", id}});
        }
        report(id, outcome, false);
        ++processed_;
        // Moved past the current id before the stop check, as it has just been reported. If the
        // first of three stops the batch, stopAt is 1 and only the last two are marked as not
        // started.
        stopAt = i + 1;
        if (outcome.stopBatch) {
          stopReason = std::string(msg::kBatchJournalStop) + (outcome.err ? outcome.err->text() : std::string());
          break;
        }
      }
    }
    if (!stopReason.empty())
      for (size_t i = stopAt; i < ids_.size(); ++i) report(ids_[i], ProtocolOutcome{Error(stopReason)}, true);
    summary();
    // Withheld after a send, a cancellation or any uncertain outcome. Protocols that plainly
    // failed do not hold it back.
    if (!send_ && !job_.ctx.done() && uncertain_ == 0) job_.emit(Message{{"cmd", kProtocolBatchDone}});
    // The steps are closed while the journal is still held; releasing it first would leave their
    // closing work without it.
    if (steps.close) steps.close();
    if (journal) journal->release();
  }

 private:
  // Only the text is escaped here; values in fields go out as they are.
  void progress(std::string_view text, int64_t percent, const json::Object& fields) {
    Message m{{"cmd", "editMessage"},
              {"messID", messID_},
              {"mess", escapeProgressText(text)},
              {"proc", static_cast<long long>(percent)}};
    for (const auto& [k, v] : fields) m.set(k, v);
    job_.emit(m);
  }

  // Turns one outcome into the page message, the optional journal row and a counter. notStarted
  // marks ids the batch never reached; these are reported as errors but left out of the counters.
  void report(int64_t id, const ProtocolOutcome& o, bool notStarted) {
    Message m{{"cmd", "protocolResult"}, {"operation", job_.name}, {"id", id}, {"ok", !o.err.has_value()}};
    // When sending, id is the Molvex protocol and the FGIS id comes from the outcome. In the other
    // operations id is itself the FGIS id.
    int64_t external = send_ ? (notStarted ? 0 : o.externalID) : id;
    if (external > 0) m.set("externalId", external);
    if (!o.number.empty()) m.set("protocolNumber", o.number);
    if (o.err) {
      // Error texts may contain session credentials, so they are masked before going into the
      // message, which also supplies the journal row's text.
      m.set("message", redactProtocolError(credentials_, o.err->text()));
      if (send_)
        job_.emit(Message{{"cmd", "setData"}, {"tab", "FGISProList"}, {"col", "fsa_status"}, {"id", id}, {"val", 2}});
    } else {
      m.set("message", send_ ? "Черновик подтверждён во ФГИС и связан с протоколом в Molvex"
                       : job_.name == "publicPro" ? "ФГИС подтвердила публикацию, Molvex подтвердил статус"
                                                  : "Черновик удалён во ФГИС, связь в Molvex снята");
    }
    if (notStarted) m.set("notStarted", true);
    // Comes after the branches above because its text replaces theirs, whether the outcome had an
    // error or not.
    if (o.legacyACK) {
      m.set("legacyAck", true);
      m.set("message", msg::kBatchLegacyText);
    }
    if (o.uncertain) m.set("uncertain", true);
    // The id's journal row, straight from the outcome; the page's message
    // never carries the technical record.
    if (job_.protocolResult) {
      ProtocolResult row;
      row.ok = !o.err.has_value();
      row.text = m.find("message")->asString();       // set above in every case
      row.number = sessionText(m, "protocolNumber");  // trimmed, as the page reads it
      row.externalID = send_ ? external : 0;
      row.uncertain = o.uncertain;
      row.notStarted = notStarted;
      row.legacyAck = o.legacyACK;
      // Technical details are attached only to a started protocol that did not end cleanly, and
      // only if a request was recorded for it.
      if (!notStarted && (o.err || o.uncertain || o.legacyACK) && !technical_.last().path.empty())
        row.technical = technical_.last();
      job_.protocolResult(id, row);
    }
    // Each started protocol lands in exactly one counter, in this order of precedence. An outcome
    // with both an error and the uncertain flag counts as uncertain, not failed.
    if (!notStarted) {
      if (o.legacyACK)
        ++legacy_;
      else if (o.uncertain)
        ++uncertain_;
      else if (o.err)
        ++failed_;
      else
        ++succeeded_;
    }
    // With a single id, summary can explain the result from this message instead of from bare
    // counts.
    if (ids_.size() == 1) single_ = m;
    job_.emit(m);
  }

  // Relies on a non-empty id list for the division at the end, which runProtocolBatch ensures.
  void summary() {
    const int64_t n = static_cast<int64_t>(ids_.size());
    std::string title = job_.name == "publicPro"    ? "Публикация протоколов"
                        : job_.name == "removeProt" ? "Удаление черновиков"
                                                    : "Отправка протоколов";
    std::string verb = job_.name == "publicPro" ? "Опубликовано" : job_.name == "removeProt" ? "Удалено" : "Отправлено";
    // With unclear outcomes the text claims only what was confirmed, not what was sent, published
    // or deleted.
    if (uncertain_ > 0 || legacy_ > 0) verb = "Подтверждено";
    std::string text = verb + " " + std::to_string(succeeded_) + " из " + std::to_string(n) + ".";
    // The fields group more broadly than the text. With 5 ids, of which 2 succeeded, 1 legacy, 1
    // uncertain and 1 not started, the text says 2 of 5. The fields hold succeeded 3, failed 1 and
    // notStarted 1, and the percentage is 4 * 100 / 5 = 80.
    json::Object fields{{"title", title},
                        {"succeeded", static_cast<long long>(succeeded_ + legacy_)},
                        {"failed", static_cast<long long>(failed_ + uncertain_)},
                        {"notStarted", static_cast<long long>(n - processed_)}};
    // Green needs every protocol to have plainly succeeded; a single legacy acknowledgement is
    // enough for the warning form.
    if (succeeded_ == n) {
      fields.set("color", "success");
      fields.set("ico", "fas fa-check fa-lg");
      fields.set("hide", 3000);
    } else {
      fields.set("color", "danger");
      fields.set("ico", "fas fa-exclamation-triangle fa-lg");
      const Message* single = single_ ? &*single_ : nullptr;
      text += " " + protocolNoticeDetails(single, static_cast<int>(failed_), static_cast<int>(uncertain_),
                                          static_cast<int>(legacy_), static_cast<int>(n - processed_));
    }
    if (legacy_ > 0) fields.set("legacyAck", true);
    if (uncertain_ > 0) fields.set("uncertain", true);
    progress(text, processed_ * 100 / n, fields);
  }

  JobContext& job_;
  std::vector<int64_t> ids_;
  bool send_;
  std::vector<std::string> credentials_;
  json::Value messID_;
  ProtocolTechnical technical_;
  std::optional<Message> single_;
  int64_t succeeded_ = 0, failed_ = 0, uncertain_ = 0, legacy_ = 0, processed_ = 0;
};

}  // namespace

// Returns an error only when no valid id is left. Failures of single protocols are reported
// through messages, and the job itself still returns success.
Result<void> runProtocolBatch(JobContext& job, const ProtocolBatchPrepare& prepare) {
  std::vector<int64_t> ids = protocolIDs(job.data.find("list"));
  if (ids.empty()) return fail(msg::kBatchNoIDs);
  Batch(job, std::move(ids)).run(prepare);
  return {};
}

}  // namespace molvex::pelorin
