// Export and import of the journal through the Desktop service: the file
// dialogs, the destination name, the independent reader, the open archive.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <memory>
#include <optional>

#include "base/process.h"
#include "fakes/child_process.h"
#include "fakes/fault_fs.h"
#include "pelorin/bridge/bridge.h"
#include "pelorin/desktop/desktop.h"
#include "pelorin/desktop/journal_archive.h"
#include "platform/fs/layer.h"
#include "support/tempdir.h"

namespace molvex::pelorin {
namespace {

// All three closures hold the same shared_ptr to one map, so copies of the store see the same
// items and the map lives as long as any closure does.
ProxySecretStore memoryStore() {
  auto items = std::make_shared<std::map<std::string, std::string>>();
  ProxySecretStore s;
  s.put = [items](const std::string& a, const std::string& p) -> Result<void> {
    (*items)[a] = p;
    return {};
  };
  s.get = [items](const std::string& a) -> Result<std::string> {
    auto it = items->find(a);
    // A missing name is an error here, not an empty string, so a caller can tell "nothing stored"
    // from a stored empty value.
    if (it == items->end()) return fail("нет");
    return it->second;
  };
  s.remove = [items](const std::string& a) -> Result<void> {
    items->erase(a);
    return {};
  };
  return s;
}

// Runs a real Desktop whose file dialogs are replaced by the path fields below. A test sets
// saveAs_ or openPath_ first and then calls the export or import; an empty path stands for a
// dialog the user cancelled.
class DesktopArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BridgeConfig config;
    config.AppVersion = "3.0.5";
    config.Address = "127.0.0.1:" + std::to_string(test::freeLoopbackPort());
    // The desktop keeps its own data in a subfolder, so the top of dir_ holds just the files a
    // test makes or exports, and a plain scan of it can look for leftovers.
    auto d = newDesktopWithSecrets(dir_.path() + "/data", memoryStore(), config, newBridge);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    desktop_ = *d;
    // The closures capture this and read the fields when they are called, so a test can change the
    // path between two exports without installing the dialogs again.
    desktop_->SetJournalDialogs(JournalDialogs{
        .Save = [this](const Context&, const std::string& name) -> Result<std::string> {
          proposed_ = name;
          return saveAs_;
        },
        .Open = [this](const Context&) -> Result<std::string> { return openPath_; },
    });
  }
  // Closes the desktop while the fields used by its dialog closures still exist; members are
  // destroyed after TearDown.
  void TearDown() override { desktop_->Close(); }

  // Feeds the desktop one bridge report under the operation id op. The default level "success"
  // makes it a finished operation, which gives a journal row with that id, so a test gets one row
  // per call.
  void report(const std::string& op, const std::string& text, std::vector<json::Value> exchanges = {},
              const std::string& level = "success") {
    Event e;
    e.Command = "sendProt";
    e.Journal = JournalKind::Protocols;
    e.OperationID = op;
    e.Server = "https://lab.example";
    e.Lab = "Лаборатория";
    e.Text = text;
    e.Level = level;
    for (const auto& x : exchanges) e.Exchanges.push_back(*exchangeFromJSON(x));
    desktop_->recordBridgeEvent(e);
  }
  // The request body is given in clear on purpose: the export test then checks that it leaves the
  // desktop only in sealed form.
  static json::Value exchange(const std::string& path, const std::string& requestBody) {
    return json::Object{{"method", "POST"},
                        {"path", path},
                        {"status", 200},
                        {"requestBody", requestBody},
                        {"responseBody", "{\"ok\":true}"}};
  }
  // Takes a fresh state on each call and returns a copy of its rows, because the state they are
  // read from is a temporary. Index 0 is the newest row.
  json::Array liveJournal() { return desktop_->GetState().find("journal")->asArray(); }

  test::TempDir dir_;
  std::shared_ptr<Desktop> desktop_;
  std::string proposed_;
  std::string saveAs_;
  std::string openPath_;
};

