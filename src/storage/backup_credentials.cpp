// The two calls of the backup settings page before a save: the server of a
// pasted setup key, and a connection check with the typed or stored
// credentials. No credential is ever in an answer or an error.
#include "backup/setup_key.h"
#include "base/text.h"
#include "storage/addresses.h"
#include "storage/backup_service.h"
#include "storage/detail/core.h"

namespace molvex::storage {

Result<std::string> BackupService::ReadBackupSetupKey(const std::string& text) {
  if (core_.edition == "archive") return fail(errBackupEdition);
  BackupCredentials creds = MX_TRY(backupProfileCredentials("", text));
  return creds.server;
}

Result<void> BackupService::CheckBackupConnection(const Context& ctx, const std::string& profileID,
                                                  const std::string& server, const std::string& accessCode) {
  if (core_.edition == "archive") return fail(errBackupEdition);
  std::string typedServer = MX_TRY(serverOrigin(server));
  std::string code(trimSpace(accessCode));
  BackupCredentials creds;
  bool stored = false;
  if (code.empty()) {
    Settings s;
    {
      std::lock_guard lock(core_.locks.mu);
      s = MX_TRY(core_.readSettings());
    }
    // The stored code goes only to the server it was saved for.
    const BackupProfile* p = backupProfile(s, profileID);
    if (p && (typedServer.empty() || equalFoldASCII(typedServer, p->ServerURL))) {
      typedServer = p->ServerURL;
      code = p->AccessCode;
      stored = !p->ServerURL.empty() && !p->AccessCode.empty();
    }
  }
  if (stored) {
    creds.server = typedServer;
    creds.accessCode = MX_TRY(storedBackupAccessCode(typedServer, code));
  } else {
    creds = MX_TRY(backupProfileCredentials(typedServer, code));
  }
  return backup::checkConnection(ctx, creds.server, creds.accessCode);
}

}  // namespace molvex::storage
