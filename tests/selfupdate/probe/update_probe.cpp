// A stand-in for the installed program in tests of the update hand-off and
// the helper.
//
// Built with a version (PROBE_VERSION), it is a Pelorin of that version with
// the product's start-up order: HandleInstaller first (the real helper),
// then PendingLaunch, a child program started before the first state
// request, and ConfirmLaunch with its own version as the first state
// request does. It logs each step as one JSON line into
// "<profile>/probe-<pid>.jsonl" (profile: MOLVEX_PELORIN_PROFILE), installs
// from the feed whose address "<profile>/install-request" holds once that
// file appears, and ends when "<profile>/stop-request" appears. As the
// helper it writes its result into "<profile>/helper-<pid>.txt". Test-only
// settings from the environment: MOLVEX_PROBE_TIMEOUTS ("launch,stop,parent"
// in milliseconds) and, for the helper, the faults of its file system
// (helperFaults). PROBE_EXIT ends at once after the start line.
//
// Built without a version, run as "--molvex-install-update" it behaves as
// the file "update-probe-mode" beside the bundle says (first line the mode,
// second a refusal text):
//   accept   replies with no error and keeps its output open until killed
//   split    the same reply in two writes 300 ms apart
//   refuse   replies with the text of the second line
//   silent   reads the job and exits without a reply
//   sleep    reads the job and sleeps for ten minutes
// Before it replies it writes "update-probe-record" beside the bundle: its
// arguments, working folder, open descriptors, ids and the job it read.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "selfupdate/installer.h"

namespace {

// The folder that holds the bundle: the probe runs either as the bundle's
// executable (three levels down) or as a stage's helper copy (one down).
std::string besideBundle() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return ".";
  std::string path(self, static_cast<size_t>(n));
  std::string dir = path.substr(0, path.rfind('/'));
  if (dir.ends_with("/Contents/MacOS")) dir = dir.substr(0, dir.rfind("/Contents/MacOS"));
  return dir.substr(0, dir.rfind('/'));
}

#ifndef PROBE_VERSION
std::vector<std::string> openDescriptors() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    char target[PATH_MAX];
    ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
    out.push_back(name + " " + (n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?")));
  }
  ::closedir(d);
  return out;
}

std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

