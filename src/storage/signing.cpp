#include "storage/signing.h"

#include "signature/addresses.h"
#include "storage/bindings.h"
#include "storage/detail/core.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {
constexpr const char* kArchiveSyncRoute = "/api/laboratory/protocols/archivesync";
}

Signing::Signing(App& app) : core_(coreOf(app)), locks_(core_.locks), signatures_(*core_.c.signatures) {}

signature::Status Signing::signatureStatus() { return signatures_.Status(); }

// The signature page's methods are still to come: it calls none that is
// bound yet.
void registerSigning(BindingTable&, App&) {}

Result<void> normalizeSignatureSettings(Settings& s) {
  if (s.ArchiveSignatureMethod.empty()) s.ArchiveSignatureMethod = kDefaultSignatureMethod;
  const std::string& m = s.ArchiveSignatureMethod;
  if (m != "local" && m != "custom" && m != "molvex") return fail(msg::kSignatureMethod, ErrorKind::Invalid);
  s.ArchiveTSPURL = MX_TRY(signature::NormalizeTSAURL(s.ArchiveTSPURL));
  s.ArchiveCryptoServer = MX_TRY(signature::NormalizeEnhanceURL(s.ArchiveCryptoServer));
  s.ArchiveCryptoServerAccessCode = MX_TRY(signature::NormalizeEnhanceAccessCode(s.ArchiveCryptoServerAccessCode));
  return {};
}

Result<EnhancementTarget> enhancementTarget(const Settings& s) {
  const std::string& m = s.ArchiveSignatureMethod;
  if (m == "local") {
    if (s.ArchiveTSPURL.empty()) return fail(msg::kNeedTSA, ErrorKind::Invalid);
    return EnhancementTarget{};
  }
  if (m == "custom") {
    if (s.ArchiveCryptoServer.empty() || s.ArchiveCryptoServerAccessCode.empty())
      return fail(msg::kNeedCryptoServer, ErrorKind::Invalid);
    return EnhancementTarget{s.ArchiveCryptoServer, s.ArchiveCryptoServerAccessCode};
  }
  if (m == "molvex") {
    if (s.ArchiveServer.empty() || s.ArchiveAccessCode.empty())
      return fail(msg::kNeedArchiveConnection, ErrorKind::Invalid);
    return EnhancementTarget{s.ArchiveServer + kArchiveSyncRoute, s.ArchiveAccessCode};
  }
  return fail(msg::kChooseMethodInSettings, ErrorKind::Invalid);
}

}  // namespace molvex::storage
