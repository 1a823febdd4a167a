// Local detached signatures of scans: made by a sign callback over openssl
// cms, checked by openssl cms -verify, their cards validated by every
// listing, and a signing that crashes, fails a flush or waits for a lock held
// by util-linux flock from outside.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "archive/detail/codec.h"
#include "archive/detail/lifecycle.h"
#include "archive/detail/record.h"
#include "archive/detail/signatures.h"
#include "archive/messages.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/text.h"
#include "fakes/fault_fs.h"
#include "helpers.h"
#include "platform/fs/fs.h"
#include "support/non_file.h"
#include "support/tempdir.h"

namespace molvex::archive {
namespace {

using namespace detail;
using molvex::test::readTestFile;
using molvex::test::writeTestFile;

// The same thumbprint as kUpperThumb, in lower case and with a space at each end. Tests that sign
// with it go through the normalisation as well, since the card has to come back with the
// upper-case form.
const std::string kLowerThumb = " " + [] {
  std::string s;
  for (int i = 0; i < 20; ++i) s += "ab";
  return s;
}() + " ";
const std::string kUpperThumb = [] {
  std::string s;
  for (int i = 0; i < 20; ++i) s += "AB";
  return s;
}();
const std::string kLong = "cades-x-long-type-1";
const std::string kPage1 = "scans/page1.pdf";
// The folder name expected for page1 signed with kUpperThumb in the kLong format. It is a literal
// and not a call of localSignatureID, so a change in how IDs are derived fails here instead of
// silently orphaning folders already on disk.
const std::string kPage1ID = "ff30a1dc2d9d3e2224bd1ed6c8ce01b67dd4dc293f8d06ff08bf357942062466";
// The refusal of a file the sign callback has just produced. A stored signature that fails the
// same rule gives the text without the prefix before the colon, so the two cases can be told
// apart.
const std::string kProduced =
    "чтение подписи из криптопровайдера: подпись должна быть обычным непустым файлом "
    "размером не более 16 МиБ";

// A test key and self-signed certificate, the packages signed with them.
class Fixtures {
 public:
  // The function-local static makes the key, the certificate and the packages on first use and
  // keeps them until the process ends. The tests share them, so a test must copy a package before
  // changing it.
  static const Fixtures& get() {
    static Fixtures f;
    return f;
  }
  std::string key, cert, signedZip, occupiedZip, shadowedZip;

 private:
  Fixtures() {
    key = dir_.file("key.pem");
    cert = dir_.file("cert.pem");
    // -nodes leaves the key without a passphrase, so that signing does not stop at a prompt. The
    // certificate is self-signed, which lets opensslVerify pass the same file as its own trust
    // root.
    auto made = test::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                           "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=Molvex test signer", "-days", "2"});
    EXPECT_EQ(made.status, 0) << made.out;
    test::packages(dir_.path(), {"signed", "signed_occupied", "shadowed"});
    signedZip = dir_.file("signed.zip");
    occupiedZip = dir_.file("signed_occupied.zip");
    shadowedZip = dir_.file("shadowed.zip");
  }
  molvex::test::TempDir dir_;
};

// Signs with openssl as the signature tools would, counting its calls.
struct OpensslSigner {
  int calls = 0;
  // The returned function captures this: the signer has to outlive it, and functions taken from
  // one signer add to the same counter. Tests read that counter to prove that a second request did
  // not sign again.
  SignFn fn() {
    return [this](const std::string& doc, const std::string& sig) -> Result<void> {
      ++calls;
      const Fixtures& f = Fixtures::get();
      // Without -nodetach the CMS structure leaves the document out, so the result is a detached
      // signature. -binary keeps openssl from translating line endings, which would sign other
      // bytes than those in the scan.
      auto r = test::run({"openssl", "cms", "-sign", "-binary", "-in", doc, "-signer", f.cert, "-inkey", f.key,
                          "-outform", "DER", "-out", sig});
      if (r.status != 0) return fail("openssl cms -sign: " + r.out);
      return {};
    };
  }
};

// The signature is detached, so the document has to be supplied through -content. -purpose any
// drops the check of the certificate's intended use. The output of openssl is replaced by a fixed
// Invalid error, whose text the tests can compare exactly.
Result<void> opensslVerify(const std::string& doc, const std::string& sig) {
  auto r = test::run({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", sig, "-content", doc, "-CAfile",
                      Fixtures::get().cert, "-purpose", "any", "-out", "/dev/null"});
  if (r.status != 0) return fail("подпись не подтверждена", ErrorKind::Invalid);
  return {};
}

