#include "backup/pack_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backup/backup_zip.h"
#include "backup/detail/stored_scan.h"
#include "backup/messages.h"
#include "base/quote.h"
#include "base/release.h"
#include "base/sha256.h"
#include "fakes/fault_fs.h"
#include "stored_zip.h"
#include "support/tempdir.h"

namespace molvex::backup {
namespace {

struct PackFile {
  std::string path;
  std::string content;
  int64_t mtime = 1'700'000'000;
};

// A pack ZIP in an unnamed temporary file, opened as the run opens it.
class PackZIP {
 public:
  explicit PackZIP(const std::vector<PackFile>& files) : f_(std::tmpfile()) {
    zip::Writer w(fileno(f_));
    for (const auto& file : files) EXPECT_TRUE(w.addEntry({.name = file.path}, file.content).has_value());
    EXPECT_TRUE(w.close().has_value());
    reader_.emplace(openBackupZIP(fileno(f_), w.bytesWritten()).value());
  }
  ~PackZIP() { std::fclose(f_); }
  const zip::Reader& reader() const { return *reader_; }

 private:
  FILE* f_;
  std::optional<zip::Reader> reader_;
};

std::vector<ManifestFile> manifestOf(const std::vector<PackFile>& files) {
  std::vector<ManifestFile> out;
  for (const auto& f : files) {
    out.push_back({f.path, static_cast<int64_t>(f.content.size()), f.mtime, sha256Hex(f.content)});
  }
  return out;
}

class PackInstallTest : public ::testing::Test {
 protected:
  void SetUp() override { root_.emplace(fs::Root::open(dir_.path()).value()); }

  // The context install() runs in; a test gives it a reporter.
  Context ctx_ = Context::background();

  Result<void> install(const std::vector<PackFile>& files, std::vector<ManifestFile> manifest) {
    PackZIP zip(files);
    CopyTarget target(*root_);
    return installPack(ctx_, target, zip.reader(), manifest, {.pack = 1, .packs = 1});
  }
  Result<void> install(const std::vector<PackFile>& files) { return install(files, manifestOf(files)); }

