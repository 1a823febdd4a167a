/*
 * Checks that an application identifier has one owner at a time in a folder, and that later claims
 * reach that owner through a Unix socket. The tests tell three outcomes of a claim apart: an
 * error, an empty handle when a running owner took the hand-over, and a handle that makes the
 * caller the owner. Where wake-ups are counted, the owner gets its callback through start() before
 * anything else connects. Each test claims in its own temporary folder.
 */
#include "platform/instance/instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "support/tempdir.h"

namespace molvex::instance {
namespace {

TEST(Instance, SecondClaimHandsOverToTheFirst) {
  test::TempDir dir;
  auto first = claimIn(dir.path(), "org.example.app");
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);
  // Atomic, as the callback can run on another thread while claimIn below occupies this one.
  std::atomic<int> woken{0};
  (*first)->start([&] { ++woken; });

  for (int i = 1; i <= 2; ++i) {
    auto second = claimIn(dir.path(), "org.example.app");
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(*second) << "a second launch must not become a primary";
    // Read without waiting: the callback must have run before the second claim returns.
    EXPECT_EQ(woken.load(), i);
  }

  struct stat st {};
  ASSERT_EQ(::lstat((*first)->socketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask 077 keeps the group and other bits, so 0755 would give 055 and fail.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(Instance, OtherIdentifiersRunSideBySide) {
  test::TempDir dir;
  auto a = claimIn(dir.path(), "org.example.app");
  // This identifier begins with the whole of the first one, yet must not count as the same.
  auto b = claimIn(dir.path(), "org.example.app.profile0123456789abcdef01234567");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a);
  EXPECT_TRUE(*b);
}

TEST(Instance, EndedPrimaryLeavesTheWayFree) {
  test::TempDir dir;
  {
    auto first = claimIn(dir.path(), "org.example.app");
    ASSERT_TRUE(first && *first);
  }
  EXPECT_FALSE(::access(dir.file("org.example.app.sock").c_str(), F_OK) == 0);

  // A socket left by a process that was killed is cleared by the next one.
  {
    // Closing a bound Unix socket leaves its file behind with nobody listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = dir.file("org.example.app.sock");
    std::memcpy(addr.sun_path, p.data(), p.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto next = claimIn(dir.path(), "org.example.app");
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_TRUE(*next);
}

TEST(Instance, StrangerMessagesDoNotWake) {
  test::TempDir dir;
  auto first = claimIn(dir.path(), "org.example.app");
  ASSERT_TRUE(first && *first);
  std::atomic<int> woken{0};
  (*first)->start([&] { ++woken; });

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = (*first)->socketPath();
  std::memcpy(addr.sun_path, p.data(), p.size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char junk[] = "GET / HTTP/1.1\r\n\r\n";
  ASSERT_GT(::write(fd, junk, sizeof junk - 1), 0);
  // The read blocks until the owner drops the connection, so the junk is settled before the next
  // claim.
  char buf[8];
  // Closed without an answer (a reset, as our junk was left unread).
  EXPECT_LE(::read(fd, buf, sizeof buf), 0);
  ::close(fd);

  // A real hand-over afterwards still works, and only it counted.
  auto second = claimIn(dir.path(), "org.example.app");
  ASSERT_TRUE(second && !*second);
  EXPECT_EQ(woken.load(), 1);
}

TEST(Instance, RefusesBadIdentifiersAndOpenFolders) {
  test::TempDir dir;
  for (const char* id : {"", "..", "a/b", "a b", "ид"}) {
    auto r = claimIn(dir.path(), id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text(), "недопустимый идентификатор экземпляра приложения");
  }
  // Others may now write to the folder, so even a valid identifier is refused.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  auto r = claimIn(dir.path(), "org.example.app");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "папка \"" + dir.path() + "\" не подходит для служебных файлов приложения");
  ::chmod(dir.path().c_str(), 0700);
}

}  // namespace
}  // namespace molvex::instance
