/*
 * Picks one process per identifier with an exclusive file lock and lets later launches wake it
 * over a Unix socket. In claimIn, the launch that gets the lock replaces any old socket, listens
 * and returns a Primary; one that finds the lock busy sends a wake message and waits for the
 * answer, retrying until a deadline. After start(), serve runs on its own thread and polls the
 * listening socket together with a pipe, through which the destructor stops it. The lock alone
 * decides who is first, so only its holder may create or remove the socket file.
 */
#include "platform/instance/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/fill.h"
#include "base/path.h"
#include "base/quote.h"
#include "platform/fs/layer.h"
#include "platform/instance/messages.h"

namespace molvex::instance {
namespace {

using namespace std::chrono_literals;

// Both sides compare the whole message, 5 bytes here and 3 in the answer, so a changed text is not
// understood by a process still running with the old one.
constexpr std::string_view kWake = "show\n";
constexpr std::string_view kAck = "ok\n";
// A launch that says more than this is not one of ours.
constexpr size_t kMaxMessage = 64;
// Checked between attempts, so at least one hand-over is tried before giving up.
constexpr auto kHandOverLimit = 20s;
constexpr auto kRetryStep = 50ms;

// The identifier becomes part of two file names, so a slash must not pass: it could lead out of
// the folder. Explicit ASCII ranges keep the answer independent of the locale.
bool validIdentifier(std::string_view id) {
  if (id.empty() || id.size() > 100 || id == "." || id == "..") return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The folder must be ours and closed to others: the socket inside it is
// trusted to lead to our own first launch.
Result<void> checkPrivateFolder(const std::string& dir) {
  struct stat st {};
  // lstat judges a symbolic link itself, so a link fails the folder test even when its target
  // would pass.
  if (::lstat(dir.c_str(), &st) != 0) return fail(Error::fromErrno(goQuote(dir), errno));
  // 022 are the write bits of group and others: modes 0700 and 0755 pass, 0775 is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0)
    return fail(fill(kMsgUnsafeFolder, {goQuote(dir)}), ErrorKind::Permission);
  return {};
}

Result<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal size is refused too, to leave room for the final zero that the {} above has already
  // put there. Linux gives sun_path 108 bytes, so 107 characters still fit.
  if (path.size() >= sizeof(addr.sun_path)) return fail(kMsgPathTooLong, ErrorKind::Invalid);
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

int newSocket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// The kernel supplies these credentials, so the peer cannot choose them. A failed query counts as
// another user.
bool sameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

// Reads until `want` bytes arrived, the peer closed, or the wait ran out.
std::string readSome(int fd, size_t want, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < want) {
    // Worked out anew each round, so signals and bytes arriving one at a time cannot stretch the
    // wait. The cast rounds down: less than 1 ms left ends it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[kMaxMessage];
    // Asks for no more than is still missing: after "sh" of "show\n" the next read takes at most 3
    // bytes. The result is therefore never longer than want, but may be shorter.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, want - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

void writeQuietly(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL a peer that has already closed would raise SIGPIPE, which by default
    // ends the process. Errors are dropped here; the launch handing over notices them by the
    // missing answer.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// One attempt to hand over to the running launch: true when it answered.
bool tryHandOver(const sockaddr_un& addr) {
  const int fd = newSocket();
  if (fd < 0) return false;
  bool ok = false;
  // The listener's user is checked before anything is sent. connect can succeed before the first
  // launch has called start(), because the connection waits in the listen queue.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 && sameUser(fd)) {
    writeQuietly(fd, kWake);
    // serve answers only after its callback returns, so this wait covers the callback as well as
    // the time before start().
    ok = readSome(fd, kAck.size(), 10s) == kAck;
  }
  ::close(fd);
  return ok;
}

// The lock file opened (created 0600) and locked without waiting;
// fs::ErrBusy while another launch holds it.
Result<fs::Fd> lockFile(const std::string& path) {
  fs::FileSystem& files = fs::current();
  fs::Fd fd = MX_TRY(files.open(path, {.access = fs::Access::ReadWrite, .create = true, .mode = 0600}));
  MX_CHECK(files.lock(fd, fs::LockMode::Exclusive, false));
  return fd;
}

}  // namespace

// Members are destroyed after the destructor's body has run, so the lock outlives both the thread
// and the socket file.
struct Primary::Impl {
  fs::Fd lock;  // its lock held for the process's life
  std::string socketPath;
  // -1 means not open, which lets the destructor clean up after a claimIn that failed halfway.
  int listenFd = -1;
  int stopPipe[2] = {-1, -1};
  std::thread thread;

  ~Impl() {
    // The thread is joined before any descriptor closes, since serve still polls them. This waits
    // for a running callback, and the callback itself must not destroy the Primary: a thread
    // cannot join itself.
    if (thread.joinable()) {
      writeQuietlyPipe();
      thread.join();
    }
    if (listenFd >= 0) {
      // Remove our socket before the lock goes, so the next first launch
      // never meets a dead one of ours.
      ::unlink(socketPath.c_str());
      ::close(listenFd);
    }
    for (int fd : stopPipe)
      if (fd >= 0) ::close(fd);
  }

  void writeQuietlyPipe() {
    const char b = 1;
    while (::write(stopPipe[1], &b, 1) < 0 && errno == EINTR) {
    }
  }

  void serve(const std::function<void()>& onSecondLaunch) {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      const int r = ::poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stopping comes before new connections. Launches still queued then get no answer, see the
      // connection drop and try for the lock again.
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Clients are served one at a time, so a silent one holds up the others for at most 2 s.
      if (sameUser(fd) && readSome(fd, kWake.size(), 2s) == kWake) {
        onSecondLaunch();
        writeQuietly(fd, kAck);
      }
      ::close(fd);
    }
  }
};

// impl_ is declared first and so initialised first; socketPath_ must read through it, as the
// parameter is already moved from.
Primary::Primary(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), socketPath_(impl_->socketPath) {}
Primary::~Primary() = default;

void Primary::start(std::function<void()> onSecondLaunch) {
  // A second call does nothing, and its callback is dropped.
  if (impl_->thread.joinable()) return;
  // The raw pointer stays valid because the destructor of Impl joins the thread.
  impl_->thread = std::thread([impl = impl_.get(), fn = std::move(onSecondLaunch)] { impl->serve(fn); });
}

Result<std::string> runtimeDir() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is treated as unset, but an absolute one that fails the check is an error and
  // does not fall back to /tmp.
  if (xdg && path::isAbsolute(xdg)) {
    std::string dir = path::clean(xdg);
    MX_CHECK(checkPrivateFolder(dir));
    return dir;
  }
  std::string dir = "/tmp/molvex-" + std::to_string(::getuid());
  // Anyone may create names in /tmp, so an existing entry is accepted only if the check below
  // finds it to be ours.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(Error::fromErrno(goQuote(dir), errno));
  MX_CHECK(checkPrivateFolder(dir));
  return dir;
}

Result<std::unique_ptr<Primary>> claimIn(const std::string& dir, const std::string& identifier) {
  if (!validIdentifier(identifier)) return fail(kMsgBadIdentifier, ErrorKind::Invalid);
  MX_CHECK(checkPrivateFolder(dir));
  const std::string lockPath = path::join({dir, identifier + ".lock"});
  const std::string sockPath = path::join({dir, identifier + ".sock"});
  const sockaddr_un addr = MX_TRY(socketAddress(sockPath));

  const auto deadline = std::chrono::steady_clock::now() + kHandOverLimit;
  for (;;) {
    auto lock = lockFile(lockPath);
    if (lock) {
      auto impl = std::make_unique<Primary::Impl>();
      impl->lock = std::move(*lock);
      impl->socketPath = sockPath;
      // Holding the lock, whatever socket is there is a leftover of a
      // launch that ended without cleaning up.
      struct stat st {};
      if (::lstat(sockPath.c_str(), &st) == 0) {
        // Anything other than a socket is left in place and reported, not deleted.
        if (!S_ISSOCK(st.st_mode)) return fail(fill(kMsgNotSocket, {goQuote(sockPath)}), ErrorKind::Invalid);
        if (::unlink(sockPath.c_str()) != 0) return fail(Error::fromErrno(goQuote(sockPath), errno));
      }
      impl->listenFd = newSocket();
      if (impl->listenFd < 0) return fail(Error::fromErrno("сокет экземпляра приложения", errno));
      // bind creates the socket file with the mode the umask leaves: 0777 without 077 is 0700.
      const mode_t old = ::umask(077);
      const int bound = ::bind(impl->listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
      // Kept now because the close below may change errno.
      const int bindErr = errno;
      ::umask(old);
      if (bound != 0) {
        ::close(impl->listenFd);
        // Keeps the destructor from closing the descriptor twice and from unlinking a path this
        // launch did not bind.
        impl->listenFd = -1;
        return fail(Error::fromErrno(goQuote(sockPath), bindErr));
      }
      if (::listen(impl->listenFd, 16) != 0) return fail(Error::fromErrno(goQuote(sockPath), errno));
      if (::pipe2(impl->stopPipe, O_CLOEXEC) != 0) return fail(Error::fromErrno("сокет экземпляра приложения", errno));
      return std::unique_ptr<Primary>(new Primary(std::move(impl)));
    }
    // Only a busy lock points to a running launch; any other error would not pass by waiting.
    if (!lock.error().is(fs::ErrBusy)) return fail(lock.error());
    if (tryHandOver(addr)) return std::unique_ptr<Primary>();
    // The running launch may still be starting up, or just ending.
    if (std::chrono::steady_clock::now() >= deadline) return fail(kMsgNoAnswer, ErrorKind::Timeout);
    // The next round starts with the lock again, so if the first launch has ended meanwhile, this
    // one takes its place.
    std::this_thread::sleep_for(kRetryStep);
  }
}

Result<std::unique_ptr<Primary>> claim(const std::string& identifier) {
  const std::string dir = MX_TRY(runtimeDir());
  return claimIn(dir, identifier);
}

}  // namespace molvex::instance
