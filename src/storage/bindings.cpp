/*
 * Binds the method names that pages call to lambdas in a BindingTable. Where a method takes input,
 * its lambda checks the argument count, decodes each argument under a byte limit, and passes the
 * values on to the App or the BackupService. The result goes back as JSON, and a failure at any
 * step ends the call with its error. The App's lambdas hold a reference to it, while the backup
 * lambdas share one BackupService built over the same App.
 */
#include "storage/bindings.h"

#include <memory>

#include "base/bound_args.h"
#include "storage/archive_service.h"
#include "storage/archive_transfer.h"
#include "storage/backup_service.h"
#include "storage/detail/call_args.h"
#include "storage/messages.h"
#include "storage/signing.h"

namespace molvex::storage {

namespace {

// A settings form is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxSettingsInputBytes = 1 << 20;

// GetSettings and SaveSettings both answer through this, so a page reads the reply to a save
// exactly as it reads a fresh load. An error is passed on unchanged; only the Result's value type
// differs.
Result<json::Value> settingsAnswer(Result<Settings> r) {
  if (!r) return fail(r.error());
  return toJSON(*r);
}

}  // namespace

// The lambdas keep the reference to app after this function has returned. GetSettings and
// OpenArchiveFolder ignore their argument array, so surplus arguments to them are no error.
void registerApp(BindingTable& table, App& app) {
  using detail::kMaxTextArgBytes;
  using detail::moduleArgs;
  const std::string p = kBindingPrefix;
  table.add(p + "GetSettings", [&app](const CallContext&, const json::Array&) -> Result<json::Value> {
    return settingsAnswer(app.GetSettings());
  });
  table.add(p + "SaveSettings", [&app](const CallContext&, const json::Array& args) -> Result<json::Value> {
    // Built by hand instead of through moduleArgs, so that a malformed form is reported as bad
    // settings input and not as bad module input.
    BoundArgs a(args, Error(msg::kBadSettingsInput, ErrorKind::Invalid));
    MX_CHECK(a.count(1));
    const json::Value* form = MX_TRY(a.object(0, kMaxSettingsInputBytes));
    // Decoding starts from a fresh Settings and not from the stored record, so what the page
    // leaves out does not pick up its saved value here.
    Settings input = MX_TRY(decodeSettings(*form, Settings{}));
    return settingsAnswer(app.SaveSettings(std::move(input)));
  });
  table.add(p + "OpenArchiveFolder", [&app](const CallContext& call, const json::Array&) -> Result<json::Value> {
    // Success has nothing to report and answers with an empty JSON value; a failure reaches the
    // page as the call's error.
    MX_CHECK(app.OpenArchiveFolder(call.ctx));
    return json::Value();
  });
  table.add(p + "GetStatus", [&app](const CallContext&, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(1));
    std::string module = MX_TRY(a.text(0, kMaxTextArgBytes));
    Status st = MX_TRY(app.GetStatus(module));
    return toJSON(st);
  });
  table.add(p + "GetBackground", [&app](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(1));
    std::string module = MX_TRY(a.text(0, kMaxTextArgBytes));
    BackgroundStatus b = MX_TRY(app.GetBackground(call.ctx, module));
    return toJSON(b);
  });
  table.add(p + "SetBackground", [&app](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(2));
    // The page passes the module first and the switch second. Reading them in the other order here
    // decides only which bad argument is met first.
    bool enabled = MX_TRY(a.flag(1));
    std::string module = MX_TRY(a.text(0, kMaxTextArgBytes));
    BackgroundStatus b = MX_TRY(app.SetBackground(call.ctx, module, enabled));
    return toJSON(b);
  });
}

// The backup face's methods.
namespace {

// A setup key is one line of a few hundred bytes.
constexpr size_t kMaxSetupKeyArgBytes = 64 << 10;
// 64 << 10 is 65536 bytes, sixteen times the 4096 allowed for a plain text argument. It bounds the
// request argument alone, not the whole call.
constexpr size_t kMaxBackupRequestBytes = 64 << 10;

// The index is a parameter because the request's place differs: RunBackup has it at 0,
// RunBackupProfile at 1, after the profile.
Result<BackupRequest> backupRequestArg(const BoundArgs& a, size_t i) {
  const json::Value* v = MX_TRY(a.value(i, kMaxBackupRequestBytes));
  return decodeBackupRequest(*v);
}

// A run that fails answers with its error alone; no partial result goes along with it.
Result<json::Value> backupResultAnswer(Result<backup::BackupResult> r) {
  if (!r) return fail(r.error());
  return backup::toJSON(*r);
}

}  // namespace

