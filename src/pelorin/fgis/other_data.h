// The job command "sendOtherData": verifications and absences prepared by
// the laboratory server written into the FGIS cards, each FGIS write
// bracketed by a receipt of the reconciliation journal.
#pragma once

#include "base/error.h"

namespace molvex::pelorin {

struct JobTable;
struct JobContext;

void registerOtherData(JobTable& table);

// The handler itself, on the job's task.
Result<void> runOtherData(JobContext& job);

}  // namespace molvex::pelorin