// Checks one exported file with two readers: a Python script that shares no code with the desktop,
// and then the desktop's own import. An error made the same way in writing and reading would pass
// the second but not the first.
TEST_F(DesktopArchiveTest, ExportReadByPythonGivesTheJournalRows) {
  report("op1", "Протокол отправлен <b>&</b>", {exchange("/lk/api/protocols", "{\"snils\":\"secret-body\"}")});
  report("op2", "Черновики получены");
  // The chosen path has no extension. The export adds ".mlog" and answers with the bare file name,
  // not the full path.
  saveAs_ = dir_.file("journal");
  auto name = desktop_->ExportJournal(Context::background());
  ASSERT_TRUE(name.has_value()) << name.error().text();
  EXPECT_EQ(*name, "journal.mlog");
  EXPECT_TRUE(proposed_.starts_with("Molvex-Pelorin-")) << proposed_;
  EXPECT_TRUE(proposed_.ends_with(".mlog"));
  // The time in the name changes on each run, so just the length is compared: 15 characters of
  // prefix, 19 of time stamp and 5 of extension make 39.
  EXPECT_EQ(proposed_.size(), std::string("Molvex-Pelorin-2026-03-05_14-07-09.mlog").size());

  // The script gets the key that is in force in this process, as arguments, since it can't ask the
  // desktop for it.
  ArchiveKey key = archiveKey();
  auto r = runProcess(
      Context::background().withTimeout(std::chrono::seconds(60)),
      {test::pythonPath(), test::fakesDir() + "/read_mlog.py", dir_.file("journal.mlog"), key.material, key.label});
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->success()) << r->err;
  auto records = json::parse(r->out);
  ASSERT_TRUE(records.has_value());
  json::Array live = liveJournal();
  // Must hold before the loop, which indexes the script's records by the length of the live
  // journal.
  ASSERT_EQ(records->asArray().size(), live.size());
  for (size_t i = 0; i < live.size(); ++i) {
    const json::Value& rec = records->asArray()[i];
    EXPECT_EQ(*rec.find("entry"), live[i]) << i;
  }
  // Newest first: op2 without exchanges, then op1 whose exchange went out
  // sealed, its body in no clear form.
  ASSERT_EQ(*live[0].find("id"), json::Value("op2"));
  // A row without exchanges has no "exchanges" key at all, rather than an empty list.
  EXPECT_EQ(records->asArray()[0].find("exchanges"), nullptr);
  const json::Value* list = records->asArray()[1].find("exchanges");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->asArray().size(), 1u);
  const json::Value& ex = list->asArray()[0];
  EXPECT_EQ(ex.find("requestBody"), nullptr);
  EXPECT_TRUE(ex.find("sealedRequest")->asString().starts_with("MVCLIENT1."));
  // The search in the script's output is the stronger one, as it covers the decrypted text. The
  // raw file is encrypted, so finding nothing there would not prove that the body was left out.
  EXPECT_EQ(r->out.find("secret-body"), std::string::npos);
  EXPECT_EQ(test::readTestFile(dir_.file("journal.mlog")).find("secret-body"), std::string::npos);

  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".molvex-")) << e.path();

  // Import gives the same rows, with the exchanges of each.
  openPath_ = dir_.file("journal.mlog");
  // The import has three outcomes: an error, success without a value when the dialog was
  // cancelled, and success with the view. Hence the two checks before the view is used.
  auto view = desktop_->ImportJournal(Context::background());
  ASSERT_TRUE(view.has_value()) << view.error().text();
  ASSERT_TRUE(view->has_value());
  EXPECT_EQ(*(*view)->find("name"), json::Value("journal.mlog"));
  EXPECT_EQ(*(*view)->find("journal"), json::Value(live));
  // Exchanges are not part of the compared rows; they are fetched by row id from the open archive.
  // A known row without exchanges, such as op2, gives an empty list and not an error.
  auto pairs = desktop_->GetArchiveExchanges("op1");
  ASSERT_TRUE(pairs.has_value());
  ASSERT_EQ(pairs->size(), 1u);
  // The clear body can't come back from the file, so it is empty, while technical details such as
  // the path survive.
  EXPECT_TRUE(pairs->front().requestBody.empty());
  EXPECT_EQ(pairs->front().technical.path, "/lk/api/protocols");
  auto none = desktop_->GetArchiveExchanges("op2");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// A name that already ends in ".mlog", in upper or lower case, is used as it is and may replace a
