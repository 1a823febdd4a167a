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

// Where launchd is missing and the session reaches no user manager (a bus
// that cannot be reached, no private socket): switching on is refused and
// says why, nothing is asked of a manager, and only the files of a job set
// for the next session are kept in step with a save's move or removal.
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
  o.baseIdentifier = "org.example.storage";
  Agents a(o);
  Context ctx = Context::background();
  EXPECT_FALSE(*a.supported(ctx));
  EXPECT_EQ(*a.scheduler(ctx), Scheduler::SystemdFiles);
  for (const std::string module : {"archive", "backup"}) {
    auto r = a.setEnabled(ctx, module, dir.file("profile"), "/usr/bin/true", true);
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
  EXPECT_EQ(*a.setEnabledAt(ctx, "backup", dir.file("profile"), "", "", false, false), Effect::NextSession);
  EXPECT_FALSE(std::filesystem::exists(dir.file("config")));

  // A job an earlier session left set to load: a save moves it in its
  // files (the link stays), and a removal leaves nothing of it.
  const std::string folder = dir.file("config/systemd/user");
  const JobSpec earlier = spec("backup-office", dir.file("profile"), "04:15", true);
  std::filesystem::create_directories(folder + "/timers.target.wants");
  test::writeTestFile(folder + "/" + serviceUnitName(earlier), serviceUnit(earlier, "/usr/bin/true"));
  test::writeTestFile(folder + "/" + timerUnitName(earlier), timerUnit(earlier));
  const std::string link = folder + "/timers.target.wants/" + timerUnitName(earlier);
  std::filesystem::create_symlink(folder + "/" + timerUnitName(earlier), link);
  EXPECT_TRUE(*a.switchedOn(ctx, "backup-office", dir.file("profile")));
  auto moved = a.setEnabledAt(ctx, "backup-office", dir.file("profile"), "/usr/bin/true", "05:45", true, true);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, Effect::NextSession);
  EXPECT_EQ(test::readTestFile(folder + "/" + timerUnitName(earlier)),
            timerUnit(spec("backup-office", dir.file("profile"), "05:45", true)));
  EXPECT_EQ(std::filesystem::read_symlink(link), std::filesystem::path(folder + "/" + timerUnitName(earlier)));
  auto removed = a.setEnabledAt(ctx, "backup-office", dir.file("profile"), "", "", false, true);
  ASSERT_TRUE(removed) << removed.error().text();
  for (const std::string& f : {folder + "/" + serviceUnitName(earlier), folder + "/" + timerUnitName(earlier), link})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(f))) << f;
  EXPECT_FALSE(*a.switchedOn(ctx, "backup-office", dir.file("profile")));
}

}  // namespace
}  // namespace molvex::jobs
