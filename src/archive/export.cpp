// Export of a whole package to a file outside the archive, with its journal
// record.
#include "archive/detail/exporting.h"
#include "archive/detail/record.h"
#include "archive/messages.h"
#include "archive/store.h"
#include "base/path.h"
#include "base/quote.h"
#include "platform/fs/layer.h"

namespace molvex::archive {

using namespace detail;

Result<void> Store::exportPackage(const std::string& id, const std::string& destination) const {
  filelock::Lock lock = MX_TRY(lockEntry(id));
  StagedExport staged = MX_TRY(stageExport(*this, id, destination, std::nullopt));
  RemoveOnExit stagedFile(staged.temp);

  Event e;
  e.Kind = "export";
  e.Detail = eventDetail(staged.entry.Number, staged.entry.Version);
  e.At = systemClock().now();
  const std::string recordTemp = MX_TRY(stageEvent(staged.journal, e));
  RemoveOnExit recordFile(recordTemp);

  Published published = publishExport(staged.temp, staged.destination);
  if (published.error) return fail(published.error->wrap(msg::kCreateIssuedPrefix));

  // ".event-<random>" becomes "event-<random>.json".
  const std::string name = path::base(recordTemp).substr(1) + ".json";
  fs::FileSystem& fs = fs::current();
  if (auto renamed = fs.rename(recordTemp, path::join({staged.journal, name})); !renamed) {
    Error err = renamed.error().wrap(msg::kSaveIssueRecordPrefix);
    if (auto removed = fs.unlink(staged.destination); !removed) err = Error::join({err, removed.error()});
    return fail(err);
  }
  recordFile.keep();
  // The copy and its record stand; only their flush to disk is in doubt.
  if (auto synced = fs.syncFolder(staged.journal); !synced)
    return fail(synced.error().wrap(msg::kSaveIssueRecordPrefix));
  return {};
}

}  // namespace molvex::archive