  void put(const std::string& rel, const std::string& content) {
    if (size_t slash = rel.rfind('/'); slash != std::string::npos) {
      ASSERT_TRUE(root_->makeFolders(rel.substr(0, slash), 0700));
    }
    test::writeTestFile(dir_.file(rel), content);
  }
  std::string get(const std::string& rel) { return test::readTestFile(dir_.file(rel)); }
  ino_t inode(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat(dir_.file(rel).c_str(), &st), 0) << rel;
    return st.st_ino;
  }
  // The names at the top of the copy folder.
  std::vector<std::string> top() {
    auto names = root_->list("").value();
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir dir_;
  std::optional<fs::Root> root_;
};

const std::vector<PackFile> kFive = {
    {"docs/a.txt", "alpha"}, {"docs/b.txt", ""}, {"BD/db.dump", "dump"}, {"c.txt", "gamma"}, {"docs/d/e.txt", "e"}};

TEST_F(PackInstallTest, InstallsEveryFileWithItsTimeAndMode) {
  put("docs/a.txt", "old a");
  ::chmod(dir_.file("docs/a.txt").c_str(), 0644);
  test::FaultFileSystem faults;
  {
    fs::ScopedFileSystem scoped(faults);
    std::vector<BackupProgress> reports;
    ctx_ = withProgress(Context::background(), [&](const BackupProgress& p) { reports.push_back(p); });
    ReleaseOnExit plain([this] { ctx_ = Context::background(); });
    ASSERT_TRUE(install(kFive));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().stage, "installingPack");
    EXPECT_EQ(reports.front().totalBytes, 15);
    EXPECT_EQ(reports.front().bytes, 0);
    EXPECT_EQ(reports.back().bytes, 15);
  }
  for (const auto& f : kFive) {
    EXPECT_EQ(get(f.path), f.content);
    struct stat st {};
    ASSERT_EQ(::stat(dir_.file(f.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f.path;
    EXPECT_EQ(st.st_mtime, 1'700'000'000) << f.path;
  }
  EXPECT_EQ(top(), (std::vector<std::string>{"BD", "c.txt", "docs"}));
}

// The pack stands and the stage left behind is said in the log, so that
// stages piling up on a disk are seen; the next sweep takes it.
// The line names the stage as it is left (aside, its removal begun) and
// says when a run takes it: the next one, or where the file system has no
// locks, the first once it is old.
TEST_F(PackInstallTest, AStageThatCannotBeRemovedIsSaidInTheLog) {
  struct Case {
    bool locks;
    std::string when;
  } cases[] = {
      {true, "; его удалит следующий запуск копирования в эту папку: "},
      {false,
       "; файловая система папки копии не поддерживает блокировки, поэтому его удалит первый запуск "
       "копирования, начатый не раньше чем через 4 ч 10 мин: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locks);
    for (const std::string& name : top()) ASSERT_TRUE(root_->removeAll(name));
    put("docs/a.txt", "old a");
    test::FaultFileSystem faults;
    faults.failAlways(fs::Call::Unlink, EIO, "0.old");
    if (!c.locks) faults.withoutLocks();
    testing::internal::CaptureStderr();
    {
      fs::ScopedFileSystem scoped(faults);
      ASSERT_TRUE(install(kFive));
    }
    const std::string log = testing::internal::GetCapturedStderr();
    for (const auto& f : kFive) EXPECT_EQ(get(f.path), f.content);
    std::vector<std::string> names = top();
    std::erase_if(names, [](const std::string& n) { return !n.starts_with(".molvex-"); });
    ASSERT_EQ(names.size(), 1u) << log;
    EXPECT_NE(log.find("пакет установлен, но временный каталог пакета \"" + names[0] + "\" не удалён" + c.when),
              std::string::npos)
        << log;
  }
}

// The installation through each failing step of its writes (the n-th call
// of each kind), then a power cut: every listed file is wholly old or
// wholly new (a new one absent or whole, with its time), and once the disk
// works again the same pack installs.
TEST_F(PackInstallTest, APowerCutAfterAnyStepLeavesEveryFileOldOrNew) {
  const std::map<std::string, std::string> olds = {{"docs/a.txt", "old a"}, {"c.txt", "old c"}};
  struct Cell {
    fs::Call call;
    int nth;  // 0: no fault
  };
  std::vector<Cell> cells{{fs::Call::Open, 0}};
  for (fs::Call call :
       {fs::Call::Open, fs::Call::Write, fs::Call::Sync, fs::Call::Close, fs::Call::SyncFolder, fs::Call::Rename,
        fs::Call::Link, fs::Call::SetTimes, fs::Call::MakeFolder, fs::Call::Stat, fs::Call::Unlink})
    for (int n = 1; n <= 12; ++n) cells.push_back({call, n});
  for (const Cell& c : cells) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.call)) + "/" + std::to_string(c.nth));
    for (const std::string& name : top()) ASSERT_TRUE(root_->removeAll(name));
    for (const auto& [rel, content] : olds) put(rel, content);
    PackZIP zip(kFive);
    test::FaultFileSystem faults;
    Result<void> r;
    {
      fs::ScopedFileSystem scoped(faults);
      if (c.nth > 0) faults.failCall(c.call, c.nth, EIO);
      CopyTarget target(*root_);
      r = installPack(Context::background(), target, zip.reader(), manifestOf(kFive), {.pack = 1, .packs = 1});
    }
    if (c.nth > 0 && faults.fired() == 0) continue;
    if (c.nth == 0) {
      ASSERT_TRUE(r) << r.error().text();
    }
    faults.dropUnflushed();
    for (const auto& f : kFive) {
      const auto old = olds.find(f.path);
      if (::access(dir_.file(f.path).c_str(), F_OK) != 0) {
        EXPECT_EQ(old, olds.end()) << f.path;
        continue;
      }
      const std::string now = get(f.path);
      if (now == f.content && (old == olds.end() || old->second != now)) {
        struct stat st {};
        ASSERT_EQ(::stat(dir_.file(f.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, f.mtime) << f.path;
      } else {
        ASSERT_NE(old, olds.end()) << f.path << ": " << now;
        EXPECT_EQ(now, old->second) << f.path;
      }
    }
    ASSERT_TRUE(install(kFive)) << "the next run";
    for (const auto& f : kFive) EXPECT_EQ(get(f.path), f.content) << f.path;
  }
}

TEST_F(PackInstallTest, AFileThatFailsItsDigestChangesNothing) {
  put("docs/a.txt", "old a");
  ino_t before = inode("docs/a.txt");
  auto manifest = manifestOf(kFive);
  manifest[0].sha256 = sha256Hex("other");
  auto r = install(kFive, manifest);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ErrFileCheck));
  EXPECT_EQ(r.error().text(), msg::fill("не удалось подготовить файл %s", {goQuote("docs/a.txt")}) + ": " +
                                  "файл не прошёл проверку размера или SHA-256");
  EXPECT_EQ(get("docs/a.txt"), "old a");
  EXPECT_EQ(inode("docs/a.txt"), before);
  EXPECT_EQ(top(), (std::vector<std::string>{"docs"}));
}

TEST_F(PackInstallTest, LargeFilesAreHashedAndWrittenBesideTheRead) {
  // Above the size from which a file is hashed and written on threads of
  // their own; odd, so the last piece is short.
  const std::string big = stored_zip::noise(12 * 1024 * 1024 + 5, 7);
  const std::vector<PackFile> files = {{"big.bin", big}, {"a", "A"}};
  struct Case {
    const char* name;
    std::string digest;  // of big.bin; empty: the right one
    int failWrite;       // the n-th write of the staged big.bin fails; 0: none
    std::string error;
  };
  const std::string stageBig = msg::fill("не удалось подготовить файл %s", {goQuote("big.bin")}) + ": ";
  const std::vector<Case> cases = {
      {"installed", "", 0, ""},
      {"a wrong digest", sha256Hex("other"), 0, stageBig + "файл не прошёл проверку размера или SHA-256"},
      {"a failing write", "", 3, "ENOSPC"},
  };
  for (const auto& c : cases) {
    ::unlink(dir_.file("a").c_str());
    put("big.bin", "old");
    test::FaultFileSystem faults;
    if (c.failWrite > 0) faults.failCall(fs::Call::Write, c.failWrite, ENOSPC, "0.new");
    auto manifest = manifestOf(files);
    if (!c.digest.empty()) manifest[0].sha256 = c.digest;
    Result<void> r;
    {
      fs::ScopedFileSystem scoped(faults);
      r = install(files, manifest);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_TRUE(get("big.bin") == big) << c.name;
      EXPECT_EQ(get("a"), "A") << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.failWrite > 0) {
      EXPECT_EQ(r.error().sysErrno(), ENOSPC) << c.name << ": " << r.error().text();
      EXPECT_EQ(r.error().text().rfind(stageBig, 0), 0u) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.error) << c.name;
    }
    EXPECT_EQ(get("big.bin"), "old") << c.name;
    EXPECT_EQ(top(), std::vector<std::string>{"big.bin"}) << c.name;
  }
}

TEST_F(PackInstallTest, EntriesTheDownloadCheckedAreLinkedOrCopiedFromThePackFile) {
  // big.bin is written out while it downloads, docs/a.txt is copied from
  // the pack's file.
  const std::string big = stored_zip::noise(12 * 1024 * 1024 + 5, 11);
  const std::vector<PackFile> files = {{"big.bin", big}, {"docs/a.txt", "alpha"}};
  struct Case {
    const char* name;
    std::string digest;  // of big.bin; empty: the right one
    bool wrongCRC = false;
    bool elsewhere = false;  // the scan saw the entries at other places
    fs::Call failing = fs::Call::Open;
    const char* failMatch = nullptr;  // with failing: its first call on such a path fails with EIO
    const char* linkFails = nullptr;  // the root's link to such a path fails with EIO
    std::string error;                // empty: installed; else the start of the error
  };
  const std::string stageBig = msg::fill("не удалось подготовить файл %s", {goQuote("big.bin")}) + ": ";
  const std::string stageA = msg::fill("не удалось подготовить файл %s", {goQuote("docs/a.txt")}) + ": ";
  const std::vector<Case> cases = {
      {"installed", "", false, false, fs::Call::Open, nullptr, nullptr, ""},
      {"a wrong digest", sha256Hex("other"), false, false, fs::Call::Open, nullptr, nullptr,
       stageBig + "файл не прошёл проверку размера или SHA-256"},
      {"a wrong CRC-32", "", true, false, fs::Call::Open, nullptr, nullptr, stageBig + zip::ErrChecksum.text()},
      {"seen elsewhere: read from the ZIP", "", false, true, fs::Call::Open, nullptr, nullptr, ""},
      {"a failing link: copied instead", "", false, false, fs::Call::Open, nullptr, "0.new", ""},
      {"a failing copy", "", false, false, fs::Call::Write, "1.new", nullptr, stageA},
      {"a failing flush of the written-out file", "", false, false, fs::Call::Sync, "", nullptr, stageBig},
  };
  test::TempDir packs;
  for (const auto& c : cases) {
    std::vector<stored_zip::StoredFile> stored;
    for (const auto& f : files) stored.push_back({.name = f.path, .content = f.content});
    stored[0].wrongCRC = c.wrongCRC;
    const std::string bytes = stored_zip::storedZIP(stored);
    test::writeTestFile(packs.file("pack.zip"), bytes);
    fs::Fd zipFile = fs::posix().open(packs.file("pack.zip"), {}).value();
    PackDownload download{.file = &zipFile};
    {
      detail::StoredScan scan;
      detail::StoredPrestage prestage(*root_, kPrestageSize);
      for (size_t at = 0; at < bytes.size(); at += 1 << 20) {
        scan.add(std::string_view(bytes).substr(at, 1 << 20));
        prestage.add(std::string_view(bytes).substr(at, 1 << 20));
      }
      download.seen = scan.entries();
      download.prestaged = prestage.take();
    }
    ASSERT_EQ(download.seen.size(), 2u) << c.name;
    ASSERT_EQ(download.prestaged.size(), 1u) << c.name;
    if (c.elsewhere) {
      for (auto& seen : download.seen) ++seen.headerOffset;
    }
    auto manifest = manifestOf(files);
    if (!c.digest.empty()) manifest[0].sha256 = c.digest;

    ::unlink(dir_.file("docs/a.txt").c_str());
    put("big.bin", "old");
    test::FaultFileSystem faults;
    if (c.linkFails != nullptr) faults.failCall(fs::Call::Link, 1, EIO, c.linkFails);
    if (c.failMatch != nullptr) faults.failCall(c.failing, 1, EIO, c.failMatch);
    Result<void> r;
    {
      fs::ScopedFileSystem scoped(faults);
      auto zip = openBackupZIP(zipFile.get(), bytes.size()).value();
      CopyTarget target(*root_);
      r = installPack(Context::background(), target, zip, manifest, {.pack = 1, .packs = 1}, download);
    }
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_TRUE(get("big.bin") == big) << c.name;
      EXPECT_EQ(get("docs/a.txt"), "alpha") << c.name;
      for (const auto& f : files) {
        struct stat st {};
        ASSERT_EQ(::stat(dir_.file(f.path).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name << ": " << f.path;
        EXPECT_EQ(st.st_mtime, 1'700'000'000) << c.name << ": " << f.path;
      }
      EXPECT_EQ(top(), (std::vector<std::string>{"big.bin", "docs"})) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text().rfind(c.error, 0), 0u) << c.name << ": " << r.error().text();
    EXPECT_EQ(get("big.bin"), "old") << c.name;
    EXPECT_EQ(top(), (std::vector<std::string>{"big.bin", "docs"})) << c.name;
  }
}

TEST_F(PackInstallTest, ZIPsThatDisagreeWithTheManifestAreRefusedFirst) {
  const std::vector<PackFile> two = {{"a", "1"}, {"b", "2"}};
  struct Case {
    const char* name;
    std::vector<PackFile> zip;
    std::vector<ManifestFile> manifest;
    const char* error;
  };
  auto sized = [&](int64_t size) {
    auto m = manifestOf(two);
    m[1].size = size;
    return m;
  };
  const std::vector<Case> cases = {
      {"an extra entry",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}},
       manifestOf(two),
       "ZIP содержит неверное количество файлов"},
      {"a name twice", {{"a", "1"}, {"a", "2"}}, manifestOf(two), "ZIP содержит повторяющиеся имена файлов"},
      {"another name",
       {{"a", "1"}, {"B", "2"}},
       manifestOf(two),
       "имена или размеры файлов ZIP расходятся с перечнем пакета"},
      {"a folder entry",
       {{"a", "1"}, {"b/", ""}},
       manifestOf({{"a", "1"}, {"b/", ""}}),
       "имена или размеры файлов ZIP расходятся с перечнем пакета"},
      {"a wrong size", two, sized(3), "имена или размеры файлов ZIP расходятся с перечнем пакета"},
  };
  for (const auto& c : cases) {
    auto r = install(c.zip, c.manifest);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.error) << c.name;
    EXPECT_EQ(top(), std::vector<std::string>{}) << c.name;
  }
}

