// The unit files of a job on the user's systemd manager, and the Agents of
// a Linux where no user manager answers. The files are run by the real
// manager in tests/jobs/systemd.
#include "jobs/detail/units.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>

#include "jobs/jobs.h"
#include "support/tempdir.h"

namespace molvex::jobs {
namespace {

JobSpec spec(const std::string& module, const std::string& profile, const std::string& at = "",
             bool calendarOnly = false) {
  JobSpec s = jobSpec("org.example.storage", module, profile).value();
  s.at = at;
  s.calendarOnly = calendarOnly;
  return s;
}

TEST(Units, ArchiveService) {
  JobSpec s = spec("archive", "/home/u/Профиль 100% $x");
  EXPECT_EQ(serviceUnitName(s), s.name + ".service");
  EXPECT_EQ(serviceUnit(s, "/opt/Molvex/MolvexArchive"),
            "[Unit]\n"
            "Description=Molvex: загрузка комплектов в электронный архив\n"
            "\n[Service]\n"
            "Type=oneshot\n"
            "ExecStart=\"/opt/Molvex/MolvexArchive\" \"--worker\" \"archive\" \"--profile\" "
            "\"/home/u/Профиль 100%% $$x\"\n");
}

TEST(Units, Timers) {
  struct Case {
    std::string module, at;
    bool calendarOnly;
    std::string schedule;
  };
  const std::string archive = "OnActiveSec=300\nOnUnitActiveSec=300\n";
  for (const Case& c : std::vector<Case>{
           {"archive", "", false, "OnStartupSec=0\n" + archive},
           {"archive", "", true, archive},
           {"backup", "", false, "OnStartupSec=0\nOnCalendar=*-*-* 03:00:00\nPersistent=true\n"},
           {"backup-office", "21:30", true, "OnCalendar=*-*-* 21:30:00\nPersistent=true\n"},
           {"backup-office", "00:05", false, "OnStartupSec=0\nOnCalendar=*-*-* 00:05:00\nPersistent=true\n"},
       }) {
    JobSpec s = spec(c.module, "/p", c.at, c.calendarOnly);
    std::string description = c.module == "archive" ? "Molvex: загрузка комплектов в электронный архив"
                              : c.module == "backup" ? "Molvex: резервное копирование, профиль «default»"
                                                     : "Molvex: резервное копирование, профиль «office»";
    EXPECT_EQ(timerUnit(s), "[Unit]\nDescription=" + description + "\n\n[Timer]\n" + c.schedule + "Unit=" + s.name +
                                ".service\n\n[Install]\nWantedBy=timers.target\n")
        << c.module << " " << c.at << " " << c.calendarOnly;
  }
}

TEST(Units, ExecutableSystemdWouldRefuse) {
  JobSpec s = spec("backup", "/p");
  EXPECT_NE(
      serviceUnit(s, "/opt/it's/Molvex")
          .find("ExecStart=/usr/bin/nice -n 0 \"/opt/it's/Molvex\" \"--worker\" \"backup\" \"--profile\" \"/p\"\n"),
      std::string::npos);
}

// Where launchd is missing and the session has no user manager: nothing is
// supported, nothing runs, and the error says why.
TEST(Units, NoUserManager) {
  const std::string systemctl = systemd::findSystemctl();
  if (systemctl.empty()) GTEST_SKIP() << "systemctl is not installed";
  test::TempDir dir;
  // The scheduler is looked at by every call: the environment points at no
  // manager for the whole test.
  struct Env {
    std::string name;
    std::optional<std::string> old;
    Env(std::string n, const std::string& value) : name(std::move(n)) {
      if (const char* v = ::getenv(name.c_str())) old = v;
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~Env() { old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str()); }
  };
  Env runtime("XDG_RUNTIME_DIR", dir.path());
  Env bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.file("no-bus"));
  Options o;
  o.runner = launchctl::newRunner(dir.file("launchctl"));
  o.systemctl = systemd::newRunner(systemctl);
  o.configHome = [&]() -> Result<std::string> { return dir.file("config"); };
  Agents a(o);
  EXPECT_FALSE(a.supported());
  EXPECT_EQ(a.scheduler(), Scheduler::None);
  Context ctx = Context::background();
  for (bool on : {true, false}) {
    auto r = a.setEnabled(ctx, "archive", dir.file("profile"), "/usr/bin/true", on);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrUnsupported));
    EXPECT_EQ(r.error().text(),
              "фоновые задания недоступны: в этой системе Linux не работает пользовательский менеджер служб systemd");
  }
  auto loaded = a.enabled(ctx, "backup", dir.file("profile"));
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  Rebound r = a.rebindEnabledArchive(ctx, dir.file("profile"), "/usr/bin/true");
  EXPECT_FALSE(r.loaded || r.error);
  EXPECT_FALSE(std::filesystem::exists(dir.file("config")));
}

}  // namespace
}  // namespace molvex::jobs
