/*
 * Turns runs of the signature tool into a verdict: valid, invalid, integrity_only, error or
 * unavailable. Each check resolves the tool, validates both paths and does the full run; certain
 * result codes lead to a second, narrower run that tells a bad signature from one whose trust or
 * long form could not be confirmed. Even unavailable and error come back as successful results,
 * while a failed Result means that a path was refused or a run itself failed. The tool path is
 * resolved once per call and reused for the second run.
 */
#include "signature/cryptopro.h"

#include "signature/messages.h"

namespace molvex::signature {

namespace {

// Reported by the long-form and the integrity checks when the signature
// lacks what the check needs.
constexpr uint32_t kNoLongFormAttributes = 0x200001F9;

Verification started() { return Verification{.provider = msg::kProviderName}; }

struct CheckedFiles {
  std::string data;
  std::string signature;
};

// The returned paths are absolute because the tool runs in its own folder, where a relative path
// would point elsewhere.
Result<CheckedFiles> checkFiles(const std::string& dataPath, const std::string& signaturePath) {
  CheckedFiles f;
  // A limit of 0 turns the size test off, so an empty data file passes, while the signature must
  // hold from 1 to maxSignatureSize bytes.
  auto data = regularFile(dataPath, 0);
  if (!data) return fail(data.error().wrap(msg::kReadData));
  f.data = std::move(*data);
  auto sig = regularFile(signaturePath, maxSignatureSize);
  if (!sig) return fail(sig.error().wrap(msg::kReadSignature));
  f.signature = std::move(*sig);
  return f;
}

Verification unavailable() {
  Verification v = started();
  v.state = "unavailable";
  v.message = msg::kInstall;
  return v;
}

}  // namespace

std::shared_ptr<Provider> New() {
  // The lookup is passed as a function, so a tool installed later is found without making a new
  // provider.
  return std::make_shared<cryptoPro>([] { return findExecutable(cryptCPPaths()); }, runCryptCP);
}

signature::Status cryptoPro::Status() {
  const bool available = !resolve().empty();
  return signature::Status{
      .available = available, .name = msg::kProviderName, .message = available ? msg::kAvailable : msg::kInstall};
}

Result<commandResult> cryptoPro::checkIntegrity(const Context& ctx, const std::string& toolPath,
                                                const std::string& dataPath, const std::string& signaturePath) {
  // The -nonet flag is fixed here, so even the second step of VerifyOnline stays offline.
  return run(ctx, toolPath,
             {"-verify", "-detached", "-verall", "-nochain", "-nocades", "-nonet", dataPath, signaturePath});
}

Result<Verification> cryptoPro::Verify(const Context& ctx, const std::string& dataPath,
                                       const std::string& signaturePath) {
  return verify(ctx, dataPath, signaturePath, false);
}

Result<Verification> cryptoPro::VerifyOnline(const Context& ctx, const std::string& dataPath,
                                             const std::string& signaturePath) {
  return verify(ctx, dataPath, signaturePath, true);
}

Result<Verification> cryptoPro::verify(const Context& ctx, const std::string& dataPath,
                                       const std::string& signaturePath, bool networkAllowed) {
  const std::string tool = resolve();
  if (tool.empty()) return unavailable();
  CheckedFiles f = MX_TRY(checkFiles(dataPath, signaturePath));
  std::vector<std::string> args{"-verify", "-detached", "-verall", "-errchain"};
  if (!networkAllowed) args.push_back("-nonet");
  args.push_back(f.data);
  args.push_back(f.signature);
  commandResult full = MX_TRY(run(ctx, tool, args));

  Verification v = started();
  if (full.ok()) {
    v.state = "valid";
    v.message = networkAllowed ? msg::kValidOnline : msg::kValidLocal;
    return v;
  }
  if (full.invalid()) {
    v.state = "invalid";
    v.message = msg::kInvalid;
    return v;
  }
  if (full.mayBeTrustFailure()) {
    commandResult integrity = MX_TRY(checkIntegrity(ctx, tool, f.data, f.signature));
    if (integrity.ok()) {
      v.state = "integrity_only";
      v.message = networkAllowed ? msg::kIntegrityOnline : msg::kIntegrityLocal;
      return v;
    }
    if (integrity.invalid() || integrity.code == kNoLongFormAttributes) {
      v.state = "invalid";
      v.message = msg::kInvalid;
      return v;
    }
  }
  // Reached when the first code fits no verdict above, or when the second run neither confirmed
  // nor refuted the signature. The text comes from the first run.
  v.state = "error";
  v.message = full.failure(msg::kCouldNotVerify, networkAllowed).text();
  v.chainError = full.mayBeTrustFailure();
  return v;
}

Result<Verification> cryptoPro::VerifyLong(const Context& ctx, const std::string& dataPath,
                                           const std::string& signaturePath) {
  const std::string tool = resolve();
  if (tool.empty()) return unavailable();
  CheckedFiles f = MX_TRY(checkFiles(dataPath, signaturePath));
  commandResult full = MX_TRY(run(ctx, tool, {"-verify", "-detached", "-verall", "-xlongtype1", f.data, f.signature}));
  bool mismatched = false;
  // This code alone does not settle the verdict. If the integrity run then ends ok, mismatched
  // stays false and the state is error; if that run reports 0x200001F9 as well, the state is
  // invalid.
  if (full.code == kNoLongFormAttributes) {
    commandResult integrity = MX_TRY(checkIntegrity(ctx, tool, f.data, f.signature));
    mismatched = integrity.invalid() || integrity.code == kNoLongFormAttributes;
  }
  Verification v = started();
  if (full.ok()) {
    v.state = "valid";
    v.message = msg::kValidLong;
  } else if (full.invalid() || mismatched) {
    v.state = "invalid";
    // Even when the integrity run decided the verdict, the text is built from the first run.
    v.message = full.failure(msg::kInvalidLong, true).text();
  } else {
    v.state = "error";
    v.message = full.failure(msg::kLongNotConfirmed, true).text();
  }
  return v;
}

}  // namespace molvex::signature
