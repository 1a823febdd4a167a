// The archive face of the storage service: the sync with the laboratory
// server, the journal, issues of archived packages, retention and
// destruction, and (to come) transfer. Built on an App, it shares the App's
// settings, folder rules, job records and locks: readers take archiveDataMu shared,
// the sync takes mu and the settings lock only while it starts and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archivepull/archivepull.h"
#include "base/bindings.h"
#include "base/context.h"
#include "base/error.h"
#include "base/release.h"
#include "storage/app.h"
#include "storage/archive_issues.h"
#include "storage/settings.h"

namespace molvex::storage {

class ArchiveService {
 public:
  explicit ArchiveService(App& app);

  // Bound methods.
  // The pull's result together with its error (the counts stay meaningful
  // when it failed).
  archivepull::Outcome SyncArchive(const Context& ctx);
  Result<std::vector<archive::Entry>> ListArchive();
  // The same list in its compact form, which the bound method answers from.
  Result<archive::EntryList> listArchiveEntries();
  Result<std::vector<archive::Event>> ListArchiveEvents();
  Result<archive::IssueResult> ExportArchive(const Context& ctx, const std::string& entryID,
                                             const archive::IssueRequest& request);
  Result<archive::IssueResult> ExportArchiveToDirectory(const std::string& entryID, const std::string& folder,
                                                        const archive::IssueRequest& request);
  Result<archive::Event> ConfirmArchiveIssue(const std::string& issueID);

  // Bound methods of the archive's records (archive_records.cpp).
  Result<archive::FormSuggestions> GetArchiveFormSuggestions(const Context& ctx);
  Result<archive::Event> CancelArchiveIssue(const std::string& issueID, const std::string& basis);
  Result<archive::Retention> SetArchiveRetention(const std::string& entryID, const archive::RetentionRequest& request);
  Result<archive::Event> DestroyArchive(const std::string& entryID, const archive::DestroyRequest& request);

  // True when a loaded launchd agent handles the archive schedule.
  bool archiveScheduleEnabled(const Context& ctx);
  // The person the journal names: the account running the program, or
  // "Локальный пользователь" when it has no name.
  std::string localActor();
  // The enabled archive's settings (mu held while they are read), and its
  // store built anew from them; the signing face uses both too.
  Result<Settings> enabledArchiveSettings();
  Result<archive::Store> archiveStore();

 private:
  // The destination gets the entry and answers a path ("" when the user
  // cancelled).
  using IssueDestination = std::function<Result<std::string>(const archive::Entry&)>;

  // mu and the settings lock, retried every 200 ms without blocking the
  // process while the context lives; the release unlocks both.
  Result<Release> lockArchiveSyncSettings(const Context& ctx);
  // A storage root whose file system refuses locks starts no sync: e
  // (storageLockError) goes into the "archive" record too, for the page,
  // and is returned (joined with a failure to write it). Any other error is
  // returned as it is.
  Error recordRefusedLock(const Error& e);
  Result<archive::IssueResult> prepareArchiveIssue(const std::string& entryID, const IssueDestination& destination,
                                                   const archive::IssueRequest& request);

  detail::Core& core_;
};

// Binds the archive face's methods for the pages; the App must outlive the
// table.
void registerArchiveService(BindingTable& table, App& app);
// The bound methods of the archive's records; registerArchiveService calls
// it.
void registerArchiveRecords(BindingTable& table, const std::shared_ptr<ArchiveService>& face);

}  // namespace molvex::storage
