// Issued files: the stored package as it is, the issued ZIP with local
// signatures, and the projected package of a partial issue, each checked
// with unzip -t, zipinfo -v and Python's zipfile; the export of a whole
// package with its journal record; every failure leaving nothing behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "archive/detail/codec.h"
#include "archive/detail/exporting.h"
#include "archive/detail/issued.h"
#include "archive/detail/manifest.h"
#include "archive/detail/record.h"
#include "base/path.h"
#include "base/sha256.h"
#include "fakes/fault_fs.h"
#include "helpers.h"
#include "platform/fs/fs.h"
#include "support/tempdir.h"

namespace molvex::archive {
namespace {

using namespace detail;
using molvex::test::readTestFile;
using molvex::test::writeTestFile;
using Kinds = std::vector<std::string>;

// Compared as a whole text, prefix included, so staging a whole package, a projection or a wrapped
// package and exporting must all refuse a changed package in the same words.
const char* kMismatch = "чтение архивного комплекта: контрольная сумма архивного комплекта не совпадает";

std::string fixture(const std::string& kind) { return test::issueFixture(kind); }

// Keeps the order of the report, so comparing with a list checks where an entry stands in the
// archive as well as whether it is there.
std::vector<std::string> names(const json::Value& report) {
  std::vector<std::string> out;
  for (const json::Value& e : report.find("entries")->asArray()) out.push_back(e.find("name")->asString());
  return out;
}
// The result refers into the report, which must outlive it. An absent name is recorded as a
// failure without stopping the test, and the report itself is returned so that the reference stays
// valid.
const json::Value& entryOf(const json::Value& report, const std::string& name) {
  for (const json::Value& e : report.find("entries")->asArray())
    if (e.find("name")->asString() == name) return e;
  ADD_FAILURE() << "no entry " << name;
  return report;
}
// Numbers are those of the ZIP format: 0 is stored, 8 is deflate. A value that is no integer gives
// -1, which matches neither.
int64_t method(const json::Value& report, const std::string& name) {
  return entryOf(report, name).find("method")->toInt64().value_or(-1);
}

// Gives each test its own temporary folder with the archive under root and the destinations under
// out. They are siblings because an issued file may not lie inside the archive.
class IssuedTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.file("root"); }
  std::string out() const { return dir_.file("out"); }
  // Built anew on each call, so no state passes from step to step in a Store object; what the
  // tests see comes from the files under root. The second member is the boundary for destinations,
  // left empty here.
  Store store() const { return Store{root(), ""}; }
  std::string folder(const Entry& e) const { return root() + "/packages/" + e.ID; }
  std::string packageOf(const Entry& e) const { return folder(e) + "/package.zip"; }

  // Only out is made beforehand; root does not exist until the first import.
  void SetUp() override { test::mkdirs(out()); }

  // A gtest ASSERT needs a void function, so a failed import is reported by EXPECT and the test
  // goes on with an empty Entry.
  Entry imported(const std::string& kind) {
    auto e = store().import(fixture(kind));
    EXPECT_TRUE(e) << e.error().text();
    return e ? *e : Entry{};
  }
  // Reads the record from disk rather than trusting the Entry returned by the import, so expected
  // digests are those the archive actually keeps.
  Record recordOf(const Entry& e) { return readRecord(root() + "/packages", e.ID).value(); }
  // Adds a local signature for the file at the given path inside the package. The returned card is
  // what the issue tests expect to find again, both as an entry and in local-signatures.json.
  Document sign(const Entry& e, const std::string& scan) {
    auto card = store().signScan(e.ID, scan, std::string(40, 'A'), "Иванова", "", test::opensslSigner());
    EXPECT_TRUE(card) << card.error().text();
    return card ? *card : Document{};
  }

  // stageExport published by hand, as the export and the issue do.
  Result<StagedExport> staged(const Entry& e, const std::string& name, const IssueKinds& kinds) {
    // The name is just the intended destination: the finished file lies at temp, and the caller
    // must unlink it, or a later expectOutHolds would count it. It has to be staged in the
    // destination's own folder, since a hard link or rename works within one file system.
    auto s = stageExport(store(), e.ID, out() + "/" + name, kinds);
    if (s) {
      EXPECT_EQ(path::dir(s->temp), out());
      EXPECT_TRUE(path::base(s->temp).starts_with(".molvex-export-"));
    }
    return s;
  }

