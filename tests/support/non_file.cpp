/*
 * Places a FIFO, a socket or a link to a FIFO at a path, and ends the process when code under test
 * blocks on one. NonFile clears the path, creates the object and removes it in its destructor.
 * HangGuard works on a thread of its own: the watcher sleeps on cv_ until the destructor sets
 * done_ under mu_ or the limit passes.
 */
#include "support/non_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace molvex::test {

const char* nonFileName(NonFileKind kind) {
  switch (kind) {
    case NonFileKind::Fifo:
      return "FIFO";
    case NonFileKind::Socket:
      return "socket";
    case NonFileKind::LinkToFifo:
      return "link to a FIFO";
  }
  return "?";
}

NonFile::NonFile(NonFileKind kind, std::string path) : path_(std::move(path)) {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  switch (kind) {
    case NonFileKind::Fifo:
      EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_;
      break;
    case NonFileKind::Socket: {
      // Bound at a short name and moved into place: a socket's address is
      // limited to 107 bytes, the paths of tests are often longer.
      char folder[] = "/tmp/molvex-socket-XXXXXX";
      EXPECT_NE(::mkdtemp(folder), nullptr);
      const std::string bound = std::string(folder) + "/s";
      socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", bound.c_str());
      EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << bound;
      // The socket stays bound across the rename, and the emptied folder can then be removed.
      EXPECT_EQ(::rename(bound.c_str(), path_.c_str()), 0) << path_;
      ::rmdir(folder);
      break;
    }
    case NonFileKind::LinkToFifo:
      target_ = path_ + ".fifo-target";
      std::filesystem::remove(target_, ec);
      EXPECT_EQ(::mkfifo(target_.c_str(), 0600), 0) << target_;
      EXPECT_EQ(::symlink(target_.c_str(), path_.c_str()), 0) << path_;
      break;
  }
}

NonFile::~NonFile() {
  if (socket_ >= 0) ::close(socket_);
  ::unlink(path_.c_str());
  // unlink above took the link itself, not the FIFO it leads to.
  if (!target_.empty()) ::unlink(target_.c_str());
}

HangGuard::HangGuard(std::string what, std::chrono::seconds limit) {
  watcher_ = std::thread([this, what = std::move(what), limit] {
    std::unique_lock lock(mu_);
    if (cv_.wait_for(lock, limit, [this] { return done_; })) return;
    std::fprintf(stderr, "hung for more than %lld s: %s\n", static_cast<long long>(limit.count()), what.c_str());
    std::fflush(stderr);
    // The blocked thread cannot be unwound, so the process ends without destructors or exit
    // handlers.
    std::_Exit(124);
  });
}

HangGuard::~HangGuard() {
  {
    // Set under the mutex, so the notice cannot fall between the watcher's check of done_ and its
    // sleep.
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
  watcher_.join();
}

}  // namespace molvex::test
