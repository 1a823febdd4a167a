// The backup face: the status of a backup profile as the pages see it (from
// the profile list and the profile's job record), the profiles' agents and
// runs, and the face's bound methods.
#include "storage/backup_service.h"

#include <memory>
#include <mutex>

#include "jobs/modules.h"
#include "storage/bindings.h"
#include "storage/detail/call_args.h"
#include "storage/detail/core.h"
#include "storage/messages.h"

namespace molvex::storage {

const Error errBackupProfileNotFound(msg::kBackupProfileNotFound, ErrorKind::NotFound);

BackupService::BackupService(App& app) : core_(coreOf(app)) {}

const jobs::Agents& BackupService::agents() const { return *core_.c.agents; }

Result<Status> BackupService::backupProfileStatus(const Settings& s, const std::string& profileID) {
  if (!s.BackupEnabled) return Status{.state = "disabled", .message = msg::kModuleOff};
  const BackupProfile* profile = nullptr;
  if (profileID.empty()) {
    for (const BackupProfile& p : s.BackupProfiles)
      if (p.ID == kDefaultProfileID) profile = &p;
    if (!profile && !s.BackupProfiles.empty()) profile = &s.BackupProfiles.front();
    if (!profile) return Status{.state = "idle", .message = msg::kAddBackupProfile};
  } else {
    for (const BackupProfile& p : s.BackupProfiles)
      if (p.ID == profileID) profile = &p;
    if (!profile) return fail(errBackupProfileNotFound);
  }
  Status fallback{.state = "ready", .message = msg::kBackupReady};
  if (profile->ServerURL.empty() || profile->AccessCode.empty()) {
    fallback = Status{.state = "unconfigured", .message = msg::kBackupNeedKey};
  } else if (profile->OutputDir.empty()) {
    fallback = Status{.state = "unconfigured", .message = msg::kBackupNeedFolder};
  }
  auto module = jobs::backupModule(profile->ID);
  if (!module) return fallback;
  // The job record's scope names the profile's server and folder.
  Settings scope;
  scope.BackupServer = profile->ServerURL;
  scope.BackupDestination = profile->OutputDir;
  return core_.jobs.status(*module, scope, fallback);
}

// STAND-INS for the backup profiles' agents until the backup side exists.
// Where agents are unsupported (Linux) these are their real answers.
Result<BackgroundStatus> BackupService::GetBackupProfileBackground(const Context& ctx, const std::string& profileID) {
  std::string module = MX_TRY(jobs::backupModuleOrError(profileID.empty() ? "default" : profileID));
  if (!core_.c.agents->supported()) return BackgroundStatus{};
  Context check = ctx.withTimeout(jobs::kCheckTimeout);
  bool enabled = MX_TRY(core_.c.agents->enabled(check, module, core_.keyRoot));
  return BackgroundStatus{.supported = true, .enabled = enabled};
}

Result<BackgroundStatus> BackupService::SetBackupProfileBackground(const Context&, const std::string& profileID, bool) {
  MX_CHECK(jobs::backupModuleOrError(profileID.empty() ? "default" : profileID));
  if (!core_.c.agents->supported()) return fail(jobs::ErrUnsupported);
  return fail(msg::kBackupRunUnavailable, ErrorKind::Unsupported);
}

Result<void> BackupService::runBackupProfile(const Context&, const std::string& profileID, bool) {
  Settings s;
  {
    std::lock_guard lock(core_.locks.mu);
    s = MX_TRY(core_.readSettings());
  }
  bool found = false;
  for (const BackupProfile& p : s.BackupProfiles) found = found || p.ID == profileID;
  if (!found) return fail(errBackupProfileNotFound);
  return fail(msg::kBackupRunUnavailable, ErrorKind::Unsupported);
}

void registerBackupService(BindingTable& table, App& app) {
  using detail::kMaxTextArgBytes;
  using detail::moduleArgs;
  const std::string p = kBindingPrefix;
  auto face = std::make_shared<BackupService>(app);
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
}

}  // namespace molvex::storage