  // Nothing but the given names beside the destination.
  void expectOutHolds(std::vector<std::string> want) {
    // Directory order is unspecified, hence both lists are sorted, want being a copy for that
    // reason. Names with a leading dot are listed too, so a forgotten .molvex-export- file fails
    // the check.
    std::vector<std::string> have;
    for (const auto& d : std::filesystem::directory_iterator(out())) have.push_back(d.path().filename());
    std::sort(have.begin(), have.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(have, want);
  }

  // Two independent readers must agree: unzip by its exit status and its message, and the Python
  // report by naming no bad entry. The archive comment must be empty as well.
  static void expectToolsAccept(const std::string& zip) {
    auto t = test::run({"unzip", "-t", zip});
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
    json::Value r = test::zipReport(zip);
    EXPECT_TRUE(r.find("bad")->isNull());
    EXPECT_EQ(r.find("comment")->asString(), "");
  }

  // Extracted files and the symlink are put directly here, beside out and not in it, so that they
  // do not disturb expectOutHolds.
  molvex::test::TempDir dir_;
};

TEST(IssueKinds, NormalisedInCanonicalOrder) {
  // No list at all means the whole package and is passed on as it is, unlike an empty list, which
  // is an error below.
  EXPECT_EQ(normalizeIssueDocuments(std::nullopt).value(), std::nullopt);
  // Duplicates are dropped and the order given by the caller is lost: act, protocol, act becomes
  // protocol, act.
  EXPECT_EQ(normalizeIssueDocuments(Kinds{"act", "protocol", "act"}).value(), (Kinds{"protocol", "act"}));
  EXPECT_EQ(normalizeIssueDocuments(Kinds{"act", "technicalRecord"}).value(), (Kinds{"technicalRecord", "act"}));
  EXPECT_EQ(normalizeIssueDocuments(Kinds{}).error().text(), "выберите хотя бы один вид документов для выдачи");
  // Kinds are matched exactly, case included, and one unknown kind rejects the whole list even
  // when the others are valid.
  for (const Kinds& bad : {Kinds{"Protocol"}, Kinds{"act", "scan"}, Kinds{""}})
    EXPECT_EQ(normalizeIssueDocuments(bad).error().text(), "указан неизвестный вид документа для выдачи");
}

// Path and stored kind decide together. Letter case in the path does not matter, a signature is
// never a document of its own, and signed/protocol.pdf counts as a scan or electronic document but
// not as an attachment. An akt.pdf under scans/ is not the act, nor is akt.tar.gz.
TEST(IssueKinds, KindOfAFile) {
  struct Case {
    std::string path, kind, want;
  } cases[] = {
      {"protocol.zip", "attachment", "protocol"},
      {"PROTOCOL.ZIP", "attachment", "protocol"},
      {"protocol.zip", "", "protocol"},  // the name without extension is "protocol"
      {"signed/protocol.pdf", "scan", "protocol"},
      {"Signed/Protocol.PDF", "electronic", "protocol"},
      {"signed/protocol.pdf", "attachment", ""},
      {"protocol.pdf", "electronic", "protocol"},
      {"akt.pdf", "scan", "act"},
      {"AKT.PDF", "scan", "act"},
      {"aktn", "", "act"},
      {"aktn.docx", "electronic", "act"},
      {"akt.tar.gz", "", ""},
      {"scans/akt.pdf", "scan", ""},
      {"techrecord.pdf", "", "technicalRecord"},
      {"TechRecord", "scan", "technicalRecord"},
      {"techrecord.pdf.sig", "signature", ""},
      {"akt.pdf", "signature", ""},
      {".akt", "", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(issueDocumentKind(Document{.Path = c.path, .Kind = c.kind}), c.want) << c.path << " " << c.kind;
}

TEST(IssueKinds, SignedProtocolStandsForTheAttachment) {
  // Both files are of the kind protocol, yet the signed PDF alone is selected and protocol.zip is
  // left out.
  std::vector<Document> both{{.Path = "protocol.zip", .Kind = "attachment"},
                             {.Path = "signed/protocol.pdf", .Kind = "scan"},
                             {.Path = "akt.pdf", .Kind = "scan"}};
  SelectedFiles s = selectedIssueFiles(both, {"protocol", "act"});
  EXPECT_EQ(s.paths, (std::set<std::string>{"signed/protocol.pdf", "akt.pdf"}));
  EXPECT_EQ(s.kinds, (Kinds{"protocol", "act"}));
  // With no signed PDF the attachment is taken, and its path is returned in the spelling of the
  // package, not in lower case.
  std::vector<Document> zipOnly{{.Path = "Protocol.zip", .Kind = "attachment"}};
  EXPECT_EQ(selectedIssueFiles(zipOnly, {"protocol"}).paths, (std::set<std::string>{"Protocol.zip"}));
  // A kind without files is dropped here without an error; staging is what refuses when nothing
  // remains.
  EXPECT_EQ(selectedIssueFiles(zipOnly, {"technicalRecord", "act"}).kinds, Kinds{});
}

TEST_F(IssuedTest, WholePackageExportIsTheStoredFile) {
  Entry e = imported("valid");
  const std::string dest = out() + "/copy.zip";
  auto done = store().exportPackage(e.ID, dest);
  ASSERT_TRUE(done) << done.error().text();
  // The recorded digest stands for the stored bytes, so equality means the export copied them
  // unaltered.
  EXPECT_EQ(sha256Hex(readTestFile(dest)), recordOf(e).PackageHash);
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  // The exported file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  expectOutHolds({"copy.zip"});

  auto events = store().events();
  ASSERT_TRUE(events) << events.error().text();
  // One event is the import and the other the export; the newest comes first.
  ASSERT_EQ(events->size(), 2u);
  const Event& x = events->front();
  EXPECT_EQ(x.Kind, "export");
  EXPECT_EQ(x.Detail, "12/34-П, версия 2");
  EXPECT_EQ(x.Recipient, "");
  std::vector<std::string> journal;
  for (const auto& d : std::filesystem::directory_iterator(root() + "/events")) journal.push_back(d.path().filename());
  // Two events are reported but one file is here: an import writes nothing to this folder, which
  // does not even exist until the first journal record.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_TRUE(journal[0].starts_with("event-") && journal[0].ends_with(".json")) << journal[0];

  // Never over an existing file: the file, the journal and the folder stay.
  writeTestFile(out() + "/taken.zip", "someone's file");
  // Refusal comes from creating the file, so neither the content of taken.zip nor the journal may
  // change, and no staged file may stay behind.
  auto again = store().exportPackage(e.ID, out() + "/taken.zip");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("создание файла выдачи: ")) << again.error().text();
  EXPECT_EQ(readTestFile(out() + "/taken.zip"), "someone's file");
  EXPECT_EQ(store().events()->size(), 2u);
  expectOutHolds({"copy.zip", "taken.zip"});
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root() + "/events"), {}), 1);
}

