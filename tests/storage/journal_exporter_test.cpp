/*
 * Checks saving a journal workbook to a place picked in a dialog. Save first checks the proposed
 * name and the content, then asks the dialog, then checks the answer and writes a temporary file
 * that is renamed over the target. The dialog is a fake whose answer the tests set, and its list
 * of questions shows whether a refusal came before or after it opened. One test goes through the
 * binding table, and the last one makes file system calls fail.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <filesystem>
#include <optional>

#include "base/encoding.h"
#include "platform/fs/fs.h"
#include "base/process.h"
#include "fakes/child_process.h"
#include "fakes/fault_fs.h"
#include "storage/journal_exporter.h"
#include "storage/messages.h"
#include "storage_fixture.h"
#include "molvex_test_dirs.h"

namespace molvex::storage {
namespace {

// Workbooks made by outside tools.
std::string pythonZip(const test::TempDir& dir, const std::string& name, const std::vector<std::string>& entries) {
  // The entries all hold the same tiny XML, so the archives made here differ only in their entry
  // names.
  std::string out = dir.file(name);
  std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for n in sys.argv[2:]: z.writestr(n, '<x/>')\n";
  // With -c, Python puts "-c" itself in argv[0], so the output path is argv[1] and the entry names
  // start at argv[2].
  std::vector<std::string> argv{test::pythonPath(), "-c", script, out};
  argv.insert(argv.end(), entries.begin(), entries.end());
  auto r = runProcess(Context::background(), argv);
  EXPECT_TRUE(r && r->success()) << (r ? r->err : r.error().text());
  return test::readTestFile(out);
}

// Records the names it is asked with and gives the answer set last. fn captures this, so a Dialog
// must outlive the exporter built from it, and a new answer takes effect without building another.
// An empty path stands for a cancelled dialog.
struct Dialog {
  std::vector<std::string> asked;
  Result<std::string> answer = std::string();
  WorkbookSaveDialog fn() {
    return [this](const Context&, const std::string& name) -> Result<std::string> {
      asked.push_back(name);
      return answer;
    };
  }
};

class JournalExporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workbook = pythonZip(dir, "made.xlsx", {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml"});
  }
  // A true result means that the file was written, false that the dialog was cancelled.
  Result<bool> save(const std::string& name, const std::string& content) {
    return JournalExporter(dialog.fn()).Save(Context::background(), name, content);
  }
  test::TempDir dir;
  Dialog dialog;
  std::string workbook;
};

TEST_F(JournalExporterTest, NameRules) {
  // 250 letters and the 5 characters of ".xlsx" make 255, the longest name allowed; 251 letters
  // make 256.
  std::string long255 = std::string(250, 'a') + ".xlsx", long256 = std::string(251, 'a') + ".xlsx";
  // The refused names include control characters (tab, U+0085, 0x7f), a byte that is not valid
  // UTF-8, and "xlsx" with no dot before it.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Журнал.xlsx", true}, {"Журнал.XLSX", true}, {long255, true},      {long256, false},
      {"Журнал.xls", false}, {"a/b.xlsx", false},   {"a\tb.xlsx", false}, {"a\u0085b.xlsx", false},
      {"a|b.xlsx", false},   {"a:b.xlsx", false},   {"xlsx", false},      {"a\x7f.xlsx", false},
      {"a\xff.xlsx", false},
  };
  dialog.answer = std::string();  // cancel: the checks alone decide
  for (const auto& c : cases) {
    auto r = save(c.name, workbook);
    if (c.ok) {
      EXPECT_TRUE(r && !*r) << c.name;
    } else {
      EXPECT_EQ(errText(r), "недопустимое имя для файла Excel") << c.name;
    }
  }
  // Three of the names are valid, so the others were turned down before the dialog opened.
  EXPECT_EQ(dialog.asked.size(), 3u);
}

TEST_F(JournalExporterTest, ContentRules) {
  // A readable zip is not enough: this one has no xl/workbook.xml.
  std::string noWorkbook = pythonZip(dir, "bad.zip", {"[Content_Types].xml", "xl/other.xml"});
  EXPECT_EQ(errText(save("a.xlsx", noWorkbook)), "не удалось прочитать книгу Excel");
  EXPECT_EQ(errText(save("a.xlsx", "not a zip")), "не удалось прочитать книгу Excel");
  // This is 33,554,433 bytes, one over the limit. It is not a zip either, so the size message
  // shows that the size is checked first.
  std::string big(maxJournalWorkbookSize + 1, 'x');
  EXPECT_EQ(errText(save("a.xlsx", big)), "файл Excel больше 32 МиБ");
  big.pop_back();  // exactly the limit passes the size check
  EXPECT_EQ(errText(save("a.xlsx", big)), "не удалось прочитать книгу Excel");
  EXPECT_TRUE(dialog.asked.empty());
  EXPECT_EQ(maxJournalWorkbookSize, 33'554'432u);
}

TEST_F(JournalExporterTest, DialogAnswers) {
  dialog.answer = fail("диалог не открылся");
  EXPECT_EQ(errText(save("a.xlsx", workbook)), "диалог не открылся");
  dialog.answer = std::string("relative/a.xlsx");
  EXPECT_EQ(errText(save("a.xlsx", workbook)), "не удалось определить путь для сохранения файла Excel");
  // The extension is checked again on the answer, because the dialog can return another name than
  // the one proposed.
  dialog.answer = dir.file("a.xls");
  EXPECT_EQ(errText(save("a.xlsx", workbook)), "укажите имя файла с расширением .xlsx");
  EXPECT_FALSE(fs::exists(dir.file("a.xls")));
  // A missing folder is not created: the write fails, and its error comes behind the saving
  // prefix.
  dialog.answer = dir.file("missing/a.xlsx");
  EXPECT_TRUE(errText(save("a.xlsx", workbook)).starts_with("сохранение файла Excel: "))
      << errText(save("a.xlsx", workbook));
  EXPECT_EQ(dialog.asked.front(), "a.xlsx");
}

TEST_F(JournalExporterTest, SaveReplacesAtomically) {
  // The upper-case extension shows that letter case does not matter in the dialog's answer either.
  std::string target = dir.file("out.XLSX");
  test::writeTestFile(target, "old");
  dialog.answer = target;
  auto r = save("Журнал.xlsx", workbook);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(*r);
  EXPECT_EQ(test::readTestFile(target), workbook);
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The temporary is made beside the target, where a rename can replace it in one step, so a
  // leftover would show in this folder.
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".molvex-excel-")) << e.path();
}

TEST_F(JournalExporterTest, AWorkbookOfThePageToolchain) {
  std::string frontend = std::string(MOLVEX_SOURCE_DIR) + "/frontend";
  // Node and the page's packages may be absent on a test machine; that skips the test instead of
  // failing it.
  if (!fs::exists(frontend + "/node_modules/write-excel-file/package.json") || !fs::exists("/usr/bin/node"))
    GTEST_SKIP() << "page toolchain not installed";
  std::string out = dir.file("page.xlsx");
  // The working folder lets the import find node_modules, and "--" ends node's own options, so the
  // output path is the last argument the script sees.
  auto r = runProcess(Context::background(),
                      {"/usr/bin/node", "--input-type=module", "-e",
                       "import w from 'write-excel-file/node'; import fs from 'node:fs';"
                       "fs.writeFileSync(process.argv.at(-1), await w([[{value: 'Журнал'}]]).toBuffer())",
                       "--", out},
                      {.workDir = frontend});
  ASSERT_TRUE(r && r->success()) << (r ? r->err : r.error().text());
  dialog.answer = dir.file("saved.xlsx");
  auto saved = save("Журнал.xlsx", test::readTestFile(out));
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_TRUE(*saved);
}

TEST_F(JournalExporterTest, Binding) {
  BindingTable table;
  dialog.answer = dir.file("bound.xlsx");
  registerJournalExporter(table, std::make_shared<JournalExporter>(dialog.fn()));
  CallContext call{Context::background()};
  const std::string name = "molvex/storage/internal/storage.JournalExporter.Save";
  // The arguments travel as JSON, so the binary content is sent as base64.
  auto r = table.dispatch(name, json::Array{"Журнал.xlsx", base64Encode(workbook)}, call);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(json::compact(*r), "true");
  EXPECT_EQ(test::readTestFile(dir.file("bound.xlsx")), workbook);
  // "%%%" is not base64, and the caller gets the same answer as for a damaged workbook.
  EXPECT_EQ(errText(table.dispatch(name, json::Array{"a.xlsx", "%%%"}, call)), "не удалось прочитать книгу Excel");
}

// A workbook saved over an older one through each failing step, and a power
// cut after each: the old file or the new one, whole, no temporary left; a
// failure is answered with the saving error and its step.
TEST_F(JournalExporterTest, SaveFaultTableLeavesOldOrNewWhole) {
  // match selects the file that a fault hits: write and fsync concern the temporary, while the
  // rename is matched by the target's name.
  struct Cell {
    const char* name;
    std::optional<fs::Call> call;
    int err;
    const char* match;
  } cells[] = {
      {"write", fs::Call::Write, ENOSPC, "/.molvex-excel-"},
      {"fsync", fs::Call::Sync, EIO, "/.molvex-excel-"},
      {"rename", fs::Call::Rename, EACCES, "/out.xlsx"},
      {"unflushed data dropped", std::nullopt, 0, ""},
  };
  const std::string target = dir.file("out.xlsx");
  dialog.answer = target;
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    test::writeTestFile(target, "old");
    Result<bool> r;
    {
      // The block ends before the target is read, which puts the usual file system back for the
      // checks below and for the next cell.
      test::FaultFileSystem faults;
      fs::ScopedFileSystem scope(faults);
      if (c.call) faults.failCall(*c.call, 1, c.err, c.match);
      r = save("Журнал.xlsx", workbook);
      faults.dropUnflushed();
    }
    const std::string now = test::readTestFile(target);
    if (c.call) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().sysErrno(), c.err);
      EXPECT_TRUE(r.error().text().starts_with("сохранение файла Excel: ")) << r.error().text();
      // After a failed step only the old content is right, since the target is not touched before
      // the rename succeeds.
      EXPECT_EQ(now, "old");
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(*r);
      EXPECT_TRUE(now == "old" || now == workbook) << now.size();
    }
    // This holds after a failed rename too, when the temporary had already been written in full.
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".molvex-excel-")) << e.path();
  }
}

}  // namespace
}  // namespace molvex::storage
