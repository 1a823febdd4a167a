// The fake launchctl command (fake_launchctl.py beside this file) set up in a
// test's private folder: the script is copied to <root>/bin/launchctl (so its
// mode does not depend on the checkout) and its state folder <root>/state is
// named in FAKE_LAUNCHCTL_STATE for child processes. One instance per test;
// it changes the process environment, so tests using it must not run in
// parallel threads of one process.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/launchctl/launchctl.h"
#include "support/tempdir.h"
#include "molvex_test_dirs.h"

namespace molvex::test {

class FakeLaunchctl {
 public:
  explicit FakeLaunchctl(const std::string& root) : root_(root) {
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_directories(state() + "/loaded");
    // The system interpreter starts in a fraction of the time a version
    // manager's shim takes; tests run the fake dozens of times.
    std::string script = readTestFile(std::string(MOLVEX_SOURCE_DIR) + "/tests/fakes/fake_launchctl.py");
    if (::access("/usr/bin/python3", X_OK) == 0 && script.starts_with("#!"))
      script = "#!/usr/bin/python3 -IS" + script.substr(script.find('\n'));
    writeTestFile(path(), script);
    if (::chmod(path().c_str(), 0700) != 0) throw std::runtime_error("chmod fake launchctl");
    writeTestFile(state() + "/calls", "");
    ::setenv("FAKE_LAUNCHCTL_STATE", state().c_str(), 1);
  }
  ~FakeLaunchctl() { ::unsetenv("FAKE_LAUNCHCTL_STATE"); }
  FakeLaunchctl(const FakeLaunchctl&) = delete;
  FakeLaunchctl& operator=(const FakeLaunchctl&) = delete;

  std::string path() const { return root_ + "/bin/launchctl"; }
  std::string state() const { return root_ + "/state"; }
  std::shared_ptr<const launchctl::Runner> runner() const { return launchctl::newRunner(path()); }

  // Replaces the rules ("<verb> <call> <action> [value]" per line).
  void script(const std::string& rules) const { writeTestFile(state() + "/script", rules); }

  // Every call so far: the arguments after the program name.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::string log = readTestFile(state() + "/calls");
    size_t start = 0;
    while (start < log.size()) {
      size_t end = log.find('\n', start);
      if (end == std::string::npos) end = log.size();
      auto line = json::parse(std::string_view(log).substr(start, end - start));
      if (!line || !line->isArray()) throw std::runtime_error("fake launchctl log is damaged");
      std::vector<std::string> args;
      for (const auto& a : line->asArray()) args.push_back(a.asString());
      out.push_back(std::move(args));
      start = end + 1;
    }
    return out;
  }
  // Only the verbs, in order ("print", "bootstrap", ...).
  std::vector<std::string> verbs() const {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.empty() ? "" : c.front());
    return out;
  }
  void clearCalls() const { writeTestFile(state() + "/calls", ""); }

  bool loaded(const std::string& label) const { return std::filesystem::exists(state() + "/loaded/" + label); }
  // The property list that was bootstrapped for a loaded label.
  std::string loadedDefinition(const std::string& label) const { return readTestFile(state() + "/loaded/" + label); }
  // Marks a label loaded as if an earlier bootstrap had run.
  void setLoaded(const std::string& label, const std::string& definition = "") const {
    writeTestFile(state() + "/loaded/" + label, definition);
  }

 private:
  std::string root_;
};

}  // namespace molvex::test
