// The storage package: the storage service of the archive and backup
// editions and of worker mode. One App per process keeps the settings file
// with its secrets in the system keychain, the job records of the long runs
// and the archive-folder rules, and answers the settings, status and
// background calls; its faces ArchiveService, Signing and BackupService
// answer their subsystems' calls on the same state. registerStorage binds
// them all for the pages, the JournalExporter saves the journal's workbooks,
// runScheduler runs the archive sync in the window process and runWorker
// runs one module in a worker. Users' sentences are in messages.h.
//
// Thread-safety: the methods of App and its faces may be called from any
// thread, several at once; they take their locks in one documented order
// (locks.h). Nothing is
// cached: every operation reads "settings.json" afresh, so the window
// process and its workers see each other's saves.
#pragma once

#include "storage/app.h"               // IWYU pragma: export
#include "storage/archive_service.h"   // IWYU pragma: export
#include "storage/backup_service.h"    // IWYU pragma: export
#include "storage/archive_sync.h"      // IWYU pragma: export
#include "storage/bindings.h"          // IWYU pragma: export
#include "storage/journal_exporter.h"  // IWYU pragma: export
#include "storage/messages.h"          // IWYU pragma: export
#include "storage/signing.h"           // IWYU pragma: export
#include "storage/worker.h"            // IWYU pragma: export