// Gives each test its own root with the signed package imported. store() builds a new Store for
// each call, so tests exercise what lies on disk and do not lean on state kept in one object.
// leftovers() is the common check after an operation: a published signature leaves just its ID
// there, a refused one leaves nothing.
class SignaturesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body, so the tests can use entry_ without
    // checking it again.
    auto e = store().import(Fixtures::get().signedZip);
    ASSERT_TRUE(e) << e.error().text();
    entry_ = *e;
  }
  std::string root() const { return dir_.file("root"); }
  Store store() const { return Store{root(), ""}; }
  const std::string& id() const { return entry_.ID; }
  std::string folder() const { return root() + "/packages/" + id(); }
  std::string sigs() const { return folder() + "/local-signatures"; }
  // An unknown path records a failure and yields the first document, because a reference has to be
  // returned. The test goes on with the wrong card but is already marked as failed.
  const Document& doc(const std::string& p) const {
    for (const Document& d : entry_.Documents)
      if (d.Path == p) return d;
    ADD_FAILURE() << p;
    return entry_.Documents.front();
  }

  // Names under local-signatures and the workspaces of the entry folder.
  std::vector<std::string> leftovers() const {
    // A folder that cannot be listed counts as empty, since local-signatures does not exist before
    // the first signing. Names under it are taken unfiltered, so a forgotten staging folder shows
    // up beside the published IDs.
    std::vector<std::string> out;
    if (auto names = listFolder(sigs())) out = *names;
    if (auto names = listFolder(folder()))
      for (const auto& n : *names)
        if (n.starts_with(".crypto-")) out.push_back(n);
    return out;
  }

  // Passes the padded lower-case thumbprint on purpose; the resulting folder is still kPage1ID.
  Result<Document> signPage1(const SignFn& sign) const {
    return store().signScan(id(), kPage1, kLowerThumb, "Иванова А. А.", kLong, sign);
  }

  // The scan as the package holds it, extracted by Info-ZIP unzip.
  std::string scanCopy(const std::string& p) const {
    const std::string out = dir_.file("scan-copy");
    // The shell is needed for the redirection. The paths arrive as $0, $1 and $2 and not inside
    // the script text, so they need no escaping. Reading with unzip keeps this copy independent of
    // the store's own ZIP code.
    auto r = test::run({"sh", "-c", "unzip -p \"$0\" \"$1\" > \"$2\"", folder() + "/package.zip", p, out});
    EXPECT_EQ(r.status, 0) << r.out;
    return out;
  }

  molvex::test::TempDir dir_;
  // The entry as imported, before any local signature. Its FileCount is the baseline: one
  // signature must give FileCount + 1, a refused one the same number.
  Entry entry_;
};

TEST(LocalSignatureID, KnownValuesAndThumbprintForms) {
  // Both spellings of the thumbprint must give one ID, or the same certificate could sign a scan
  // twice. An empty format takes part in the ID too and gives a different one.
  EXPECT_EQ(localSignatureID(kPage1, kUpperThumb, kLong), kPage1ID);
  EXPECT_EQ(localSignatureID(kPage1, kLowerThumb, kLong), kPage1ID);
  EXPECT_EQ(localSignatureID(kPage1, kUpperThumb, ""),
            "4fda9f56d18ffa3a38c1420ad42a87c74106aff2d3006ebe8d3c867c54285fdc");

  // A missing out means refusal. Unicode spaces at the ends are trimmed like ASCII ones, but
  // nothing is removed from the middle: the rows with an inner space and with "AB:" are 40
  // characters long and still fail, so length alone is not enough. The cut and the extended row
  // have 39 and 41.
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {kLowerThumb, kUpperThumb},
      {"\t" + kUpperThumb + "\n", kUpperThumb},
      {"\u00a0" + kUpperThumb + "\u2003", kUpperThumb},
      {kUpperThumb.substr(1), std::nullopt},
      {kUpperThumb + "A", std::nullopt},
      {kUpperThumb.substr(0, 20) + " " + kUpperThumb.substr(21), std::nullopt},
      {"AB:" + kUpperThumb.substr(3), std::nullopt},
      {"G" + kUpperThumb.substr(1), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto n = normalizeThumbprint(c.in);
    if (c.out) {
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(*n, *c.out);
    } else {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().text(), "отпечаток сертификата должен состоять из 40 шестнадцатеричных символов");
    }
  }
}

