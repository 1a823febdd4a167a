// The backup face: its request record, the profiles' agents and the face's
// shared pieces. Runs are in backup_runs.cpp, status in backup_status.cpp,
// credentials in backup_credentials.cpp; the page bindings in bindings.cpp.
#include "storage/backup_service.h"

#include "base/json_fields.h"
#include "jobs/modules.h"
#include "storage/detail/core.h"
#include "storage/messages.h"

namespace molvex::storage {

const Error errBackupEdition(msg::kBackupEdition, ErrorKind::Unsupported);

namespace {

Error badRequest() { return Error(msg::kBadModuleInput, ErrorKind::Invalid); }

const json::Fields<BackupRequest>& requestFields() {
  static const json::Fields<BackupRequest> fields =
      json::Fields<BackupRequest>(json::Policy{
                                      .match = json::KeyMatch::Exact,
                                      .strict = false,
                                      .nullRecord = false,
                                      .notObject = badRequest,
                                      .mismatch = [](std::string_view, json::Expect) { return badRequest(); },
                                      .context = {},
                                  })
          .field("fullVerification", &BackupRequest::FullVerification)
          .field("forceFreshDump", &BackupRequest::ForceFreshDump)
          .field("expectedServerUrl", &BackupRequest::ExpectedServerURL, {.omit = json::Omit::Empty})
          .field("expectedOutputDir", &BackupRequest::ExpectedOutputDir, {.omit = json::Omit::Empty});
  return fields;
}

}  // namespace

json::Value toJSON(const BackupRequest& r) { return requestFields().encode(r); }

Result<BackupRequest> decodeBackupRequest(const json::Value& v) {
  if (v.isNull()) return BackupRequest{};
  if (!v.isObject()) return fail(badRequest());
  return requestFields().decode(v);
}

BackupService::BackupService(App& app) : core_(coreOf(app)) {}

const jobs::Agents& BackupService::agents() const { return *core_.c.agents; }

// STAND-INS for the profiles' agents until the schedules' side exists.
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
  return fail(msg::kBackupSwitchUnavailable, ErrorKind::Unsupported);
}

}  // namespace molvex::storage
