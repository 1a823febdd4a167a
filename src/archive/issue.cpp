// Issue to recipients: the request, the preparation of the issued file with
// its two-step journal record, and the closing of an issue, once, as
// delivered or cancelled.
#include "archive/detail/issue.h"

#include <cerrno>
#include <optional>

#include "archive/detail/codec.h"
#include "archive/detail/exporting.h"
#include "archive/detail/issued.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/record.h"
#include "archive/detail/texts.h"
#include "archive/messages.h"
#include "archive/store.h"
#include "base/encoding.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"

namespace molvex::archive {

using namespace detail;

// Each text is trimmed before its length is checked, so outer spaces neither count towards the
// limit nor reach the journal. The first bad field decides the error: recipient, basis, then
// documents.
Result<IssueRequest> IssueRequest::normalize() const {
  IssueRequest out;
  out.Recipient = std::string(trimSpace(Recipient));
  if (!validIssueText(out.Recipient, kShortTextLimit)) return fail(msg::kIssueRecipient, ErrorKind::Invalid);
  out.Basis = std::string(trimSpace(Basis));
  if (!validIssueText(out.Basis, kLongTextLimit)) return fail(msg::kIssueBasis, ErrorKind::Invalid);
  out.Documents = MX_TRY(normalizeIssueDocuments(Documents));
  return out;
}

// Writes the record as pending, publishes the file, then rewrites the record as prepared. A kill
// in between leaves a pending record, which cancelIssue can close and confirmIssue refuses.
Result<IssueResult> Store::prepareIssue(const std::string& id, const std::string& destination,
                                        const IssueRequest& request, const std::string& actor) const {
  const IssueRequest req = MX_TRY(request.normalize());
  if (trimSpace(actor).empty()) return fail(msg::kNoIssueActor, ErrorKind::Invalid);
  // Held until return. closeIssue locks the entry named in the record, so it cannot close this
  // issue halfway through its preparation.
  filelock::Lock lock = MX_TRY(lockEntry(id));
  StagedExport staged = MX_TRY(stageExport(*this, id, destination, req.Documents));
  RemoveOnExit stagedFile(staged.temp);

  // The random source never fails quietly: it aborts the process instead.
  const std::string issueID = hexEncode(randomBytes(16));
  Event e;
  e.Kind = kIssuePending;
  e.Detail = eventDetail(staged.entry.Number, staged.entry.Version);
  e.At = systemClock().now();
  e.IssueID = issueID;
  e.EntryID = staged.entry.ID;
  e.Recipient = req.Recipient;
  e.Basis = req.Basis;
  e.Actor = actor;
  // Only the last path component is recorded; the journal does not tell which folder the file went
  // to.
  e.FileName = path::base(staged.destination);
  if (staged.kinds) e.IssueDocuments = *staged.kinds;
  const std::string record = path::join({staged.journal, issueRecordName(issueID)});
  if (auto saved = saveIssueEvent(record, e); !saved) return fail(saved.error().wrap(msg::kPrepareIssueRecordPrefix));
  crashPoint("issue-pending");

  // From here a file may stand at the destination, so failures below must weigh the file and the
  // record together.
  Published published = publishExport(staged.temp, staged.destination);
  if (published.error) {
    Error err = published.error->wrap(published.error->sysErrno() == EEXIST ? msg::kIssuedFileExistsPrefix
                                                                            : msg::kCreateIssuedPrefix);
    // With a file that may stand at the destination the started issue stays,
    // so that the user can cancel it.
    if (!published.present) {
      if (auto removed = removeIfExists(record); !removed) err = Error::join({err, removed.error()});
    }
    return fail(err);
  }

  // The same event goes to the same path again; only its kind and time change.
  e.Kind = kIssuePrepared;
  e.At = systemClock().now();
  if (auto saved = saveIssueEvent(record, e); !saved) {
    Error err = saved.error().wrap(msg::kSaveIssueRecordPrefix);
    // The file goes first. If it cannot be removed, the record stays, so that the journal still
    // accounts for the file and the issue can be cancelled.
    if (auto removed = removeIfExists(staged.destination); !removed) {
      err = Error::join({err, removed.error()});
    } else if (auto gone = removeIfExists(record); !gone) {
      err = Error::join({err, gone.error()});
    }
    return fail(err);
  }
  return IssueResult{staged.destination, issueID};
}

namespace {

// validEvent also gets the file's base name, so a record is judged together with the name it lies
// under.
Result<Event> readIssueRecord(const std::string& path) {
  auto v = readJSONFile(path, true);
  if (!v) return fail(v.error().wrap(msg::kReadIssueRecordPrefix));
  Event e;
  if (auto decoded = decode(*v, e, false); !decoded) return fail(decoded.error().wrap(msg::kReadIssueRecordPrefix));
  if (!validEvent(path::base(path), e)) return fail(msg::kBadIssueRecord, ErrorKind::Corrupt);
  return e;
}

// The stored outcome, its error, or nothing when there is none yet.
std::optional<Result<Event>> storedOutcome(const std::string& path, std::string_view kind) {
  // Only a missing outcome counts as still open. Another read error is handed back as the result
  // and stops the closing.
  auto stored = readIssueOutcome(path, kind);
  if (!stored && isNotExist(stored.error())) return std::nullopt;
  return stored;
}

}  // namespace

// The outcome is a file of its own and the issue record stays as it was. Closing again with the
// same kind returns the stored event, with the first actor and time.
Result<Event> Store::closeIssue(const std::string& issueID, const std::string& actor, const std::string& kind,
                                const std::string& closeBasis) const {
  // The ID becomes part of two file names below, so it is checked before any path is built.
  if (!validIssueID(issueID) || trimSpace(actor).empty()) return fail(msg::kBadIssueOrActor, ErrorKind::Invalid);
  const std::string r = MX_TRY(root());
  const std::string journal = path::join({r, kEventsDir});
  const std::string outcome = path::join({journal, outcomeRecordName(issueID)});
  const std::string record = path::join({journal, issueRecordName(issueID)});

  if (auto stored = storedOutcome(outcome, kind)) return *stored;
  // This early read only serves to learn which entry to lock.
  Event issue = MX_TRY(readIssueRecord(record));
  auto lock = lockEntry(issue.EntryID);
  if (!lock) {
    // Another process may have closed the issue meanwhile; its stored outcome then counts for more
    // than the failed lock.
    if (auto stored = storedOutcome(outcome, kind)) return *stored;
    return fail(lock.error());
  }
  // The decisive check, now that no other process can close this issue.
  if (auto stored = storedOutcome(outcome, kind)) return *stored;
  // Read again under the lock, because prepareIssue may have turned pending into prepared since
  // the first read.
  issue = MX_TRY(readIssueRecord(record));
  if (kind == kIssueDelivered && issue.Kind != kIssuePrepared) return fail(msg::kIssueNotPrepared, ErrorKind::Invalid);

  // Recipient, basis, entry and file name carry over from the issue; actor and time become those
  // of the closing.
  Event out = std::move(issue);
  out.Kind = kind;
  out.Actor = actor;
  out.At = systemClock().now();
  out.CloseBasis = closeBasis;
  if (auto saved = saveIssueEvent(outcome, out); !saved) return fail(saved.error().wrap(msg::kSaveIssueOutcomePrefix));
  return out;
}

Result<Event> Store::confirmIssue(const std::string& issueID, const std::string& actor) const {
  return closeIssue(issueID, actor, std::string(kIssueDelivered), "");
}

// The reason is checked before the issue is looked up, so a bad one fails even when the issue is
// already cancelled.
Result<Event> Store::cancelIssue(const std::string& issueID, const std::string& reason,
                                 const std::string& actor) const {
  const std::string trimmed(trimSpace(reason));
  if (!validIssueText(trimmed, kLongTextLimit)) return fail(msg::kCancelReason, ErrorKind::Invalid);
  return closeIssue(issueID, actor, std::string(kIssueCancelled), trimmed);
}

}  // namespace molvex::archive
