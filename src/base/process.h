// Child programs started from an argument vector (never through a shell).
// runProcess runs one to its end, with its output captured up to a cap and
// the child killed when the context ends; it leads a process group of its
// own and a kill reaches the whole group, so nothing a cancelled child
// started outlives the run. spawnProcess starts one the caller talks to
// through pipes and then waits for, kills or lets go. Every descriptor made
// here is close-on-exec; a child gets only its three standard streams.
// Safe to call from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace molvex {

struct ProcessOptions {
  std::string stdinData;                        // written, then the pipe is closed
  size_t outputLimit = 1 << 20;                 // per stream; the rest is read and dropped
  std::optional<std::vector<std::string>> env;  // whole environment; empty = inherit
  std::string workDir;                          // empty = the caller's
  // Standard error goes into the same pipe as standard output, so out holds
  // both in the order they were written and outputLimit bounds the two
  // together (outTruncated; err stays empty).
  bool mergeOutput = false;
  // How long the output is still read after the child ended or was killed,
  // when something it started keeps the pipes open.
  std::chrono::milliseconds exitGrace{100};
};

struct ProcessResult {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;     // the signal that ended it, 0 when it exited
  std::string out;
  std::string err;
  bool outTruncated = false;
  bool errTruncated = false;
  // The child ended but its output pipes were still held open (by a process
  // it started) when the grace period ran out; that process was left alone.
  bool outputHeld = false;
  bool success() const { return signal == 0 && exitCode == 0; }
};

// Starts argv[0] (a path, or a name looked up in PATH when it has no "/"),
// waits for it and returns how it ended. A non-zero exit is not an error here.
// Errors: the start failure ("не удалось запустить программу %q: cause"), or
// the context's error after the child was killed and reaped.
Result<ProcessResult> runProcess(const Context& ctx, const std::vector<std::string>& argv,
                                 const ProcessOptions& options = {});

// "код завершения 0x%08X" for an unsuccessful result; 0xFFFFFFFF stands for
// death by a signal.
Error exitCodeError(const ProcessResult& r);

// A write to a pipe whose reader has gone fails with EPIPE instead of
// ending the process. The program calls it once at start-up; the runners
// call it too, for callers without that start-up. Idempotent.
void ignoreBrokenPipes();

struct SpawnOptions {
  std::string workDir;                          // empty = the caller's
  std::optional<std::vector<std::string>> env;  // whole environment; nullopt = inherit
  // Standard input and output are pipes to the caller; otherwise both are
  // /dev/null. Standard error always goes to /dev/null.
  bool pipes = false;
  // The child leads a session of its own, so the signals of the caller's
  // terminal and process group do not reach it. Its parent stays the caller.
  bool newSession = false;
};

struct ExitStatus {
  int exitCode = -1;  // -1 when ended by a signal
  int signal = 0;     // the signal that ended it, 0 when it exited
  bool success() const { return signal == 0 && exitCode == 0; }
};

// A started child. While it is tracked, the handle owns it: destroying the
// handle kills it and waits for it. release() lets it run on its own (it
// outlives the caller). One thread uses a handle at a time.
class SpawnedProcess {
 public:
  SpawnedProcess() = default;
  SpawnedProcess(SpawnedProcess&& o) noexcept;
  SpawnedProcess& operator=(SpawnedProcess&& o) noexcept;
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;
  ~SpawnedProcess();

  pid_t pid() const { return pid_; }
  bool tracked() const { return pid_ > 0; }

  // The caller's ends of the pipes, -1 when there are none or they were
  // closed. Both are close-on-exec and blocking.
  int input() const { return in_; }
  int output() const { return out_; }

  // All of data to the child's standard input, EINTR repeated. A child
  // that no longer reads gives an error (EPIPE), never a signal.
  Result<void> write(std::string_view data);
  void closeInput();
  void closeOutput();

  // SIGKILL, while tracked; the child is still to be waited for.
  void kill();
  // Blocks until the child ends and reaps it; the handle then tracks
  // nothing and its pipes are closed.
  Result<ExitStatus> wait();
  // Stops tracking without a kill or a wait; the pipes are closed.
  void release();

 private:
  friend Result<SpawnedProcess> spawnProcess(const std::vector<std::string>&, const SpawnOptions&);
  void closePipes();
  void reset();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Starts argv[0] (a path, or a name looked up in PATH when it has no "/")
// with every signal at its default and none blocked. Errors: the start
// failure ("не удалось запустить программу %q: cause").
Result<SpawnedProcess> spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace molvex