// The files committed before a failing rename are the server's checked
// files, which another run into this folder may already count as present:
// they stay, and the rest stay old (or absent).
TEST_F(PackInstallTest, AFailedRenameLeavesTheCommittedFilesInPlace) {
  for (const bool olds : {true, false}) {
    SCOPED_TRACE(olds ? "over old files" : "new files");
    std::filesystem::remove_all(dir_.file("docs"));
    std::filesystem::remove_all(dir_.file("BD"));
    ::unlink(dir_.file("c.txt").c_str());
    std::map<std::string, ino_t> before;
    if (olds) {
      for (const auto& f : kFive) put(f.path, "old " + f.path);
      for (const auto& f : kFive) before[f.path] = inode(f.path);
    }
    test::FaultFileSystem faults;
    faults.failCall(fs::Call::Rename, 3, EIO);
    Result<void> r;
    {
      fs::ScopedFileSystem scoped(faults);
      r = install(kFive);
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().rfind(msg::fill("не удалось установить файл %s", {goQuote("BD/db.dump")}) + ": ", 0), 0u)
        << r.error().text();
    EXPECT_EQ(get("docs/a.txt"), "alpha");
    EXPECT_EQ(get("docs/b.txt"), "");
    for (size_t i = 2; i < kFive.size(); ++i) {
      const std::string& path = kFive[i].path;
      EXPECT_EQ(::access(dir_.file(path).c_str(), F_OK) == 0, olds) << path;
      if (olds) {
        EXPECT_EQ(get(path), "old " + path);
        EXPECT_EQ(inode(path), before[path]) << path;
      }
    }
    // The folders made for new files stay, and the stage is gone.
    EXPECT_EQ(top(),
              olds ? (std::vector<std::string>{"BD", "c.txt", "docs"}) : (std::vector<std::string>{"BD", "docs"}));
  }
}

