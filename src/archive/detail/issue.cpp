/*
 * Ties the content of each journal record to the name it is stored under, and replaces records by
 * staging and renaming. validEvent is the shared check: readIssueOutcome applies it here and
 * readJournalEvents applies it to the whole folder. saveIssueEvent does not call it, so an event
 * that breaks its rules would be written and then refused on reading.
 */
#include "archive/detail/issue.h"

#include <cerrno>

#include "archive/detail/codec.h"
#include "archive/detail/exporting.h"
#include "archive/detail/texts.h"
#include "archive/messages.h"
#include "base/encoding.h"
#include "base/path.h"
#include "platform/fs/layer.h"

namespace molvex::archive::detail {

bool validIssueID(std::string_view id) { return id.size() == 32 && hexDecode(id).has_value(); }

std::string issueRecordName(std::string_view issueID) { return "event-issue-" + std::string(issueID) + ".json"; }
std::string outcomeRecordName(std::string_view issueID) { return "event-delivery-" + std::string(issueID) + ".json"; }

bool validEvent(std::string_view fileName, const Event& e) {
  if (e.Detail.empty() || !e.At) return false;
  // Export records carry no issue fields to check; they are just kept off the two name patterns
  // reserved for issues.
  if (e.Kind == "export") return !fileName.starts_with("event-issue-") && !fileName.starts_with("event-delivery-");
  if (!validIssueID(e.IssueID) || e.EntryID.empty() || e.Actor.empty() || e.FileName.empty()) return false;
  // Normalises a local copy to learn whether the request is acceptable; the event is not changed.
  // An empty document list is left unset, which stands for the whole package.
  IssueRequest r{e.Recipient, e.Basis, std::nullopt};
  if (!e.IssueDocuments.empty()) r.Documents = e.IssueDocuments;
  if (!r.normalize()) return false;
  if (e.Kind == kIssuePending || e.Kind == kIssuePrepared)
    return fileName == issueRecordName(e.IssueID) && e.CloseBasis.empty();
  if (e.Kind == kIssueDelivered) return fileName == outcomeRecordName(e.IssueID) && e.CloseBasis.empty();
  if (e.Kind == kIssueCancelled)
    return fileName == outcomeRecordName(e.IssueID) && validIssueText(e.CloseBasis, kLongTextLimit);
  return false;
}

Result<Event> readIssueOutcome(const std::string& path, std::string_view expectedKind) {
  json::Value v = MX_TRY(readJSONFile(path, true));
  Event e;
  // Validity comes before the kind, so a damaged record is reported as Corrupt and not as an issue
  // closed with another result.
  if (!decode(v, e, false) || !validEvent(path::base(path), e)) return fail(msg::kBadIssueOutcome, ErrorKind::Corrupt);
  if (e.Kind != expectedKind) return fail(msg::kIssueClosedOtherwise, ErrorKind::Exists);
  return e;
}

// If the final folder flush fails, an error is returned although the new record already stands at
// path.
Result<void> saveIssueEvent(const std::string& path, const Event& e) {
  const std::string temp = MX_TRY(stageEvent(path::dir(path), e));
  RemoveOnExit staged(temp);
  MX_CHECK(fs::current().rename(temp, path));
  staged.keep();
  // Flushed at once: an unflushed rename over a record lets its freed inode
  // go to a later file, and a power cut then leaves the record's name on it.
  return fs::current().syncFolder(path::dir(path));
}

Result<void> removeIfExists(const std::string& path) {
  auto removed = fs::current().unlink(path);
  if (!removed && removed.error().sysErrno() != ENOENT) return fail(removed.error());
  return {};
}

}  // namespace molvex::archive::detail
