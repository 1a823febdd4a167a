/*
 * Creates and checks detached signatures of package documents under the revision lock. Both public
 * signing methods end in detail::signScan, which validates its arguments, locks, reads the record,
 * looks for an existing signature and only then lets the callback sign a copy in a private
 * workspace. Publishing the card is the last step, so an earlier failure adds no signature to the
 * package. checkSignature follows the same order of lock, record and workspace but publishes
 * nothing.
 */
#include <string>
#include <vector>

#include "archive/detail/lifecycle.h"
#include "archive/detail/record.h"
#include "archive/detail/signatures.h"
#include "archive/detail/texts.h"
#include "archive/messages.h"
#include "archive/stage_names.h"
#include "archive/store.h"
#include "base/path.h"
#include "base/time.h"
#include "platform/fs/stage.h"

namespace molvex::archive {

namespace detail {

namespace {

const Sink kDiscard = [](std::string_view) -> Result<void> { return {}; };

// Compares paths exactly and returns a pointer into docs, valid only while that vector lives
// unchanged.
const Document* findPath(const std::vector<Document>& docs, const std::string& p) {
  for (const Document& d : docs)
    if (d.Path == p) return &d;
  return nullptr;
}

}  // namespace

Result<SignedScan> signScan(const Store& store, const std::string& id, const std::string& documentPath,
                            const std::string* expectedHash, const std::string& thumbprint, const std::string& actor,
                            const std::string& format, const SignFn& sign) {
  if (expectedHash && !isHex64(*expectedHash)) return fail(msg::kBadExpectedHash, ErrorKind::Invalid);
  const std::string thumb = MX_TRY(normalizeThumbprint(thumbprint));
  if (!validIssueText(actor, kLongTextLimit)) return fail(msg::kBadSigner, ErrorKind::Invalid);
  if (!validSignatureFormat(format)) return fail(msg::kBadSignatureFormat, ErrorKind::Invalid);

  filelock::Lock lock = MX_TRY(store.lockEntry(id));
  const std::string root = MX_TRY(store.root());
  // Read again under the lock: lockEntry looked at the record before it held the lock, and the
  // revision may have been destroyed during the wait.
  Record rec = MX_TRY(liveRecord(root, id));
  const std::string folder = path::join({root, kPackagesDir, id});
  const std::vector<Document>& documents = rec.entry.Documents;

  const Document* scan = findPath(documents, documentPath);
  if (!scan || scan->Kind != "scan") return fail(msg::kNotAScan, ErrorKind::Invalid);
  // Confirmed digests may come in either letter case.
  if (expectedHash && !sameDigest(scan->SHA256, *expectedHash)) return fail(msg::kScanChanged, ErrorKind::Corrupt);

  // The path follows from the scan's path, the normalised thumbprint and the format alone, so a
  // repeated request meets the earlier signature by name, without comparing signature bytes.
  const std::string sigId = localSignatureID(scan->Path, thumb, format);
  const std::string sigPath = localSignaturePath(sigId);
  if (findPath(documents, sigPath)) return fail(msg::kSignaturePathTaken, ErrorKind::Exists);

  const std::vector<Document> cards = MX_TRY(loadLocalSignatures(folder, documents));
  if (const Document* existing = findPath(cards, sigPath)) {
    // The stored file must still read correctly before its card is returned; a failure here is
    // reported and does not lead to signing again.
    MX_CHECK(readLocalSignature(folder, *existing, kDiscard));
    return SignedScan{*existing, false};
  }
  // Tested after the lookup above, so a repeated request still gets its stored card when the limit
  // is reached.
  if (cards.size() >= kMaxLocalSignatures) return fail(msg::kTooManySignatures, ErrorKind::Invalid);

  fs::Stage workspace = MX_TRY(fs::Stage::create(folder, fs::scratchFolder(kCryptoWorkspace)));
  const std::string document = workspace.file("document");
  const std::string signature = workspace.file(kSignatureFile);
  MX_CHECK(writeCryptoInput(folder, *scan, document));
  MX_CHECK(sign(document, signature));
  // The digest is taken from what the callback wrote, so a callback that reports success without
  // leaving a readable file fails here.
  auto digest = hashLocalSignature(signature, kDiscard);
  if (!digest) return fail(digest.error().wrap(msg::kReadProducedPrefix));

  Document card;
  card.Path = sigPath;
  card.SHA256 = std::move(*digest);
  card.Kind = "signature";
  card.Signs = scan->Path;
  card.Local = true;
  card.SignedAt = systemClock().now();
  card.SignedBy = actor;
  card.Thumbprint = thumb;
  card.Format = format;
  MX_CHECK(publishLocalSignature(folder, sigId, signature, card));
  return SignedScan{std::move(card), true};
}

}  // namespace detail

Result<Document> Store::signScan(const std::string& id, const std::string& documentPath, const std::string& thumbprint,
                                 const std::string& actor, const std::string& format, const SignFn& sign) const {
  SignedScan s = MX_TRY(detail::signScan(*this, id, documentPath, nullptr, thumbprint, actor, format, sign));
  return std::move(s.card);
}

Result<SignedScan> Store::signExpectedScan(const std::string& id, const std::string& documentPath,
                                           const std::string& expectedHash, const std::string& thumbprint,
                                           const std::string& actor, const std::string& format,
                                           const SignFn& sign) const {
  // Passing the digest makes detail::signScan fail with kScanChanged when the recorded one
  // differs; Store::signScan passes null and skips that test.
  return detail::signScan(*this, id, documentPath, &expectedHash, thumbprint, actor, format, sign);
}

Result<void> Store::checkSignature(const std::string& id, const std::string& documentPath,
                                   const std::string& signaturePath, const CheckFn& check) const {
  using namespace detail;
  filelock::Lock lock = MX_TRY(lockEntry(id));
  const std::string r = MX_TRY(root());
  Record rec = MX_TRY(liveRecord(r, id));
  const std::string folder = path::join({r, kPackagesDir, id});
  const std::vector<Document>& documents = rec.entry.Documents;
  const std::vector<Document> cards = MX_TRY(loadLocalSignatures(folder, documents));

  const Document* document = findPath(documents, documentPath);
  const Document* signature = findPath(documents, signaturePath);
  if (!signature) signature = findPath(cards, signaturePath);
  // A signature is accepted only for the exact path it names, so it cannot be checked against
  // another document of the package.
  if (!document || !signature || signature->Kind != "signature" || signature->Signs != documentPath)
    return fail(msg::kSignatureNotLinked, ErrorKind::Invalid);

  // Declared after the lock, so the workspace object is destroyed first, while the revision is
  // still held.
  fs::Stage workspace = MX_TRY(fs::Stage::create(folder, fs::scratchFolder(kCryptoWorkspace)));
  const std::string documentFile = workspace.file("document");
  const std::string signatureFile = workspace.file(kSignatureFile);
  MX_CHECK(writeCryptoInput(folder, *document, documentFile));
  MX_CHECK(writeCryptoInput(folder, *signature, signatureFile));
  return check(documentFile, signatureFile, *signature);
}

}  // namespace molvex::archive