// file. Otherwise the extension is added, and the export is refused if that longer name exists:
// "taken.txt" becomes "taken.txt.mlog", which is there already.
TEST_F(DesktopArchiveTest, DestinationNames) {
  report("op1", "готово");
  struct Case {
    const char* chosen;
    const char* written;  // nullptr: refused
  };
  // Both files start as "old", so the content shows afterwards which one was replaced and which
  // was left alone.
  test::writeTestFile(dir_.file("taken.txt.mlog"), "old");
  test::writeTestFile(dir_.file("over.mlog"), "old");
  const Case cases[] = {
      {"journal", "journal.mlog"},     {"journal.MLOG", "journal.MLOG"},
      {"notes.txt", "notes.txt.mlog"}, {"over.mlog", "over.mlog"},  // overwritten without a question
      {"taken.txt", nullptr},
  };
  for (const auto& c : cases) {
    saveAs_ = dir_.file(c.chosen);
    auto r = desktop_->ExportJournal(Context::background());
    if (c.written == nullptr) {
      ASSERT_FALSE(r.has_value()) << c.chosen;
      EXPECT_EQ(r.error().text(), "Файл с расширением .mlog уже существует или недоступен. Выберите другое имя");
      EXPECT_EQ(test::readTestFile(dir_.file("taken.txt.mlog")), "old");
      // A refused export must not fall back to writing under the name without the extension.
      EXPECT_FALSE(std::filesystem::exists(dir_.file(c.chosen)));
    } else {
      ASSERT_TRUE(r.has_value()) << c.chosen << ": " << r.error().text();
      EXPECT_EQ(*r, c.written);
      // The length 6 is needed because the fifth byte is zero; without it the string would end
      // after "MLOG" and the version byte would go unchecked.
      EXPECT_TRUE(test::readTestFile(dir_.file(c.written)).starts_with(std::string("MLOG\0\1", 6))) << c.chosen;
    }
  }
  struct stat st;
  ASSERT_EQ(::stat(dir_.file("journal.mlog").c_str(), &st), 0);
  // The mask drops the file type bits. What remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The journal is empty throughout this test, so the order of the checks shows: a cancelled dialog
// and missing dialogs are each answered in their own way, before the empty journal is complained
// about.
TEST_F(DesktopArchiveTest, EmptyJournalCancelAndNoDialogs) {
  saveAs_ = dir_.file("empty");
  auto empty = desktop_->ExportJournal(Context::background());
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().text(), "Журнал пока пуст");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("empty.mlog")));

  saveAs_.clear();
  auto cancelled = desktop_->ExportJournal(Context::background());
  ASSERT_TRUE(cancelled.has_value());
  // Cancelling is not a failure: the export succeeds with an empty name, and the import succeeds
  // with no view.
  EXPECT_EQ(*cancelled, "");
  openPath_.clear();
  auto notOpened = desktop_->ImportJournal(Context::background());
  ASSERT_TRUE(notOpened.has_value());
  EXPECT_FALSE(notOpened->has_value());

  desktop_->SetJournalDialogs({});
  EXPECT_EQ(desktop_->ExportJournal(Context::background()).error().text(), "Выбор файла недоступен");
  EXPECT_EQ(desktop_->ImportJournal(Context::background()).error().text(), "Выбор файла недоступен");
}

// An import may replace the open archive only once the new file has been read and accepted in
// full. Asking for the exchanges of firstID serves as the probe: it succeeds only while an archive
// with that row is open.
TEST_F(DesktopArchiveTest, AFailedImportKeepsTheOpenArchive) {
  report("first", "первый");
  saveAs_ = dir_.file("one.mlog");
  ASSERT_TRUE(desktop_->ExportJournal(Context::background()).has_value());
  openPath_ = dir_.file("one.mlog");
  ASSERT_TRUE(desktop_->ImportJournal(Context::background()).has_value());
  const std::string firstID = liveJournal()[0].find("id")->asString();
  ASSERT_TRUE(desktop_->GetArchiveExchanges(firstID).has_value());

  // Damaged, too large, a folder, a missing file: each fails and the
  // archive stays open.
  std::string good = test::readTestFile(dir_.file("one.mlog"));
  std::string damaged = good;
  damaged[good.size() / 2] ^= 1;
  test::writeTestFile(dir_.file("damaged.mlog"), damaged);
  std::string v2 = good;
  // Byte 5 is the version. Nothing else is changed, so getting the version text and not the
  // "damaged" one shows that this byte is judged before the seal.
  v2[5] = 2;
  test::writeTestFile(dir_.file("v2.mlog"), v2);
  test::writeTestFile(dir_.file("truncated.mlog"), good.substr(0, good.size() - 1));
  // The comma expression first creates the file empty and then yields its path. truncate grows it
  // to one byte over the limit, without the test having to build that much data.
  ASSERT_EQ(::truncate((test::writeTestFile(dir_.file("huge.mlog"), ""), dir_.file("huge.mlog")).c_str(),
                       static_cast<off_t>(kArchiveMaxBytes) + 1),
            0);
  ASSERT_EQ(::mkdir(dir_.file("folder.mlog").c_str(), 0700), 0);
  struct Case {
    const char* file;
    const char* want;
  };
  const Case cases[] = {
      {"damaged.mlog", "Файл повреждён или не является журналом Molvex Pelorin"},
      {"truncated.mlog", "Файл повреждён или не является журналом Molvex Pelorin"},
      {"v2.mlog", "Версия файла .mlog не поддерживается. Проверьте обновления Pelorin"},
      {"huge.mlog", "Файл повреждён или не является журналом Molvex Pelorin"},
      {"folder.mlog", "Файл повреждён или не является журналом Molvex Pelorin"},
      {"missing.mlog", nullptr},
  };
  for (const auto& c : cases) {
    openPath_ = dir_.file(c.file);
    auto r = desktop_->ImportJournal(Context::background());
    ASSERT_FALSE(r.has_value()) << c.file;
    // The missing file must fail like the others, but its text is left open.
    if (c.want != nullptr) {
      EXPECT_EQ(r.error().text(), c.want) << c.file;
    }
    EXPECT_TRUE(desktop_->GetArchiveExchanges(firstID).has_value()) << c.file;
  }

  // A second file replaces the first archive.
  report("second", "второй");
  desktop_->CloseArchive();
  // The newest row's id is passed, and "first" has to go as well: if it stayed, two.mlog would
  // contain it and the check for its absence below would fail.
  ASSERT_TRUE(desktop_->ClearJournal(liveJournal()[0].find("id")->asString()).has_value());
  report("third", "третий");
  saveAs_ = dir_.file("two.mlog");
  ASSERT_TRUE(desktop_->ExportJournal(Context::background()).has_value());
  // The archive was closed above, so one.mlog is opened again to have something that two.mlog can
  // replace.
  openPath_ = dir_.file("one.mlog");
  ASSERT_TRUE(desktop_->ImportJournal(Context::background()).has_value());
  openPath_ = dir_.file("two.mlog");
  ASSERT_TRUE(desktop_->ImportJournal(Context::background()).has_value());
  auto gone = desktop_->GetArchiveExchanges(firstID);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), "Запись недоступна в открытом архиве");

  desktop_->CloseArchive();
  // The newest live row is also in two.mlog, so this lookup can fail only because the archive is
  // closed.
  EXPECT_FALSE(desktop_->GetArchiveExchanges(liveJournal()[0].find("id")->asString()).has_value());
}

