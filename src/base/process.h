// Runs a child program from an argument vector (never through a shell), with
// its output captured up to a cap and the child killed when the context ends.
// The child leads a process group of its own and a kill reaches the whole
// group, so nothing a cancelled child started outlives the run. Every
// descriptor the runner makes is close-on-exec; the child gets only its
// three standard streams. Safe to call from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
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

}  // namespace molvex
