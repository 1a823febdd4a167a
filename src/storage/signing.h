// The signature face of the storage service: the signature status and
// certificates, signing archive scans one by one or by a confirmed plan,
// verifying signatures and the enhancement of signatures by a time-stamp or
// enhancement service. Built on an App, it shares the App's settings and
// locks. Order of taking: the signing slot (signingRun), archiveDataMu
// shared, then inside mu and the settings lock, each released at once, and
// the entry's revision lock inside the store; released in reverse.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "base/bindings.h"
#include "base/context.h"
#include "base/error.h"
#include "signature/signature.h"
#include "base/release.h"
#include "storage/app.h"
#include "storage/archive_service.h"
#include "storage/batch_signing.h"
#include "storage/locks.h"
#include "storage/settings.h"

namespace molvex::storage {

// The signing workspace of one step: the enabled archive's store and
// settings and where its signatures are enhanced. Taken afresh by every
// signing call and by both steps of a batch.
struct SigningWorkspace {
  archive::Store store;
  Settings settings;
  std::string endpoint;  // empty: the local time-stamp service
  std::string code;
};

// What the signing dialogs show: the tools' status, whether signing is
// possible now and, when not, why.
struct SignatureStatus {
  signature::Status tools;
  bool canSign = false;
  std::string signingMessage;
};
json::Value toJSON(const SignatureStatus& s);

// The one format of every signature made here.
inline constexpr const char* kSignatureFormat = "cades-x-long-type-1";

class Signing {
 public:
  explicit Signing(App& app);

  // Whether the signature tools are installed, as the provider sees them now.
  signature::Status signatureStatus();

  // Bound methods.
  Result<SignatureStatus> GetSignatureStatus();
  Result<std::vector<signature::Certificate>> GetSignatureCertificates(const Context& ctx);
  // The verification is returned as far as it was made, also beside an
  // error.
  std::pair<signature::Verification, std::optional<Error>> VerifyArchiveSignature(const Context& ctx,
                                                                                  const std::string& entryID,
                                                                                  const std::string& documentPath,
                                                                                  const std::string& signaturePath);
  std::pair<signature::Verification, std::optional<Error>> VerifyArchiveSignatureOnline(
      const Context& ctx, const std::string& entryID, const std::string& documentPath,
      const std::string& signaturePath);
  // The new or existing card of the scan's local signature.
  Result<archive::Document> SignArchiveScan(const Context& ctx, const std::string& entryID, const std::string& scanPath,
                                            const std::string& thumbprint);

  // Batch signing (storage/batch_signing.h): a plan with a one-time token,
  // then the signing of exactly that plan.
  Result<ArchiveScanSigningPlan> PlanArchiveScanSigning(const Context& ctx, const std::vector<std::string>& entryIDs,
                                                        const std::string& thumbprint);
  Result<ArchiveScanSigningResult> SignArchiveScans(const Context& ctx, const std::string& token);

  // An enhancement step: the basic signature's bytes in, the long form out.
  using EnhanceStep = std::function<Result<std::string>(const std::string& signature)>;

  // The signing slot, waited for until the context ends; the release frees
  // it. Every signing of the service, single or batch, holds it.
  Result<Release> lockArchiveSigning(const Context& ctx);
  // The signer of the store for these settings and this enhancement
  // target; for the method "molvex" the device token is read here, once.
  Result<archive::SignFn> archiveScanSigner(const Context& ctx, const Settings& s, const std::string& endpoint,
                                            const std::string& code, const std::string& thumbprint);
  // A basic signature checked online, enhanced by the step and checked in
  // the long form; the ".bes" intermediate never remains.
  Result<void> signAndEnhance(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                              const std::string& thumbprint, const EnhanceStep& enhance);
  Result<SigningWorkspace> archiveSigningWorkspace();

 private:
  using VerifyOp = Result<signature::Verification> (signature::Provider::*)(const Context&, const std::string&,
                                                                            const std::string&);
  std::pair<signature::Verification, std::optional<Error>> verifyArchiveSignature(const Context& ctx,
                                                                                  const std::string& entryID,
                                                                                  const std::string& documentPath,
                                                                                  const std::string& signaturePath,
                                                                                  VerifyOp op);
  // Takes the pending plan when token is its own; the plan is spent then.
  Result<ArchiveScanSigningTicket> takeArchiveScanPlan(const std::string& token);

  detail::Core& core_;
  Locks& locks_;
  signature::Provider& signatures_;
  ArchiveService archive_;
};

// Binds the signature face's methods for the pages; the App must outlive
// the table.
void registerSigning(BindingTable& table, App& app);

// The save's rules for the signature settings: the method ("local",
// "custom" or "molvex", empty giving the default) and the services'
// addresses and access code in their canonical form.
Result<void> normalizeSignatureSettings(Settings& s);

// Where signatures are enhanced: an empty address means the local
// time-stamp service of the settings.
struct EnhancementTarget {
  std::string address;
  std::string accessCode;
};
Result<EnhancementTarget> enhancementTarget(const Settings& s);

}  // namespace molvex::storage
