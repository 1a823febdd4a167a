// In-process stand-ins of the two per-user service managers as their
// commands show them: launchd through launchctl, and the user's systemd
// manager through "systemctl --user". Each is a command runner that
// records every argument list, keeps the manager's state (what is loaded,
// from which file content), reads and writes the real files of a test's
// folder as the manager would, and follows scripted rules: a call that
// fails with a status (before or after doing its work), hangs until the
// caller gives up, kills the manager, or freezes it. A killed manager
// answers nothing until restart(), which starts a new session the way the
// manager does: loading whatever the disk says should load. Safe across
// threads.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/command/command.h"

namespace molvex::test {

struct ManagerRule {
  enum Action {
    Exit,       // fails with status and err, doing nothing
    ExitAfter,  // does its work, then fails with status and err
    Signal,     // ended by SIGKILL, doing nothing
    Hang,       // waits until the caller's context ends
    Die,        // the manager is gone from this call on
    Freeze,     // the manager hangs from this call on, until thaw()
  };
  std::string verb;  // the first argument after any options
  int call = 0;      // the n-th call of that verb; 0: every one
  Action action = Exit;
  int status = 1;
  std::string err;
};

class ScriptedManager : public command::Runner {
 public:
  bool available() const override { return true; }
  const std::string& path() const override { return path_; }
  Result<ProcessResult> run(const Context& ctx, const std::vector<std::string>& args) const override;

  void script(std::vector<ManagerRule> rules);
  std::vector<std::vector<std::string>> calls() const;
  std::vector<std::string> verbs() const;
  void clearCalls();

  void kill();
  // Hangs every call from now on, until thaw().
  void freeze();
  void thaw();
  // A new session after the manager was killed (or stopped): it loads
  // what the disk says.
  void restart();
  bool running() const;

 protected:
  explicit ScriptedManager(std::string path) : path_(std::move(path)) {}
  // The real work of a call, under mu_.
  virtual ProcessResult handle(const std::vector<std::string>& args) const = 0;
  // What a call gets while no manager runs.
  virtual ProcessResult gone() const = 0;
  // Loads from the disk at the start of a session, under mu_.
  virtual void startSession() const = 0;

  mutable std::mutex mu_;

 private:
  std::string path_;
  mutable std::condition_variable cv_;
  std::vector<ManagerRule> rules_;
  mutable std::vector<std::vector<std::string>> calls_;
  mutable std::map<std::string, int> counts_;
  mutable bool dead_ = false, frozen_ = false;
};

// launchctl of the user's "gui/<uid>" domain over "<home>/Library/LaunchAgents".
class FakeLaunchd final : public ScriptedManager {
 public:
  FakeLaunchd(std::string home, unsigned uid);
  bool loaded(const std::string& label) const;
  // The property list a loaded label was bootstrapped from.
  std::string loadedDefinition(const std::string& label) const;
  void setLoaded(const std::string& label, const std::string& definition);

 protected:
  ProcessResult handle(const std::vector<std::string>& args) const override;
  ProcessResult gone() const override;
  void startSession() const override;

 private:
  std::string folder_, domain_;
  mutable std::map<std::string, std::string> loaded_;
};

// "systemctl --user" over a unit folder: daemon-reload reads the folder's
// units, enable makes the link in "<target>.wants" (after the [Install]
// section's WantedBy=), an active timer keeps the content it started with.
class FakeSystemd final : public ScriptedManager {
 public:
  explicit FakeSystemd(std::string unitFolder);
  bool active(const std::string& timer) const;
  // The timer's content when it started; the service's as last read.
  std::string activeDefinition(const std::string& timer) const;
  std::optional<std::string> knownUnit(const std::string& unit) const;
  // As if an earlier enable had started the timer from its file.
  void setActive(const std::string& timer);

 protected:
  ProcessResult handle(const std::vector<std::string>& args) const override;
  ProcessResult gone() const override;
  void startSession() const override;

 private:
  void readUnits() const;
  std::string folder_;
  mutable std::map<std::string, std::string> units_, active_;
};

}  // namespace molvex::test
