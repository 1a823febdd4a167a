// The reconciliation journal ("журнал сверки"): per connection (laboratory
// server, FGIS, FGIS organisation) one file of receipts recording each FGIS
// write before it is sent ("pending") and after FGIS confirmed it
// ("confirmed"), written durably, plus a lock file that lets one operation
// at a time work on that connection across pages and processes (a flock per
// open file, so a second job of this process is refused too).
// An open journal belongs to one task; it is not synchronised.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "filelock/filelock.h"
#include "platform/fs/durable.h"

namespace molvex::pelorin {

// The temporaries of the receipts files: ".receipts-", 12 random
// characters, ".tmp".
inline const fs::StageName kReceiptsTempName = fs::tempFileName(".receipts-", ".tmp");

class Session;

struct SyncReceipt {
  std::string phase;       // "pending" or "confirmed"
  int64_t externalId = 0;  // omitted when 0
  std::string scanId;      // omitted when empty
  std::string number;
  std::string date;
  bool operator==(const SyncReceipt&) const = default;
};

using ReceiptMap = std::map<std::string, SyncReceipt>;  // "action:id" -> receipt, byte order

// Lower-case scheme and host, no default port, IPv6 in brackets, the
// escaped path without trailing slashes; user information, query and
// fragment dropped. Unparsable text comes back without trailing slashes.
std::string receiptEndpoint(std::string_view address);

// The 64 hex digits naming a connection's files.
std::string receiptKey(std::string_view api, std::string_view fgisBase, std::string_view organizationID);

// The file: one compact object, members sorted, one trailing newline,
// through kReceiptsTempName and a durable replace.
Result<void> writeSyncReceipts(const std::string& path, const ReceiptMap& entries);

class SyncReceipts {
 public:
  SyncReceipts(SyncReceipts&&) = default;
  SyncReceipts& operator=(SyncReceipts&&) = default;

  // The receipt under "action:id", or nothing.
  std::optional<SyncReceipt> get(std::string_view action, int64_t id) const;
  Result<void> put(std::string_view action, int64_t id, const SyncReceipt& receipt);
  Result<void> remove(std::string_view action, int64_t id);
  // After a confirmed removal of FGIS protocol fgisID: its "removeProt"
  // receipt and every "sendProt" receipt pointing at it go.
  Result<void> finishRemoval(int64_t fgisID);
  // Writes next; only then it becomes the journal's content.
  // Failure: "Не удалось сохранить журнал сверки".
  Result<void> save(ReceiptMap next);

  const std::string& path() const { return path_; }
  const ReceiptMap& entries() const { return entries_; }
  // Gives the connection's lock up (also done by the destructor).
  void release() { lock_.release(); }

 private:
  friend Result<SyncReceipts> openReceipts(const std::string&, std::string_view, std::string_view, std::string_view);
  SyncReceipts(std::string path, ReceiptMap entries, filelock::Lock lock)
      : path_(std::move(path)), entries_(std::move(entries)), lock_(std::move(lock)) {}
  std::string path_;
  ReceiptMap entries_;
  filelock::Lock lock_;
};

// Opens and locks the journal of a connection in root/"receipts" (without
// waiting). organizationID is the organisation's id as text.
Result<SyncReceipts> openReceipts(const std::string& root, std::string_view api, std::string_view fgisBase,
                                  std::string_view organizationID);
// The journal of a session's connection, locked.
Result<SyncReceipts> openReceipts(const Session& session);

}  // namespace molvex::pelorin
