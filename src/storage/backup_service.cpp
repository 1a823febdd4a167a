// The backup face: its request record and the face's shared pieces. Runs are in backup_runs.cpp, status in
// backup_status.cpp, credentials in backup_credentials.cpp, the profiles' background jobs in backup_schedules.cpp and
// their start-up maintenance in backup_maintenance.cpp, the earlier installation's import in legacy_import.cpp over
// the records of legacy_backup.cpp; the page bindings in bindings.cpp.
#include "storage/backup_service.h"

#include "base/json_fields.h"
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

}  // namespace molvex::storage
