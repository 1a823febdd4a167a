// The started version's side: the launch variable, the confirmation
// marker and the command the helper starts a version with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/executable.h"
#include "fakes/fault_fs.h"
#include "feed_fixture.h"
#include "selfupdate/helper.h"
#include "selfupdate/installer.h"
#include "support/tempdir.h"

namespace molvex::selfupdate {
namespace {

namespace sfs = std::filesystem;
using molvex::selfupdate::test::bundlePlist;
using molvex::test::readTestFile;
using molvex::test::writeTestFile;

TEST(LaunchResult, VariableValues) {
  const std::string token(26, 'A');
  struct Row {
    std::optional<std::string> value;
    bool pending;
    std::string want;  // "" = no error
  };
  const std::vector<Row> rows{
      {std::nullopt, false, ""},
      {"", false, ""},
      {"confirm:" + token + ":3.0.6", true, "Не удалось прочитать состояние установки обновления"},
      {"confirm:" + std::string(26, 'a') + ":3.0.6:4242", true, "Не удалось прочитать состояние установки обновления"},
      {"confirm:" + token + ":3.0:4242", true, "Не удалось прочитать состояние установки обновления"},
      {"confirm:" + token + ":3.0.6:1", true, "Не удалось определить помощник обновления"},
      {"confirm:" + token + ":3.0.6:-7", true, "Не удалось определить помощник обновления"},
      {"rollback:" + token + ":3.0.6:4242", false, "Новая версия не запустилась. Предыдущая версия восстановлена"},
      {"rollback-busy:" + token + ":3.0.6:4242", false,
       "Файл приложения занят или недоступен. Запущена установленная версия"},
      {"rollback-access:" + token + ":3.0.6:4242", false,
       "Не удалось сохранить права доступа. Запущена установленная версия"},
      {"later:" + token + ":3.0.6:4242", false, "Неизвестный результат установки обновления"},
      // A copy of the variable in a process the helper did not start.
      {"confirm:" + token + ":3.0.6:4242", true, "Запуск обновления не соответствует версии или задаче установки"},
      {"confirm:" + token + ":3.0.5:" + std::to_string(::getppid()), true,
       "Запуск обновления не соответствует версии или задаче установки"},
  };
  molvex::test::TempDir dir;
  const std::string home = sfs::canonical(dir.path());
  const std::string exe = home + "/Molvex Pelorin.app/Contents/MacOS/MolvexPelorin";
  sfs::create_directories(sfs::path(exe).parent_path());
  writeTestFile(exe, "");
  writeTestFile(home + "/Molvex Pelorin.app/Contents/Info.plist", bundlePlist("3.0.6"));
  setRunningExecutableForTest([exe]() -> Result<std::string> { return exe; });
  for (const Row& r : rows) {
    setInstallResultForTest(r.value);
    EXPECT_EQ(PendingLaunch(), r.pending) << r.value.value_or("(none)");
    auto confirmed = ConfirmLaunch("3.0.6");
    EXPECT_EQ(confirmed ? "" : confirmed.error().text(), r.want) << r.value.value_or("(none)");
    // Used up: a second call is a normal start.
    EXPECT_TRUE(ConfirmLaunch("3.0.6"));
    EXPECT_FALSE(PendingLaunch());
  }
  setRunningExecutableForTest({});
}

TEST(LaunchResult, MainTakesTheVariableOutOfTheEnvironment) {
  ::setenv("MOLVEX_PELORIN_INSTALL_RESULT", "confirm:X", 1);
  keepInstallResult();
  EXPECT_EQ(std::getenv("MOLVEX_PELORIN_INSTALL_RESULT"), nullptr);
  EXPECT_TRUE(PendingLaunch());
  setInstallResultForTest(std::nullopt);
}

TEST(InstallerMarker, OnlyASmallRegularFileCounts) {
  molvex::test::TempDir dir;
  const std::string stage = dir.path();
  auto missing = readInstallerMarker(stage);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
  ASSERT_TRUE(writeInstallerMarker(stage, "T:3.0.6"));
  EXPECT_EQ(readInstallerMarker(stage).value_or(""), "T:3.0.6");
  struct stat st {};
  ASSERT_EQ(::stat((stage + "/confirmed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Created exclusively: a second confirmation of one stage fails.
  EXPECT_FALSE(writeInstallerMarker(stage, "T:3.0.6"));

  sfs::remove(stage + "/confirmed");
  writeTestFile(stage + "/confirmed", std::string(129, 'x'));
  auto large = readInstallerMarker(stage);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().text(), "Некорректная отметка обновления");
  sfs::remove(stage + "/confirmed");
  sfs::create_directory(stage + "/confirmed");
  auto folder = readInstallerMarker(stage);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text(), "Некорректная отметка обновления");
}

// The helper reads the marker by its name: the name appears only once the
// bytes are flushed, and the folder is flushed through the folder held
// open, so that a helper which read it and moved the stage aside at once
// leaves the confirmation standing.
TEST(InstallerMarker, TheNameAppearsOnlyWholeAndTheStageMayGoAtOnce) {
  molvex::test::TempDir dir;
  const std::string stage = dir.path() + "/stage";
  const std::string aside = dir.path() + "/aside";
  ASSERT_EQ(::mkdir(stage.c_str(), 0700), 0);
  molvex::test::FaultFileSystem files;
  fs::ScopedFileSystem scope(files);
  std::optional<bool> namedWhileFlushed;
  files.pauseAtCall(fs::Call::Sync, 1, "", [&] { namedWhileFlushed = sfs::exists(stage + "/confirmed"); });
  // The helper's side, as soon as the name is there (one pause per call:
  // this one is counted from the next call on).
  files.pauseAtCall(fs::Call::Sync, 1, "", [&] {
    EXPECT_EQ(readInstallerMarker(stage).value_or(""), "T:3.0.6");
    sfs::rename(stage, aside);
  });
  auto written = writeInstallerMarker(stage, "T:3.0.6");
  EXPECT_TRUE(written) << written.error().text();
  EXPECT_EQ(namedWhileFlushed, std::optional<bool>(false));
  EXPECT_EQ(files.calls(fs::Call::Sync), 2);
  std::vector<std::string> left;
  for (const auto& e : sfs::directory_iterator(aside)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"confirmed"});
}

TEST(InstallerLaunch, CommandCarriesOneResultVariable) {
  ::setenv("MOLVEX_PELORIN_INSTALL_RESULT", "old", 1);
  ::setenv("molvex_pelorin_install_result", "old", 1);
  ::setenv("Molvex_Pelorin_Install_Result", "old", 1);
  const InstallerLayout layout{"/T/Molvex Pelorin.app", "/T/Molvex Pelorin.app/Contents/MacOS/MolvexPelorin"};
  const InstallerLaunchCommand c = installerLaunchCommand(layout, "confirm", std::string(26, 'B'), "3.0.6");
  ::unsetenv("MOLVEX_PELORIN_INSTALL_RESULT");
  ::unsetenv("molvex_pelorin_install_result");
  ::unsetenv("Molvex_Pelorin_Install_Result");
  EXPECT_EQ(c.argv, std::vector<std::string>{layout.executable});
  EXPECT_EQ(c.options.workDir, "/T/Molvex Pelorin.app/Contents/MacOS");
  EXPECT_FALSE(c.options.pipes);
  ASSERT_TRUE(c.options.env);
  std::vector<std::string> named;
  for (const std::string& e : *c.options.env)
    if (strncasecmp(e.c_str(), "MOLVEX_PELORIN_INSTALL_RESULT=", 30) == 0) named.push_back(e);
  EXPECT_EQ(named, std::vector<std::string>{"MOLVEX_PELORIN_INSTALL_RESULT=confirm:" + std::string(26, 'B') +
                                            ":3.0.6:" + std::to_string(::getpid())});
}

// The outcome table of one installation, with the renames that fail
}  // namespace
}  // namespace molvex::selfupdate
