/*
 * Builds what a killed run leaves on disk, and the live processes that hold on to it. The age
 * functions backdate entries; present, entries and named look at what is there; ChildStage and
 * OutsideLock each keep a child process as the outside owner of a stage or a lock. Both
 * constructors wait for word from the child, so a test does not race its start.
 */
#include "support/leftovers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "platform/fs/stage.h"
#include "support/tempdir.h"

namespace molvex::test {

namespace stdfs = std::filesystem;

void age(const std::string& p, double hours) {
  const time_t then = ::time(nullptr) - static_cast<time_t>(hours * 3600);
  struct timeval tv[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::lutimes(p.c_str(), tv), 0) << p;
}

void ageTree(const std::string& p, double hours) {
  std::error_code ec;
  // symlink_status keeps a link to a folder from being descended into; the link itself is still
  // aged.
  if (stdfs::is_directory(stdfs::symlink_status(p, ec)))
    for (const auto& e : stdfs::directory_iterator(p, ec)) ageTree(e.path().string(), hours);
  age(p, hours);
}

ChildStage::ChildStage(const std::string& parent, const std::string& prefix, fs::LockMode mode) {
  int ready[2];
  if (::pipe(ready) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    auto stage = fs::Stage::create(parent, {.name = {.prefix = prefix}, .lock = mode});
    if (!stage) ::_exit(1);
    writeTestFile(stage->file("data"), "x");
    if (::mkdir(stage->file("sub").c_str(), 0700) != 0) ::_exit(1);
    writeTestFile(stage->file("sub/more"), "y");
    const std::string& p = stage->path();
    (void)!::write(ready[1], p.data(), p.size());
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  if (pid_ < 0) {
    ::close(ready[0]);
    return;
  }
  char buf[4096];
  // A child that fails exits without writing; with the parent's write end closed, read then
  // returns 0 and path_ stays empty.
  const ssize_t n = ::read(ready[0], buf, sizeof buf);
  ::close(ready[0]);
  if (n > 0) path_.assign(buf, static_cast<size_t>(n));
}

ChildStage::~ChildStage() { kill(); }

void ChildStage::kill() {
  // Lets the destructor follow an explicit call: kill() with -1 would signal every process this
  // user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

bool present(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  return out;
}

std::vector<std::string> named(const std::string& folder, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing folder gives an empty list here, while entries() throws.
  for (const auto& e : stdfs::directory_iterator(folder, ec)) {
    const std::string n = e.path().filename().string();
    if (n.starts_with(prefix)) out.push_back(folder + "/" + n);
  }
  return out;
}

OutsideLock::OutsideLock(const std::string& path)
    : child_({"/usr/bin/flock", "-o", path, "/bin/sh", "-c", "echo locked; exec sleep 60"}) {
  // The shell speaks only once flock holds the lock.
  EXPECT_EQ(child_.readLine(), "locked");
}

}  // namespace molvex::test
