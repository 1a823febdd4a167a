// The job commands "publicPro" and "removeProt": for one FGIS draft id the
// step of the protocol batch driver asks FGIS to publish or to delete the
// draft, confirms the result in FGIS, then tells the laboratory server and
// verifies what it recorded. Both writes are bracketed by a receipt under
// "<command>:<FGIS id>" in the connection's reconciliation journal: a
// publication is never sent twice, a deletion is repeated only while FGIS
// still shows the record as a draft, and the laboratory server is told
// again until it confirms.
// Everything here runs on the job's single task; the pure helpers are safe
// on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "pelorin/wire/message.h"
#include "pelorin/fgis/protocol_batch.h"
#include "pelorin/wire/transport.h"
#include "pelorin/fgis/receipts.h"

namespace molvex::pelorin {

struct JobTable;
class Session;
class SyncReceipts;

inline constexpr std::string_view kPublishDraft = "publicPro";
inline constexpr std::string_view kRemoveDraft = "removeProt";

// One FGIS publication or deletion request.
struct ProtocolDraftChangeResult {
  bool confirmed = false;  // FGIS confirmed the change
  bool refused = false;    // FGIS refused definitely; nothing changed
  std::string number;      // from FGIS's answer; may be empty
  std::string detail;      // readable detail of an unconfirmed or refused request
};

// The FGIS card of a record as read: card may be set together with err (a
// card FGIS did not confirm); httpErr holds a reply outside 2xx.
struct ProtocolDraftCard {
  std::optional<Message> card;
  std::optional<Error> err;
  HTTPError httpErr;
};

// What the laboratory server links to an FGIS record.
struct DraftLocalID {
  int64_t id = 0;      // the laboratory protocol; 0 = none
  bool known = false;  // the answer was usable
};

// The whole step for one id (action "publicPro" or "removeProt"); the
// outcome's number is the one gathered on the way, its external id the id.
ProtocolOutcome changeProtocolDraft(Session& session, const Context& ctx, std::string_view action, int64_t id,
                                    SyncReceipts& journal);

ProtocolDraftCard protocolDraftDetails(Session& session, const Context& ctx, int64_t id);
ProtocolDraftChangeResult requestProtocolDraftChange(Session& session, const Context& ctx, std::string_view action,
                                                     int64_t id);
// The laboratory server's side after FGIS confirmed the change.
ProtocolOutcome saveProtocolDraftChange(Session& session, const Context& ctx, std::string_view action, int64_t fid,
                                        SyncReceipts& journal);
DraftLocalID readDraftLocalID(Session& session, const Context& ctx, int64_t fid);

// The protocol number of a card (from "requisites", else the top level),
// cleaned as a user text; only strings count. card may be null.
std::string protocolDraftNumber(const Message* card);
// Status 20 in "requisites"."dataStatus"."id" and no publication date.
bool protocolDraftIsDraft(const Message& card);
// The HTTP status found in the error's chain, 0 when none.
int protocolHTTPStatus(const Error& err);
// message, or "message. detail" when there is a detail.
Error withFGISDetail(std::string_view message, std::string_view detail);
// Trimmed, nothing, "[]", "{}" or "null" (and "true" when trueIsEmpty).
bool emptyRawAnswer(std::string_view body, bool trueIsEmpty = false);

struct JobContext;
// The job of "publicPro" or "removeProt" (job.name): the protocol batch over
// job.data's "list" with changeProtocolDraft as its step.
Result<void> runDraftChanges(JobContext& job);

// Registers "publicPro" and "removeProt" with the bridge.
void registerPublication(JobTable& table);

}  // namespace molvex::pelorin
