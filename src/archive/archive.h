// The archive package: the laboratory's local electronic archive of signed
// document packages. A Store keeps one folder per revision of a test
// protocol under one root, with the journal of what happened to each
// (imports, exports, issues, destructions by act); the Policy says what of a
// server package is kept and for how long; json.h gives the records' JSON
// forms. Users' sentences are in messages.h.
//
// Thread-safety: Store and Policy are plain values, safe to copy and to use
// from any thread; the package starts no tasks that outlive a call (an
// ImportBatch flushes on threads it joins before it returns) and takes no
// in-process lock.
// Changes to one revision are serialised across processes by its lock file.
// Everything below archive/detail/ is the package's own.
#pragma once

#include "archive/entry_list.h"  // IWYU pragma: export
#include "archive/json.h"        // IWYU pragma: export
#include "archive/messages.h"    // IWYU pragma: export
#include "archive/policy.h"      // IWYU pragma: export
#include "archive/store.h"       // IWYU pragma: export
