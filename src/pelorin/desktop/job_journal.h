// The journal rows of the bridge's jobs: what a job's handler sends to the
// page, its typed results and its end become the job's running entry, its
// per-item rows and its final row, each built once as a journal event.
//
// Thread-safety: a journal belongs to its job and is called in the job's
// order (session/job.h); record is called from there, never under a lock
// of the journal's own.
#pragma once

#include <functional>

#include "pelorin/session/job.h"

namespace molvex::pelorin {

// Opens the journal of each job; its rows go to record. A job whose entry
// makes no rows (JournalKind::None) records nothing.
JobJournals jobJournals(std::function<void(const Event&)> record);

}  // namespace molvex::pelorin
