// For the tests of what killed runs leave behind and the sweeps that remove
// it: entries made old, looked for, listed, and locks held by another
// process.
#pragma once

#include <string>
#include <vector>

#include "fakes/child_process.h"
#include "platform/fs/layer.h"

namespace molvex::test {

// Sets a path's modification time (not following a link) the given number
// of hours back.
void age(const std::string& p, double hours);
// The same for everything under p, p last.
void ageTree(const std::string& p, double hours);
// Whether anything, a dangling link included, stands at p.
bool present(const std::string& p);
// The names of folder's entries, in listing order.
std::vector<std::string> entries(const std::string& folder);
// folder/<name> for each entry of folder whose name starts with prefix.
std::vector<std::string> named(const std::string& folder, const std::string& prefix);

// A stage (fs::Stage::create in parent, a folder holding "data" and
// "sub/more") made by a child process that holds it until killed: a live
// owner, then a dead one. The destructor kills and reaps the child.
class ChildStage {
 public:
  ChildStage(const std::string& parent, const std::string& prefix, fs::LockMode mode = fs::LockMode::Exclusive);
  ~ChildStage();
  ChildStage(const ChildStage&) = delete;
  ChildStage& operator=(const ChildStage&) = delete;
  // Empty when the child could not make it.
  const std::string& path() const { return path_; }
  // SIGKILL, then waits for the child's end.
  void kill();

 private:
  pid_t pid_ = -1;
  std::string path_;
};

// Holds a lock file from another process (util-linux flock, which keeps it
// to itself) until destroyed.
class OutsideLock {
 public:
  explicit OutsideLock(const std::string& path);

 private:
  ChildProcess child_;
};

}  // namespace molvex::test
