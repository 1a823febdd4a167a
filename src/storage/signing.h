// The signature face of the storage service: the signature status and
// certificates, signing archive scans, verifying signatures and the
// enhancement of signatures by a time-stamp or enhancement service. Built
// on an App, it shares the App's settings and locks; a signing run holds
// signingRun (storage/locks.h) from its start to its end.
#pragma once

#include <string>

#include "base/bindings.h"
#include "base/error.h"
#include "signature/signature.h"
#include "storage/app.h"
#include "storage/locks.h"
#include "storage/settings.h"

namespace molvex::storage {

class Signing {
 public:
  explicit Signing(App& app);

  // Whether the signature tools are installed, as the provider sees them now.
  signature::Status signatureStatus();

 private:
  // For the signing methods to come.
  [[maybe_unused]] detail::Core& core_;
  [[maybe_unused]] Locks& locks_;
  signature::Provider& signatures_;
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
