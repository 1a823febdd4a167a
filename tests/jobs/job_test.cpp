/*
 * Checks the text cleaning of paths, the job labels built from it, and the test for a startable
 * executable, with real files only where links and file types matter. A profile folder is cleaned
 * first, and the label's hash is taken over the cleaned form, so spelling does not change a job's
 * identity. Refusals are compared by their exact text, so rewording a message breaks these tests.
 */
#include "jobs/detail/job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/sha256.h"
#include "support/tempdir.h"

namespace molvex::jobs {
namespace {

constexpr std::string_view kBase = "org.example.storage";

TEST(CleanAbsolutePath, AcceptsAndCleans) {
  // Cleaning works through the parts in order: in "/a/./c/../b" the dot is dropped and ".."
  // cancels "c", which leaves "/a/b". At the root ".." has nothing to cancel and stays at "/".
  // Markup characters come back unescaped.
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"//a//b", "/a/b"},
      {"/a/./c/../b", "/a/b"},
      {"/", "/"},
      {"/..", "/"},
      {"/Пользователи/лаборатория", "/Пользователи/лаборатория"},
      {"/a&b<c>", "/a&b<c>"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(cleanAbsolutePath(in).value(), out) << in;
}

TEST(CleanAbsolutePath, Refuses) {
  // The explicit length 4 keeps the NUL inside the string; without it the case would shrink to
  // "/a", a valid path. The last bytes cover broken UTF-8: 0xff occurs in no sequence, and 0xc3
  // lacks its continuation byte.
  const std::string cases[] = {
      "",
      "rel/dir",
      "./x",
      " /a",
      "/a\tb",
      "/a\nb",
      "/a\rb",
      std::string("/a\0b", 4),
      "/a\x7f",
      "/a\xc2\x85",  // U+0085, a C1 control
      "/a\xff",
      "/a\xc3",
      "/" + std::string(5000, 'x'),
  };
  for (const auto& c : cases) {
    auto r = cleanAbsolutePath(c);
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().text(), "требуется абсолютный путь");
  }
}

TEST(JobSpec, Modules) {
  for (const char* module : {"archive", "backup", "backup-office"}) {
    auto spec = jobSpec(kBase, module, "/data/profile");
    ASSERT_TRUE(spec) << module;
    EXPECT_EQ(spec->module, module);
    EXPECT_EQ(spec->profile, "/data/profile");
    EXPECT_EQ(spec->at, "");
    EXPECT_FALSE(spec->calendarOnly);
  }
  // "backup-default" is refused because the default profile already has the plain name "backup";
  // accepting both would give one profile two labels.
  for (const char* module :
       {"backup-default", "backup-", "backup-Office", "backup-of_fice", "pelorin", "", "Archive"}) {
    auto spec = jobSpec(kBase, module, "/data/profile");
    ASSERT_FALSE(spec) << module;
    EXPECT_EQ(spec.error().text(), "неизвестный модуль фонового задания");
  }
}

TEST(JobSpec, ProfileFolderMustBeAbsolute) {
  for (const char* profile : {"", "data/profile", "/data/pro\tfile", "/data/\x01"}) {
    auto spec = jobSpec(kBase, "archive", profile);
    ASSERT_FALSE(spec) << profile;
    EXPECT_EQ(spec.error().text(), "каталог профиля: требуется абсолютный путь");
  }
}

TEST(JobSpec, Label) {
  auto spec = jobSpec(kBase, "backup-office", "/data/profile/").value();
  EXPECT_EQ(spec.name, "org.example.storage.backup-office." + sha256Hex("/data/profile").substr(0, 24));
  // 13 is the length of "backup-office" and 24 the hex digits kept of the hash, so with this base
  // the label has 19 + 1 + 13 + 1 + 24 = 58 characters.
  EXPECT_EQ(spec.name.size(), kBase.size() + 1 + 13 + 1 + 24);

  // Written differently, the same folder: one label.
  for (const char* same : {"/data/profile", "//data//profile", "/data/./x/../profile/"})
    EXPECT_EQ(jobSpec(kBase, "backup-office", same)->name, spec.name) << same;
  // Per module and per folder.
  EXPECT_NE(jobSpec(kBase, "archive", "/data/profile")->name, spec.name);
  EXPECT_NE(jobSpec(kBase, "backup-office", "/data/other")->name, spec.name);
}

// Cleaning never follows links, so a folder reached through a link gets a label, and hence a job,
// of its own.
TEST(JobSpec, LinkIsNotResolved) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.file("target"));
  std::filesystem::create_directory_symlink(dir.file("target"), dir.file("link"));
  EXPECT_NE(jobSpec(kBase, "archive", dir.file("link"))->name, jobSpec(kBase, "archive", dir.file("target"))->name);
}

TEST(JobExecutable, MustBeRegularFile) {
  test::TempDir dir;
  test::writeTestFile(dir.file("MolvexArchive"), "#!/bin/sh\n");
  std::filesystem::create_symlink(dir.file("MolvexArchive"), dir.file("alias"));
  EXPECT_EQ(jobExecutable(dir.path() + "//MolvexArchive").value(), dir.file("MolvexArchive"));
  // The link itself is what the agent starts; it only has to lead to a file.
  EXPECT_EQ(jobExecutable(dir.file("alias")).value(), dir.file("alias"));

  // A directory, a missing name and a path that goes through a regular file all end in the same
  // error.
  for (const std::string& bad : {dir.path(), dir.file("missing"), dir.file("MolvexArchive/x")}) {
    auto r = jobExecutable(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "исполняемый файл приложения недоступен");
  }
  auto rel = jobExecutable("MolvexArchive");
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().text(), "путь к приложению: требуется абсолютный путь");
}

}  // namespace
}  // namespace molvex::jobs
