// The archive store: the laboratory's document packages, one folder per
// revision of a test protocol, kept under one root together with the journal
// of what happened to them (imports, exports, issues, destructions by act).
//
// A Store is a plain value holding two paths and no other state; every
// operation works on files only and publishes its results by renames, so
// several processes (the window and a worker) may use one root at the same
// time. Changes of one revision are serialised across processes by its lock
// file (lockEntry). Reads never return partial results: one damaged record
// fails the whole listing. Store values are safe to copy and to use from any
// thread; the package starts no tasks that outlive a call and takes no
// in-process lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "filelock/filelock.h"

namespace molvex::archive {

// A moment of a record. Absent stands for the zero time of the stored form
// ("0001-01-01T00:00:00Z"), which no valid record carries.
using Time = std::optional<SystemTime>;

// The largest package file the archive takes.
inline constexpr int64_t kMaxPackageSize = 1'073'741'824;

// "версия комплекта уничтожена по акту в локальном архиве": the revision has
// a destruction record while its folder still exists. Returned unwrapped.
extern const Error ErrDestroyed;

struct ProtocolField {
  std::string Key;
  std::string Label;
  std::string Group;
  std::string Value;
  bool operator==(const ProtocolField&) const = default;
};

// One file of a package, or one local signature.
struct Document {
  std::string Path;
  std::string SHA256;
  std::string Kind;   // "", "scan", "signature", "attachment", "electronic"
  std::string Signs;  // for a signature: the path of the file it signs
  // Set only on local signatures.
  bool Local = false;
  std::optional<SystemTime> SignedAt;
  std::string SignedBy;
  std::string Thumbprint;
  std::string Format;
  bool operator==(const Document&) const = default;
};

// The current retention period of a revision.
struct Retention {
  std::string Until;  // last day of keeping, "YYYY-MM-DD"
  std::string Basis;
  std::string Actor;
  Time UpdatedAt;
  bool operator==(const Retention&) const = default;
};

// One live revision as the window sees it.
struct Entry {
  std::string ID;
  std::string Number;
  std::string Title;
  int64_t Version = 0;
  int64_t SourceID = 0;
  std::optional<bool> ActPresent;
  Time ImportedAt;
  int64_t FileCount = 0;
  std::vector<ProtocolField> ProtocolFields;
  std::vector<Document> Documents;
  std::optional<archive::Retention> Retention;
  bool operator==(const Entry&) const = default;
};

// One journal record.
struct Event {
  std::string Kind;
  std::string Detail;
  Time At;
  std::string IssueID;
  std::string EntryID;
  std::string Recipient;
  std::string Basis;
  std::string Actor;
  std::string FileName;
  std::vector<std::string> IssueDocuments;
  std::string ActNumber;
  std::string ActDate;
  std::string RetainUntil;
  std::string CloseBasis;
  bool operator==(const Event&) const = default;
};

// A revision key; the two flags are never written to a file.
struct Revision {
  int64_t SourceID = 0;
  int64_t Version = 0;
  std::string Number;
  bool Destroyed = false;
  bool PackageUnavailable = false;
  bool operator==(const Revision&) const = default;
};

// The retention form.
struct RetentionRequest {
  std::string Until;
  std::string Basis;
};

// The destruction form; ConfirmNumber is the protocol number typed again.
struct DestroyRequest {
  std::string ActNumber;
  std::string ActDate;
  std::string Basis;
  std::string ConfirmNumber;
};

struct Policy;
class EntryList;  // entry_list.h

// What the archive's forms offer again, four lists of at most 30 values,
// newest first, never null.
struct FormSuggestions {
  std::vector<std::string> IssueRecipient;
  std::vector<std::string> IssueBasis;
  std::vector<std::string> RetentionBasis;
  std::vector<std::string> DestructionBasis;
  bool operator==(const FormSuggestions&) const = default;
};

// The document kinds of an issue: null for the whole package.
using IssueKinds = std::optional<std::vector<std::string>>;

// The issue form: to whom, why, and which document kinds ("technicalRecord",
// "protocol", "act").
struct IssueRequest {
  std::string Recipient;
  std::string Basis;
  IssueKinds Documents;
  bool operator==(const IssueRequest&) const = default;

  // Recipient and basis trimmed and checked, the kinds distinct and in
  // canonical order. Its sentences are the form's, unwrapped.
  Result<IssueRequest> normalize() const;
};

// Path empty: nothing was issued (the user cancelled the save dialog).
struct IssueResult {
  std::string Path;
  std::string IssueID;
};

// Makes signatureFile, which does not exist yet, a detached signature of the
// bytes of documentFile. Both lie in a private workspace of the store that is
// removed afterwards with whatever the callback left in it. Called at most
// once per signing, after every check passed; its error reaches the caller
// unchanged.
using SignFn = std::function<Result<void>(const std::string& documentFile, const std::string& signatureFile)>;
// Verifies signatureFile against documentFile; card is the signature's
// record (its Format tells which check applies). Its error reaches the caller
// unchanged; a verdict travels back through whatever the callback captures.
using CheckFn = std::function<Result<void>(const std::string& documentFile, const std::string& signatureFile,
                                           const Document& card)>;

// The card of a local signature; created is false when the signature existed
// already and was returned as it is.
struct SignedScan {
  Document card;
  bool created = false;
};

struct Store {
  std::string Root;            // the store root; made absolute and cleaned on use
  std::string ExportBoundary;  // no exported file may lie inside; empty: the root