TEST_F(SignaturesTest, SignsAScanOnceAndOpensslAcceptsIt) {
  OpensslSigner signer;
  auto card = signPage1(signer.fn());
  ASSERT_TRUE(card) << card.error().text();
  // The expected place is built from the constant and not from card->Path, so a card that points
  // to a wrong folder is noticed.
  const std::string sigFolder = sigs() + "/" + kPage1ID;
  EXPECT_EQ(card->Path, "local-signatures/" + kPage1ID + "/signature.sig");
  EXPECT_EQ(card->SHA256, sha256Hex(readTestFile(sigFolder + "/signature.sig")));
  EXPECT_EQ(card->Kind, "signature");
  EXPECT_EQ(card->Signs, kPage1);
  EXPECT_TRUE(card->Local);
  EXPECT_TRUE(card->SignedAt.has_value());
  EXPECT_EQ(card->SignedBy, "Иванова А. А.");
  EXPECT_EQ(card->Thumbprint, kUpperThumb);
  EXPECT_EQ(card->Format, kLong);
  // The exact comparison also proves that neither a staging folder nor a .crypto- workspace
  // outlived the signing.
  EXPECT_EQ(leftovers(), std::vector<std::string>{kPage1ID});
  EXPECT_EQ(*listFolder(sigFolder), (std::vector<std::string>{"record.json", "signature.sig"}));
  const std::string record = readTestFile(sigFolder + "/record.json");
  EXPECT_NE(record.find("\"thumbprint\":\"" + kUpperThumb + "\""), std::string::npos) << record;
  EXPECT_NE(record.find("\"local\":true"), std::string::npos) << record;
  // Folders are closed to other users and files are readable by the owner alone. The mask 0777
  // removes the file type bits, which stat returns in the same field.
  for (const auto& [p, mode] : {std::pair{sigs(), 0700u},
                                {sigFolder, 0700u},
                                {sigFolder + "/signature.sig", 0600u},
                                {sigFolder + "/record.json", 0600u}}) {
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, mode) << p;
  }
  // Checks the stored signature against the bytes unzip extracts, so a signature made over a wrong
  // or altered copy of the scan would fail.
  EXPECT_TRUE(opensslVerify(scanCopy(kPage1), sigFolder + "/signature.sig"));

  // Again, through the confirmed digest given in upper case: the same card.
  std::string confirmed = doc(kPage1).SHA256;
  // The cast to unsigned char is required: toupper is undefined for negative char values.
  for (char& c : confirmed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The signer name differs from the first call, yet the first card comes back unchanged. The name
  // is not part of the ID, so the existing signature is found, created is false and the callback
  // is not called.
  auto again = store().signExpectedScan(id(), kPage1, confirmed, kUpperThumb, "Петров", kLong, signer.fn());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->card, *card);
  EXPECT_EQ(signer.calls, 1);

  // Listed after the package's own files and counted.
  auto got = store().get(id());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->FileCount, entry_.FileCount + 1);
  ASSERT_EQ(got->Documents.size(), entry_.Documents.size() + 1);
  // Local cards follow the documents of the package, so the newest addition here is the last
  // element.
  EXPECT_EQ(got->Documents.back(), *card);
  EXPECT_EQ(store().list()->front(), *got);

  // Another format is another signature of the same scan.
  auto plain = store().signExpectedScan(id(), kPage1, doc(kPage1).SHA256, kUpperThumb, "Петров", "", signer.fn());
  // Scan and certificate are the same and the format is empty, which gives the second known ID. It
  // therefore lands in its own folder beside the first and brings the count to two more than at
  // import.
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_TRUE(plain->created);
  EXPECT_EQ(plain->card.Path,
            "local-signatures/4fda9f56d18ffa3a38c1420ad42a87c74106aff2d3006ebe8d3c867c54285fdc/"
            "signature.sig");
  EXPECT_EQ(store().get(id())->FileCount, entry_.FileCount + 2);
}

TEST_F(SignaturesTest, RefusalsTouchNothing) {
  const std::string hash = doc(kPage1).SHA256;
  std::string other = hash;
  // Keeps the digest well formed but different: a leading 'f' becomes '0' and a leading '0'
  // becomes '1'. This reaches the comparison with the scan and not the format check that the
  // shortened digest fails.
  other[0] = other[0] == '0' ? '1' : '0';
  // U+0085 is a control character outside ASCII, two bytes in UTF-8. A check that looked just for
  // bytes below 0x20 would let it through.
  std::string controlled = "Иванов\u0085";
  std::string long501(501, 'x');
  // Each row spoils one argument of an otherwise valid request. A missing expected digest selects
  // signScan, a present one signExpectedScan. An empty string counts as present, so a lost digest
  // is refused and does not turn into an unconfirmed signing. An empty text stands for a not-exist
  // error, checked by kind.
  struct Case {
    const char* name;
    std::string id, path;
    std::optional<std::string> expected;
    std::string thumb, actor, format;
    std::string text;
  } cases[] = {
      {"expected hash short", id(), kPage1, hash.substr(1), kUpperThumb, "a", kLong,
       "не удалось подтвердить контрольную сумму архивного скана"},
      {"expected hash empty", id(), kPage1, "", kUpperThumb, "a", kLong,
       "не удалось подтвердить контрольную сумму архивного скана"},
      {"thumbprint", id(), kPage1, std::nullopt, kUpperThumb.substr(2), "a", kLong,
       "отпечаток сертификата должен состоять из 40 шестнадцатеричных символов"},
      {"signer empty", id(), kPage1, std::nullopt, kUpperThumb, "", kLong,
       "не удалось определить сотрудника для подписания"},
      {"signer too long", id(), kPage1, std::nullopt, kUpperThumb, long501, kLong,
       "не удалось определить сотрудника для подписания"},
      {"signer with control", id(), kPage1, std::nullopt, kUpperThumb, controlled, kLong,
       "не удалось определить сотрудника для подписания"},
      {"format", id(), kPage1, std::nullopt, kUpperThumb, "a", "cades-bes",
       "неподдерживаемый формат локальной подписи"},
      {"electronic", id(), "protocol.pdf", std::nullopt, kUpperThumb, "a", kLong,
       "подписывать можно только скан из архивного комплекта"},
      {"package signature", id(), "scans/page2.pdf.sig", std::nullopt, kUpperThumb, "a", kLong,
       "подписывать можно только скан из архивного комплекта"},
      {"path differs in case", id(), "scans/Page1.pdf", std::nullopt, kUpperThumb, "a", kLong,
       "подписывать можно только скан из архивного комплекта"},
      {"scan changed", id(), kPage1, other, kUpperThumb, "a", kLong,
       "скан изменился после подтверждения массового подписания"},
      {"unknown entry", std::string(64, 'a'), kPage1, std::nullopt, kUpperThumb, "a", kLong, ""},
  };
  int calls = 0;
  // Reports success without writing anything. The counter is shared by the rows and has to stay at
  // 0, which shows that the arguments are checked before the crypto provider is asked.
  const SignFn sign = [&](const std::string&, const std::string&) -> Result<void> {
    ++calls;
    return {};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Document> r;
    if (c.expected) {
      // signExpectedScan returns the card together with the created flag, signScan the card alone.
      // Both are folded into one Result<Document>, so that the checks below serve either path.
      auto s = store().signExpectedScan(c.id, c.path, *c.expected, c.thumb, c.actor, c.format, sign);
      if (s) {
        r = s->card;
      } else {
        r = fail(s.error());
      }
    } else {
      r = store().signScan(c.id, c.path, c.thumb, c.actor, c.format, sign);
    }
    ASSERT_FALSE(r);
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    } else {
      EXPECT_TRUE(isNotExist(r.error())) << r.error().text();
    }
    EXPECT_EQ(calls, 0);
    // Not even the parent folder may appear: it is created after the checks, so a refused request
    // leaves the entry exactly as imported.
    EXPECT_FALSE(fs::exists(sigs()));
    EXPECT_TRUE(leftovers().empty());
  }
}