TEST_F(IssuedTest, DestinationMustLieOutsideTheArchive) {
  Entry e = imported("valid");
  const char* inside = "файл выдачи должен находиться вне каталога архива";
  // A link outside root that leads into it. Comparing path texts would let linked/x.zip through,
  // so the check has to follow links.
  ASSERT_EQ(::symlink((root() + "/packages").c_str(), dir_.file("linked").c_str()), 0);
  for (const std::string& dest : {root() + "/x.zip", root() + "/packages/x.zip", dir_.file("linked") + "/x.zip"})
    EXPECT_EQ(store().exportPackage(e.ID, dest).error().text(), inside) << dest;
  // The boundary, when set, is the whole archive folder.
  Store wide{root(), dir_.path()};
  // The same out folder is accepted elsewhere; it is refused here because the boundary is its
  // parent.
  EXPECT_EQ(wide.exportPackage(e.ID, out() + "/x.zip").error().text(), inside);
  // A path of blanks counts as no path.
  EXPECT_EQ(store().exportPackage(e.ID, " ").error().text(), "не указан путь сохранения комплекта");
  expectOutHolds({});
  EXPECT_FALSE(fs::exists(root() + "/events"));
}

TEST_F(IssuedTest, WholePackageWithALocalSignature) {
  Entry e = imported("valid");
  Document card = sign(e, "scans/page2.pdf");
  auto s = staged(e, "issued.zip", std::nullopt);
  ASSERT_TRUE(s) << s.error().text();
  // A whole issue keeps nullopt and is not expanded into a list of the kinds present.
  EXPECT_EQ(s->kinds, std::nullopt);
  EXPECT_EQ(s->destination, out() + "/issued.zip");
  expectToolsAccept(s->temp);

  json::Value r = test::zipReport(s->temp);
  // The order is fixed: the package first, then the signature, then the manifest describing them.
  EXPECT_EQ(names(r), (Kinds{"original.zip", card.Path, "local-signatures.json"}));
  EXPECT_EQ(method(r, "original.zip"), 0);
  EXPECT_EQ(method(r, card.Path), 8);
  EXPECT_EQ(method(r, "local-signatures.json"), 8);
  // A zero DOS date and time field reads as year 1980 + 0, month 0, day 0, so the issued file
  // carries no time of its making.
  for (const json::Value& x : r.find("entries")->asArray())
    EXPECT_EQ(json::compact(*x.find("dateTime")), "[1980,0,0,0,0,0]") << x.find("name")->asString();
  const std::string hash = recordOf(e).PackageHash;
  // The package lies inside with its recorded digest, so the recipient can check it against
  // originalSha256 in the manifest.
  EXPECT_EQ(entryOf(r, "original.zip").find("sha256")->asString(), hash);
  EXPECT_EQ(entryOf(r, card.Path).find("sha256")->asString(), card.SHA256);

  const std::string zi = test::zipinfoEntry(s->temp, "original.zip");
  EXPECT_NE(zi.find("compression method:                             none (stored)"), std::string::npos) << zi;
  EXPECT_NE(test::zipinfoEntry(s->temp, "local-signatures.json").find("deflated"), std::string::npos);

  test::extractEntry(s->temp, "original.zip", dir_.file("original"));
  EXPECT_EQ(readTestFile(dir_.file("original")), readTestFile(packageOf(e)));
  test::extractEntry(s->temp, "local-signatures.json", dir_.file("manifest"));
  const std::string text = readTestFile(dir_.file("manifest"));
  // Compared as text, which fixes the key order, the compact form and the final newline. The
  // signature element is the card's own JSON, unchanged.
  EXPECT_EQ(text, R"({"originalZip":"original.zip","originalSha256":")" + hash + R"(","signatures":[)" +
                      json::compact(toJSON(card)) + "]}\n");
  ::unlink(s->temp.c_str());
}

