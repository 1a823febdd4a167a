// A storage service with a scripted archive pull, for the sync, scheduler,
// status and worker tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "fakes/fake_launchctl.h"
#include "platform/fs/fs.h"
#include "storage/app.h"
#include "storage/job_records.h"
#include "storage_fixture.h"

namespace molvex::storage {

using namespace std::chrono_literals;

// The pull: answers `answer` after reporting `progress`; with `block` it
// waits until released or its context ends (then it returns the context's
// error, as the real pull does).
class FakePull {
 public:
  archivepull::Outcome answer;
  std::vector<archivepull::PullProgress> progress;
  bool block = false;
  std::function<void(int call)> during;  // runs inside each call (numbered from 1), before it answers

  ArchiveRunFn fn() {
    return [this](const Context& ctx, const archivepull::Connection& conn, const archive::Store& store) {
      std::unique_lock lock(mu_);
      const int call = ++calls_;
      lastConn_ = conn;
      lastStore_ = store;
      cv_.notify_all();
      for (const auto& p : progress) conn.progress(p);
      if (during) {
        lock.unlock();
        during(call);
        lock.lock();
      }
      if (block) {
        auto sub = ctx.onDone([this] {
          std::lock_guard l(mu_);
          cv_.notify_all();
        });
        cv_.wait(lock, [&] { return released_ || ctx.done(); });
        if (!released_) return archivepull::Outcome{answer.result, *ctx.err()};
      }
      return answer;
    };
  }
  // True once the pull has been called n times (bounded wait).
  bool waitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return calls_ >= n; });
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  archivepull::Connection lastConn() {
    std::lock_guard lock(mu_);
    return lastConn_;
  }
  archive::Store lastStore() {
    std::lock_guard lock(mu_);
    return lastStore_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int calls_ = 0;
  bool released_ = false;
  archivepull::Connection lastConn_;
  archive::Store lastStore_;
};

struct ArchiveEnv : StorageEnv {
  FakePull pull;
  std::shared_ptr<const jobs::Agents> agents;  // null: none at all (never the machine's)
  std::chrono::milliseconds syncLimit = kArchiveSyncLimit;
  std::string executable = dir.path() + "/MolvexArchive";
  std::string userName = "lab-user";
  std::function<void(Collaborators&)> adjust;  // further doubles, set before makeApp

  // Agents on the fake launchctl, with a home folder of the test's own.
  void useFakeAgents(const test::FakeLaunchctl& fake, const std::string& home) {
    jobs::Options o;
    o.runner = fake.runner();
    o.homeDir = [home]() -> Result<std::string> { return home; };
    o.uid = 501;
    agents = std::make_shared<jobs::Agents>(o);
  }

  std::unique_ptr<App> makeApp(std::string_view edition) {
    test::writeTestFile(executable, "#!/bin/sh\n");
    Collaborators c;
    c.keychain = keychain;
    c.opener = opener;
    c.clock = &clock;
    c.storeHasHistory = [](const archive::Store&) -> Result<bool> { return false; };
    c.archiveRun = pull.fn();
    c.agents = agents ? agents : molvex::test::noSchedulerAgents();
    c.executable = [this]() -> Result<std::string> { return executable; };
    c.userName = [this]() -> Result<std::string> { return userName; };
    c.archiveSyncLimit = syncLimit;
    c.progressInterval = 10ms;
    if (adjust) adjust(c);
    auto app = newAppWithCollaborators(root, std::move(c));
    withEdition(*app, edition);
    return app;
  }

  // Saves an archive connection; the wake-up of the save is taken away.
  void configure(App& app, const std::string& server = "https://lab.example.com", const std::string& code = "code-1") {
    Settings in = coreOf(app).readProfile().value();
    in.ArchiveEnabled = true;
    in.ArchiveServer = server;
    in.ArchiveAccessCode = code;
    auto saved = app.SaveSettings(in);
    ASSERT_TRUE(saved) << saved.error().text();
    drainWake(app);
  }
  static bool drainWake(App& app) { return coreOf(app).archiveWake.wait(Context::background(), 0ms); }

  std::string recordPath() const { return jobRecordPath(root, "archive"); }
  JobState record() const { return readJobState(root, "archive", "", Status{}).value(); }
  bool progressFilesLeft() const {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(jobsFolder(root), ec))
      if (e.path().filename().string().find(".progress-") != std::string::npos) return true;
    return false;
  }
};

}  // namespace molvex::storage
