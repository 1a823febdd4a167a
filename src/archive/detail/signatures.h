// Local detached signatures of scans, kept beside a package:
// "local-signatures/<sigId>/" holds "signature.sig" and its card
// "record.json", published whole by one rename of a staging folder. Also the
// private workspace in which a document and a signature are handed to the
// signature tools. Functions only; thread-safe. Writers hold the revision
// lock; readers take none and rely on the rename.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/detail/exporting.h"
#include "archive/store.h"

namespace molvex::archive::detail {

inline constexpr std::string_view kLocalSignaturesDir = "local-signatures";
inline constexpr std::string_view kSignatureFile = "signature.sig";
inline constexpr std::string_view kCardFile = "record.json";
inline constexpr std::string_view kLongFormat = "cades-x-long-type-1";
inline constexpr uint64_t kMaxSignatureSize = 16u << 20;
inline constexpr size_t kMaxLocalSignatures = 10'000;
inline constexpr uint64_t kMaxDocumentSize = 4'294'967'296;

// Trimmed, 40 hex digits of either case, given back in upper case.
Result<std::string> normalizeThumbprint(std::string_view thumbprint);
// Lower-case hex SHA-256 of scan path, 0, the thumbprint in normal form
// and, for a non-empty format, 0 and the format.
std::string localSignatureID(std::string_view scanPath, std::string_view thumbprint, std::string_view format);
// "local-signatures/<sigId>/signature.sig".
std::string localSignaturePath(std::string_view sigId);
bool validSignatureFormat(std::string_view format);

// The valid cards under the entry folder in folder-name order; one invalid
// card fails the whole load. documents are the package's own files.
Result<std::vector<Document>> loadLocalSignatures(const std::string& entryFolder,
                                                  const std::vector<Document>& documents);
// The entry with its local signatures appended to its documents and counted.
Result<Entry> withLocalSignatures(const std::string& root, Entry e);

// Streams a signature file (regular, 1 byte to 16 MiB, never through a link
// and never waiting on a FIFO) into sink; its lower-case hex digest.
Result<std::string> hashLocalSignature(const std::string& file, const Sink& sink);
// The card's signature file into sink, checked against the card's digest.
Result<void> readLocalSignature(const std::string& entryFolder, const Document& card, const Sink& sink);
// The package document of the card from "package.zip" into sink, checked
// against its declared size and the card's digest.
Result<void> readOriginalDocument(const std::string& entryFolder, const Document& card, const Sink& sink);
// Creates target (exclusive, 0600) holding the card's bytes: the local
// signature or the package document.
Result<void> writeCryptoInput(const std::string& entryFolder, const Document& card, const std::string& target);

// Moves signatureFile and the card into "local-signatures/<sigId>" through a
// flushed staging folder; nothing of it is left on failure.
Result<void> publishLocalSignature(const std::string& entryFolder, const std::string& sigId,
                                   const std::string& signatureFile, const Document& card);

// Signing with an optional expected digest of the scan (null for none).
Result<SignedScan> signScan(const Store& store, const std::string& id, const std::string& documentPath,
                            const std::string* expectedHash, const std::string& thumbprint, const std::string& actor,
                            const std::string& format, const SignFn& sign);

}  // namespace molvex::archive::detail