  // The absolute, cleaned root; "не указан каталог локального архива" when
  // Root is blank.
  Result<std::string> root() const;

  // Every live entry with its current retention, newest import first. A
  // missing root gives an empty list.
  Result<std::vector<Entry>> list() const;
  // The same list in its compact form, for answers written straight from
  // it.
  Result<EntryList> listEntries() const;
  // One live entry; ErrDestroyed while a destruction record names it.
  Result<Entry> get(const std::string& id) const;
  // Destroyed revisions (with Destroyed set), then the live ones in List
  // order (PackageUnavailable when "package.zip" is not a usable file).
  Result<std::vector<Revision>> knownRevisions() const;
  // The merged journal, newest first.
  Result<std::vector<Event>> events() const;
  // Recipients and bases of exports and issues from the journal, bases of
  // retention periods (current and earlier, not those the archiving rules
  // set) and of completed destructions. Takes no lock.
  Result<FormSuggestions> formSuggestions(const Context& ctx) const;

  // Copies the whole package to destination, outside the export boundary
  // and never over an existing file, and records the export in the journal.
  // On failure neither the file nor the record remains.
  Result<void> exportPackage(const std::string& id, const std::string& destination) const;

  // Issues a copy of the revision to destination (outside the export
  // boundary, never over an existing file) and records it in the journal:
  // first as started, then, once the file is published, as prepared. A
  // failure removes what it made, except a started record beside a file that
  // could not be removed again (the issue can then be cancelled).
  Result<IssueResult> prepareIssue(const std::string& id, const std::string& destination, const IssueRequest& request,
                                   const std::string& actor) const;
  // Closes an issue once with an outcome of kind ("issue_delivered",
  // "issue_cancelled") under the revision lock. The same outcome again gives
  // the stored record; the other one "выдача уже закрыта с другим
  // результатом".
  Result<Event> closeIssue(const std::string& issueID, const std::string& actor, const std::string& kind,
                           const std::string& closeBasis) const;
  // Delivered: only a prepared issue.
  Result<Event> confirmIssue(const std::string& issueID, const std::string& actor) const;
  // Cancelled with a reason: a prepared or only started issue.
  Result<Event> cancelIssue(const std::string& issueID, const std::string& reason, const std::string& actor) const;

  // Makes a downloaded package a live revision: copied, checked completely
  // and moved into place by one rename under the revision lock. The source
  // is only read. A revision already held with the same server manifest and
  // an intact package gives the stored entry and changes nothing; a
  // destroyed revision gives ErrDestroyed, unwrapped.
  Result<Entry> import(const std::string& source) const;
  // The same with the archiving rules applied: checked first (nothing is
  // touched when they are invalid), then the package is reduced to the kept
  // files and the entry gets the retention they give.
  Result<Entry> importWithPolicy(const std::string& source, const Policy& rules) const;

  // Holds the revision exclusively against every other holder, in any
  // process, until the lock is released or destroyed. Waits while another
  // holder has it. The entry existed and was not destroyed just before.
  Result<filelock::Lock> lockEntry(const std::string& id) const;
  // Stores a new retention period and returns exactly what was stored.
  Result<archive::Retention> setRetention(const std::string& id, const RetentionRequest& request,
                                          const std::string& actor, Time now) const;
  // Destroys a revision whose retention has ended, by act: a durable record
  // first, then the package folder goes. "Today" is now's local calendar day.
  // Repeating the same act completes or confirms the destruction.
  Result<Event> destroy(const std::string& id, const DestroyRequest& request, const std::string& actor, Time now) const;
  // Completes destructions that a crash interrupted; revisions locked by
  // someone else are left to them. Best effort: all failures joined.
  Result<void> resumeDestructions() const;

  // Signs one scan of the package on this computer with the certificate of
  // the thumbprint (40 hex digits, spaces around allowed) in format ("" or
  // "cades-x-long-type-1") and keeps the signature beside the package, under
  // the revision lock. The same scan, certificate and format always give one
  // signature: a second call returns the stored card (its file checked)
  // without calling sign. A failure leaves nothing new behind.
  Result<Document> signScan(const std::string& id, const std::string& documentPath, const std::string& thumbprint,
                            const std::string& actor, const std::string& format, const SignFn& sign) const;
  // The same, but only while the scan's digest is still expectedHash (64 hex
  // digits of either case, as confirmed earlier).
  Result<SignedScan> signExpectedScan(const std::string& id, const std::string& documentPath,
                                      const std::string& expectedHash, const std::string& thumbprint,
                                      const std::string& actor, const std::string& format, const SignFn& sign) const;
  // Copies a document of the package and a detached signature of it (from
  // the package or a local one) into a private workspace, both checked
  // against their digests, and returns what check says of them there. Holds
  // the revision lock throughout.
  Result<void> checkSignature(const std::string& id, const std::string& documentPath, const std::string& signaturePath,
                              const CheckFn& check) const;

  // Writes the whole archive of the server (packages with their records,
  // retention files and local signatures, the journal, the destruction
  // records) into one transfer ZIP at destination, outside the export
  // boundary and never over an existing file. Refuses an archive that is not
  // in a clean state. The number of live entries.
  Result<int64_t> exportTransfer(const std::string& destination, const std::string& server) const;
  // Restores a transfer ZIP of the server into the root, which must be
  // missing or hold nothing yet: everything is checked in a stage beside the
  // root and then swapped into place by one rename. On failure the root is
  // as it was. The number of live entries.
  Result<int64_t> importTransfer(const std::string& source, const std::string& server) const;
};

}  // namespace molvex::archive
