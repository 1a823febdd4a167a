// The records the backup client shares with its callers: run options, the
// result of a run with its warning, the server's report on its database
// dump with the rules that make it a set of required files, and the
// progress record with the way it travels from inside a run to whoever
// started it. Also the two readers every long copy goes through.
//
// Progress: the run's context carries the reporter (withProgress), so no
// call between the runner and the deepest copy loop passes it along; every
// context made from it, the keep-alive task's included, carries it too. A
// context without one reports nowhere.
// Records are plain values, not synchronised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace molvex::backup {

struct RunOptions {
  bool fullVerification = false;  // copy every listed file again
  bool forceFreshDump = false;    // demand a fresh database dump
};

// The server's report on its database dump.
struct DatabaseBackup {
  std::string status;                             // "fresh", "reused", "stale" or "missing"
  std::optional<int64_t> createdAt;               // Unix seconds
  std::optional<std::vector<std::string>> paths;  // under "BD/"
};

// Absent records are equal to each other only.
bool matches(const std::optional<DatabaseBackup>& a, const std::optional<DatabaseBackup>& b);

// The dump files the file list must still show.
class RequiredDump {
 public:
  RequiredDump() = default;
  explicit RequiredDump(std::set<std::string> paths) : left_(std::move(paths)) {}
  // Ticks a listed path off.
  void observe(const std::string& path) { left_.erase(path); }
  // Fails while any path is left.
  [[nodiscard]] Result<void> check() const;
  bool empty() const { return left_.empty(); }
  size_t size() const { return left_.size(); }

 private:
  std::set<std::string> left_;
};

// The required dump set of a record (absent: none), or why the server's
// report does not do.
[[nodiscard]] Result<RequiredDump> requiredPaths(const std::optional<DatabaseBackup>& record, bool forceFresh);

struct BackupResult {
  int64_t files = 0;
  int64_t downloaded = 0;
  int64_t portableFiles = 0;
  int64_t unverifiedFiles = 0;
  std::optional<DatabaseBackup> databaseBackup;

  // The warning of a finished run, empty when there is nothing to say.
  std::string warning() const;
};

struct BackupProgress {
  std::string stage;
  int64_t files = 0;
  int64_t folders = 0;
  int64_t done = 0;
  int64_t total = 0;
  int64_t pack = 0;
  int64_t packs = 0;
  int64_t bytes = 0;
  int64_t totalBytes = 0;
};

json::Value toJSON(const DatabaseBackup& d);
json::Value toJSON(const BackupResult& r);
json::Value toJSON(const BackupProgress& p);
// The server's dump record as the replies carry it.
[[nodiscard]] Result<DatabaseBackup> databaseBackupFromJSON(const json::Value& v);

using ProgressReporter = std::function<void(const BackupProgress&)>;

// A child of ctx that carries the reporter.
[[nodiscard]] Context withProgress(const Context& ctx, ProgressReporter reporter);

// Sends a copy of the record to the context's reporter, if any.
void reportProgress(const Context& ctx, const BackupProgress& p);

// A source of bytes read once, front to back.
class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf; 0 at the end.
  [[nodiscard]] virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// With no reporter in the context: the source itself (not owned). With one:
// reports the record once at once, then a reader that adds every read's
// byte count to its own copy of the record and reports it.
std::shared_ptr<Reader> progressReader(const Context& ctx, const BackupProgress& p, Reader& source);

// The context's reporter looked up once, for a line that reports on every
// file: report() does what reportProgress does.
class ProgressSink {
 public:
  explicit ProgressSink(const Context& ctx);
  void report(const BackupProgress& p) const {
    if (reporter_) (*reporter_)(p);
  }
  explicit operator bool() const { return reporter_ != nullptr; }

 private:
  std::shared_ptr<const ProgressReporter> reporter_;
};

// progressReader's reader in the caller's room: with a reporter, reports p
// at once and then again with every read's bytes added to p, which is the
// caller's; without one, only reads.
class ProgressCountingReader final : public Reader {
 public:
  ProgressCountingReader(const ProgressSink& sink, BackupProgress& p, Reader& source);
  Result<size_t> read(char* buf, size_t n) override;

 private:
  const ProgressSink& sink_;
  BackupProgress& p_;
  Reader& source_;
};

// Fails with the context's error once it is done; reads the source
// otherwise.
class ContextReader final : public Reader {
 public:
  ContextReader(const Context& ctx, Reader& source) : ctx_(ctx), source_(source) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  Context ctx_;
  Reader& source_;
};

}  // namespace molvex::backup
