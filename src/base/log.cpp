/*
 * Writes timestamped lines to standard error. Each line is built whole before the shared mutex is
 * taken, so lines from different threads do not mix and the lock is held briefly.
 */
#include "base/log.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "base/time.h"

namespace molvex {

void logLine(std::string_view line) {
  static std::mutex mu;
  std::string text = formatLocalLog(std::chrono::system_clock::now());
  text += ' ';
  text += line;
  text += '\n';
  std::lock_guard lk(mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void logProblem(std::string_view description, const Error& cause) {
  std::string line(description);
  line += ": ";
  line += cause.text();
  logLine(line);
}

}  // namespace molvex