// The export over an older .mlog file through each failing step of its
// durable write, and a power cut after each: the old file or the new one,
// whole, no temporary left; a failure is answered, a success survives.
TEST_F(DesktopArchiveTest, ExportFaultTableLeavesOldOrNewWhole) {
  report("op1", "готово");
  // One row of the fault table. With a call set, its nth match fails with errno err; without one,
  // nothing fails and only the loss of unflushed data is tried.
  struct Cell {
    const char* name;
    std::optional<fs::Call> call;
    int nth;
    int err;
    const char* match;
  } cells[] = {
      {"write", fs::Call::Write, 1, ENOSPC, "/.molvex-"},    {"fsync", fs::Call::Sync, 1, EIO, "/.molvex-"},
      {"rename", fs::Call::Rename, 1, EACCES, "/over.mlog"}, {"folder flush", fs::Call::SyncFolder, 1, EIO, ""},
      {"parent flush", fs::Call::SyncFolder, 2, EIO, ""},    {"unflushed data dropped", std::nullopt, 0, 0, ""},
  };
  const std::string target = dir_.file("exports/over.mlog");
  std::filesystem::create_directories(dir_.file("exports"));
  saveAs_ = target;
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    // Written before the fault file system is in force, so each cell starts from the same old file
    // and this write is not counted among the calls.
    test::writeTestFile(target, "old");
    Result<std::string> r;
    {
      // Declared before the scope that refers to it, so it outlives that scope. At the closing
      // brace the real file system is back, and the checks below read what is really there.
      test::FaultFileSystem faults;
      fs::ScopedFileSystem scope(faults);
      if (c.call) faults.failCall(*c.call, c.nth, c.err, c.match);
      r = desktop_->ExportJournal(Context::background());
      // Plays the power cut: whatever the export did not flush is lost, even when the export has
      // just reported success.
      faults.dropUnflushed();
    }
    const std::string now = test::readTestFile(target);
    const bool whole = now.starts_with(std::string("MLOG\0\1", 6));
    if (c.call) {
      ASSERT_FALSE(r);
      // The error must still carry the errno of the failed call. Either content is allowed,
      // because a folder flush fails after the rename, when the new file may already be in place.
      EXPECT_EQ(r.error().sysErrno(), c.err) << r.error().text();
      EXPECT_TRUE(now == "old" || whole);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(whole);
    }
    if (whole) {
      // The six leading bytes alone don't prove a complete file, so the import decrypts and reads
      // all of it.
      openPath_ = target;
      auto opened = desktop_->ImportJournal(Context::background());
      EXPECT_TRUE(opened && opened->has_value()) << (opened ? "" : opened.error().text());
    }
    for (const auto& e : std::filesystem::directory_iterator(dir_.file("exports")))
      EXPECT_FALSE(e.path().filename().string().starts_with(".molvex-")) << e.path();
  }
}

}  // namespace
}  // namespace molvex::pelorin