// Only a committed file changed since its commit gets its old content back;
// when that fails, the stage stays and is named.
TEST_F(PackInstallTest, AFailedUndoKeepsTheStageAndNamesIt) {
  for (const auto& f : kFive) put(f.path, "old " + f.path);
  test::FaultFileSystem faults;
  // Before the failing commit of the third file, both committed files are
  // written to in place.
  faults.pauseAtCall(fs::Call::Rename, 1, dir_.file("BD/db.dump"), [&] {
    test::writeTestFile(dir_.file("docs/a.txt"), "alpha and more");
    test::writeTestFile(dir_.file("docs/b.txt"), "more");
  });
  faults.failCall(fs::Call::Rename, 1, EIO, dir_.file("BD/db.dump"));
  faults.failCall(fs::Call::Rename, 2, EACCES, "docs/a.txt");  // its rename back
  Result<void> r;
  {
    fs::ScopedFileSystem scoped(faults);
    r = install(kFive);
  }
  ASSERT_FALSE(r.has_value());
  std::vector<std::string> names = top();
  ASSERT_EQ(names.size(), 4u);
  std::string stage = names[0];
  ASSERT_EQ(stage.rfind(kTempPrefix, 0), 0u);
  EXPECT_EQ(stage.size(), std::string(kTempPrefix).size() + 26);
  EXPECT_EQ(r.error().text().rfind(msg::fill("не удалось установить файл %s, прежние файлы оставлены в %s",
                                             {goQuote("BD/db.dump"), stage}) +
                                       ": ",
                                   0),
            0u)
      << r.error().text();
  // docs/b.txt was taken back; docs/a.txt keeps what was written into it,
  // its old content waits in the stage.
  EXPECT_EQ(get("docs/b.txt"), "old docs/b.txt");
  EXPECT_EQ(get("docs/a.txt"), "alpha and more");
  EXPECT_EQ(get(stage + "/0.old"), "old docs/a.txt");
  // Marked as kept before the error was told, for good: a power cut now
  // leaves the mark, which says what each old file held.
  faults.dropUnflushed();
  const std::string mark = get(stage + "/RESTORE.txt");
  EXPECT_NE(mark.find("0.old — прежнее содержимое файла \"docs/a.txt\"\n"), std::string::npos) << mark;
  EXPECT_EQ(mark.find("1.old"), std::string::npos) << mark;  // back in place
}