TEST_F(IssuedTest, PartialIssueIsAProjectedPackage) {
  Entry e = imported("kinds");
  auto s = staged(e, "part.zip", Kinds{"protocol", "act"});
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(s->kinds, (Kinds{"protocol", "act"}));
  expectToolsAccept(s->temp);
  json::Value r = test::zipReport(s->temp);
  // The .sig has no kind of its own but goes along with the document it signs. The rebuilt
  // manifest comes last.
  EXPECT_EQ(names(r), (Kinds{"signed/protocol.pdf", "signed/protocol.pdf.sig", "akt.pdf", "manifest.json"}));
  // Raw copies: every central directory field as in the stored package.
  for (const std::string name : {"signed/protocol.pdf", "signed/protocol.pdf.sig", "akt.pdf"})
    EXPECT_EQ(test::zipinfoEntry(s->temp, name), test::zipinfoEntry(packageOf(e), name)) << name;

  auto inspected = inspectPackage(s->temp);
  ASSERT_TRUE(inspected) << inspected.error().text();
  const Manifest& m = inspected->manifest;
  // The manifest is recomputed for what is issued, while the source ID and the number stay those
  // of the stored package.
  EXPECT_EQ(m.ActPresent, true);
  EXPECT_TRUE(m.ProtocolFields.empty());
  EXPECT_EQ(m.SourceID, 7);
  EXPECT_EQ(m.Number, e.Number);
  test::extractEntry(s->temp, "manifest.json", dir_.file("manifest"));
  // The key is absent altogether, not written as an empty list.
  EXPECT_EQ(readTestFile(dir_.file("manifest")).find("protocolFields"), std::string::npos);

  // A recipient's archive takes it as a server package.
  Store fresh{dir_.file("fresh"), ""};
  auto again = fresh.import(s->temp);
  ASSERT_TRUE(again) << again.error().text();
  // Four entries but three files: manifest.json is not counted.
  EXPECT_EQ(again->FileCount, 3);
  ::unlink(s->temp.c_str());
}

