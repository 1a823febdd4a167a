/*
 * Exercises the update installer from bundle checks through to the running helper process. The
 * fixture builds a throwaway application bundle whose executable is a probe program and names it
 * to the installer code as the running program. Tests steer the probe through a mode file beside
 * the bundle and read back what it saw from a record file in the same folder. The early tests
 * cover single steps (plist identity, layout, stage folder, file copying, messages), and the later
 * ones launch the whole hand-off and check processes, descriptors and leftovers. Running program
 * and timeouts are process-wide overrides, so each test has to end with them reset.
 */
#include "selfupdate/installer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/executable.h"
#include "base/sha256.h"
#include "selfupdate/update.h"
#include "support/tempdir.h"
#include "molvex_test_exes.h"

namespace molvex::selfupdate {
namespace {

namespace sfs = std::filesystem;
using namespace std::chrono_literals;
using molvex::test::readTestFile;
using molvex::test::writeTestFile;

// Expected text for a plist value that does not match, with the key put in place of %s. The
// template must keep its %s: without it find gives npos and replace throws.
std::string valueError(const std::string& key) {
  std::string t = "Пакет macOS не соответствует ожидаемому значению %s";
  return t.replace(t.find("%s"), 2, key);
}

// A pair for the plist's dict.
std::string pair(const std::string& key, const std::string& value) {
  // Neither part is escaped, so a test can pass markup through, as the CDATA row does with its
  // value.
  return "<key>" + key + "</key><string>" + value + "</string>";
}
// The head lands between the XML declaration and the root element, the place where a document type
// has to stand.
std::string plist(const std::string& dict, const std::string& head = "") {
  return R"(<?xml version="1.0" encoding="UTF-8"?>)" + head + R"(<plist version="1.0"><dict>)" + dict +
         "</dict></plist>\n";
}
// The least that passes a check made without a version. The identifier is taken from the code
// under test, so these fixtures follow it if it changes.
std::string identity() {
  return pair("CFBundleExecutable", "MolvexPelorin") + pair("CFBundleIdentifier", std::string(bundleIdentifier())) +
         pair("CFBundlePackageType", "APPL");
}
// Both version keys get the same value, so a mismatch shows up under CFBundleShortVersionString,
// the one the error names.
std::string versioned(const std::string& v) {
  return identity() + pair("CFBundleShortVersionString", v) + pair("CFBundleVersion", v);
}

// A bundle-shaped folder whose executable is the probe, named to the code
// under test as the running program.
class BundleTest : public ::testing::Test {
 protected:
  // Starts every test from a bundle that passes the checks. Its version 3.0.5 is below the 3.0.6
  // that the launch tests offer, and its executable must really run, since the launcher starts a
  // copy of it.
  void SetUp() override {
    sfs::create_directories(macos());
    sfs::copy_file(MOLVEX_UPDATE_PROBE, executable());
    sfs::permissions(executable(), sfs::perms(0755));
    writeInfo(plist(versioned("3.0.5")));
    const std::string exe = executable();
    // The path is captured by value, so the override does not reach back into the fixture object.
    setRunningExecutableForTest([exe]() -> Result<std::string> { return exe; });
  }
  // Clears both overrides, which would otherwise carry over into the next test, then ends a probe
  // that is still alive. waitpid runs only after a successful kill, so it cannot block on a
  // process that goes on running.
  void TearDown() override {
    setRunningExecutableForTest({});
    setUpdateTimeoutsForTest({});
    // An accepted probe runs on; it is this process's child all the same.
    if (pid_t pid = probePid(); pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
  }

  // The folder as the system names it, so that paths compare resolved.
  std::string home() const { return sfs::canonical(root_.path()); }
  // Paths beside the bundle. The probe's mode and record files live here, and so do the stage
  // folders.
  std::string file(const std::string& name) const { return home() + "/" + name; }
  std::string bundle() const { return file("Molvex Pelorin.app"); }
  std::string macos() const { return bundle() + "/Contents/MacOS"; }
  std::string executable() const { return macos() + "/MolvexPelorin"; }
  void writeInfo(const std::string& xml) const { writeTestFile(bundle() + "/Contents/Info.plist", xml); }

  // The mode goes on the first line and its text on the second. In refuse mode that text comes
  // back as the launcher's error.
  void probeMode(const std::string& mode, const std::string& text = "") const {
    writeTestFile(file("update-probe-mode"), mode + "\n" + text + "\n");
  }
  // The probe's record: key and the values it wrote under it, in order.
  std::multimap<std::string, std::string> record() const {
    // A multimap keeps equal keys in insertion order, which lets a test compare the fd lines by
    // index.
    std::multimap<std::string, std::string> out;
    std::ifstream in(file("update-probe-record"));
    for (std::string line; std::getline(in, line);) {
      // Split at the first space only, since values hold spaces themselves: "fd 2 /dev/null"
      // becomes key "fd" and value "2 /dev/null". A line without a space is a key with an empty
      // value.
      auto space = line.find(' ');
      out.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
    return out;
  }
  // Gives -1 when no probe has written its id. Callers must check for a positive value before they
  // signal, because kill with -1 addresses every process the user may signal.
  pid_t probePid() const {
    auto r = record();
    auto it = r.find("pid");
    return it == r.end() ? -1 : static_cast<pid_t>(std::stol(it->second));
  }
  // The stage folders beside the bundle.
  std::vector<std::string> stages() const {
    // Directory order is unspecified, so tests rely on the number of entries and index into the
    // result only when there is exactly one.
    std::vector<std::string> out;
    for (const auto& e : sfs::directory_iterator(home()))
      if (e.path().filename().string().starts_with(installerStagePrefix)) out.push_back(e.path());
    return out;
  }
  // A downloaded package and its digest.
  std::string package(const std::string& bytes = "PK\x03\x04 package bytes") {
    // Also sets digest_ to match the bytes written, so a test that changes the bytes still has the
    // right digest to hand to the launcher.
    const std::string path = downloads_.file("MolvexPelorin-macOS-Universal.zip");
    writeTestFile(path, bytes);
    digest_ = sha256(bytes);
    return path;
  }

  molvex::test::TempDir root_;
  // Kept apart from root_, so the package has to be copied across into the stage beside the
  // bundle.
  molvex::test::TempDir downloads_;
  std::array<uint8_t, 32> digest_{};
};

TEST_F(BundleTest, InfoPlistIdentity) {
  struct Row {
    const char* name;
    std::string xml;
    // Empty asks for the identity alone: the row with an integer CFBundleVersion passes because no
    // version is checked there.
    std::string version;
    std::string error;  // empty: accepted
  };
  // The required keys come before the long comment and lie within the limit. The cut falls inside
  // the 70,000 filler characters, so only the lost closing tags can make this document fail.
  const std::string big = plist(identity() + "<!--" + std::string(70'000, 'x') + "-->");
  // Several rows break more than one rule to pin which error wins. "Expected key last" also lacks
  // the package type, yet the error names the identifier: a wrong value is reported ahead of a
  // missing key. A repeated key is refused even when both values are right.
  const Row rows[] = {
      {"identity", plist(identity()), "", ""},
      {"with version", plist(versioned("3.0.6")), "3.0.6", ""},
      {"unexpected keys ignored, text joined from CDATA",
       plist("<key>Other</key><integer>1</integer><key>CFBundleVersion</key><integer>9</integer>" +
             pair("CFBundleExecutable", "Molvex<![CDATA[Pelorin]]>") +
             pair("CFBundleIdentifier", std::string(bundleIdentifier())) + pair("CFBundlePackageType", "APPL")),
       "", ""},
      {"document type skipped",
       plist(
           identity(),
           R"(<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">)"),
       "", ""},
      {"executable twice", plist(identity() + pair("CFBundleExecutable", "MolvexPelorin")), "",
       valueError("CFBundleExecutable")},
      {"value not a string",
       plist("<key>CFBundlePackageType</key><data>APPL</data>" + pair("CFBundleExecutable", "MolvexPelorin")), "",
       valueError("CFBundlePackageType")},
      {"expected key last", plist(pair("CFBundleExecutable", "MolvexPelorin") + "<key>CFBundleIdentifier</key>"), "",
       valueError("CFBundleIdentifier")},
      {"value not trimmed", plist(pair("CFBundlePackageType", "APPL ") + identity()), "",
       valueError("CFBundlePackageType")},
      {"other identifier", plist(pair("CFBundleIdentifier", "org.example.other") + identity()), "",
       valueError("CFBundleIdentifier")},
      {"other version", plist(versioned("3.0.5")), "3.0.6", valueError("CFBundleShortVersionString")},
      {"no package type",
       plist(pair("CFBundleExecutable", "MolvexPelorin") + pair("CFBundleIdentifier", std::string(bundleIdentifier()))),
       "", "В Info.plist отсутствуют обязательные реквизиты приложения"},
      {"no version for a versioned check", plist(identity()), "3.0.6",
       "В Info.plist отсутствуют обязательные реквизиты приложения"},
      // An entity of the document's own is never expanded.
      {"entity not expanded",
       plist("<key>CFBundleExecutable</key><string>&exe;</string>" + identity(),
             R"(<!DOCTYPE plist [<!ENTITY exe "MolvexPelorin"><!ENTITY ext SYSTEM "file:///etc/passwd">]>)"),
       "", valueError("CFBundleExecutable")},
      {"not XML", "<plist><dict>", "", "В пакете macOS некорректный Info.plist"},
      {"root not plist", "<dict>" + identity() + "</dict>", "", "В пакете macOS некорректный Info.plist"},
      {"two roots", plist(identity()) + "<plist/>", "", "В пакете macOS некорректный Info.plist"},
      {"no dict", "<plist><array/></plist>", "", "В пакете macOS некорректный Info.plist"},
      // Only the first 65,536 bytes are read: the document is cut.
      {"longer than the limit", big, "", "В пакете macOS некорректный Info.plist"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    writeInfo(r.xml);
    auto got = verifyInstallerBundleInfo(bundle(), r.version);
    if (r.error.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      // Must stop here on an unexpected success, since the next line reads an error that would not
      // exist.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), r.error);
    }
  }

  // Opened only as a regular file of its own.
  sfs::remove(bundle() + "/Contents/Info.plist");
  EXPECT_EQ(verifyInstallerBundleInfo(bundle(), "").error().text(), "В пакете macOS отсутствует Info.plist");
  // The link's target is a valid plist, so only the link itself can be the reason for the refusal.
  // It gives the same message as a missing file.
  writeTestFile(file("elsewhere.plist"), plist(identity()));
  sfs::create_symlink(file("elsewhere.plist"), bundle() + "/Contents/Info.plist");
  EXPECT_EQ(verifyInstallerBundleInfo(bundle(), "").error().text(), "В пакете macOS отсутствует Info.plist");
}

// Checks the layout from both sides: from a bundle folder to its executable, and from a program's
// path back to its bundle. currentInstallerLayout takes that path from the override set in SetUp.
TEST_F(BundleTest, InstalledLayout) {
  auto layout = installationAt(bundle());
  ASSERT_TRUE(layout) << layout.error().text();
  EXPECT_EQ(layout->bundle, bundle());
  EXPECT_EQ(layout->executable, executable());
  auto current = currentInstallerLayout();
  ASSERT_TRUE(current) << current.error().text();
  EXPECT_EQ(current->executable, executable());

  // The name's ending in any case; anything but a real folder is refused.
  const std::string upper = file("Other.APP");
  sfs::copy(bundle(), upper, sfs::copy_options::recursive);
  EXPECT_TRUE(installationAt(upper));
  sfs::create_symlink(bundle(), file("Link.app"));
  // A full copy of the good bundle, so the missing .app ending is all that is wrong with it.
  const std::string plain = file("Molvex Pelorin");
  sfs::copy(bundle(), plain, sfs::copy_options::recursive);
  writeTestFile(file("File.app"), "x");
  for (const std::string& p : {file("Link.app"), plain, file("File.app"), file("Missing.app")})
    EXPECT_EQ(installationAt(p).error().text(), "Ожидался установленный пакет приложения Molvex Pelorin") << p;

  // The executable path must resolve to itself.
  const std::string moved = file("Moved.app");
  sfs::create_directories(moved + "/Contents");
  sfs::copy(bundle() + "/Contents/Info.plist", moved + "/Contents/Info.plist");
  // The executable can be reached through this link, but its path resolves into Molvex Pelorin.app
  // instead of Moved.app, and that difference is what gets refused.
  sfs::create_directory_symlink(macos(), moved + "/Contents/MacOS");
  EXPECT_EQ(installationAt(moved).error().text(), "Путь к исполняемому файлу Molvex Pelorin изменён");
  // Removes the link and not the folder it points to. The empty folder put in its place shows that
  // an absent executable gives the same message.
  sfs::remove(moved + "/Contents/MacOS");
  sfs::create_directories(moved + "/Contents/MacOS");
  EXPECT_EQ(installationAt(moved).error().text(), "Путь к исполняемому файлу Molvex Pelorin изменён");

  // A program anywhere but a bundle's executable.
  for (const std::string& p : {std::string("/usr/bin/MolvexPelorin"), upper + "/Contents/MacOS/Other",
                               file("Molvex Pelorin/Contents/MacOS/MolvexPelorin")}) {
    SCOPED_TRACE(p);
    // The three paths are a program outside any bundle, a wrong executable name inside a good
    // bundle, and the right inner path under a folder without .app. Either message will do here;
    // the first path is pinned to its own below.
    auto got = installedApplication(p);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text() == "Обновление доступно из пакета приложения Molvex Pelorin" ||
                got.error().text() == "Ожидался установленный пакет приложения Molvex Pelorin")
        << got.error().text();
  }
  EXPECT_EQ(installedApplication("/usr/bin/MolvexPelorin").error().text(),
            "Обновление доступно из пакета приложения Molvex Pelorin");
  // Without the override the running program is this test binary, which does not sit in a bundle.
  setRunningExecutableForTest({});
  EXPECT_EQ(currentInstallerLayout().error().text(), "Обновление доступно из пакета приложения Molvex Pelorin");
}

// Follows two stage folders through their life. The first is handed from holder to holder and kept
// for the later checks on mode and links; the second is removed by its last holder.
TEST_F(BundleTest, Stage) {
  auto made = makeInstallerStage(home());
  ASSERT_TRUE(made) << made.error().text();
  const std::string path = made->path();
  const std::string* stage = &path;
  const std::string name = sfs::path(*stage).filename();
  ASSERT_TRUE(name.starts_with(installerStagePrefix));
  // What follows the prefix must itself be a valid token, by the rules tabled at the end of this
  // test.
  EXPECT_TRUE(installerToken(name.substr(installerStagePrefix.size())));
  struct stat st {};
  ASSERT_EQ(::lstat(stage->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(checkInstallerStage(*stage));
  auto other = makeInstallerStage(home());
  ASSERT_TRUE(other);
  EXPECT_NE(other->path(), *stage);

  // Its lock, on the folder itself: shared by every run in it, never
  // claimed while one holds it.
  EXPECT_TRUE(sfs::is_empty(*stage));
  {
    // Taken while the maker still holds the stage, which shows that holds are shared.
    auto helper = holdInstallerStage(*stage);
    ASSERT_TRUE(helper) << helper.error().text();
    EXPECT_FALSE(claimInstallerStage(*stage));
    // The maker lets go without removing the folder. The helper's hold alone must still block a
    // claim.
    made->keep().reset();
    EXPECT_FALSE(claimInstallerStage(*stage));
    (void)helper->keep();  // let go: as the last holder its value would remove it
  }
  {
    // With no holder left the claim succeeds, and it is exclusive: a new hold fails while it
    // lasts.
    auto sweep = claimInstallerStage(*stage);
    ASSERT_TRUE(sweep) << sweep.error().text();
    EXPECT_FALSE(holdInstallerStage(*stage));
    // Gives up the claim but leaves the folder in place, because the rest of the test still uses
    // it.
    sweep->keep();
  }
  // Removed by its last holder, with nothing left beside.
  const std::string second = other->path();
  {
    // A second holder may not remove the stage while the first is there. Once this one leaves the
    // scope, the removal below succeeds.
    auto helper = holdInstallerStage(second);
    ASSERT_TRUE(helper);
    EXPECT_FALSE(helper->remove()) << "the application holds it too";
  }
  ASSERT_TRUE(other->remove());
  EXPECT_FALSE(sfs::exists(second));
  std::vector<std::string> beside;
  for (const auto& e : sfs::directory_iterator(home())) beside.push_back(e.path().filename());
  // Sorted because directory order is unspecified. Only the first stage and the bundle may remain.
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{name, "Molvex Pelorin.app"}));

  ::chmod(stage->c_str(), 0750);
  // Group access alone is enough for a refusal, even though the owner is right.
  EXPECT_EQ(checkInstallerStage(*stage).error().text(),
            "Каталог подготовки обновления не принадлежит текущему пользователю");
  ::chmod(stage->c_str(), 0700);
  // The name is well formed, with 26 letters after the prefix, and the target is a good stage
  // again with mode 0700. The refusal can come only from its being a link.
  const std::string link = file(".molvex-pelorin-update-LINKLINKLINKLINKLINKLINKLI");
  sfs::create_directory_symlink(*stage, link);
  EXPECT_EQ(checkInstallerStage(link).error().text(),
            "Каталог подготовки обновления не принадлежит текущему пользователю");
  auto missing = checkInstallerStage(file("missing"));
  ASSERT_FALSE(missing);
  // The system error is kept, so a stage that is gone can be told from one that is not acceptable.
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);

  // A token is exactly 26 characters from A to Z and 2 to 7. The last row has the right length, 25
  // letters and a line feed, and fails on the character alone.
  for (const auto& [token, ok] : std::initializer_list<std::pair<std::string, bool>>{
           {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
           {"234567ABCDEFGHIJKLMNOPQRST", true},
           {"ABCDEFGHIJKLMNOPQRSTUVWXY", false},
           {"ABCDEFGHIJKLMNOPQRSTUVWXYZA", false},
           {"abcdefghijklmnopqrstuvwxyz", false},
           {"ABCDEFGHIJKLMNOPQRSTUVWXY1", false},
           {"ABCDEFGHIJKLMNOPQRSTUVWXY\n", false},
       })
    EXPECT_EQ(installerToken(token), ok) << token;
}

TEST_F(BundleTest, SafeOpenAndCopy) {
  const std::string source = file("source");
  writeTestFile(source, "package bytes");
  const std::string target = file("target");
  // The result is the digest of the copied bytes, and the last argument is the mode of the new
  // file.
  auto copied = copyInstallerFile(target, source, 0700);
  ASSERT_TRUE(copied) << copied.error().text();
  EXPECT_EQ(*copied, sha256("package bytes"));
  EXPECT_EQ(readTestFile(target), "package bytes");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Never over an existing file.
  auto again = copyInstallerFile(target, source, 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sysErrno(), EEXIST);

  writeTestFile(file("empty"), "");
  sfs::create_symlink(source, file("link"));
  // An ordinary blocking open of a fifo for reading waits until a writer comes, and none does
  // here. A careless open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(file("fifo").c_str(), 0600), 0);
  for (const char* name : {"empty", "link", "fifo", "missing"}) {
    SCOPED_TRACE(name);
    auto opened = openInstallerFile(file(name));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "Ожидался обычный файл допустимого размера");
    // A refused source must not leave even an empty target behind.
    EXPECT_FALSE(copyInstallerFile(file(std::string("copy-") + name), file(name), 0600));
    EXPECT_FALSE(sfs::exists(file(std::string("copy-") + name)));
  }
  EXPECT_TRUE(openInstallerFile(source));
}

TEST(InstallerMessages, JobAndReply) {
  InstallerJob job{.Target = "Molvex Pelorin.app", .Version = "3.0.6", .SHA256 = {}, .Parent = 4242};
  // Gives 0, 8, 16 up to 31 * 8 = 248, all different and within a byte, so a lost or swapped
  // position would show.
  for (size_t i = 0; i < 32; ++i) job.SHA256[i] = static_cast<uint8_t>(i * 8);
  const std::string text = encodeInstallerJob(job);
  EXPECT_TRUE(text.starts_with(R"({"Target":"Molvex Pelorin.app","Version":"3.0.6","SHA256":[0,8,16,)")) << text;
  EXPECT_TRUE(text.ends_with(R"(248],"Parent":4242})"
                             "\n"));
  auto back = decodeInstallerJob(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->Target, job.Target);
  EXPECT_EQ(back->Version, job.Version);
  EXPECT_EQ(back->SHA256, job.SHA256);
  EXPECT_EQ(back->Parent, 4242);

  // Builds a job text by hand, so that rows can carry digests and keys the encoder would not
  // write.
  auto withDigest = [](const std::string& d, const std::string& rest = R"(,"Parent":7)") {
    return R"({"Target":"A.app","Version":"1.2.3","SHA256":)" + d + rest + "}";
  };
  // One number, then 31 more, makes the 32 that a digest needs.
  std::string ones = "[1";
  for (int i = 1; i < 32; ++i) ones += ",1";
  ones += "]";
  EXPECT_TRUE(decodeInstallerJob(withDigest(ones)));
  // Each row alters one part of the text accepted above. Dropping the last three characters,
  // ",1]", and closing again leaves 31 numbers; substr(2) drops "[1", so a row can put its own
  // first number there.
  for (const std::string& bad : {
           withDigest(ones.substr(0, ones.size() - 3) + "]"),                           // 31 numbers
           withDigest("[256" + ones.substr(2)),                                         // out of range
           withDigest("[1.0" + ones.substr(2)),                                         // not an integer
           withDigest("[-1" + ones.substr(2)),                                          // negative
           withDigest(ones, R"(,"Parent":7,"Extra":1)"),                                // unknown key
           withDigest(ones, ""),                                                        // no parent
           withDigest(ones, R"(,"Parent":"7")"),                                        // parent as text
           withDigest(ones) + " {}",                                                    // a second value
           withDigest(ones, R"(,"Parent":7,"Pad":")" + std::string(4096, 'x') + "\""),  // too long
           std::string("[]"),
       })
    EXPECT_FALSE(decodeInstallerJob(bad)) << bad;

  EXPECT_EQ(encodeInstallerReply({}), "{\"Error\":\"\"}\n");
  // value_or turns a failed decode into an empty Error, so the comparison fails plainly instead of
  // reading a missing value.
  EXPECT_EQ(decodeInstallerReply(encodeInstallerReply({"Пакет повреждён"})).value_or(InstallerReply{}).Error,
            "Пакет повреждён");
  // A reply must have the key Error, holding a string, and no other key. A missing or null Error
  // must not pass for the empty one.
  for (const char* bad : {R"({})", R"({"Error":null})", R"({"Error":1})", R"({"Error":"","More":""})", R"([])"})
    EXPECT_FALSE(decodeInstallerReply(bad)) << bad;
}

// The result counts bytes up to the end of the first complete value, leading white space included,
// or is 0 while more input is needed. " \n" and the 12 bytes of the reply give 14. A bare 123
// gives 0, since another digit could follow, while "123 " gives 3. Brackets and escaped quotes
// inside strings do not count.
TEST(InstallerMessages, FirstCompleteValue) {
  for (const auto& [bytes, end] : std::initializer_list<std::pair<std::string, size_t>>{
           {"", 0},
           {"  ", 0},
           {R"({"Error":"")", 0},
           {R"({"Error":""})", 12},
           {" \n{\"Error\":\"\"}\n", 14},
           {R"({"Error":"a}\"b"} trailing)", 17},
           {R"({"a":[{"b":"]"}]}{)", 17},
           {R"("text")", 6},
           {"123", 0},
           {"123 ", 3},
           {"true,", 4},
           {"}", 1},
       })
    EXPECT_EQ(completeJSONValue(bytes), end) << bytes;
}

TEST_F(BundleTest, HandOffRefusedBeforeAnyStage) {
  // Called before the table is built, since the rows copy digest_.
  const std::string pkg = package();
  struct Row {
    const char* name;
    std::string version;
    std::array<uint8_t, 32> digest;
    std::string error;
  };
  const Row rows[] = {
      {"seven-digit component", "3.0.1000000", digest_, "Не указаны подписанная версия и контрольная сумма обновления"},
      {"trailing line feed", "3.0.6\n", digest_, "Не указаны подписанная версия и контрольная сумма обновления"},
      {"zero digest", "3.0.6", {}, "Не указаны подписанная версия и контрольная сумма обновления"},
      {"another package", "3.0.6", sha256("what was signed"), "Контрольная сумма пакета изменилась после скачивания"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = launchPortableInstaller(pkg, r.version, r.digest);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), r.error);
    // Checked after each refusal, so a row that leaves a stage behind is the one named in the
    // trace.
    EXPECT_TRUE(stages().empty());
  }
  // An identity fault of the installed bundle comes back as it is.
  writeInfo(plist(identity() + pair("CFBundleExecutable", "MolvexPelorin")));
  auto twice = launchPortableInstaller(pkg, "3.0.6", digest_);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), valueError("CFBundleExecutable"));
  // With the identifier and package type gone there is no wrong value to report, so the error is
  // the one for missing keys.
  writeInfo(plist(pair("CFBundleExecutable", "MolvexPelorin")));
  EXPECT_EQ(launchPortableInstaller(pkg, "3.0.6", digest_).error().text(),
            "В Info.plist отсутствуют обязательные реквизиты приложения");
  EXPECT_TRUE(stages().empty());
  // The probe writes this file when it runs, so its absence shows that no helper was started by
  // these refusals.
  EXPECT_FALSE(sfs::exists(file("update-probe-record")));

  // A package that cannot be copied names the step.
  writeInfo(plist(versioned("3.0.5")));
  auto missing = launchPortableInstaller(downloads_.file("missing.zip"), "3.0.6", digest_);
  ASSERT_FALSE(missing);
  // rfind from position 0 tests for a prefix. The rest is the system's own wording and is left
  // open.
  EXPECT_EQ(missing.error().text().rfind(std::string("Не удалось подготовить копию пакета") + ": ", 0), 0u)
      << missing.error().text();
  EXPECT_TRUE(stages().empty());
}