void registerBackupService(BindingTable& table, App& app) {
  using detail::kMaxTextArgBytes;
  using detail::moduleArgs;
  const std::string p = kBindingPrefix;
  // Each lambda copies this pointer, so the service lives as long as the last lambda holding it,
  // although the local variable ends with this function.
  auto face = std::make_shared<BackupService>(app);
  table.add(p + "RunBackup", [face](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(1));
    BackupRequest request = MX_TRY(backupRequestArg(a, 0));
    return backupResultAnswer(face->RunBackup(call.ctx, request));
  });
  table.add(p + "RunBackupProfile", [face](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(2));
    std::string profile = MX_TRY(a.text(0, kMaxTextArgBytes));
    BackupRequest request = MX_TRY(backupRequestArg(a, 1));
    return backupResultAnswer(face->RunBackupProfile(call.ctx, profile, request));
  });
  table.add(p + "GetBackupProfileStatus", [face](const CallContext&, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(1));
    std::string profile = MX_TRY(a.text(0, kMaxTextArgBytes));
    Status st = MX_TRY(face->GetBackupProfileStatus(profile));
    return toJSON(st);
  });
  table.add(p + "ReadBackupSetupKey", [face](const CallContext&, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(1));
    // Uses the larger setup key limit: a text of 5000 bytes fits here but would exceed the 4096 of
    // kMaxTextArgBytes.
    std::string text = MX_TRY(a.text(0, kMaxSetupKeyArgBytes));
    std::string server = MX_TRY(face->ReadBackupSetupKey(text));
    return json::Value(server);
  });
  table.add(p + "CheckBackupConnection",
            [face](const CallContext& call, const json::Array& args) -> Result<json::Value> {
              BoundArgs a = moduleArgs(args);
              MX_CHECK(a.count(3));
              std::string profile = MX_TRY(a.text(0, kMaxTextArgBytes));
              std::string server = MX_TRY(a.text(1, kMaxTextArgBytes));
              // The third argument has the setup key's limit, while the profile and the server
              // keep the plain text limit.
              std::string code = MX_TRY(a.text(2, kMaxSetupKeyArgBytes));
              MX_CHECK(face->CheckBackupConnection(call.ctx, profile, server, code));
              return json::Value();
            });
  table.add(p + "GetBackupProfileBackground",
            [face](const CallContext& call, const json::Array& args) -> Result<json::Value> {
              BoundArgs a = moduleArgs(args);
              MX_CHECK(a.count(1));
              std::string profile = MX_TRY(a.text(0, kMaxTextArgBytes));
              BackgroundStatus b = MX_TRY(face->GetBackupProfileBackground(call.ctx, profile));
              return toJSON(b);
            });
  table.add(p + "SetBackupProfileBackground",
            [face](const CallContext& call, const json::Array& args) -> Result<json::Value> {
              BoundArgs a = moduleArgs(args);
              MX_CHECK(a.count(2));
              bool enabled = MX_TRY(a.flag(1));
              std::string profile = MX_TRY(a.text(0, kMaxTextArgBytes));
              BackgroundStatus b = MX_TRY(face->SetBackupProfileBackground(call.ctx, profile, enabled));
              return toJSON(b);
            });
  table.add(p + "GetBackupPlatformStatus", [face](const CallContext&, const json::Array&) -> Result<json::Value> {
    // The status goes straight to toJSON with no error branch, unlike the per-profile status
    // above, which can fail.
    return toJSON(face->GetBackupPlatformStatus());
  });
  table.add(p + "PreviewLegacyBackup", [face](const CallContext& call, const json::Array&) -> Result<json::Value> {
    LegacyBackupPreview preview = MX_TRY(face->PreviewLegacyBackup(call.ctx));
    return toJSON(preview);
  });
  table.add(p + "ImportLegacyBackup", [face](const CallContext& call, const json::Array& args) -> Result<json::Value> {
    BoundArgs a = moduleArgs(args);
    MX_CHECK(a.count(1));
    std::string revision = MX_TRY(a.text(0, kMaxTextArgBytes));
    // The import answers with the same type as PreviewLegacyBackup, so a page can read both
    // replies the same way.
    LegacyBackupPreview preview = MX_TRY(face->ImportLegacyBackup(call.ctx, revision));
    return toJSON(preview);
  });
}

// Already includes registerApp. Calling both on one table would add the App's names twice.
void registerStorage(BindingTable& table, App& app) {
  registerApp(table, app);
  registerArchiveService(table, app);
  registerArchiveTransfer(table, app);
  registerSigning(table, app);
  registerBackupService(table, app);
}

}  // namespace molvex::storage
