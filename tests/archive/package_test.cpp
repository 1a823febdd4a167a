// The package check over packages made by Python's zipfile and Info-ZIP zip.
#include <gtest/gtest.h>

#include <unistd.h>

#include "archive/detail/manifest.h"
#include "base/sha256.h"
#include "base/text.h"
#include "helpers.h"
#include "support/tempdir.h"

namespace molvex::archive {
namespace {

using namespace detail;

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory and archives with equal names cannot meet.
class PackageCheck : public ::testing::Test {
 protected:
  molvex::test::TempDir dir_;
};

// One crafted archive and its expected outcome. The kind is both the request to the generator and
// the stem of the file name, so "dup" is read back from dup.zip.
struct Case {
  const char* kind;
  const char* text;  // exact text; empty: accepted
  // With this set, the text only has to occur somewhere in the error, which leaves the wording
  // around it free. Without it the whole message must be equal.
  bool prefix = false;
};

// All archives are built first and then inspected in table order. Order matters among the accepted
// rows: the first one supplies the digest that later ones are compared with, so "valid" has to
// stay ahead of "nosource".
TEST_F(PackageCheck, CraftedPackages) {
  const Case cases[] = {
      {"valid", ""},
      {"streamed", ""},
      {"nofolder", ""},
      {"upper", ""},
      {"trailing_space", ""},
      {"nosource", ""},
      {"zip64", ""},
      {"changed", "размер или контрольная сумма файла \"scans/page2.pdf\" не совпадают"},
      {"extra", "в ZIP есть лишняя запись \"notes.txt\""},
      {"dotdot", "некорректный или повторяющийся путь в ZIP \"../x\""},
      {"symlink", "неподдерживаемый тип записи в ZIP \"link\""},
      {"many", "в ZIP слишком много записей"},
      {"unneeded_folder", "в ZIP есть лишняя запись \"empty/\""},
      {"dup", "некорректный или повторяющийся путь в ZIP \"x/\""},
      {"folder_data", "каталог \"dosdir\" в ZIP содержит данные"},
      {"file_and_folder", "путь \"a\" используется как файл и каталог"},
      {"listed_folder", "в ZIP отсутствует файл \"d\""},
      {"no_manifest", "в ZIP отсутствует файл manifest.json"},
      {"missing_file", "в ZIP отсутствует файл \"protocol.pdf\""},
      {"trailing_value", "лишние данные после manifest.json"},
      {"leading_space", "в manifest.json обязательны номер, название, положительная версия и файлы"},
      {"source0", "sourceId в manifest.json должен быть положительным"},
      {"toomanyfiles", "в manifest.json указано слишком много файлов"},
      {"capital_kind", "неизвестный тип файла \"scans/page2.pdf\": \"Scan\""},
      {"sig_of_sig", "подпись \"x.sig\" должна ссылаться на другой файл комплекта, не являющийся подписью"},
      {"sig_self", "подпись \"scans/page2.sig\" должна ссылаться на другой файл комплекта, не являющийся подписью"},
      {"signs_on_scan", "связь с подписываемым файлом допустима только для подписи: \"scans/page2.pdf\""},
      {"badpath_colon", "некорректный или повторяющийся путь в manifest.json: \"a:b\""},
      {"badpath_backslash", "некорректный или повторяющийся путь в manifest.json: \"a\\\\b\""},
      {"badpath_dot", "некорректный или повторяющийся путь в manifest.json: \"./a\""},
      {"badpath_double", "некорректный или повторяющийся путь в manifest.json: \"a//b\""},
      {"badpath_root", "некорректный или повторяющийся путь в manifest.json: \"/a\""},
      {"badpath_parent", "некорректный или повторяющийся путь в manifest.json: \"a/../b\""},
      {"badpath_manifest", "некорректный или повторяющийся путь в manifest.json: \"manifest.json\""},
      {"signed_by", "входящий ZIP содержит локальные реквизиты подписи для \"scans/page2.pdf\""},
      {"unknown_member", "чтение manifest.json: поле \"files\": некорректный JSON: неизвестное поле \"colour\""},
      {"bad_digest", "некорректная контрольная сумма SHA-256 для \"protocol.pdf\""},
      {"bzip2", "открытие \"protocol.pdf\": ", true},
      {"lying_size", "\"protocol.pdf\": ", true},
      {"forged_size", "допустимый размер распакованного ZIP превышен"},
      // Exactly 4 GiB declared passes the size check and fails later.
      {"sizes_exact", "в ZIP отсутствует файл manifest.json"},
      {"sizes_over", "допустимый размер распакованного ZIP превышен"},
      {"big_manifest", "слишком большой файл manifest.json"},
      {"non_utf8", "некорректный или повторяющийся путь в ZIP \"caf\\xe9_\""},
  };
  // The generator takes the whole list in one call, so a new row needs nothing but a kind that the
  // helper knows.
  std::vector<std::string> kinds;
  for (const Case& c : cases) kinds.push_back(c.kind);
  test::packages(dir_.path(), kinds);
  // Stays empty until the first accepted row fills it.
  std::string validDigest;
  for (const Case& c : cases) {
    // All rows share the same assertions below, so without the trace a failure would not tell
    // which archive caused it.
    SCOPED_TRACE(c.kind);
    auto r = inspectPackage(dir_.file(std::string(c.kind) + ".zip"));
    if (!*c.text) {
      // An ASSERT leaves the whole test, not just this row, so rows after a wrongly refused
      // package are not tried.
      ASSERT_TRUE(r.has_value()) << r.error().text();
      if (validDigest.empty()) validDigest = r->digest;
      // Letter case and order of the files do not count.
      if (std::string(c.kind) != "nosource") {
        // For "valid" this compares the digest with itself. For "streamed", "nofolder", "upper",
        // "trailing_space" and "zip64" it shows that the way the archive was written does not
        // reach the digest.
        EXPECT_EQ(r->digest, validDigest);
      }
      continue;
    }
    // Has to come before any use of error(), which may only be read when there is no value.
    ASSERT_FALSE(r.has_value());
    if (c.prefix) {
      EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

// The check hands back a manifest in normal form, not as the producer wrote it: files in path
// order and hashes in lower case.
TEST_F(PackageCheck, NormalisedManifest) {
  auto r = inspectPackage(test::package(dir_.path(), "upper"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const Manifest& m = r->manifest;
  EXPECT_EQ(m.Number, "12/34-П");
  EXPECT_EQ(m.Version, 2);
  EXPECT_EQ(m.SourceID, 42);
  // The member is optional, so this fails for an absent value as well as for false.
  EXPECT_EQ(m.ActPresent, true);
  // Guards the indexing below, which reaches element 2.
  ASSERT_EQ(m.Files.size(), 3u);
  // First because "p" sorts before "s"; the two files under scans/ follow it.
  EXPECT_EQ(m.Files[0].Path, "protocol.pdf");
  EXPECT_EQ(m.Files[2].Path, "scans/page2.sig");
  // Lowering leaves a string unchanged only if it has no capital A to Z, so this holds just for
  // hashes that are already lower case.
  for (const auto& f : m.Files) EXPECT_EQ(f.SHA256, asciiLower(f.SHA256));
  // Hashing the returned manifest again gives the same digest, so callers may recompute it from
  // what they hold.
  EXPECT_EQ(r->digest, *manifestDigest(m));
}

// The accepting side of the file count limit: 10000 files must still pass. The refusing side is
// the "toomanyfiles" row above.
TEST_F(PackageCheck, ExactlyTenThousandFiles) {
  auto r = inspectPackage(test::package(dir_.path(), "files10000"));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->manifest.Files.size(), 10000u);
}

// The text is 16 bytes long, less than the 22 bytes of the smallest ZIP end record, so opening
// already fails and no entry is looked at.
TEST_F(PackageCheck, NotAZip) {
  molvex::test::writeTestFile(dir_.file("x.zip"), "not a zip at all");
  auto r = inspectPackage(dir_.file("x.zip"));
  ASSERT_FALSE(r);
  // Only the start is fixed here; the cause that follows it is left open.
  EXPECT_TRUE(r.error().text().starts_with("открытие ZIP: ")) << r.error().text();
}

// Info-ZIP as a second producer: folder entries of its own making, and a
// stored link (-y).
TEST_F(PackageCheck, InfoZipPackages) {
  const std::string src = dir_.file("src");
  test::mkdirs(src + "/scans");
  molvex::test::writeTestFile(src + "/protocol.pdf", "protocol body");
  molvex::test::writeTestFile(src + "/scans/page.pdf", "scan body");
  // Hashes are computed from the same strings that were written to the files, so the contents
  // match. The manifest names the scan before the protocol, which also shows that the listed order
  // need not be sorted.
  molvex::test::writeTestFile(
      src + "/manifest.json",
      "{\"number\":\"7\",\"title\":\"T\",\"version\":1,\"files\":[{\"path\":\"scans/page.pdf\",\"sha256\":\"" +
          sha256Hex("scan body") + "\",\"kind\":\"scan\"},{\"path\":\"protocol.pdf\",\"sha256\":\"" +
          sha256Hex("protocol body") + "\"}]}\n");
  // Running inside src keeps the entry names relative, as the manifest has them. The archive goes
  // one level up, so it cannot become part of the tree being packed.
  auto zipped = test::run({"sh", "-c", "cd '" + src + "' && zip -q -r ../info.zip manifest.json protocol.pdf scans"});
  // A failing zip command stops the test here with its output, instead of looking like a refusal
  // by the package check.
  ASSERT_EQ(zipped.status, 0) << zipped.out;
  auto r = inspectPackage(dir_.file("info.zip"));
  EXPECT_TRUE(r.has_value()) << r.error().text();

  // Made after info.zip was packed. The commands name their inputs one by one, so the link enters
  // link.zip alone, although it stays in src while pipe.zip is written.
  ASSERT_EQ(::symlink("protocol.pdf", (src + "/link").c_str()), 0);
  auto linked =
      test::run({"sh", "-c", "cd '" + src + "' && zip -q -y -r ../link.zip manifest.json protocol.pdf scans link"});
  ASSERT_EQ(linked.status, 0) << linked.out;
  auto l = inspectPackage(dir_.file("link.zip"));
  ASSERT_FALSE(l);
  // With -y the entry is the link itself and is refused for its type. Without that option zip
  // would follow it and store an ordinary file.
  EXPECT_EQ(l.error().text(), "неподдерживаемый тип записи в ZIP \"link\"");

  // Streamed through a pipe: data descriptors.
  auto streamed =
      test::run({"sh", "-c", "cd '" + src + "' && zip -q -r - manifest.json protocol.pdf scans > ../pipe.zip"});
  ASSERT_EQ(streamed.status, 0) << streamed.out;
  auto p = inspectPackage(dir_.file("pipe.zip"));
  EXPECT_TRUE(p.has_value()) << p.error().text();
}

}  // namespace
}  // namespace molvex::archive
