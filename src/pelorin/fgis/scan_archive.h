// The signed scans of a "sendProt" batch: one ZIP that the laboratory server
// streams into a private temporary file ("scans" under the data folder,
// 0700), read with the ZIP reader, one entry per laboratory protocol id.
// The file is unlinked as soon as it is created, so nothing of it outlives
// the batch or a crash; the open descriptor keeps it readable until
// close(). An archive belongs to its batch's task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/fs/stage.h"
#include "zip/zip.h"

namespace molvex::pelorin {

// The temporary file's name in "scans": "molvex-fsa-scans-", 12 random
// characters, ".zip".
inline const fs::StageName kScanArchiveName{
    .prefix = "molvex-fsa-scans-", .kind = fs::StageKind::File, .suffix = ".zip", .randomChars = 12};

class Session;

// The largest scan ZIP taken (1 GiB).
inline constexpr uint64_t kScanArchiveLimit = 1ull << 30;
// The limit in force (tests lower it).
uint64_t scanArchiveLimit();
#ifdef MOLVEX_TEST_BUILD
// 0 restores the default.
void setScanArchiveLimitForTest(uint64_t limit);
#endif

// The folder of the temporary scan files under a data folder.
std::string scanFolder(const std::string& root);

class ProtocolScans {
 public:
  ProtocolScans() = default;
  ProtocolScans(const ProtocolScans&) = delete;
  ProtocolScans& operator=(const ProtocolScans&) = delete;
  ~ProtocolScans() { close(); }

  // The entry of a laboratory protocol id, or null.
  const zip::Entry* find(int64_t id) const;
  Result<zip::EntryReader> open(const zip::Entry& entry) const;
  size_t size() const { return scans_.size(); }
  // Closes the file; the archive reads nothing afterwards.
  void close();

 private:
  friend Result<std::shared_ptr<ProtocolScans>> downloadProtocolScans(const Context&, Session&,
                                                                      const std::vector<int64_t>&);
  int fd_ = -1;
  std::optional<zip::Reader> reader_;
  std::map<int64_t, zip::Entry> scans_;
};

// The scans of ids, one POST "laboratory/fgis/sync" getScan download.
// An empty answer ("", "[]", "{}", "null" within 16 bytes) gives no scans.
// Errors: "Не удалось создать временный файл сканов", the composed "Molvex не
// выдал сканы протоколов" (also for a ZIP beyond the limit), "Не удалось
// прочитать временный файл сканов", "Molvex вернул повреждённый архив сканов",
// "Архив содержит несколько сканов одного протокола". No file remains on any
// way out but success.
Result<std::shared_ptr<ProtocolScans>> downloadProtocolScans(const Context& ctx, Session& session,
                                                             const std::vector<int64_t>& ids);

// The key an entry name stands for: the id before the first "." when the
// name has an extension, holds no "/", "\", CR or LF, and the id is
// canonical; else 0.
int64_t scanEntryID(std::string_view name);

}  // namespace molvex::pelorin
