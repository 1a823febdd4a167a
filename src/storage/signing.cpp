// The signature face: the status and certificates for the signing dialogs,
// the checks of archived signatures, the one signing slot and the signer
// the store calls (local long form, or a basic signature enhanced by a
// remote service), with the face's bound methods.
#include "storage/signing.h"

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "archive/json.h"
#include "platform/fs/fs.h"
#include "signature/addresses.h"
#include "signature/enhance.h"
#include "storage/archive_forms.h"
#include "storage/bindings.h"
#include "storage/detail/call_args.h"
#include "storage/detail/core.h"
#include "storage/messages.h"

namespace molvex::storage {

namespace {

constexpr const char* kArchiveSyncRoute = "/api/laboratory/protocols/archivesync";
// While waiting for the slot, a cancelled call notices its ended context after at most about this
// long.
constexpr auto kSlotPoll = std::chrono::milliseconds(20);
constexpr const char* kBasicSuffix = ".bes";

// Created or replaced, never through a link, 0600.
Result<void> writeSignature(const std::string& path, std::string_view bytes) {
  fs::FileSystem& f = fs::current();
  // Without nonBlock, opening a pipe left at this path could hang; regularOnly refuses anything
  // that is not a plain file.
  fs::Fd fd = MX_TRY(f.open(path, {.access = fs::Access::Write,
                                   .create = true,
                                   .truncate = true,
                                   .noFollow = true,
                                   .nonBlock = true,
                                   .mode = 0600,
                                   .regularOnly = true}));
  // The file is closed even when the write failed, and a failed close counts as a failed write,
  // since data may be lost at that point.
  auto written = f.writeAll(fd, bytes);
  auto closed = f.close(fd);
  return joinResults({written, closed});
}

// The error of a check that did not say "valid": its own, else its message.
Error notValid(const Result<signature::Verification>& v) {
  // Two kinds of failure meet here: the check could not be made, or it was made and gave a state
  // other than "valid". The second carries no error, so its message becomes one. Call this only
  // after the state was tested.
  if (!v) return v.error();
  return Error(v->message, ErrorKind::Invalid);
}

}  // namespace

json::Value toJSON(const SignatureStatus& s) {
  json::Object o{
      {"available", s.tools.available}, {"name", s.tools.name}, {"message", s.tools.message}, {"canSign", s.canSign}};
  // The key is left out when signing is possible, so its presence tells the page that there is a
  // reason to show.
  if (!s.signingMessage.empty()) o.set("signingMessage", s.signingMessage);
  o.set("format", kSignatureFormat);
  return o;
}

// The locks and the provider are references taken out of core_, which therefore has to be
// initialised first and to outlive this object.
Signing::Signing(App& app) : core_(coreOf(app)), locks_(core_.locks), signatures_(*core_.c.signatures), archive_(app) {}

signature::Status Signing::signatureStatus() { return signatures_.Status(); }

Result<SignatureStatus> Signing::GetSignatureStatus() {
  Settings s = MX_TRY(archive_.enabledArchiveSettings());
  SignatureStatus out{.tools = signatures_.Status()};
  // Missing tools are reported before incomplete settings, as no setting helps without them. The
  // text of a failed target becomes the message, so the dialog gives the same reason that a
  // signing attempt would.
  auto target = enhancementTarget(s);
  if (!out.tools.available)
    out.signingMessage = out.tools.message;
  else if (!target)
    out.signingMessage = target.error().text();
  else
    out.canSign = true;
  return out;
}

Result<std::vector<signature::Certificate>> Signing::GetSignatureCertificates(const Context& ctx) {
  // The store itself is not used; the call only refuses the certificate list when the archive
  // cannot be opened.
  MX_CHECK(archive_.archiveStore());
  return signatures_.Certificates(ctx);
}

std::pair<signature::Verification, std::optional<Error>> Signing::VerifyArchiveSignature(
    const Context& ctx, const std::string& entryID, const std::string& documentPath, const std::string& signaturePath) {
  return verifyArchiveSignature(ctx, entryID, documentPath, signaturePath, &signature::Provider::Verify);
}

std::pair<signature::Verification, std::optional<Error>> Signing::VerifyArchiveSignatureOnline(
    const Context& ctx, const std::string& entryID, const std::string& documentPath, const std::string& signaturePath) {
  return verifyArchiveSignature(ctx, entryID, documentPath, signaturePath, &signature::Provider::VerifyOnline);
}

std::pair<signature::Verification, std::optional<Error>> Signing::verifyArchiveSignature(
    const Context& ctx, const std::string& entryID, const std::string& documentPath, const std::string& signaturePath,
    VerifyOp op) {
  // Shared, so checks and signings can run side by side while a holder of the exclusive lock is
  // kept out until the files have been read.
  std::shared_lock data(locks_.archiveDataMu);
  auto store = archive_.archiveStore();
  if (!store) return {{}, store.error()};
  // Filled inside the callback and returned beside an error, so a verification already made
  // survives if the store fails afterwards.
  signature::Verification kept;
  auto checked = store->checkSignature(entryID, documentPath, signaturePath,
                                       [&](const std::string& document, const std::string& signatureFile,
                                           const archive::Document& card) -> Result<void> {
                                         // The card's format decides first: a long form signature
                                         // gets the long check whichever method was called, so op
                                         // matters only for other formats.
                                         auto v = card.Format == kSignatureFormat
                                                      ? signatures_.VerifyLong(ctx, document, signatureFile)
                                                      : (signatures_.*op)(ctx, document, signatureFile);
                                         // Only a check that could not be made is an error here. A
                                         // signature found not valid passes as a normal result,
                                         // with its state telling the caller.
                                         if (!v) return fail(v.error());
                                         kept = std::move(*v);
                                         return {};
                                       });
  if (!checked) return {kept, checked.error()};
  return {kept, std::nullopt};
}

Result<Release> Signing::lockArchiveSigning(const Context& ctx) {
  while (!ctx.done()) {
    // Waiting in short steps lets the loop look at the context between them. A context that has
    // already ended fails without trying the slot, even if it is free.
    if (locks_.signingRun.try_acquire_for(kSlotPoll)) return Release([&slot = locks_.signingRun] { slot.release(); });
  }
  return fail(*ctx.err());
}

Result<SigningWorkspace> Signing::archiveSigningWorkspace() {
  Settings s = MX_TRY(archive_.enabledArchiveSettings());
  archive::Store store = MX_TRY(core_.folders.archiveFor(s));
  // The target is worked out before any signing starts, so incomplete settings fail here and not
  // after a signature was made.
  EnhancementTarget target = MX_TRY(enhancementTarget(s));
  return SigningWorkspace{std::move(store), std::move(s), std::move(target.address), std::move(target.accessCode)};
}

Result<archive::SignFn> Signing::archiveScanSigner(const Context& ctx, const Settings& s, const std::string& endpoint,
                                                   const std::string& code, const std::string& thumbprint) {
  auto enhance = core_.c.enhanceRemote;
  if (s.ArchiveSignatureMethod == "molvex") {
    // Held only while the device is read and released before the signer runs, so the slow signing
    // and network steps do not block other users of the settings.
    filelock::Lock settingsLock = MX_TRY(core_.folders.openSettingsLock(true));
    auto device = core_.c.archiveDevice(s.ArchiveServer);
    settingsLock.release();
    if (!device) return fail(device.error());
    // The token is copied into the step, so every scan signed with this signer uses the same one
    // without reading the device again.
    enhance = [token = device->Token](const Context& c, std::string_view address, std::string_view accessCode,
                                      std::string_view signature) {
      return signature::EnhanceAtMolvex(c, address, accessCode, token, signature);
    };
  }
  // The store calls this after the function has returned, so all values are captured by copy. Only
  // this is held as a pointer: the Signing object must outlive the signer.
  return archive::SignFn([this, ctx, endpoint, code, thumbprint, enhance, tsa = s.ArchiveTSPURL](
                             const std::string& dataPath, const std::string& signaturePath) -> Result<void> {
    // In a batch the same signer may be called again after a cancel; this stops it before it
    // touches the files.
    if (ctx.done()) return fail(*ctx.err());
    Result<void> made;
    // The endpoint chooses the path: enhancementTarget leaves it empty for "local" alone, where
    // the provider makes the long form itself with the time-stamp address from the settings.
    if (!endpoint.empty()) {
      made = signAndEnhance(ctx, dataPath, signaturePath, thumbprint,
                            [&](const std::string& bytes) { return enhance(ctx, endpoint, code, bytes); });
    } else {
      made = signatures_.SignLong(ctx, dataPath, signaturePath, thumbprint, tsa);
    }
    // The context is asked again after the work. A signature finished after the end still counts
    // as a failure; an error that already is the context's own is returned unchanged, and another
    // error is joined with it so that neither cause is lost.
    std::optional<Error> ended = ctx.err();
    if (!ended || (!made && made.error().is(*ended))) return made;
    if (made) return fail(*ended);
    return fail(Error::join({made.error(), *ended}));
  });
}

Result<void> Signing::signAndEnhance(const Context& ctx, const std::string& dataPath, const std::string& signaturePath,
                                     const std::string& thumbprint, const EnhanceStep& enhance) {
  // Derived from the target name, so "scan.sig" has its intermediate in "scan.sig.bes" in the same
  // folder.
  const std::string basic = signaturePath + kBasicSuffix;
  // Set up before the signing, so a partly written intermediate is removed too. The result is
  // ignored, because a failed clean-up must not hide the real outcome. It refers to basic, which
  // has to be declared before it.
  struct RemoveBasic {
    const std::string& path;
    ~RemoveBasic() { (void)fs::removeFile(path); }
  } removeBasic{basic};

  MX_CHECK(signatures_.SignDetached(ctx, dataPath, basic, thumbprint));
  // The basic signature must prove valid before it is sent, so the service is never asked to
  // enhance a bad one.
  auto online = signatures_.VerifyOnline(ctx, dataPath, basic);
  if (!online || online->state != "valid") return fail(notValid(online));
  std::string bytes =
      MX_TRY(fs::readFile(basic, {.maxBytes = signature::maxSignatureSize, .noFollow = true, .regularOnly = true}));
  std::string enhanced = MX_TRY(enhance(bytes));
  MX_CHECK(writeSignature(signaturePath, enhanced));
  // The service's answer is not taken on its word: the written file is checked against the scan's
  // data, and only the state "valid" counts as success.
  auto longForm = signatures_.VerifyLong(ctx, dataPath, signaturePath);
  if (longForm && longForm->state == "valid") return {};
  Error e = notValid(longForm);
  // A signature that failed the check must not stay under the final name, where it could be taken
  // for a good one. If it cannot be removed, the caller learns of both problems.
  auto removed = fs::removeFile(signaturePath);
  if (!removed) return fail(Error::join({e, removed.error()}));
  return fail(e);
}

Result<archive::Document> Signing::SignArchiveScan(const Context& ctx, const std::string& entryID,
                                                   const std::string& scanPath, const std::string& thumbprint) {
  // The slot comes before the data lock. In the other order, a call waiting for a long signing
  // would hold archiveDataMu all that time and keep exclusive users out.
  ReleaseOnExit slot(MX_TRY(lockArchiveSigning(ctx)));
  std::shared_lock data(locks_.archiveDataMu);
  SigningWorkspace w = MX_TRY(archiveSigningWorkspace());
  // One canonical thumbprint goes to both the signer and the store, so the certificate used and
  // the one recorded cannot differ in spelling.
  const std::string normalized = MX_TRY(signature::NormalizeThumbprint(thumbprint));
  archive::SignFn signer = MX_TRY(archiveScanSigner(ctx, w.settings, w.endpoint, w.code, normalized));
  return w.store.signScan(entryID, scanPath, normalized, archive_.localActor(), kSignatureFormat, signer);
}

namespace {

// A selection of entries is a list of short IDs.
constexpr size_t kMaxSelectionBytes = 1 << 20;
// 64 << 10 is 65536 bytes, ample for a form that carries little more than a thumbprint.
constexpr size_t kMaxFormInputBytes = 64 << 10;

Result<std::string> thumbprintArg(const BoundArgs& a, size_t i) {
  const json::Value* v = MX_TRY(a.object(i, kMaxFormInputBytes, Error(msg::kBadSigningInput, ErrorKind::Invalid)));
  return decodeScanSignatureRequest(*v);
}

Result<std::vector<std::string>> entryIDsArg(const BoundArgs& a, size_t i) {
  // One error serves every fault of the list, so the page gets the same message for a wrong type,
  // an oversized list or an overlong ID.
  Error bad(msg::kBadSigningInput, ErrorKind::Invalid);
  const json::Value* v = MX_TRY(a.value(i, kMaxSelectionBytes, bad));
  if (!v->isArray()) return fail(bad);
  std::vector<std::string> ids;
  // Order and duplicates are kept, and an empty list passes; what such a selection means is left
  // to the planning.
  for (const json::Value& x : v->asArray()) {
    if (!x.isString() || x.asString().size() > detail::kMaxTextArgBytes) return fail(bad);
    ids.push_back(x.asString());
  }
  return ids;
}

Result<json::Value> verificationAnswer(std::pair<signature::Verification, std::optional<Error>> r) {
  // An answer to the page is either an error or a result, so a verification returned beside an
  // error is dropped here.
  if (r.second) return fail(*r.second);
  return signature::toJSON(r.first);
}

}  // namespace

void registerSigning(BindingTable& table, App& app) {
  using detail::kMaxTextArgBytes;
  using detail::moduleArgs;
  const std::string p = kBindingPrefix;
  // Every handler shares this one object and keeps it alive through its own copy of the pointer.
  // Sharing it also matters for batches, where the plan made by one call is taken by a later one.
  auto face = std::make_shared<Signing>(app);
  auto verifyArgs = [](const json::Array& args) -> Result<std::array<std::string, 3>> {
    BoundArgs a(args, Error(msg::kBadVerificationInput, ErrorKind::Invalid));
    // The count is checked before the arguments are read by index.
    MX_CHECK(a.count(3));
    std::array<std::string, 3> out;
    for (size_t i = 0; i < 3; ++i) out[i] = MX_TRY(a.text(i, kMaxTextArgBytes));
    return out;
  };
  table.add(p + "GetSignatureStatus", [face](const CallContext&, const json::Array& args) -> Result<json::Value> {
    MX_CHECK(moduleArgs(args).count(0));
    SignatureStatus st = MX_TRY(face->GetSignatureStatus());
    return toJSON(st);
  });
  table.add(p + "GetSignatureCertificates",
            [face](const CallContext& call, const json::Array& args) -> Result<json::Value> {
              // The arguments are checked first, so a malformed call never reaches the provider.
              MX_CHECK(moduleArgs(args).count(0));
              auto list = MX_TRY(face->GetSignatureCertificates(call.ctx));
              json::Array out;
              for (const auto& c : list) out.push_back(signature::toJSON(c));
              return out;
            });
  table.add(p + "VerifyArchiveSignature",
            [face, verifyArgs](const CallContext& call, const json::Array& args) -> Result<json::Value> {
              auto a = MX_TRY(verifyArgs(args));
              return verificationAnswer(face->VerifyArchiveSignature(call.ctx, a[0], a[1], a[2]));
            });
  table.add(p + "VerifyArchiveSignatureOnline",
            [face, verifyArgs](const CallContext& call, const json::Array& args) -> Result<json::Value> {
              auto a = MX_TRY(verifyArgs(args));
              return verificationAnswer(face->VerifyArchiveSignatureOnline(call.ctx, a[0], a[1], a[2]));
            });
  table.add(p + "SignArchiveScan", [face](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    BoundArgs a(args, Error(msg::kBadSigningInput, ErrorKind::Invalid));
    MX_CHECK(a.count(3));
    std::string id = MX_TRY(a.text(0, kMaxTextArgBytes));
    std::string scan = MX_TRY(a.text(1, kMaxTextArgBytes));
    // The third argument is an object and not plain text; the thumbprint is decoded from it.
    std::string thumbprint = MX_TRY(thumbprintArg(a, 2));
    archive::Document card = MX_TRY(face->SignArchiveScan(call.ctx, id, scan, thumbprint));
    return archive::toJSON(card);
  });
  table.add(p + "PlanArchiveScanSigning",
            [face](const CallContext& call, const json::Array& args) -> Result<json::Value> {
              BoundArgs a(args, Error(msg::kBadSigningInput, ErrorKind::Invalid));
              MX_CHECK(a.count(2));
              std::vector<std::string> ids = MX_TRY(entryIDsArg(a, 0));
              std::string thumbprint = MX_TRY(thumbprintArg(a, 1));
              ArchiveScanSigningPlan plan = MX_TRY(face->PlanArchiveScanSigning(call.ctx, ids, thumbprint));
              return toJSON(plan);
            });
  table.add(p + "SignArchiveScans", [face](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    BoundArgs a(args, Error(msg::kBadSigningInput, ErrorKind::Invalid));
    MX_CHECK(a.count(1));
    // The token is the sole argument: entries and certificate come from the plan it names, so the
    // page cannot change them between confirming and signing.
    std::string token = MX_TRY(a.text(0, kMaxTextArgBytes));
    ArchiveScanSigningResult r = MX_TRY(face->SignArchiveScans(call.ctx, token));
    return toJSON(r);
  });
}

Result<void> normalizeSignatureSettings(Settings& s) {
  // The default goes in before the check, so an empty method is accepted while a misspelt one is
  // refused.
  if (s.ArchiveSignatureMethod.empty()) s.ArchiveSignatureMethod = kDefaultSignatureMethod;
  const std::string& m = s.ArchiveSignatureMethod;
  if (m != "local" && m != "custom" && m != "molvex") return fail(msg::kSignatureMethod, ErrorKind::Invalid);
  // The addresses and the code are normalised whichever method is chosen, so a bad address of an
  // unused service also stops the save. Each field changes only if its own check passes.
  s.ArchiveTSPURL = MX_TRY(signature::NormalizeTSAURL(s.ArchiveTSPURL));
  s.ArchiveCryptoServer = MX_TRY(signature::NormalizeEnhanceURL(s.ArchiveCryptoServer));
  s.ArchiveCryptoServerAccessCode = MX_TRY(signature::NormalizeEnhanceAccessCode(s.ArchiveCryptoServerAccessCode));
  return {};
}

Result<EnhancementTarget> enhancementTarget(const Settings& s) {
  const std::string& m = s.ArchiveSignatureMethod;
  if (m == "local") {
    // The address stays empty on success, which is the sign for local signing; the time-stamp
    // address is therefore checked here, as the target does not carry it.
    if (s.ArchiveTSPURL.empty()) return fail(msg::kNeedTSA, ErrorKind::Invalid);
    return EnhancementTarget{};
  }
  if (m == "custom") {
    // Both parts are required, so a method chosen without its key fails before any file is signed.
    if (s.ArchiveCryptoServer.empty() || s.ArchiveCryptoServerAccessCode.empty())
      return fail(msg::kNeedCryptoServer, ErrorKind::Invalid);
    return EnhancementTarget{s.ArchiveCryptoServer, s.ArchiveCryptoServerAccessCode};
  }
  if (m == "molvex") {
    if (s.ArchiveServer.empty() || s.ArchiveAccessCode.empty())
      return fail(msg::kNeedArchiveConnection, ErrorKind::Invalid);
    // This method reuses the archive connection: the route is appended directly to the server,
    // which the save has reduced to its origin, and the archive's access code serves here too.
    return EnhancementTarget{s.ArchiveServer + kArchiveSyncRoute, s.ArchiveAccessCode};
  }
  // Reachable through the file: readProfile replaces an empty method but does not check the name,
  // so an unknown one is refused here.
  return fail(msg::kChooseMethodInSettings, ErrorKind::Invalid);
}

}  // namespace molvex::storage