TEST_F(IssuedTest, KindsPresentAndAbsent) {
  Entry plain = imported("kinds_plain");
  // kinds is the request, files the manifest expected in the projection, issued the kinds reported
  // back. One kind may bring several files: act takes both AKT.PDF and aktn.
  struct Case {
    Kinds kinds;
    Kinds files;
    Kinds issued;
    bool act;
  } cases[] = {
      {{"protocol"}, {"protocol.zip"}, {"protocol"}, false},
      {{"act"}, {"AKT.PDF", "aktn"}, {"act"}, true},
      {{"technicalRecord", "act"}, {"AKT.PDF", "aktn", "techrecord.pdf"}, {"technicalRecord", "act"}, true},
  };
  for (const Case& c : cases) {
    auto s = staged(plain, "p.zip", c.kinds);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->kinds, c.issued);
    auto inspected = inspectPackage(s->temp);
    ASSERT_TRUE(inspected) << inspected.error().text();
    Kinds files;
    for (const Document& d : inspected->manifest.Files) files.push_back(d.Path);
    // Files keep the order of the package, not of the request: technicalRecord, act still gives
    // techrecord.pdf last.
    EXPECT_EQ(files, c.files);
    // Follows the selection, not the source: asking for protocol alone gives false although the
    // stored package holds an act.
    EXPECT_EQ(inspected->manifest.ActPresent, c.act);
    ::unlink(s->temp.c_str());
  }

  Entry noact = imported("noact");
  auto tech = staged(noact, "t.zip", Kinds{"technicalRecord", "act"});
  ASSERT_TRUE(tech) << tech.error().text();
  // The missing act is left out of the reported kinds, since technicalRecord still has a file.
  // Asked for alone, as next, it is an error.
  EXPECT_EQ(tech->kinds, Kinds{"technicalRecord"});
  ::unlink(tech->temp.c_str());
  EXPECT_EQ(staged(noact, "a.zip", Kinds{"act"}).error().text(),
            "чтение архивного комплекта: в комплекте нет выбранных документов для выдачи");
  expectOutHolds({});
}

TEST_F(IssuedTest, PartialIssueWithLocalSignatures) {
  Entry e = imported("kinds");
  Document selected = sign(e, "akt.pdf");
  sign(e, "scans/akt.pdf");  // not selected: stays out
  auto s = staged(e, "wrapped.zip", Kinds{"act"});
  ASSERT_TRUE(s) << s.error().text();
  expectToolsAccept(s->temp);
  json::Value r = test::zipReport(s->temp);
  // Wrapped as a whole package would be, with the signature of the selected file only.
  EXPECT_EQ(names(r), (Kinds{"original.zip", selected.Path, "local-signatures.json"}));
  EXPECT_EQ(method(r, "original.zip"), 0);
  test::extractEntry(s->temp, "original.zip", dir_.file("original.zip"));
  // Here original.zip is the projection and not the stored package, so a recipient of the wrapper
  // gets no unselected files through it: its manifest lists akt.pdf alone.
  auto inner = inspectPackage(dir_.file("original.zip"));
  ASSERT_TRUE(inner) << inner.error().text();
  ASSERT_EQ(inner->manifest.Files.size(), 1u);
  EXPECT_EQ(inner->manifest.Files[0].Path, "akt.pdf");
  EXPECT_EQ(entryOf(r, "original.zip").find("sha256")->asString(), sha256Hex(readTestFile(dir_.file("original.zip"))));
  ::unlink(s->temp.c_str());
  expectOutHolds({});  // the projection beside it is gone too

  // The only local signature belongs to an unselected scan: a plain package.
  auto plain = staged(e, "plain.zip", Kinds{"protocol"});
  ASSERT_TRUE(plain) << plain.error().text();
  // With no signature left to add there is no wrapper: the projection itself is the issued file,
  // without original.zip or local-signatures.json.
  EXPECT_EQ(names(test::zipReport(plain->temp)),
            (Kinds{"signed/protocol.pdf", "signed/protocol.pdf.sig", "manifest.json"}));
  ::unlink(plain->temp.c_str());
}

