// The archive pull: one run that takes every new package of the laboratory
// server's archive register into the local store, proving and keeping the
// device binding with heartbeats, acknowledging what the store holds and
// telling the server "complete" when nothing failed.
//
// A run starts two tasks (the pull on the caller's thread and the
// keep-contact heartbeats) and waits for both before it returns. Nothing is
// kept between runs; one run at a time is the caller's job lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/device_token.h"
#include "archive/policy.h"
#include "archive/store.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/http/http.h"

namespace molvex::archivepull {

// This computer's identity towards the archive server.
struct Device {
  std::string Token;
  std::string ComputerName;
};

// 64 characters of "0"-"9" and "a"-"f" (upper-case hex is not valid).
using molvex::validDeviceToken;

// The phase and counters of a running pull.
struct PullProgress {
  std::string Phase;  // "preparing", "listing", "processing", "acknowledging"
  int64_t Processed = 0;
  int64_t Imported = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;
  std::optional<int64_t> Total;
  std::optional<int64_t> PageRemaining;
};

// One package the pull failed to take; texts cleaned.
struct Problem {
  int64_t ID = 0;
  int64_t Version = 0;
  std::string Number;
  std::string Message;
};

inline constexpr size_t kMaxProblems = 100;

struct PullResult {
  int64_t Seen = 0;
  int64_t Imported = 0;
  int64_t Skipped = 0;
  int64_t Failed = 0;             // every problem, also those not kept
  std::vector<Problem> Problems;  // at most kMaxProblems, in the order met
};

// What a pull returns: its counts, valid also together with an error.
struct Outcome {
  PullResult result;
  std::optional<Error> error;
};

struct Connection {
  std::string server;
  std::string accessCode;
  archivepull::Device device;
  // Every snapshot, on the pull's thread; must not block. May be empty.
  std::function<void(const PullProgress&)> progress;
  std::optional<archive::Policy> policy;
};

// "phase", "processed", "imported", "skipped", "failed", then "total" and
// "pageRemaining" when known.
json::Value toJSON(const PullProgress& p);
json::Value toJSON(const Problem& p);
// "problems" omitted when empty.
json::Value toJSON(const PullResult& r);
json::Array problemsJSON(const std::vector<Problem>& problems);

inline constexpr std::chrono::seconds kHeartbeatInterval{300};

// The run over the default HTTP transport with heartbeats every 300 s.
Outcome run(const Context& ctx, const Connection& conn, const archive::Store& store);
// The same over the given transport and heartbeat interval.
Outcome runConnected(const Context& ctx, std::shared_ptr<const http::Client> transport, const Connection& conn,
                     const archive::Store& store, std::chrono::milliseconds interval);

// A text fit for a problem: the access code and the token hidden, controls
// turned into spaces, at most 512 characters and "…".
std::string diagnosticText(std::string_view text, std::string_view accessCode, std::string_view token);

}  // namespace molvex::archivepull
