// The rewriting of a package to a subset of its files: the kept entries
// copied raw (compressed data and header fields unchanged) in the source's
// order, then a new "manifest.json" listing exactly them. Used by the import
// under archiving rules and by the partial issue. Functions only;
// thread-safe.
#pragma once

#include <string>

#include "archive/detail/manifest.h"
#include "zip/zip.h"

namespace molvex::archive::detail {

// The manifest as a projected package carries it: compact, members in
// manifest order, files in the given order with lower-case digests and
// "kind"/"signs" only when set, "<", ">" and "&" not escaped, one newline.
std::string projectedManifestJSON(const Manifest& m);

// Writes the projected ZIP of the source package into fd (left open; every
// byte also goes to tap). The central directory is written on every way out
// once writing began, its error joined with an earlier one. A listed file
// the source does not hold fails, so the output always matches its manifest.
Result<void> writeProjectedZIP(const std::string& source, int fd, const zip::Tap& tap, const Manifest& m);

// Replaces the package file by its projection to m's files through a
// temporary ".projection-<random>.zip" beside it (flushed, renamed over the
// package); the lower-case hex SHA-256 of the new file. On failure the
// package is unchanged and the temporary file is gone.
Result<std::string> projectPackage(const std::string& packagePath, const Manifest& m);

}  // namespace molvex::archive::detail
