// Batch signing of archive scans with one certificate in two steps: a plan
// that shows exactly what will be signed and hands out a one-time token,
// then the signing of that plan while nothing it rests on has changed. The
// pending plan lives only in this process, for 15 minutes, and is spent
// when its token is presented. Plain records and pure functions; the steps
// themselves are methods of the signing face (storage/signing.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"

namespace molvex::storage {

// "состав архива или настройки подписи изменились. Подготовьте новый план".
extern const Error errArchiveSigningPlanChanged;

inline constexpr std::chrono::minutes kArchiveSigningPlanLifetime{15};

struct ArchiveScanSigningScan {
  std::string path;
  std::string status;  // "ready" or "alreadySigned"
  std::string sha256;
};

struct ArchiveScanSigningEntry {
  std::string id;
  std::string number;
  int64_t version = 0;
  std::vector<ArchiveScanSigningScan> scans;
};

struct ArchiveScanSigningPlan {
  std::string token;
  std::vector<ArchiveScanSigningEntry> entries;
  int64_t toSign = 0;
  int64_t alreadySigned = 0;
};
json::Value toJSON(const ArchiveScanSigningPlan& p);

struct ArchiveScanSigningRow {
  std::string entryId;
  std::string number;
  int64_t version = 0;
  std::string path;
  std::string status;   // "signed", "alreadySigned", "failed" or "canceled"
  std::string message;  // the failure's text
  std::optional<archive::Document> signature;
};

struct ArchiveScanSigningResult {
  std::vector<ArchiveScanSigningRow> results;
  int64_t signedCount = 0;  // "signed"
  int64_t alreadySigned = 0;
  int64_t failed = 0;
  int64_t canceled = 0;
};
json::Value toJSON(const ArchiveScanSigningResult& r);

// The pending plan.
struct ArchiveScanSigningTicket {
  std::string token;
  std::string thumbprint;             // normalised
  std::vector<std::string> entryIDs;  // without repeats, in request order
  std::array<uint8_t, 32> fingerprint{};
  SystemTime expiresAt;
};

// The plan of these entries (read with get) for a normalised thumbprint,
// without a token.
Result<ArchiveScanSigningPlan> prepareArchiveScanSigningPlan(const Context& ctx, const archive::Store& store,
                                                             const std::vector<std::string>& entryIDs,
                                                             const std::string& thumbprint);

// What a plan rests on: the store root, the signature method, the
// time-stamp address, the enhancement endpoint and code, and every entry,
// scan, status and hash of the plan.
std::array<uint8_t, 32> signingFingerprint(const std::string& storeRoot, const std::string& method,
                                           const std::string& tspURL, const std::string& endpoint,
                                           const std::string& code, const ArchiveScanSigningPlan& plan);

// Equal texts, compared in time that does not depend on where they differ.
bool sameToken(const std::string& a, const std::string& b);

}  // namespace molvex::storage
