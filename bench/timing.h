// What the benchmarks share: a fatal message under the program's name, wall
// time since a moment, the wall or CPU time of a tool run to its end, the
// median of a few rounds and the mark of a reference the machine disturbed.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

inline double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// User and system time of a resource usage.
inline double cpuSeconds(const rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// A child started from an argument vector, its standard output on out (or
// /dev/null when out is negative).
inline pid_t spawn(const std::vector<std::string>& argv, int out = -1) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) die("cannot start " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Wall time of a tool that must exit with 0.
inline double runTimed(const std::vector<std::string>& argv) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn(argv);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double t = seconds(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
  return t;
}

// CPU time (user and system) of a tool that must exit with 0, with that of
// the children it waited for (both sides of a local rsync).
inline double runCPU(const std::vector<std::string>& argv) {
  pid_t pid = spawn(argv);
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die(argv[0] + " failed");
  return cpuSeconds(ru);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A reference whose middle round took this much longer than its quickest
// (its quiet run) was slowed by something else on the machine. A disturbed
// reference only ever flatters a ratio to it, so bench/run.sh shows a figure
// past its target as MISSED all the same, one within it as not judged, and
// runs that benchmark once more. The rounds given are those of the figure
// the line judges (CPU time for a CPU ratio, wall time for a time ratio).
inline constexpr double kDisturbedSpread = 1.3;

// " [reference disturbed: ...]" for the end of a ratio line, or nothing.
inline std::string disturbed(const std::string& reference, const std::vector<double>& rounds) {
  if (rounds.size() < 2) return "";
  const double quiet = *std::min_element(rounds.begin(), rounds.end()), middle = median(rounds);
  if (middle <= quiet * kDisturbedSpread) return "";
  char text[200];
  std::snprintf(text, sizeof text, " [reference disturbed: %s took %.3f s against its quiet %.3f s]", reference.c_str(),
                middle, quiet);
  return text;
}

}  // namespace bench
