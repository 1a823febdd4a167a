// The archiving rules kept in the storage settings under "archivePolicy":
// which parts of a server package the local archive keeps and how long an
// imported revision is retained. Plain value type; not synchronised.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "archive/store.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace molvex::archive {

inline constexpr int64_t kMaxRetentionAmount = 3'659'634;  // 9,999 years of 366 days

struct Policy {
  bool ArchiveProtocol = false;
  bool ArchiveAct = false;
  bool ArchiveProtocolScans = false;
  bool ArchiveActScans = false;
  int64_t RetentionAmount = 0;
  std::string RetentionUnit;
  std::string RetentionStart;

  bool operator==(const Policy&) const = default;

  // The rules are valid when the period, its unit and its start are, and a
  // period starting now ends before the year 10000. The flags are free.
  Result<void> validate() const;
  Result<void> validate(SystemTime now) const;

  // The end date of a period starting at the local calendar day of start,
  // as a civil date.
  std::chrono::year_month_day retentionUntil(std::chrono::year_month_day start) const;

  // Whether the rules keep one file of a package, decided on its path in
  // lower case and its kind. Signatures are decided by selectedFiles.
  bool keepFile(const Document& file) const;
  // The kept files in list order: what keepFile keeps among the files that
  // are not signatures, and each signature whose signed file is kept. All
  // four flags on keep the list unchanged.
  std::vector<Document> selectedFiles(const std::vector<Document>& files) const;
  // The retention an import gives the entry: from the approval date or
  // from the local day of ImportedAt. None without a start or when the end
  // date does not fit the calendar.
  std::optional<archive::Retention> retention(const Entry& entry) const;
};

// The protocol's approval date: the first "pdate" field whose trimmed value
// is an existing date written YYYY-MM-DD or DD.MM.YYYY; none otherwise.
std::optional<std::chrono::year_month_day> approvalDate(const std::vector<ProtocolField>& fields);

// All four flags true, 3 "years" from "approved".
Policy defaultPolicy();

// Decodes the JSON form over `base` (the caller's defaults): a member present
// replaces the value, an absent one keeps it, except the scan flags, which
// take their own key, else the legacy "archiveScans", else true. A member of
// the wrong type fails with "некорректные правила архивации".
Result<Policy> decodePolicy(const json::Value& v, Policy base);

// The JSON form, every member written in record order ("archiveScans" never).
json::Value toJSON(const Policy& p);

}  // namespace molvex::archive
