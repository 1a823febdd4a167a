// The job commands "getDrafts" (the laboratory's FGIS drafts, completed
// with the laboratory server's data) and "sendProt" (the batch driver over
// the send pipeline).
#pragma once

#include "base/error.h"

namespace molvex::pelorin {

struct JobTable;
struct JobContext;

void registerProtocolCommands(JobTable& table);

// "getDrafts": {"cmd":"getDrafts","status":"loading"} first and
// {"cmd":"getDrafts","status":"loaded","rows":[…]} on every way out.
Result<void> protocolDraftList(JobContext& job);

}  // namespace molvex::pelorin
