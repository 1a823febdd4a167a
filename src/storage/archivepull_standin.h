// STAND-IN for the records of the archive pull (package `archivepull`) until
// that package exists: the connection the sync hands to the pull, the
// progress it reports and the result it returns. The pull package takes these
// types over unchanged; the storage service only builds and reads them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/policy.h"
#include "base/error.h"
#include "base/json.h"

namespace molvex::archivepull {

// This computer's identity towards the archive server.
struct Device {
  std::string Token;
  std::string ComputerName;
};

// The phase and counters of a running pull.
struct Progress {
  std::string Phase;
  int64_t Processed = 0;
  int64_t Imported = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  std::optional<int64_t> Total;
  std::optional<int64_t> PageRemaining;
};

// One package the pull failed to take.
struct Problem {
  std::string ID;
  int64_t Version = 0;
  std::string Number;
  std::string Message;
};

struct Result {
  int64_t Seen = 0;
  int64_t Imported = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  std::vector<Problem> Problems;  // at most 100 a run
};

// What a pull returns: its counts even when it failed.
struct Outcome {
  archivepull::Result result;
  std::optional<Error> error;
};

struct Connection {
  std::string Server;
  std::string AccessCode;
  archivepull::Device Device;
  std::function<void(const archivepull::Progress&)> Progress;
  std::optional<archive::Policy> Policy;
};

// "phase", "processed", "imported", "skipped", "failed", then "total" and
// "pageRemaining" when known.
json::Value toJSON(const Progress& p);
json::Value toJSON(const Problem& p);
// "problems" omitted when empty.
json::Value toJSON(const Result& r);
json::Array problemsJSON(const std::vector<Problem>& problems);

}  // namespace molvex::archivepull
