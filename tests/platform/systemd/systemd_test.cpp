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

// busctl as the bus answers it: a scripted reply, or no answer at all.
class ScriptedBusctl final : public Runner {
 public:
  explicit ScriptedBusctl(std::optional<ProcessResult> reply) : reply_(std::move(reply)) {}
  bool available() const override { return true; }
  const std::string& path() const override { return path_; }
  Result<ProcessResult> run(const Context& ctx, const std::vector<std::string>& args) const override {
    asked = args;
    if (reply_) return *reply_;
    while (!ctx.done()) ctx.sleepFor(std::chrono::milliseconds(20));
    return fail(*ctx.err());
  }
  mutable std::vector<std::string> asked;

 private:
  std::optional<ProcessResult> reply_;
  std::string path_ = "/usr/bin/busctl";
};

ProcessResult reply(int status, std::string out) {
  ProcessResult r;
  r.exitCode = status;
  r.out = std::move(out);
  return r;
}

// systemctl --user reaches the manager over its private socket, else over
// the user bus ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus). The
// socket counts without a question, so a manager that hangs or died still
// does; on the bus the bus is asked whether the manager's name has an
// owner, and a bus that does not answer in time fails the question only.
TEST(SystemdRunner, UserManagerOfTheSession) {
  test::TempDir dir;
  auto makeSocket = [](const std::string& path) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(addr.sun_path));
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);  // nobody listens any more: a manager that died
  };
  makeSocket(dir.file("manager/systemd/private"));
  makeSocket(dir.file("bus-only/bus"));
  std::filesystem::create_directories(dir.file("file/systemd"));
  test::writeTestFile(dir.file("file/systemd/private"), "");
  test::writeTestFile(dir.file("file/bus"), "");
  const ProcessResult owned = reply(0, "b true\n"), unowned = reply(0, "b false\n");
  const ProcessResult noBus = reply(1, "");
  struct Case {
    std::optional<std::string> runtime, bus;
    Route route;
    std::optional<ProcessResult> answer;  // none: the bus does not answer
    std::optional<bool> reachable;        // none: the question's time-out
  };
  const std::string address = "unix:path=" + dir.file("bus-only/bus");
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt, Route::None, owned, false},
           {"relative", std::nullopt, Route::None, owned, false},
           {dir.file("nothing"), std::nullopt, Route::None, owned, false},
           {dir.file("file"), std::nullopt, Route::None, owned, false},
           {dir.file("manager"), std::nullopt, Route::PrivateSocket, std::nullopt, true},
           {dir.file("manager") + "/", address, Route::PrivateSocket, std::nullopt, true},
           {dir.file("bus-only"), std::nullopt, Route::UserBus, owned, true},
           {dir.file("file"), address, Route::UserBus, owned, true},
           {std::nullopt, address, Route::UserBus, owned, true},
           {std::nullopt, address, Route::UserBus, unowned, false},
           {std::nullopt, address, Route::UserBus, noBus, false},
           {dir.file("bus-only"), std::nullopt, Route::UserBus, std::nullopt, std::nullopt},
           {std::nullopt, "", Route::None, owned, false},
       }) {
    const std::string what = c.runtime.value_or("unset") + " " + c.bus.value_or("unset");
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime ? c.runtime->c_str() : nullptr);
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.bus ? c.bus->c_str() : nullptr);
    EXPECT_EQ(managerRoute(), c.route) << what;
    ScriptedBusctl busctl(c.answer);
    auto reached = userManagerReachable(Context::background().withTimeout(std::chrono::milliseconds(200)), busctl);
    if (c.reachable) {
      ASSERT_TRUE(reached) << what << ": " << reached.error().text();
      EXPECT_EQ(*reached, *c.reachable) << what;
    } else {
      ASSERT_FALSE(reached) << what;
      EXPECT_TRUE(reached.error().is(ErrDeadlineExceeded)) << what;
    }
    if (c.route == Route::UserBus) {
      EXPECT_EQ(busctl.asked,
                (std::vector<std::string>{"call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                          "org.freedesktop.DBus", "NameHasOwner", "s", "org.freedesktop.systemd1"}))
          << what;
    } else {
      EXPECT_TRUE(busctl.asked.empty()) << what;
    }
  }
}

}  // namespace
}  // namespace molvex::systemd
