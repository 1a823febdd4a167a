/*
 * Checks the downloaded package in the stage and turns it into a candidate bundle. The file is
 * opened once and hashed against the digest from the job, and the same descriptor is handed on to
 * the unpacker. Then the bundle's information, the executable's architectures and the code
 * signature are checked in that order, and the first failure ends the run.
 */
#include <algorithm>

#include "base/path.h"
#include "base/sha256.h"
#include "platform/codesign/codesign.h"
#include "platform/executable/executable.h"
#include "selfupdate/helper.h"
#include "selfupdate/messages.h"

namespace molvex::selfupdate {

Result<VerifiedPackage> verifiedInstallerPackage(const std::string& stage, const std::array<uint8_t, 32>& digest) {
  auto mismatch = [] { return fail(msg::kPackageDigest, ErrorKind::Corrupt); };
  fs::FileSystem& files = fs::current();
  auto opened = openInstallerFile(path::join({stage, installerDownload}));
  if (!opened) return fail(opened.error().withText(msg::kPackageDigest));
  VerifiedPackage package{std::move(*opened), 0};
  // One byte past the limit tells a file that grew from one that fits.
  const uint64_t limit = static_cast<uint64_t>(maxInstallerPackage) + 1;
  Sha256 hash;
  std::string buf(1 << 20, '\0');
  while (package.size < limit) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - package.size));
    auto n = files.read(package.file, buf.data(), want);
    if (!n) return fail(n.error().withText(msg::kPackageDigest));
    if (*n == 0) break;
    hash.update(buf.data(), *n);
    package.size += *n;
  }
  // The size tests come first, so an empty or oversized file fails without finishing the hash;
  // each case gives the same error.
  if (package.size == 0 || package.size > static_cast<uint64_t>(maxInstallerPackage) || hash.finish() != digest)
    return mismatch();
  return package;
}

Result<void> prepareInstallerPackage(const std::string& stage, const InstallerJob& job) {
  VerifiedPackage package = MX_TRY(verifiedInstallerPackage(stage, job.SHA256));
  const std::string candidate = path::join({stage, installerCandidate});
  // Unpacking reads from the hashed descriptor, not from the path again, so another file put at
  // that path afterwards is not the one unpacked.
  MX_CHECK(unpackInstallerBundle(package.file.get(), package.size, candidate));
  MX_CHECK(verifyInstallerBundleInfo(candidate, job.Version));

  const std::string executable = path::join({candidate, "Contents", "MacOS", "MolvexPelorin"});
  auto verdict = executable::checkInstallable(executable);
  // A failed check and a NotExecutable verdict share one text, but a failed check builds on its
  // original error.
  if (!verdict || *verdict == executable::Verdict::NotExecutable)
    return fail(verdict ? Error(msg::kNotUniversal, ErrorKind::Invalid) : verdict.error().withText(msg::kNotUniversal));
  if (*verdict == executable::Verdict::MissingArchitecture) return fail(msg::kArchitectures, ErrorKind::Unsupported);

  if (auto signature = codesign::verifyBundle(Context::background(), candidate); !signature)
    return fail(signature.error().withText(msg::kSignature));
  return {};
}

}  // namespace molvex::selfupdate
