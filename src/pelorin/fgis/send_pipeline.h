// The step of "sendProt": per laboratory protocol the package the
// laboratory server prepares, the signed scan uploaded to FGIS storage, the
// FGIS draft and its link on the laboratory server. Every FGIS create is
// bracketed by a "sendProt:<id>" receipt of the reconciliation journal, and
// an id with a receipt is only reconciled, never created again. The batch
// preparation (packages, missing numbers, scans) runs once per batch.
// Also the readers that publication and removal share. Everything runs on
// the batch's task.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "pelorin/wire/message.h"
#include "pelorin/fgis/protocol_batch.h"
#include "pelorin/fgis/receipts.h"

namespace molvex::pelorin {

class Session;

// The batch's step and the close function of its scan file; of the type
// ProtocolBatchPrepare.
ProtocolBatchSteps prepareProtocolBatch(JobContext& job, const std::vector<int64_t>& ids, SyncReceipts& journal,
                                        const ProtocolProgress& progress);

// "api/v1/rpi/common/protocols/<id>".
std::string protocolRoute(int64_t id);
// YYYY-MM-DD from YYYY-MM-DD or DD.MM.YYYY (a time after "T" or a blank
// ignored) of a real day; else "".
std::string protocolDate(const json::Value* value);
// The card's publication date ("sendDate", then "requisites"."sendDate";
// strings only), trimmed; "" for a draft.
std::string protocolPublishDate(const json::Value& card);

struct ProtocolLink {
  int64_t status = 0;   // the laboratory's protocol status, 0 when unknown
  bool linked = false;  // the laboratory protocol points at the FGIS draft
};
// POST "laboratory/protocols/info" {"id": id}.
ProtocolLink readProtocolLink(const Context& ctx, Session& session, int64_t id, int64_t fgisID);

// A package or the laboratory's refusal: the package also with an error
// when the value was an object (its number stays readable).
struct PreparedProtocol {
  std::optional<json::Object> package;
  std::optional<Error> err;
};
PreparedProtocol preparedProtocol(const json::Value* value);

// The text the page gets for a laboratory refusal that fails the check.
inline constexpr const char* kHiddenLaboratoryRefusal =
    "Molvex отклонил подготовку протокола. Пояснение Molvex не показано: оно пустое, длиннее 1024 байт или "
    "содержит разметку или перенос строки";

}  // namespace molvex::pelorin
