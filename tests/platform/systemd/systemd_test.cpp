// systemd's quoting of command lines and values, and the user's unit
// folder. That the quoted forms reach a started program byte for byte is
// shown against the real manager (tests/jobs/systemd).
#include "platform/systemd/systemd.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <optional>

#include "support/tempdir.h"

namespace molvex::systemd {
namespace {

TEST(SystemdQuoting, Arguments) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"--worker", R"("--worker")"},
           {"/a b/c", R"("/a b/c")"},
           {R"(/q"uote)", R"("/q\"uote")"},
           {"/it's", R"("/it's")"},
           {R"(/back\slash)", R"("/back\\slash")"},
           {"/100%", R"("/100%%")"},
           {"/$HOME/${X}", R"("/$$HOME/$${X}")"},
           {"/Папка профиля", R"("/Папка профиля")"},
           {"", R"("")"},
       })
    EXPECT_EQ(quoteArgument(c.in), c.out) << c.in;
}

TEST(SystemdQuoting, CommandLines) {
  // A path systemd starts by itself keeps its "$" (nothing is substituted
  // in the executable's path); "%" is doubled everywhere.
  EXPECT_EQ(commandLine("/opt/Molvex 100% $HOME/МолвексАрхив", {"--worker", "a$b"}),
            R"("/opt/Molvex 100%% $HOME/МолвексАрхив" "--worker" "a$$b")");
  // Quotes and backslashes: started through nice as an ordinary argument.
  EXPECT_EQ(commandLine(R"(/opt/it's "q"\x $H)", {"--profile"}),
            R"(/usr/bin/nice -n 0 "/opt/it's \"q\"\\x $$H" "--profile")");
  for (std::string_view p : {"/a b", "/100%", "/$x", "/Привет"}) EXPECT_TRUE(executableAccepted(p)) << p;
  for (std::string_view p : {"/a\"b", "/a'b", "/a\\b", "/a\tb", "/a\x7f"}) EXPECT_FALSE(executableAccepted(p)) << p;
}

TEST(SystemdQuoting, Values) {
  EXPECT_EQ(escapeValue("Molvex: 100% готово"), "Molvex: 100%% готово");
  EXPECT_EQ(escapeValue("a\nb\rc"), "a b c");
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(SystemdFolders, UserUnitFolder) {
  {
    ScopedEnv config("XDG_CONFIG_HOME", "/cfg//x/");
    EXPECT_EQ(userUnitFolder("/home/u"), "/cfg/x/systemd/user");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", "relative");
    EXPECT_EQ(userUnitFolder("/home/u"), "/home/u/.config/systemd/user");
  }
  {
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(userUnitFolder("/home/u/"), "/home/u/.config/systemd/user");
  }
}

TEST(SystemdRunner, MissingCommand) {
  test::TempDir dir;
  auto missing = newRunner(dir.file("systemctl"));
  EXPECT_FALSE(missing->available());
  EXPECT_FALSE(newRunner("systemctl")->available());
  const std::string real = findSystemctl();
  if (real.empty()) GTEST_SKIP() << "systemctl is not installed";
  EXPECT_TRUE(newRunner(real)->available());
}

// A session has a user manager where its runtime folder holds the
// manager's socket; nothing is asked, so a manager that hangs or died
// still counts.
TEST(SystemdRunner, UserManagerOfTheSession) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.file("manager/systemd"));
  const std::string socketPath = dir.file("manager/systemd/private");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof(addr.sun_path));
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);  // nobody listens any more: a manager that died
  std::filesystem::create_directories(dir.file("file/systemd"));
  test::writeTestFile(dir.file("file/systemd/private"), "");
  struct Case {
    std::optional<std::string> runtime;
    bool reachable;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, false},
           {"relative", false},
           {dir.file("nothing"), false},
           {dir.file("file"), false},
           {dir.file("manager"), true},
           {dir.file("manager") + "/", true},
       }) {
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
    EXPECT_EQ(userManagerReachable(), c.reachable) << c.runtime.value_or("unset");
  }
}

}  // namespace
}  // namespace molvex::systemd