// Follows a successful launch from the stage's contents to what the helper received, and then to
// the helper's life after the launcher has returned. Both modes must give the same result.
TEST_F(BundleTest, HelperAcceptsAndRunsOn) {
  for (const char* mode : {"accept", "split"}) {
    SCOPED_TRACE(mode);
    probeMode(mode);
    // Clears the previous round's record, so the id, arguments and descriptors read below belong
    // to this helper.
    sfs::remove(file("update-probe-record"));
    const auto started = std::chrono::steady_clock::now();
    auto got = LaunchInstaller(package(), "3.0.6", digest_);
    ASSERT_TRUE(got) << got.error().text();
    // At once, though the helper keeps its output open.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    auto st = stages();
    ASSERT_EQ(st.size(), 1u);
    const std::string stage = st[0];
    EXPECT_TRUE(checkInstallerStage(stage));
    EXPECT_EQ(readTestFile(stage + "/download"), "PK\x03\x04 package bytes");
    // The helper is a byte for byte copy of the bundle's executable, run from the stage and not
    // from the bundle.
    EXPECT_EQ(readTestFile(stage + "/molvex-install-helper"), readTestFile(executable()));
    struct stat s {};
    ASSERT_EQ(::stat((stage + "/molvex-install-helper").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((stage + "/download").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);

    auto rec = record();
    std::vector<std::string> args, fds;
    for (auto [it, end] = rec.equal_range("arg"); it != end; ++it) args.push_back(it->second);
    for (auto [it, end] = rec.equal_range("fd"); it != end; ++it) fds.push_back(it->second);
    // The mode switch is the only argument: the job does not travel on the command line.
    EXPECT_EQ(args, std::vector<std::string>{"--molvex-install-update"});
    EXPECT_EQ(rec.find("cwd")->second, stage);
    // Its two pipes and the null device, nothing of this process.
    ASSERT_EQ(fds.size(), 3u) << ::testing::PrintToString(fds);
    EXPECT_TRUE(fds[0].starts_with("0 pipe:")) << fds[0];
    EXPECT_TRUE(fds[1].starts_with("1 pipe:")) << fds[1];
    EXPECT_EQ(fds[2], "2 /dev/null");
    EXPECT_EQ(rec.find("ppid")->second, std::to_string(::getpid()));
    // record() strips the line end, so it is put back to give the decoder the text in the form the
    // encoder writes.
    auto job = decodeInstallerJob(rec.find("job")->second + "\n");
    ASSERT_TRUE(job) << rec.find("job")->second;
    EXPECT_EQ(job->Target, "Molvex Pelorin.app");
    EXPECT_EQ(job->Version, "3.0.6");
    EXPECT_EQ(job->SHA256, digest_);
    EXPECT_EQ(job->Parent, ::getpid());

    // Released, not killed: it still runs.
    const pid_t pid = probePid();
    ASSERT_GT(pid, 0);
    // Signal 0 sends nothing and only asks whether the process exists.
    EXPECT_EQ(::kill(pid, 0), 0);
    // Its session id equals its own id, so the helper leads a session of its own and is detached
    // from this process's terminal.
    EXPECT_EQ(::getsid(pid), pid);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The next round expects exactly one stage, so this one has to go first.
    sfs::remove_all(stage);
  }
}

// Covers a helper that answers with an error, one that gives no answer and one that takes too
// long. In each case the launcher must report it, remove the stage and leave no process.
TEST_F(BundleTest, HelperThatDoesNotAccept) {
  struct Row {
    const char* mode;
    std::string text;
    std::string error;
  };
  // Shortens the wait for a reply, so the sleep row ends after about three seconds. TearDown
  // restores the default.
  setUpdateTimeoutsForTest({.installerReply = 3s});
  const Row rows[] = {
      {"refuse", "Подпись пакета приложения macOS не прошла проверку",
       "Подпись пакета приложения macOS не прошла проверку"},
      {"silent", "", "Помощник обновления не подтвердил готовность"},
      {"sleep", "", "Истекло время подготовки обновления"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mode);
    probeMode(r.mode, r.text);
    sfs::remove(file("update-probe-record"));
    auto got = launchPortableInstaller(package(), "3.0.6", digest_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), r.error);
    EXPECT_TRUE(stages().empty());
    // Killed if need be, and waited for: its id names nothing any more.
    const pid_t pid = probePid();
    ASSERT_GT(pid, 0);
    // A process that was killed but not waited for would still answer signal 0, so the -1 shows
    // that it was reaped as well.
    EXPECT_EQ(::kill(pid, 0), -1);
  }
}

TEST_F(BundleTest, HelperThatCannotStart) {
  auto stage = makeInstallerStage(home());
  ASSERT_TRUE(stage);
  const std::string helper = stage->path() + "/molvex-install-helper";
  // Plain text with mode 0600 cannot be executed, so the start itself has to fail, before there is
  // any reply to wait for.
  writeTestFile(helper, "not a program");
  ::chmod(helper.c_str(), 0600);
  auto got = startInstallerHelper(helper, InstallerJob{.Target = "Molvex Pelorin.app", .Version = "3.0.6"});
  ASSERT_FALSE(got);
  // Only the step's own words are fixed; the system's reason follows the colon.
  EXPECT_EQ(got.error().text().rfind(std::string("Не удалось запустить помощник обновления") + ": ", 0), 0u)
      << got.error().text();
}

}  // namespace
}  // namespace molvex::selfupdate