// The package itself may contain a file at the path a local signature would get. Signing must then
// refuse before the callback runs, or two documents of the entry would share one path.
TEST_F(SignaturesTest, PathTakenByThePackage) {
  auto e = store().import(Fixtures::get().occupiedZip);
  ASSERT_TRUE(e) << e.error().text();
  int calls = 0;
  auto r = store().signScan(e->ID, kPage1, kLowerThumb, "a", kLong, [&](const std::string&, const std::string&) {
    ++calls;
    return Result<void>{};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "путь локальной подписи занят в исходном комплекте");
  EXPECT_EQ(calls, 0);
  // Signed without the format it lands elsewhere.
  OpensslSigner signer;
  // The empty format leads to another ID and thus to a path the package does not hold, so the
  // conflict concerns that one signature and not the whole entry.
  EXPECT_TRUE(store().signScan(e->ID, kPage1, kLowerThumb, "a", "", signer.fn()));
}

// What the sign callback leaves at the signature path.
TEST_F(SignaturesTest, ProducedSignatureMustBeAnOrdinaryFile) {
  using molvex::test::NonFileKind;
  // make takes the signature path first, the reverse of SignFn. The limit is inclusive: 16 << 20 =
  // 16777216 bytes pass and one more fails. The link row is refused although its target is an
  // ordinary file. The accepted row has to stay last: once page1 is signed, a further request
  // returns the stored card, and the check for one call per row would fail.
  struct Case {
    const char* name;
    std::function<void(const std::string& sig, const std::string& doc)> make;
    bool ok;
  } cases[] = {
      {"nothing", [](const std::string&, const std::string&) {}, false},
      {"empty", [](const std::string& sig, const std::string&) { writeTestFile(sig, ""); }, false},
      {"over 16 MiB",
       [](const std::string& sig, const std::string&) { writeTestFile(sig, std::string((16u << 20) + 1, 's')); },
       false},
      {"folder", [](const std::string& sig, const std::string&) { ::mkdir(sig.c_str(), 0700); }, false},
      {"link to the document",
       [](const std::string& sig, const std::string& doc) { ASSERT_EQ(::symlink(doc.c_str(), sig.c_str()), 0); },
       false},
      {"FIFO", [](const std::string& sig, const std::string&) { ASSERT_EQ(::mkfifo(sig.c_str(), 0600), 0); }, false},
      {"exactly 16 MiB",
       [](const std::string& sig, const std::string&) { writeTestFile(sig, std::string(16u << 20, 's')); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Matters for the FIFO row: a plain open for reading would wait for a writer that does not
    // exist, and the test would hang instead of failing.
    molvex::test::HangGuard guard(c.name);
    int calls = 0;
    auto r = signPage1([&](const std::string& doc, const std::string& sig) -> Result<void> {
      ++calls;
      // The callback gets a path with nothing at it, so whatever is found there afterwards was
      // made by the callback.
      EXPECT_FALSE(fs::exists(sig));
      c.make(sig, doc);
      return {};
    });
    EXPECT_EQ(calls, 1);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(leftovers(), std::vector<std::string>{kPage1ID});
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kProduced);
    EXPECT_TRUE(leftovers().empty());
    // A refused signature must not reach the listing either, so the count stays at the imported
    // value.
    EXPECT_EQ(store().get(id())->FileCount, entry_.FileCount);
  }

  // A callback's own error is returned as it is.
  const Error refused("КриптоПро отказал", ErrorKind::Other);
  // Signs page2, because the last row above left a signature of page1 and a request for that scan
  // would not reach the callback.
  auto r = store().signScan(id(), "scans/page2.pdf", kUpperThumb, "a", kLong,
                            [&](const std::string&, const std::string& sig) -> Result<void> {
                              writeTestFile(sig, "partial");
                              return fail(refused);
                            });
  ASSERT_FALSE(r);
  // The error keeps its identity and gets no prefix, so callers can still recognise a refusal of
  // the provider. The partial file written before it is dropped, and the listing below holds just
  // the earlier page1 signature.
  EXPECT_TRUE(r.error().is(refused));
  EXPECT_EQ(r.error().text(), "КриптоПро отказал");
  EXPECT_EQ(leftovers(), std::vector<std::string>{kPage1ID});
}

TEST_F(SignaturesTest, ChangedSignatureFileIsNotSignedAgain) {
  OpensslSigner signer;
  ASSERT_TRUE(signPage1(signer.fn()));
  const std::string sig = sigs() + "/" + kPage1ID + "/signature.sig";
  std::string bytes = readTestFile(sig);
  // Flips one bit of the last byte. The size stays the same, so nothing but the digest in the card
  // can reveal the change.
  bytes.back() ^= 1;
  writeTestFile(sig, bytes);
  // The second request finds the folder by its ID and checks the file before returning the card. A
  // mismatch is reported and not repaired by signing anew, which would hide that the stored file
  // was altered; the counter stays at 1.
  auto r = signPage1(signer.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "контрольная сумма локальной подписи \"local-signatures/" + kPage1ID + "/signature.sig\" не совпадает");
  EXPECT_EQ(signer.calls, 1);
  // A FIFO in its place is refused at once.
  ASSERT_EQ(::unlink(sig.c_str()), 0);
  // mkfifo fails on an existing name, hence the unlink before it. The guard below covers a read
  // that would block on the pipe.
  ASSERT_EQ(::mkfifo(sig.c_str(), 0600), 0);
  molvex::test::HangGuard guard("FIFO as a stored signature");
  r = signPage1(signer.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "подпись должна быть обычным непустым файлом размером не более 16 МиБ");
}

// Cards changed by hand: every listing of the entry fails with the folder's
// name, other names under local-signatures are ignored.
TEST_F(SignaturesTest, DamagedCardsFailEveryListing) {
  OpensslSigner signer;
  auto card = signPage1(signer.fn());
  ASSERT_TRUE(card) << card.error().text();
  const std::string good = sigs() + "/" + kPage1ID;
  const std::string record = readTestFile(good + "/record.json");
  std::string upperID = kPage1ID;
  for (char& c : upperID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Replaces the first match and records a failure when there is none. Otherwise a change in the
  // JSON layout would leave the card valid and the row would test nothing.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = record;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
  };
  const std::string bad = "некорректная карточка локальной подписи \"" + kPage1ID + "\"";
  // A missing card means that record.json is deleted. An empty text means that just the prefix is
  // compared, because the rest comes from the JSON parser or the system. The upper-case row puts a
  // valid card into a second folder whose name is not in canonical form; the others damage the
  // good folder in place.
  struct Case {
    const char* name;
    std::string folder;  // the name under local-signatures
    std::optional<std::string> card;
    std::string text;
  } cases[] = {
      {"upper-case copy", upperID, record, "некорректная карточка локальной подписи \"" + upperID + "\""},
      {"thumbprint in lower case", kPage1ID, replaced(kUpperThumb, asciiLower(kUpperThumb)), bad},
      {"not local", kPage1ID, replaced("\"local\":true", "\"local\":false"), bad},
      {"kind", kPage1ID, replaced("\"kind\":\"signature\"", "\"kind\":\"scan\""), bad},
      {"path", kPage1ID, replaced("/signature.sig\"", "/other.sig\""), bad},
      {"digest", kPage1ID, replaced(card->SHA256, card->SHA256.substr(1)), bad},
      {"no time", kPage1ID, replaced("\"signedAt\":", "\"signedAtX\":"), bad},
      {"signer", kPage1ID, replaced("\"signedBy\":\"Иванова А. А.\"", "\"signedBy\":\"\""), bad},
      {"signs an electronic file", kPage1ID, replaced("\"signs\":\"scans/page1.pdf\"", "\"signs\":\"protocol.pdf\""),
       bad},
      {"signs another scan", kPage1ID, replaced("\"signs\":\"scans/page1.pdf\"", "\"signs\":\"scans/page2.pdf\""), bad},
      {"format", kPage1ID, replaced("\"format\":\"" + kLong + "\"", "\"format\":\"x\""), bad},
      {"not JSON", kPage1ID, "{", ""},
      {"no card", kPage1ID, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = sigs() + "/" + c.folder;
    test::mkdirs(target);
    // For rows that target the good folder this rewrites the same bytes: the file is read
    // completely before writeTestFile is called. For the upper-case row it completes the copy,
    // leaving the name as the sole defect.
    writeTestFile(target + "/signature.sig", readTestFile(good + "/signature.sig"));
    if (c.card) {
      writeTestFile(target + "/record.json", *c.card);
    } else {
      ASSERT_EQ(::unlink((target + "/record.json").c_str()), 0);
    }
    auto listed = store().list();
    auto got = store().get(id());
    ASSERT_FALSE(listed);
    ASSERT_FALSE(got);
    if (c.text.empty()) {
      EXPECT_TRUE(listed.error().text().starts_with("чтение карточки локальной подписи: ")) << listed.error().text();
    } else {
      EXPECT_EQ(listed.error().text(), c.text);
    }
    // list and get must agree on the error, so one damaged card cannot be missed by choosing the
    // other call.
    EXPECT_EQ(got.error().text(), listed.error().text());
    if (c.folder != kPage1ID) {
      ASSERT_EQ(std::system(("rm -rf '" + target + "'").c_str()), 0);
    }
    // Restores the card, and the listing after it proves that the store is whole again. Without
    // that a later row could fail because of the damage left by an earlier one.
    writeTestFile(good + "/record.json", record);
    ASSERT_TRUE(store().list());
  }

  // None of these is a signature ID, so the listing skips them. The next two names have the
  // 64-character form but belong to a file and a link. The link leads to a good signature folder,
  // so following it would raise the count or fail; the entry must still show one signature.
  for (const char* ignored : {"tmp", ".signature-abc", ".crypto-x"}) test::mkdirs(sigs() + "/" + ignored);
  writeTestFile(sigs() + "/" + std::string(64, 'b'), "a file, not a folder");
  ASSERT_EQ(::symlink(good.c_str(), (sigs() + "/" + std::string(64, 'c')).c_str()), 0);
  auto got = store().get(id());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->FileCount, entry_.FileCount + 1);
}

// Ten thousand folders are made and removed in memory where the system has
// a tmpfs: on a busy disk their removal alone takes most of a minute.
class MemoryDir {
 public:
  MemoryDir() {
    // Falls back to the member dir_ when there is no /dev/shm. mkdtemp writes the final name over
    // the X characters in place, which is why the template is a mutable string.
    std::string tmpl = (fs::isDir("/dev/shm") ? std::string("/dev/shm") : dir_.path()) + "/molvex-test-XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
    EXPECT_FALSE(path_.empty());
  }
  ~MemoryDir() {
    // The error_code overload keeps the destructor from throwing. An empty path_ means that
    // mkdtemp failed and there is nothing to remove.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  // Destroyed after the destructor body has run, so in the fallback case the inner folder goes
  // first and its parent afterwards.
  molvex::test::TempDir dir_;
  std::string path_;
};

TEST(LocalSignatureLimit, TenThousandRefuseAnotherButReturnAnExistingOne) {
  MemoryDir dir;
  const Store store{dir.path() + "/root", ""};
  auto entry = store.import(Fixtures::get().signedZip);
  ASSERT_TRUE(entry) << entry.error().text();
  const std::string sigs = dir.path() + "/root/packages/" + entry->ID + "/local-signatures";
  OpensslSigner signer;
  auto first = store.signScan(entry->ID, kPage1, kLowerThumb, "a", kLong, signer.fn());
  ASSERT_TRUE(first) << first.error().text();
  // A real card serves as the template. The loop changes just the thumbprint and the path, which
  // have to agree with the folder name for the card to pass validation; digest, signer and time
  // stay valid.
  Document card = *first;
  // Starts at 1 because one real signature exists already: 1 + 9999 gives the limit of 10000.
  for (int i = 1; i < 10'000; ++i) {
    char thumb[41];
    // Pads to 40 upper-case hex digits, so 255 becomes 38 zeros and "FF". The buffer holds one
    // byte more for the terminator. The values are far below kUpperThumb, so none collides with
    // the first signature.
    std::snprintf(thumb, sizeof thumb, "%040X", i);
    card.Thumbprint = thumb;
    const std::string sigId = localSignatureID(kPage1, thumb, kLong);
    card.Path = localSignaturePath(sigId);
    const std::string d = sigs + "/" + sigId;
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    // No signature.sig is written: listing reads the card alone, as the final count confirms, and
    // this halves the number of files.
    writeTestFile(d + "/record.json", encodeFile(toJSON(card)));
  }
  // page2 has no signature yet, so this would be number 10001. It is refused before the callback,
  // as the counter below still shows one call.
  auto more = store.signScan(entry->ID, "scans/page2.pdf", kUpperThumb, "a", kLong, signer.fn());
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().text(), "достигнуто предельное число локальных подписей комплекта");
  // The limit concerns new signatures. An existing one is looked up first and returned even when
  // the entry is full, whatever signer name is given.
  auto again = store.signScan(entry->ID, kPage1, kUpperThumb, "b", kLong, signer.fn());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(signer.calls, 1);
  EXPECT_EQ(store.get(entry->ID)->FileCount, entry->FileCount + 10'000);
}

// A signing killed by SIGKILL on either side of the rename that publishes it.
TEST_F(SignaturesTest, CrashLeavesNoHalfSignature) {
  const Entry before = *store().get(id());
  // The first point lies before the rename and must leave the entry as it was; the second lies
  // after it and must leave a complete signature.
  for (const auto& [point, published] : {std::pair{"sign-staged", false}, {"sign-published", true}}) {
    SCOPED_TRACE(point);
    // Starts each round without signatures. A published one would be returned from disk and the
    // crash point would not be reached.
    ASSERT_EQ(std::system(("rm -rf '" + sigs() + "'").c_str()), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The variable is set in the child alone, so the parent's own calls do not crash. If the child
    // survives, it leaves through _exit and so skips the destructors and gtest's reporting, which
    // belong to the parent; the WIFSIGNALED check then fails.
    if (pid == 0) {
      ::setenv("MOLVEX_ARCHIVE_CRASH_AT", point, 1);
      auto r = signPage1([](const std::string&, const std::string& sig) -> Result<void> {
        writeTestFile(sig, "signature bytes");
        return {};
      });
      ::_exit(r ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
    auto listed = store().list();
    ASSERT_TRUE(listed) << listed.error().text();
    auto got = store().get(id());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, listed->front());
    EXPECT_EQ(got->FileCount, before.FileCount + (published ? 1 : 0));
    if (!published) {
      EXPECT_EQ(*got, before);
      auto names = *listFolder(sigs());
      // The staging folder stays behind after the kill. The listing above succeeded with it in
      // place, because its name is not a signature ID.
      ASSERT_EQ(names.size(), 1u);
      EXPECT_TRUE(names[0].starts_with(".signature-")) << names[0];
    }
  }
}

// The flushes of publishing fail one by one, then a power cut drops what
// was not flushed: never a signature folder without its card.
TEST_F(SignaturesTest, FlushFailuresAndPowerCutLeaveWholeSignaturesOnly) {
  // nth and match pick the call that fails. visible describes the state right after the return,
  // which is not the same as success: when the flush after the rename fails, the caller gets an
  // error although the signature already stands under its final name.
  struct Cell {
    const char* name;
    std::optional<fs::Call> call;
    int nth;
    std::string match;
    bool visible;  // the signature stands once the call returned
  } cells[] = {
      {"signature file flush", fs::Call::Sync, 1, "/signature.sig", false},
      {"card flush", fs::Call::Sync, 1, "/record.json", false},
      {"staging folder flush", fs::Call::SyncFolder, 1, "/.signature-", false},
      {"rename", fs::Call::Rename, 1, "/local-signatures/" + kPage1ID, false},
      {"folder flush after the rename", fs::Call::SyncFolder, 2, "/local-signatures", true},
      {"no fault", std::nullopt, 0, "", true},
  };
  for (const Cell& c : cells) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::system(("rm -rf '" + sigs() + "'").c_str()), 0);
    Result<Document> r;
    {
      // Declared before the scope that installs it, so it is destroyed after that scope has ended.
      molvex::test::FaultFileSystem faults;
      fs::ScopedFileSystem scope(faults);
      if (c.call) faults.failCall(*c.call, c.nth, EIO, c.match);
      r = signPage1([](const std::string&, const std::string& sig) -> Result<void> {
        writeTestFile(sig, "signature bytes");
        return {};
      });
      if (c.call) {
        // Proves that the fault was hit. If publishing changed its calls or paths, the row would
        // otherwise pass without testing anything.
        EXPECT_EQ(faults.fired(), 1);
      }
      EXPECT_EQ(r.has_value(), !c.call.has_value()) << (r ? "" : r.error().text());
      EXPECT_EQ(fs::exists(sigs() + "/" + kPage1ID), c.visible);
      for (const auto& n : listFolder(folder()).value_or(std::vector<std::string>{})) {
        EXPECT_FALSE(n.starts_with(".crypto-")) << n;
      }
      // Runs after the checks of the visible state and inside the scope. What follows the block
      // sees the folder as a restart after the power cut would.
      faults.dropUnflushed();
    }
    auto got = store().get(id());
    ASSERT_TRUE(got) << got.error().text();
    if (!c.call) {
      EXPECT_EQ(got->FileCount, entry_.FileCount + 1);
    }
    // After a failed folder flush the rename may or may not survive, so neither outcome is
    // demanded. If the folder is there, both of its files must be there too.
    if (fs::exists(sigs() + "/" + kPage1ID)) {
      EXPECT_TRUE(fs::exists(sigs() + "/" + kPage1ID + "/record.json"));
      EXPECT_TRUE(fs::exists(sigs() + "/" + kPage1ID + "/signature.sig"));
    }
  }
}

TEST_F(SignaturesTest, SigningWaitsForTheRevisionLock) {
  // Atomic because the signing thread increments it while the test thread reads it. result needs
  // no such care: it is read after the join.
  std::atomic<int> calls{0};
  std::optional<Result<Document>> result;
  std::optional<test::OutsideLock> held;
  // Taken before the thread starts, so the signing cannot slip in ahead of it. The optional lets
  // the test release the lock at a chosen moment.
  held.emplace(root() + "/locks/" + id() + ".lock");
  std::thread signing([&] {
    result = signPage1([&](const std::string&, const std::string& sig) -> Result<void> {
      ++calls;
      writeTestFile(sig, "signature bytes");
      return {};
    });
  });
  // A slow start of the thread can only make the two checks pass, not fail, so the pause does not
  // make the test flaky. They are EXPECT and not ASSERT: returning before the join would destroy a
  // running thread and end the process.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(calls.load(), 0);
  EXPECT_FALSE(fs::exists(sigs()));
  // Must come before the join, as the thread cannot finish while the lock is held.
  held.reset();
  signing.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(*result) << result->error().text();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(SignaturesTest, CheckSignatureWithOpenssl) {
  OpensslSigner signer;
  auto local = signPage1(signer.fn());
  ASSERT_TRUE(local) << local.error().text();
  const std::string linked = "отсоединённая подпись не связана с указанным документом";
  // Rows with the text linked must be stopped before the callback, because the cards do not tie
  // the signature to that document. wrong.sig is different: its card does belong to page1, so it
  // reaches openssl and is rejected there.
  struct Case {
    const char* name;
    std::string document, signature;
    std::string text;  // empty: accepted
  } cases[] = {
      {"local signature", kPage1, local->Path, ""},
      {"package signature", "scans/page2.pdf", "scans/page2.pdf.sig", ""},
      {"signature of other bytes", kPage1, "scans/wrong.sig", "подпись не подтверждена"},
      {"local signature of another scan", "scans/page2.pdf", local->Path, linked},
      {"not the signed file", "protocol.pdf", "scans/page2.pdf.sig", linked},
      {"a local signature as the document", local->Path, local->Path, linked},
      {"a scan as the signature", kPage1, "scans/page2.pdf", linked},
      {"no such signature", kPage1, "scans/page1.pdf.sig", linked},
      {"no such document", "scans/page3.pdf", "scans/page2.pdf.sig", linked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Document> seen;
    auto r = store().checkSignature(
        id(), c.document, c.signature,
        [&](const std::string& doc, const std::string& sig, const Document& card) -> Result<void> {
          seen = card;
          // Both files are handed over as copies in one temporary .crypto- folder, so the checking
          // tool does not work on the archive's own files.
          EXPECT_EQ(path::dir(doc), path::dir(sig));
          EXPECT_TRUE(path::base(path::dir(doc)).starts_with(".crypto-"));
          return opensslVerify(doc, sig);
        });
    if (c.text.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.text);
    }
    // The callback has to run exactly when the link is right, whether or not openssl then accepts,
    // and it receives the card of the signature, not of the document.
    if (c.text != linked) {
      ASSERT_TRUE(seen.has_value());
      EXPECT_EQ(seen->Path, c.signature);
    } else {
      EXPECT_FALSE(seen.has_value());
    }
    EXPECT_EQ(leftovers(), std::vector<std::string>{kPage1ID});
  }
  EXPECT_EQ(store().get(id())->Documents.back().Format, kLong);

  // A damaged local signature never reaches the check.
  const std::string sig = sigs() + "/" + kPage1ID + "/signature.sig";
  // One extra byte breaks the digest in the card, which is compared before the callback. The
  // workspace must be gone on this path as well.
  writeTestFile(sig, readTestFile(sig) + "x");
  bool called = false;
  auto r = store().checkSignature(id(), kPage1, local->Path, [&](auto&&...) -> Result<void> {
    called = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "контрольная сумма локальной подписи \"" + local->Path + "\" не совпадает");
  EXPECT_FALSE(called);
  EXPECT_EQ(leftovers(), std::vector<std::string>{kPage1ID});
}

TEST(ReadOriginalDocument, PassesOverFoldersAndHugeEntriesAndChecksTheDigest) {
  molvex::test::TempDir dir;
  ASSERT_EQ(std::system(("cp '" + Fixtures::get().shadowedZip + "' '" + dir.file("package.zip") + "'").c_str()), 0);
  // 50 lines of 18 bytes, 900 in total. It has to equal the content packed in shadowed.zip, since
  // the digests below are computed from it.
  const std::string content = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "%PDF-1.4 protocol\n";
    return s;
  }();
  // An empty text means accepted. dir.pdf carries the digest of empty content, so a folder read as
  // an empty file would pass; it must be reported as missing instead. Doc.pdf shows that names are
  // compared with case.
  struct Case {
    Document card;
    std::string text;
  } cases[] = {
      {{.Path = "doc.pdf", .SHA256 = sha256Hex(content)}, ""},
      {{.Path = "big.pdf", .SHA256 = sha256Hex(content)}, ""},
      {{.Path = "doc.pdf", .SHA256 = asciiLower(sha256Hex("other"))},
       "контрольная сумма файла \"doc.pdf\" не совпадает"},
      {{.Path = "dir.pdf", .SHA256 = sha256Hex("")}, "в архивном ZIP отсутствует файл \"dir.pdf\""},
      {{.Path = "Doc.pdf", .SHA256 = sha256Hex(content)}, "в архивном ZIP отсутствует файл \"Doc.pdf\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card.Path);
    std::string out;
    // The content arrives in pieces, so they are appended and compared as a whole once the call
    // has succeeded.
    auto r = readOriginalDocument(dir.path(), c.card, [&](std::string_view chunk) -> Result<void> {
      out += chunk;
      return {};
    });
    if (c.text.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(out, content);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

}  // namespace
}  // namespace molvex::archive
