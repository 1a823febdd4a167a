// The driver of the protocol batch commands ("sendProt", "publicPro",
// "removeProt"): the list of ids, the reconciliation journal held for the
// whole batch, one step per id with "editMessage" progress, one
// "protocolResult" per id, the counters and the summary. Each id's result
// goes to the job's journal (JobContext::protocolResult) as it is, before
// its message; the driver reports nothing else. Also
// the small readers every protocol step shares: ids, the reply tests, the
// error composition and the draft query.
// A batch runs on its job's single task; the pure functions are safe on
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "pelorin/wire/message.h"
#include "pelorin/wire/transport.h"
#include "pelorin/fgis/receipts.h"

namespace molvex::pelorin {

struct JobContext;
class SyncReceipts;

// The result of one step for one id. uncertain and stopBatch come only with
// err; legacyACK only without it.
struct ProtocolOutcome {
  std::optional<Error> err;  // the complete sentence shown to the user
  std::string number;        // may be empty
  int64_t externalID = 0;    // the FGIS draft id the step knows of
  bool uncertain = false;    // the write may have happened; the receipt stays
  bool stopBatch = false;    // a journal write failed; the batch stops after this id
  bool legacyACK = false;    // a removal acknowledged without a receipt
};

// Canonical decimal int64 > 0 of sessionText(v), else 0 (" 12 " is 12,
// "05", "+5", "5.0", "1e3" are 0).
int64_t protocolID(const json::Value* v);
inline int64_t protocolID(const json::Value& v) { return protocolID(&v); }
// The valid ids of a list, repeats dropped, first occurrence kept; anything
// but a list gives none.
std::vector<int64_t> protocolIDs(const json::Value* v);

// The laboratory server's reply test ("ok"/"success" false, a truthy
// "error", a failing "status").
bool protocolReplyFailed(const json::Value& reply);
// FGIS replies: the above, or non-empty "errors", "violations",
// "fieldErrors" at the top level or in "data".
bool fgisProtocolReplyFailed(const json::Value& reply);
// True only for HTTP 400, 401, 403, 404, 405, 413, 415, 422: the write
// definitely did not happen.
bool protocolWriteRefused(const Error& err);

// "operation (HTTP n). details" for a reply outside 2xx (details from the
// error body in httpErr), else "operation. details" from reply, else
// "operation. cause" with err kept reachable, else the operation alone.
// A head beginning "ФГИС " takes its details from the FGIS error text.
Error protocolRequestError(std::string_view operation, const std::optional<Error>& err, const HTTPError* httpErr,
                           const json::Value* reply);
inline Error protocolRequestError(std::string_view operation, const Result<void>& r, const HTTPError& httpErr,
                                  const json::Value* reply) {
  return protocolRequestError(operation, r ? std::nullopt : std::optional<Error>(r.error()), &httpErr, reply);
}

// The FGIS draft-list query (status 20) with a page size and, when given,
// a protocol number.
json::Object protocolDraftQuery(int64_t limit, const std::optional<std::string>& number);

// The five HTML escapes of a progress text ("&", "<", ">", "'", '"').
std::string escapeProgressText(std::string_view text);

// Progress inside a batch: an "editMessage" with the text, the percentage
// and each of fields copied in.
using ProtocolProgress = std::function<void(std::string_view text, int64_t percent, const json::Object& fields)>;
using ProtocolStep = std::function<ProtocolOutcome(int64_t id)>;

struct ProtocolBatchSteps {
  ProtocolStep step;
  std::function<void()> close;  // may be empty; runs after the summary, before the journal is released
};

// Builds the batch's step once the journal is open, before the first id.
// ids are the batch's ids in order; the journal stays open and locked
// until the batch ends.
using ProtocolBatchPrepare = std::function<ProtocolBatchSteps(JobContext& job, const std::vector<int64_t>& ids,
                                                              SyncReceipts& journal, const ProtocolProgress& progress)>;

// Runs the batch command job.name ("sendProt", "publicPro", "removeProt")
// over job.data's "list": "Выберите протоколы для обработки" when it holds no
// id (nothing sent); otherwise every failure is reported per id and the
// result is success. Everything goes through job.emit, and each id's result
// through job.protocolResult too; a result that failed, is uncertain or is
// a legacy acknowledgement gives its row the technical record of the id's
// last FGIS request (never the page). "publicPro" and "removeProt" end with
// {"cmd":"getDraft"} unless cancelled or uncertain.
Result<void> runProtocolBatch(JobContext& job, const ProtocolBatchPrepare& prepare);
// The message that ends a batch's delivery to the page ("reload the drafts").
inline constexpr const char* kProtocolBatchDone = "getDraft";

}  // namespace molvex::pelorin