void writeAll(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(1, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

#endif

}  // namespace

#ifndef PROBE_VERSION
int main(int argc, char** argv) {
  const std::vector<std::string> fds = openDescriptors();
  const std::string home = besideBundle();
  std::string mode, text;
  {
    std::ifstream in(home + "/update-probe-mode");
    std::getline(in, mode);
    std::getline(in, text);
  }
  const std::string job = readLine(0);

  std::ostringstream record;
  for (int i = 1; i < argc; ++i) record << "arg " << argv[i] << "\n";
  char cwd[PATH_MAX];
  record << "cwd " << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
  for (const std::string& fd : fds) record << "fd " << fd << "\n";
  record << "pid " << ::getpid() << "\nppid " << ::getppid() << "\njob " << job;
  {
    const std::string tmp = home + "/update-probe-record.tmp";
    std::ofstream(tmp) << record.str();
    ::rename(tmp.c_str(), (home + "/update-probe-record").c_str());
  }

  using molvex::selfupdate::encodeInstallerReply;
  if (mode == "accept" || mode == "split") {
    const std::string reply = encodeInstallerReply({});
    if (mode == "split") {
      writeAll(reply.substr(0, 4));
      ::usleep(300'000);
      writeAll(reply.substr(4, reply.size() - 5));
    } else {
      writeAll(reply);
    }
    // The output stays open: the application must not wait for its end.
    ::sleep(600);
    return 0;
  }
  if (mode == "refuse") {
    writeAll(encodeInstallerReply({text}));
    return 0;
  }
  if (mode == "sleep") ::sleep(600);
  return 0;
}
#endif

#ifdef PROBE_VERSION
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/executable.h"
#include "base/json.h"
#include "base/process.h"
#include "pelorin/wire/transport.h"
#include "fakes/fault_fs.h"
#include "platform/fs/layer.h"
#include "platform/fs/stage.h"
#include "selfupdate/helper.h"
#include "selfupdate/update.h"

namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;

std::string profile() {
  const char* p = std::getenv("MOLVEX_PELORIN_PROFILE");
  return p != nullptr ? p : besideBundle();
}

void logLine(molvex::json::Object o) {
  o.set("pid", std::to_string(::getpid()));
  o.set("ppid", std::to_string(::getppid()));
  o.set("version", PROBE_VERSION);
  std::ofstream(profile() + "/probe-" + std::to_string(::getpid()) + ".jsonl", std::ios::app)
      << molvex::json::compact(molvex::json::Value(std::move(o))) << "\n";
}

void testSettings() {
  if (const char* t = std::getenv("MOLVEX_PROBE_TIMEOUTS")) {
    long launch = 0, stop = 0, parent = 0;
    if (std::sscanf(t, "%ld,%ld,%ld", &launch, &stop, &parent) == 3) {
      molvex::selfupdate::UpdateTimeouts limits;
      limits.installerLaunch = std::chrono::milliseconds(launch);
      limits.installerStop = std::chrono::milliseconds(stop);
      limits.installerParent = std::chrono::milliseconds(parent);
      molvex::selfupdate::setUpdateTimeoutsForTest(limits);
    }
  }
}

// The helper's file system, a fault double when a setting asks for one:
// MOLVEX_PROBE_FAIL_RENAME "to:n" fails the n-th rename whose target's
// path holds to (EBUSY); MOLVEX_PROBE_NO_EXCHANGE has no exchange of two
// names; MOLVEX_PROBE_KILL_RENAME "n" kills the helper at its n-th rename,
// "n+" just after it.
void helperFaults() {
  static molvex::test::FaultFileSystem faults;
  bool used = false;
  if (const char* f = std::getenv("MOLVEX_PROBE_FAIL_RENAME"); f != nullptr && *f != '\0') {
    const std::string plan = f;
    const size_t colon = plan.rfind(':');
    faults.failCall(molvex::fs::Call::Rename, std::atoi(plan.c_str() + colon + 1), EBUSY, plan.substr(0, colon));
    used = true;
  }
  if (const char* x = std::getenv("MOLVEX_PROBE_NO_EXCHANGE"); x != nullptr && *x != '\0') {
    faults.withoutExchange();
    used = true;
  }
  if (const char* k = std::getenv("MOLVEX_PROBE_KILL_RENAME"); k != nullptr && *k != '\0') {
    const std::string plan = k;
    if (plan.ends_with("+")) {
      faults.killAfterRename(std::atoi(plan.c_str()));
    } else {
      faults.killAtCall(molvex::fs::Call::Rename, std::atoi(plan.c_str()));
    }
    used = true;
  }
  if (used) static molvex::fs::ScopedFileSystem scope(faults);
}

// A start's file system: MOLVEX_PROBE_SLOW_SETTLE "ms" holds its first
// rename (the first move of its settling, under the update lock) that
// long, as a cold disk fingerprinting a large bundle would.
void startFaults() {
  const char* s = std::getenv("MOLVEX_PROBE_SLOW_SETTLE");
  if (s == nullptr || *s == '\0') return;
  static molvex::test::FaultFileSystem faults;
  const std::chrono::milliseconds hold(std::atoi(s));
  faults.pauseAtCall(molvex::fs::Call::Rename, 1, "", [hold] { std::this_thread::sleep_for(hold); });
  static molvex::fs::ScopedFileSystem scope(faults);
}

std::string install(const std::string& feed) {
  using namespace molvex;
  pelorin::TransportOptions options;
  if (const char* ca = std::getenv("MOLVEX_SYNC_CA_FILE")) options.CAFile = ca;
  options.DisableProxyFromEnvironment = true;
  auto client = pelorin::newBridgeClient(options);
  if (!client) return client.error().text();
  const Context ctx = Context::background().withTimeout(60s);
  auto release =
      selfupdate::checkForPlatform(ctx, *client, feed, selfupdate::updateKey(), PROBE_VERSION, {"darwin", "amd64"});
  if (!release) return release.error().text();
  if (!*release) return "нет обновления";
  // A folder of its own for each download, removed once the package is
  // handed over, as the program's updater does.
  auto folder = fs::Stage::create(profile(), fs::scratchFolder({.prefix = "download-"}));
  if (!folder) return folder.error().text();
  auto package = (*release)->Download(ctx, *client, folder->path());
  if (!package) return package.error().text();
  auto launched = selfupdate::LaunchInstaller(*package, (*release)->Version, (*release)->SHA256());
  return launched ? "" : launched.error().text();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace molvex;
  selfupdate::keepInstallResult();
  ignoreBrokenPipes();
  testSettings();
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "--molvex-install-update") {
    helperFaults();
  } else {
    startFaults();
  }
  if (auto handled = selfupdate::HandleInstaller(args)) {
    std::ofstream(profile() + "/helper-" + std::to_string(::getpid()) + ".txt")
        << (*handled ? std::string("ok") : handled->error().text()) << "\n";
    return *handled ? 0 : 1;
  }
  logLine({{"event", "start"}, {"pending", json::Value(selfupdate::PendingLaunch())}});
#ifdef PROBE_EXIT
  return 0;
#endif
  // A program started before the first state request.
  auto env = runProcess(Context::background(), {"/usr/bin/env"});
  const bool inherits = !env || env->out.find("MOLVEX_PELORIN_INSTALL_RESULT=") != std::string::npos;
  logLine({{"event", "child"}, {"inherits", json::Value(inherits)}});
  auto confirmed = selfupdate::ConfirmLaunch(PROBE_VERSION);
  logLine({{"event", "confirm"}, {"error", confirmed ? std::string() : confirmed.error().text()}});

  const std::string request = profile() + "/install-request";
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;) {
    if (sfs::exists(profile() + "/stop-request")) return 0;
    if (sfs::exists(request)) {
      std::string feed;
      std::getline(std::ifstream(request), feed);
      sfs::remove(request);
      const std::string error = install(feed);
      logLine({{"event", "install"}, {"error", error}});
      // Accepted: the application quits and the helper takes over.
      if (error.empty()) return 0;
    }
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}
#endif
