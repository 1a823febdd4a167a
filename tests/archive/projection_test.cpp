// The projected package: kept entries copied raw in the source's order,
// then a new manifest; checked with our reader, Info-ZIP unzip and Python's
// zipfile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "archive/detail/manifest.h"
#include "archive/detail/projection.h"
#include "archive/detail/record.h"
#include "archive/messages.h"
#include "archive/policy.h"
#include "platform/fs/fs.h"
#include "base/sha256.h"
#include "helpers.h"
#include "import_fixtures.h"
#include "support/tempdir.h"
#include "zip/zip.h"

namespace molvex::archive {
namespace {

using namespace detail;
using molvex::test::readTestFile;
using molvex::test::writeTestFile;

// Returns the data of an entry as stored, without decompressing it. Failures are recorded with
// EXPECT, since ASSERT cannot be used in a function that returns a value; the result is then empty
// or cut short.
std::string rawBytes(const zip::Reader& z, const zip::Entry& e) {
  auto raw = z.openRaw(e);
  EXPECT_TRUE(raw.has_value()) << e.name;
  if (!raw) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = raw->read(buf, sizeof buf);
    EXPECT_TRUE(n.has_value()) << e.name;
    // Zero bytes means the end of the data; an error also stops the loop and keeps what was read
    // so far.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Everything of an entry but its position.
void expectSameEntry(const zip::Reader& a, const zip::Entry& ea, const zip::Reader& b, const zip::Entry& eb) {
  // Entries are compared in a loop by the caller, so the trace names the one that differs.
  SCOPED_TRACE(ea.name);
  EXPECT_EQ(ea.name, eb.name);
  EXPECT_EQ(ea.versionMadeBy, eb.versionMadeBy);
  EXPECT_EQ(ea.versionNeeded, eb.versionNeeded);
  EXPECT_EQ(ea.flags, eb.flags);
  EXPECT_EQ(ea.method, eb.method);
  EXPECT_EQ(ea.dosTime, eb.dosTime);
  EXPECT_EQ(ea.dosDate, eb.dosDate);
  EXPECT_EQ(ea.crc32, eb.crc32);
  EXPECT_EQ(ea.compressedSize, eb.compressedSize);
  EXPECT_EQ(ea.uncompressedSize, eb.uncompressedSize);
  EXPECT_EQ(ea.internalAttributes, eb.internalAttributes);
  EXPECT_EQ(ea.externalAttributes, eb.externalAttributes);
  EXPECT_EQ(ea.extra, eb.extra);
  EXPECT_EQ(ea.comment, eb.comment);
  // A ZIP keeps a second header in front of the data, and its fields can differ from the central
  // directory: a streamed entry may have its CRC only after the data. A faithful copy must keep
  // both versions.
  auto la = a.localHeader(ea), lb = b.localHeader(eb);
  // Leaves only this helper when it fails; the calling test goes on.
  ASSERT_TRUE(la && lb);
  EXPECT_EQ(la->flags, lb->flags);
  EXPECT_EQ(la->dosTime, lb->dosTime);
  EXPECT_EQ(la->extra, lb->extra);
  EXPECT_EQ(la->crc32, lb->crc32);
  // Compares compressed bytes, so an entry that was unpacked and packed again would fail even with
  // equal contents.
  EXPECT_EQ(rawBytes(a, ea), rawBytes(b, eb));
}

// The parameter is the name of an import fixture, so the same expectations run over packages from
// different producers.
class ProjectionTest : public ::testing::TestWithParam<const char*> {
 protected:
  molvex::test::TempDir dir_;
};

// Rules that drop every scan: the case the pull meets most.
Policy withoutScans() {
  // The protocol and the act themselves stay enabled; only scans and the signatures that belong to
  // them go.
  Policy p = defaultPolicy();
  p.ArchiveProtocolScans = false;
  p.ArchiveActScans = false;
  return p;
}

// Follows a package through the steps of an import: inspect, select files by the rules, project,
// inspect again. The result is then compared with the untouched fixture and read by two foreign
// tools.
TEST_P(ProjectionTest, DroppedScansGiveAValidPackageOfRawCopies) {
  const std::string source = test::importFixture(GetParam());
  const std::string pkg = dir_.file("package.zip");
  // projectPackage replaces the file it is given, so it works on a copy and the fixture remains
  // available for comparison.
  writeTestFile(pkg, readTestFile(source));
  auto inspected = inspectPackage(pkg);
  ASSERT_TRUE(inspected) << inspected.error().text();
  Manifest m = inspected->manifest;
  // Only the file list shrinks; number, title and the other members pass into the new manifest
  // unchanged.
  m.Files = withoutScans().selectedFiles(m.Files);
  ASSERT_EQ(m.Files.size(), 8u);
  auto hash = projectPackage(pkg, m);
  ASSERT_TRUE(hash) << hash.error().text();
  // The returned hash covers the whole new archive as it lies on disk, not the manifest.
  EXPECT_EQ(*hash, sha256Hex(readTestFile(pkg)));
  struct stat st;
  ASSERT_EQ(::stat(pkg.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Every check of a server package, and the digest the import records.
  auto again = inspectPackage(pkg);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->digest, *manifestDigest(m));
  EXPECT_EQ(again->manifest.Files, m.Files);

  auto src = zip::Reader::openFile(source);
  auto out = zip::Reader::openFile(pkg);
  ASSERT_TRUE(src && out);
  // Built by walking the source, so it holds the expected names in the source's order, not in
  // manifest order.
  std::vector<std::string> want;
  for (const zip::Entry& e : src->entries()) {
    // Folder entries and the old manifest are not in the file list, so they are skipped here and
    // must not appear in the result.
    bool kept = std::any_of(m.Files.begin(), m.Files.end(), [&](const Document& d) { return d.Path == e.name; });
    if (!kept) continue;
    want.push_back(e.name);
    const zip::Entry* copy = out->find(e.name);
    ASSERT_NE(copy, nullptr) << e.name;
    expectSameEntry(*src, e, *out, *copy);
  }
  want.push_back("manifest.json");
  std::vector<std::string> got;
  for (const zip::Entry& e : out->entries()) got.push_back(e.name);
  // Equality of the complete lists shows the order and also that nothing extra was written.
  EXPECT_EQ(got, want);
  const zip::Entry& manifest = out->entries().back();
  EXPECT_EQ(manifest.method, zip::kDeflated);
  // A zero time and date keep the clock out of the archive, so they add no difference between two
  // runs over the same input.
  EXPECT_EQ(manifest.dosTime, 0);
  EXPECT_EQ(manifest.dosDate, 0);
  auto text = out->open(manifest)->readAll(1 << 20);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, projectedManifestJSON(m));
  EXPECT_NE(text->find("Протокол испытаний <1> & co"), std::string::npos);
  // Angle brackets are written as they are here, unlike in the canonical form used for the digest,
  // which escapes them.
  EXPECT_EQ(text->find("\\u003c"), std::string::npos);
  EXPECT_EQ(text->back(), '\n');
  // The first line break is also the last character, so the manifest is a single line.
  EXPECT_EQ(text->find('\n'), text->size() - 1);

  auto unzip = test::run({"unzip", "-t", pkg});
  EXPECT_EQ(unzip.status, 0) << unzip.out;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;

  // Python's reader: CRCs, the names, the manifest as data.
  const std::string check = R"(
import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = z.namelist()
m = json.loads(z.read("manifest.json"))
assert [f["path"] for f in m["files"]] == sorted(n for n in names if n != "manifest.json"), names
assert names[-1] == "manifest.json"
assert z.getinfo("manifest.json").compress_type == zipfile.ZIP_DEFLATED
for dropped in ("Protocol.jpg", "Protocol.jpg.sig", "akt.pdf", "akt.pdf.sig"):
    assert dropped not in names, dropped
print("ok")
)";
  // The script also expects the manifest's paths in sorted order. Python sorts by code point,
  // which agrees with byte order in UTF-8.
  writeTestFile(dir_.file("check.py"), check);
  auto py = test::run({"python3", dir_.file("check.py"), pkg});
  EXPECT_EQ(py.status, 0) << py.out;
  EXPECT_EQ(py.out, "ok\n");
}

INSTANTIATE_TEST_SUITE_P(Producers, ProjectionTest, ::testing::Values("rich", "rich_streamed"));

// Several failures run one after another on the same file, and the folder is checked once at the
// end, so a trace left by any of them is seen.
TEST(ProjectionFailures, NothingChangesOnFailure) {
  molvex::test::TempDir dir;
  const std::string pkg = dir.file("package.zip");
  const std::string original = readTestFile(test::importFixture("rich"));
  writeTestFile(pkg, original);
  auto inspected = inspectPackage(pkg);
  ASSERT_TRUE(inspected) << inspected.error().text();

  // Each case changes its own copy of the good manifest, so one failure does not depend on the one
  // before.
  Manifest none = inspected->manifest;
  none.Files.clear();
  auto empty = projectPackage(pkg, none);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "в полученном комплекте отсутствуют файлы, предусмотренные правилами архивации");

  Manifest missing = inspected->manifest;
  // The hash has a valid form, so the missing archive entry is what gets reported.
  missing.Files.push_back(Document{.Path = "zzz.pdf", .SHA256 = std::string(64, '0')});
  auto absent = projectPackage(pkg, missing);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "в ZIP отсутствует файл \"zzz.pdf\"");

  Manifest huge = inspected->manifest;
  // The title alone takes 1048576 bytes, so together with the keys around it the manifest is
  // larger than 1 MiB.
  huge.Title = std::string(1 << 20, 'T');
  auto big = projectPackage(pkg, huge);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "слишком большой файл manifest.json");

  // No file has this name. Only the failure is checked, not its wording.
  auto notZip = projectPackage(dir.file("nothing.zip"), inspected->manifest);
  ASSERT_FALSE(notZip);

  EXPECT_EQ(readTestFile(pkg), original);
  auto names = listFolder(dir.path());
  ASSERT_TRUE(names);
  // package.zip as the only name means that no temporary file stayed behind and that nothing.zip
  // was not created.
  EXPECT_EQ(*names, std::vector<std::string>{"package.zip"});
}

}  // namespace
}  // namespace molvex::archive