TEST_F(IssuedTest, ChangedPackageIsNeverIssued) {
  Entry e = imported("valid");
  Entry k = imported("kinds");
  // Signed while the package is still intact, so that a whole issue of k takes the wrapping path
  // below.
  sign(k, "akt.pdf");
  for (const Entry* x : {&e, &k}) {
    std::string bytes = readTestFile(packageOf(*x));
    // The end record of a ZIP without a comment takes 22 bytes, so 30 from the end is 8 bytes
    // before it. One flipped bit leaves the length unchanged, and the digest must reveal it.
    bytes[bytes.size() - 30] ^= 1;  // inside the central directory's last record
    ASSERT_EQ(::chmod(packageOf(*x).c_str(), 0600), 0);
    writeTestFile(packageOf(*x) + ".new", bytes);
    ASSERT_EQ(::rename((packageOf(*x) + ".new").c_str(), packageOf(*x).c_str()), 0);
  }
  // Covers each way out in turn: the plain copy, the projection, the wrapped package and the
  // export with its journal.
  EXPECT_EQ(staged(e, "whole.zip", std::nullopt).error().text(), kMismatch);
  EXPECT_EQ(staged(k, "part.zip", Kinds{"act"}).error().text(), kMismatch);
  EXPECT_EQ(staged(k, "wrapped.zip", std::nullopt).error().text(), kMismatch);
  EXPECT_EQ(store().exportPackage(e.ID, out() + "/x.zip").error().text(), kMismatch);
  expectOutHolds({});
  EXPECT_FALSE(fs::exists(root() + "/events"));
}

TEST_F(IssuedTest, RecordedDigestInCapitalsStillMatches) {
  Entry e = imported("valid");
  Record rec = recordOf(e);
  std::string hash = rec.PackageHash;
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // original spelling was saved above for the comparison after the export.
  for (char& c : rec.PackageHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string file = folder(e) + "/entry.json";
  ASSERT_EQ(::unlink(file.c_str()), 0);
  ASSERT_TRUE(writeRecord(folder(e), rec));
  ASSERT_TRUE(store().exportPackage(e.ID, out() + "/whole.zip"));
  EXPECT_EQ(sha256Hex(readTestFile(out() + "/whole.zip")), hash);
  sign(e, "scans/page2.pdf");
  // The wrapped issue compares the digest on its own path, so it is tried as well as the plain
  // export.
  auto s = staged(e, "wrapped.zip", std::nullopt);
  ASSERT_TRUE(s) << s.error().text();
  ::unlink(s->temp.c_str());
}

// Each failing step of an export leaves neither a file at the destination
// nor a journal record, nor anything of ours beside the destination.
TEST_F(IssuedTest, FailedExportLeavesNothing) {
  Entry e = imported("valid");
  // match narrows a fault to paths containing it, so that one step fails while the same call
  // elsewhere still works: Open with ENOSPC hits the staged file in one cell and the journal
  // record in another.
  struct Cell {
    const char* name;
    fs::Call call;
    int err;
    std::string match;
  } cells[] = {
      {"staged file", fs::Call::Open, ENOSPC, ".molvex-export-"}, {"copy", fs::Call::Write, EIO, ".molvex-export-"},
      {"flush", fs::Call::Sync, EIO, ".molvex-export-"},          {"record", fs::Call::Open, ENOSPC, ".event-"},
      {"record rename", fs::Call::Rename, EIO, "/events/event-"},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    molvex::test::FaultFileSystem faults;
    faults.failAlways(c.call, c.err, c.match);
    {
      // The faults last for the export alone; the checks after this block use the real file
      // system.
      fs::ScopedFileSystem scope(faults);
      EXPECT_FALSE(store().exportPackage(e.ID, out() + "/x.zip"));
    }
    // Proves that the intended step was reached; otherwise the export could have failed for
    // another reason and the cell would test nothing.
    EXPECT_GE(faults.fired(), 1);
    expectOutHolds({});
    auto events = store().events();
    ASSERT_TRUE(events) << events.error().text();
    // The import is the one event left. In the two record cells this also means that an export
    // whose journal record fails may not leave x.zip behind.
    EXPECT_EQ(events->size(), 1u);
  }
  // Without hard links the copy is exclusive too.
  molvex::test::FaultFileSystem faults;
  // No match is given, so linking fails for any path and publishing has to fall back to copying.
  // The result must still be the recorded bytes, with no staged file beside it.
  faults.failAlways(fs::Call::Link, EXDEV);
  fs::ScopedFileSystem scope(faults);
  ASSERT_TRUE(store().exportPackage(e.ID, out() + "/copied.zip"));
  EXPECT_EQ(sha256Hex(readTestFile(out() + "/copied.zip")), recordOf(e).PackageHash);
  expectOutHolds({"copied.zip"});
}

}  // namespace
}  // namespace molvex::archive
