// Journal files and files placed outside the archive: staging a journal
// record, reading the journal folder, checking an export destination against
// the export boundary, staging the issued file beside it, publishing a staged
// file without ever overwriting, and hashing a package file while copying
// it. Functions only; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/store.h"
#include "base/context.h"
#include "platform/fs/layer.h"
#include "platform/fs/stage.h"

namespace molvex::archive::detail {

// A new file in folder named as name says (a file whatever its kind),
// created exclusively (0600, never through a link), open for writing.
struct TempFile {
  std::string path;
  fs::Fd fd;
};
Result<TempFile> createTempFile(const std::string& folder, fs::StageName name);

// Creates folder/".event-<random>" (0600) holding the event; the caller
// renames it into place. Nothing is left behind on failure.
Result<std::string> stageEvent(const std::string& folder, const Event& e);
// The "event-*.json" records of the journal folder in file-name order.
Result<std::vector<Event>> readJournalEvents(const Context& ctx, const std::string& folder);

// The final path of an export: outside the boundary, parent resolved.
Result<std::string> exportPath(const std::string& boundary, const std::string& destination);

// An issued file staged beside its destination, not yet published.
struct StagedExport {
  Entry entry;
  std::string journal;      // the "events" folder of the root
  std::string temp;         // ".molvex-export-<random>" beside the destination
  std::string destination;  // the final path
  IssueKinds kinds;         // issued kinds; null for the whole package
};
// Checks the destination, creates the temporary file beside it and fills it
// with the issued form of the revision (kinds already normalised). On
// failure nothing is left; on success the caller removes temp.
Result<StagedExport> stageExport(const Store& store, const std::string& id, const std::string& destination,
                                 const IssueKinds& kinds);

// Removes a file of ours on every way out unless kept.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit();
  void keep() { path_.clear(); }

 private:
  std::string path_;
};

// present: a file now stands at the destination (also after a failure that
// could not remove it).
struct Published {
  bool present = false;
  std::optional<Error> error;
};
Published publishExport(const std::string& source, const std::string& destination);

// Copies a package file (a regular file of at most 1 GiB, links followed)
// into sink while hashing it; the lower-case hex digest.
using Sink = std::function<Result<void>(std::string_view chunk)>;
Result<std::string> readPackageHash(const std::string& source, const Sink& sink);

// readPackageHash into fd, then fd flushed (after a good copy, unless the
// caller flushes it later) and closed always. digest is set whenever the
// copy itself succeeded.
struct Copied {
  std::string digest;
  std::optional<Error> error;
};
Copied copyPackage(const std::string& source, fs::Fd fd, bool flush = true);

}  // namespace molvex::archive::detail