// Another process replaces b while c is read, after b was inspected: with
// other content the installation is refused and a, committed, stays; with
// the pack's very file (another run into the same folder installed it) b counts
// as installed and a stays.
TEST_F(PackInstallTest, ATargetReplacedBeforeTheCommit) {
  struct Case {
    const char* name;
    std::string content;  // put at b
    int64_t mtime;
    std::string error;  // empty: installed
    std::vector<std::string> after;
  };
  const std::vector<Case> cases = {
      {"other content",
       "other b",
       1'700'000'000,
       msg::fill("не удалось установить файл %s", {goQuote("b")}) + ": " +
           "целевой путь изменился при установке пакета или совпал с другим путём",
       {"A", "other b"}},
      {"another time",
       "B",
       1'700'000'001,
       msg::fill("не удалось установить файл %s", {goQuote("b")}) + ": " +
           "целевой путь изменился при установке пакета или совпал с другим путём",
       {"A", "B"}},
      {"the pack's file", "B", 1'700'000'000, "", {"A", "B", "CCCCCCCCCC"}},
  };
  const std::vector<PackFile> three = {{"a", "A"}, {"b", "B"}, {"c", "CCCCCCCCCC"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(dir_.file("c").c_str());
    put("a", "old a");
    put("b", "old b");
    bool swapped = false;
    ctx_ = withProgress(Context::background(), [&](const BackupProgress& p) {
      if (!swapped && p.bytes > 2) {
        swapped = true;
        test::writeTestFile(dir_.file("b.tmp"), c.content);
        const timespec t{c.mtime, 0};
        const timespec times[2] = {t, t};
        ASSERT_EQ(::utimensat(AT_FDCWD, dir_.file("b.tmp").c_str(), times, 0), 0);
        ASSERT_EQ(::rename(dir_.file("b.tmp").c_str(), dir_.file("b").c_str()), 0);
      }
    });
    auto r = install(three);
    ASSERT_TRUE(swapped);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
    std::vector<std::string> got = {get("a"), get("b")};
    std::vector<std::string> names = {"a", "b"};
    if (c.after.size() == 3) {
      got.push_back(get("c"));
      names.push_back("c");
    }
    EXPECT_EQ(got, c.after);
    EXPECT_EQ(top(), names);
  }
}

// The undo leaves a target that is no longer the file its commit put there.
TEST_F(PackInstallTest, TheUndoLeavesATargetReplacedSinceItsCommit) {
  put("a", "old a");
  put("b", "old b");
  test::FaultFileSystem faults;
  // Between the commit of a and the failing one of b, a is replaced.
  faults.pauseAtCall(fs::Call::Rename, 1, dir_.file("b"), [&] {
    test::writeTestFile(dir_.file("a.tmp"), "other a");
    ASSERT_EQ(::rename(dir_.file("a.tmp").c_str(), dir_.file("a").c_str()), 0);
  });
  faults.failCall(fs::Call::Rename, 1, EIO, dir_.file("b"));
  Result<void> r;
  {
    fs::ScopedFileSystem scoped(faults);
    r = install({{"a", "A"}, {"b", "B"}});
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text().rfind(msg::fill("не удалось установить файл %s", {goQuote("b")}) + ": ", 0), 0u)
      << r.error().text();
  EXPECT_EQ(get("a"), "other a");
  EXPECT_EQ(get("b"), "old b");
  EXPECT_EQ(top(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(PackInstallTest, WithoutHardLinksTheOldFilesAreCopied) {
  put("a", "old a");
  test::FaultFileSystem faults;
  fs::ScopedFileSystem scoped(faults);
  faults.failAlways(fs::Call::Link, EPERM);
  // a, committed and then written to, gets the copy of its old content back.
  faults.pauseAtCall(fs::Call::Rename, 1, dir_.file("b"), [&] { test::writeTestFile(dir_.file("a"), "changed a"); });
  faults.failCall(fs::Call::Rename, 1, EIO, dir_.file("b"));
  ASSERT_FALSE(install({{"a", "A"}, {"b", "B"}}).has_value());
  EXPECT_EQ(get("a"), "old a");
  EXPECT_EQ(top(), std::vector<std::string>{"a"});
  ASSERT_TRUE(install({{"a", "A"}}));
  EXPECT_EQ(get("a"), "A");
}

}  // namespace
}  // namespace molvex::backup
