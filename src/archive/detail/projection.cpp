/*
 * Builds a reduced package: a new manifest as JSON and a ZIP with just the files it lists.
 * projectPackage creates a temporary file in the package's own folder and lets writeProjectedZIP
 * fill it, while the tap hashes and counts each chunk, so the result need not be read again. Sync,
 * close and rename follow in that order, so the package is replaced only by a file that was
 * written completely.
 */
#include "archive/detail/projection.h"

#include <cerrno>
#include <unordered_map>

#include "archive/detail/codec.h"
#include "archive/detail/exporting.h"
#include "archive/detail/lifecycle.h"
#include "archive/messages.h"
#include "archive/store.h"
#include "base/json.h"
#include "base/path.h"
#include "base/quote.h"
#include "base/random.h"
#include "base/sha256.h"
#include "base/text.h"
#include "platform/fs/layer.h"

namespace molvex::archive::detail {

// Neither sorts the files nor escapes as canonicalManifest does, so this text is not the one the
// manifest digest is taken of.
std::string projectedManifestJSON(const Manifest& m) {
  json::Array files;
  files.reserve(m.Files.size());
  for (const Document& f : m.Files) {
    json::Object o{{"path", f.Path}, {"sha256", asciiLower(f.SHA256)}};
    if (!f.Kind.empty()) o.set("kind", f.Kind);
    if (!f.Signs.empty()) o.set("signs", f.Signs);
    files.emplace_back(std::move(o));
  }
  json::Object o{{"number", m.Number},
                 {"title", m.Title},
                 {"version", static_cast<long long>(m.Version)},
                 {"files", std::move(files)}};
  if (!m.ProtocolFields.empty()) {
    json::Array fields;
    for (const ProtocolField& f : m.ProtocolFields) fields.push_back(toJSON(f));
    o.set("protocolFields", std::move(fields));
  }
  if (m.SourceID) o.set("sourceId", static_cast<long long>(*m.SourceID));
  if (m.ActPresent) o.set("actPresent", *m.ActPresent);
  return json::write(o, {.escapeHTML = false, .trailingNewline = true});
}

Result<void> writeProjectedZIP(const std::string& source, int fd, const zip::Tap& tap, const Manifest& m) {
  auto opened = zip::Reader::openFile(source, {.maxEntries = kMaxPackageEntries});
  if (!opened) return fail(opened.error());
  const zip::Reader& zip = *opened;
  const std::string manifest = projectedManifestJSON(m);
  // readManifest refuses a larger manifest, so such a package could not be read back; found before
  // anything is written.
  if (manifest.size() > kMaxManifestSize) return fail(msg::kManifestTooLarge, ErrorKind::Invalid);

  // Path -> copied yet; only the first entry of a name is taken, so the
  // output never repeats a name whatever the source holds.
  std::unordered_map<std::string_view, bool> wanted;
  wanted.reserve(m.Files.size());
  for (const Document& f : m.Files) wanted.emplace(f.Path, false);

  zip::Writer w(fd, tap);
  Result<void> written;
  for (const zip::Entry& e : zip.entries()) {
    auto it = wanted.find(e.name);
    // Folder entries, dropped files and the source's own manifest all fall out here, as long as m
    // does not list them.
    if (it == wanted.end() || it->second) continue;
    written = w.copyRaw(zip, e);
    if (!written) break;
    it->second = true;
  }
  if (written) {
    for (const Document& f : m.Files) {
      // Each path was put into the map above, so this lookup never adds one.
      if (!wanted[f.Path]) {
        written = fail(msg::kMissingFile + goQuote(f.Path), ErrorKind::Invalid);
        break;
      }
    }
  }
  if (written) written = w.addEntry({.name = std::string(kManifestName), .method = zip::kDeflated}, manifest);
  return joinResults({written, w.close()});
}

Result<std::string> projectPackage(const std::string& packagePath, const Manifest& m) {
  if (m.Files.empty()) return fail(msg::kNoKeptFiles, ErrorKind::Invalid);
  const std::string folder = path::dir(packagePath);
  fs::FileSystem& fs = fs::current();
  TempFile created = MX_TRY(createTempFile(folder, {.prefix = ".projection-", .suffix = ".zip"}));
  const std::string& temp = created.path;
  fs::Fd& fd = created.fd;
  RemoveOnExit remover(temp);

  Sha256 hash;
  uint64_t size = 0;
  Result<void> written = writeProjectedZIP(
      packagePath, fd.get(),
      [&](std::string_view chunk) {
        hash.update(chunk);
        size += chunk.size();
      },
      m);
  Result<void> finished;
  if (written) {
    // The final size is known only now, since it includes the manifest and the central directory.
    if (size > static_cast<uint64_t>(kMaxPackageSize)) {
      finished = fail(msg::kPackageTooLarge, ErrorKind::Invalid);
    } else {
      finished = fs.sync(fd);
    }
  }
  // Closed after a failure too, so the descriptor is not leaked, and before the rename.
  Result<void> closed = fs.close(fd);
  MX_CHECK(joinResults({written, finished, closed}));
  crashPoint("import-projected");
  // Both names are in one folder, so the rename replaces the package in a single step.
  if (auto renamed = fs.rename(temp, packagePath); !renamed)
    return fail(Error::fromErrno("переименование " + goQuote(temp), renamed.error().sysErrno()));
  remover.keep();
  return hash.finishHex();
}

}  // namespace molvex::archive::detail
