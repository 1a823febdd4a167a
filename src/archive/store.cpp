/*
 * Answers questions about the archive from its files and carries out retention changes and
 * destructions. Reads combine the package records with the destruction records, so a revision that
 * has a destruction record no longer counts as live. Changes take the revision lock and read again
 * what they learned before holding it. Destruction has two steps: destroy saves a pending record
 * and hands it to finishDestruction, and resumeDestructions takes leftover pending records through
 * that same second step.
 */
#include "archive/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "archive/detail/exporting.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/listing.h"
#include "archive/detail/record.h"
#include "archive/detail/signatures.h"
#include "archive/detail/texts.h"
#include "archive/entry_list.h"
#include "archive/messages.h"
#include "base/path.h"
#include "base/text.h"
#include "platform/fs/layer.h"

namespace molvex::archive {

using namespace detail;

const Error ErrDestroyed(msg::kDestroyed, ErrorKind::NotFound);

Result<std::string> Store::root() const {
  if (trimSpace(Root).empty()) return fail(msg::kNoArchiveFolder, ErrorKind::Invalid);
  return path::absolute(Root);
}

Result<EntryList> Store::listEntries() const {
  const std::string r = MX_TRY(root());
  DestructionMap destroyed = MX_TRY(listDestructions(r));
  return listLiveEntries(r, destroyed);
}

Result<std::vector<Entry>> Store::list() const {
  EntryList listed = MX_TRY(listEntries());
  return listed.entries();
}

Result<Entry> Store::get(const std::string& id) const {
  const std::string r = MX_TRY(root());
  Record rec = MX_TRY(liveRecord(r, id));
  Entry e = MX_TRY(withRetention(r, std::move(rec.entry)));
  return withLocalSignatures(r, std::move(e));
}

namespace {

bool packageUnavailable(const std::string& file) {
  // lstat does not follow links, so a symbolic link in place of the package counts as unavailable,
  // as does any stat error. A file of exactly 1,073,741,824 bytes still passes; its contents are
  // not read.
  auto st = fs::current().lstat(file);
  if (!st) return true;
  return st->type != fs::FileType::Regular || st->size == 0 || st->size > static_cast<uint64_t>(kMaxPackageSize);
}

}  // namespace

Result<std::vector<Revision>> Store::knownRevisions() const {
  const std::string r = MX_TRY(root());
  DestructionMap destroyed = MX_TRY(listDestructions(r));
  std::vector<Record> records = MX_TRY(activeRecords(r, destroyed));
  std::vector<Revision> out;
  out.reserve(destroyed.size() + records.size());
  for (const auto& [id, d] : destroyed) {
    Revision rev{d.revision.SourceID, d.revision.Version, d.revision.Number};
    rev.Destroyed = true;
    out.push_back(std::move(rev));
  }
  for (const Record& rec : records) {
    Revision rev = entryRevision(rec.entry);
    rev.PackageUnavailable = packageUnavailable(path::join({r, kPackagesDir, rec.entry.ID, kPackageFile}));
    out.push_back(std::move(rev));
  }
  return out;
}

Result<std::vector<Event>> Store::events() const {
  const std::string r = MX_TRY(root());
  DestructionMap destroyed = MX_TRY(listDestructions(r));
  std::vector<Record> records = MX_TRY(activeRecords(r, destroyed));
  std::vector<Event> out = MX_TRY(readJournalEvents(Context::background(), path::join({r, kEventsDir})));
  for (Record& rec : records) out.push_back(std::move(rec.ImportEvent));
  for (auto& [id, d] : destroyed) {
    // The import event of a destroyed revision comes from its destruction record, because the
    // package folder that held it goes.
    out.push_back(std::move(d.Receipt));
    out.push_back(std::move(d.event));
  }
  // Events with equal times keep the order they were appended in: journal, live imports,
  // destructions. An absent At compares below every time and so lands at the end.
  std::stable_sort(out.begin(), out.end(), [](const Event& a, const Event& b) { return a.At > b.At; });
  return out;
}

Result<filelock::Lock> Store::lockEntry(const std::string& id) const {
  const std::string r = MX_TRY(root());
  // The lock belongs to the revision, not to the folder id, so the record is read first to learn
  // which lock to take. That reading may be stale once the wait ends, so the holder must read the
  // record again.
  Record rec = MX_TRY(liveRecord(r, id));
  return lockRevision(r, entryRevision(rec.entry), true);
}

Result<Retention> Store::setRetention(const std::string& id, const RetentionRequest& request, const std::string& actor,
                                      Time now) const {
  Retention next{std::string(trimSpace(request.Until)), std::string(trimSpace(request.Basis)),
                 std::string(trimSpace(actor)), now};
  if (!validDate(next.Until) || !validIssueText(next.Basis, kLongTextLimit) || next.Actor.empty() || !now)
    return fail(msg::kRetentionForm, ErrorKind::Invalid);
  filelock::Lock lock = MX_TRY(lockEntry(id));
  const std::string r = MX_TRY(root());
  MX_CHECK(liveRecord(r, id));

  RetentionDocument doc{next, {}};
  if (auto previous = readRetention(r, id)) doc.PreviousBases = previous->basisHistory(next.Basis);
  const std::string file = path::join({r, kPackagesDir, id, kRetentionFile});
  if (auto saved = saveLifecycleJSON(file, toJSON(doc)); !saved)
    return fail(saved.error().wrap(msg::kSaveRetentionPrefix));
  return next;
}

Result<Event> Store::destroy(const std::string& id, const DestroyRequest& request, const std::string& actor,
                             Time now) const {
  const std::string actDate(trimSpace(request.ActDate));
  const std::string actNumber(trimSpace(request.ActNumber));
  const std::string basis(trimSpace(request.Basis));
  const std::string confirm(trimSpace(request.ConfirmNumber));
  const std::string who(trimSpace(actor));
  if (!validIssueText(actNumber, kShortTextLimit) || !validIssueText(basis, kLongTextLimit) || who.empty() ||
      confirm.empty())
    return fail(msg::kDestroyForm, ErrorKind::Invalid);
  if (!now || !validDate(actDate)) return fail(msg::kActDate, ErrorKind::Invalid);
  const std::string today = localDate(*now);
  // Fixed-width YYYY-MM-DD strings compare in date order, here and in the retention test below.
  if (actDate > today) return fail(msg::kActDate, ErrorKind::Invalid);

  const std::string r = MX_TRY(root());
  const std::string packages = path::join({r, kPackagesDir});
  Revision revision;
  // The revision is needed to choose the lock, so it is looked up without one. liveRecord would
  // refuse a revision that has a destruction record, hence readRecord; when the folder is already
  // gone, the destruction record supplies the revision, so the same act can be repeated.
  if (auto rec = readRecord(packages, id)) {
    revision = entryRevision(rec->entry);
  } else if (isNotExist(rec.error())) {
    DestructionMap all = MX_TRY(listDestructions(r));
    auto it = all.find(id);
    if (it == all.end()) return fail(rec.error());
    revision = it->second.revision;
  } else {
    return fail(rec.error());
  }
  if (confirm != revision.Number) return fail(msg::kConfirmMismatch, ErrorKind::Invalid);

  filelock::Lock lock = MX_TRY(lockRevision(r, revision, true));
  const std::string key = revisionKey(revision);
  if (auto existing = readDestruction(r, key)) {
    const Event& e = existing->event;
    // Actor and time are not compared: the same act entered later or by someone else continues
    // from the stored record.
    if (e.EntryID == id && e.ActNumber == actNumber && e.ActDate == actDate && e.Basis == basis)
      return finishDestruction(r, std::move(*existing));
    return fail(msg::kOtherAct, ErrorKind::Exists);
  } else if (!isNotExist(existing.error())) {
    return fail(existing.error());
  }

  Record rec = MX_TRY(readRecord(packages, id));
  std::optional<Retention> retention;
  std::vector<FormSuggestion> earlier;
  // The retention file takes precedence over the period in the import record. Only its absence
  // allows that fallback; any other read error stops the destruction.
  if (auto doc = readRetention(r, id)) {
    retention = doc->retention;
    earlier = doc->PreviousBases;
  } else if (isNotExist(doc.error())) {
    retention = rec.entry.Retention;
  } else {
    return fail(doc.error());
  }
  if (!retention) return fail(msg::kNoRetention, ErrorKind::Invalid);
  // Until is the last day of keeping, so both comparisons are strict. With Until 2030-05-10, an
  // act dated 2030-05-10 is refused even on 2030-05-11, while one dated 2030-05-11 passes that
  // day.
  if (!(retention->Until < today) || !(retention->Until < actDate))
    return fail(msg::kRetentionNotOver, ErrorKind::Invalid);

  if (auto synced = syncArchiveDirectory(path::join({r, kEventsDir})); !synced && !isNotExist(synced.error()))
    return fail(synced.error().wrap(msg::kSyncJournalPrefix));

  Destruction d;
  d.revision = Revision{revision.SourceID, revision.Version, revision.Number};
  d.event.Kind = "destroy_pending";
  d.event.Detail = eventDetail(revision.Number, revision.Version);
  d.event.At = *now;
  d.event.EntryID = id;
  d.event.Actor = who;
  d.event.Basis = basis;
  d.event.ActNumber = actNumber;
  d.event.ActDate = actDate;
  d.event.RetainUntil = retention->Until;
  // The import event, the retention and the earlier bases are copied into the record, since their
  // sources in the package folder are about to go.
  d.Receipt = rec.ImportEvent;
  d.retention = *retention;
  d.PreviousRetentionBases = std::move(earlier);
  // Once this file is saved, the destruction no longer depends on this call: a crash afterwards
  // leaves a pending record that resumeDestructions can complete. A refusal before it leaves the
  // package folder in place.
  if (auto saved = saveLifecycleJSON(path::join({r, kLifecycleDir, key + ".json"}), toJSON(d)); !saved)
    return fail(saved.error().wrap(msg::kRegisterActPrefix));
  crashPoint("destroy-registered");
  return finishDestruction(r, std::move(d));
}

Result<void> Store::resumeDestructions() const {
  const std::string r = MX_TRY(root());
  DestructionMap all = MX_TRY(listDestructions(r));
  std::vector<Error> errors;
  for (const auto& [id, d] : all) {
    if (d.event.Kind != "destroy_pending") continue;
    // Passing false means not waiting; a busy revision is skipped without an error, and any other
    // lock failure is collected while the loop goes on.
    auto lock = lockRevision(r, d.revision, false);
    if (!lock) {
      if (!lock.error().is(filelock::ErrBusy)) errors.push_back(lock.error());
      continue;
    }
    // The list was read without the lock and another process may have finished this destruction
    // since, so the record is read afresh.
    auto again = readDestruction(r, revisionKey(d.revision));
    if (!again) {
      errors.push_back(again.error());
      continue;
    }
    if (auto done = finishDestruction(r, std::move(*again)); !done) errors.push_back(done.error());
  }
  if (errors.empty()) return {};
  return fail(Error::join(std::move(errors)));
}

}  // namespace molvex::archive
