/*
 * Checks how a Desktop keeps the FGIS request and response pairs behind its journal rows. Events
 * go in through recordBridgeEvent; rows come back through state(), and their pairs through
 * GetExchanges under ids such as "OP:7". On disk the pairs lie in the "exchanges" folder, in a
 * file named by the SHA-256 of the row id, which lets a test plant, read or replace the file of a
 * given row. Request bodies come back only sealed, so the tests open them with the test key.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/fs/fs.h"
#include "base/context.h"
#include "base/process.h"
#include "base/sha256.h"
#include "desktop_test_support.h"
#include "pelorin/session/support_seal.h"
#include "support/non_file.h"
#include "molvex_test_dirs.h"

namespace molvex::pelorin {
namespace {

using namespace test;

FGISExchange exchange(const std::string& body) {
  FGISExchange e;
  e.technical.method = "POST";
  e.technical.path = "/api/v1/rpi/common/protocols";
  e.technical.status = 200;
  e.requestBody = body;
  e.responseBody = R"({"id":1})";
  return e;
}

// The operation and protocol id together form the row id: "OP" with 7 is later asked for as
// "OP:7". An empty pairs list makes a row that asked nothing of FGIS.
Event itemWith(const std::string& op, int64_t id, const std::vector<FGISExchange>& pairs) {
  Event e = event(op, "sendProt", "success", "Отправлен");
  e.ProtocolID = id;
  e.Exchanges = pairs;
  return e;
}

// Opens a sealed box with the test key's private half.
std::string openWithTestKey(const std::string& sealed) {
  // The sealed text has three parts joined by dots: a fixed prefix, a key id and the box. The key
  // id is the first 16 hex digits of the public key's SHA-256. Both are asserted before the box is
  // opened. The base64 comes without its "=" padding, so pad restores it: a length of 6 gives -6 %
  // 4 = 2 signs.
  const std::string script = R"(
import base64, hashlib, sys
from nacl.public import PrivateKey, SealedBox
pad = lambda s: s + "=" * (-len(s) % 4)
key = PrivateKey(base64.urlsafe_b64decode(pad(open(sys.argv[1]).read().strip())))
prefix, kid, box = sys.argv[2].split(".")
assert prefix == "MVCLIENT1", prefix
assert kid == hashlib.sha256(bytes(key.public_key)).hexdigest()[:16], kid
sys.stdout.write(SealedBox(key).decrypt(base64.urlsafe_b64decode(pad(box))).decode())
)";
  ProcessOptions options;
  options.mergeOutput = true;
  auto r = runProcess(
      Context::background(),
      {"/usr/bin/python3", "-c", script, std::string(MOLVEX_SOURCE_DIR) + "/tests/fakes/support_test_key.txt", sealed},
      options);
  // A run that could not be made returns its error text, so the caller's comparison fails and
  // shows the reason.
  return r ? r->out : r.error().text();
}

TEST(DesktopExchanges, RequestBodiesAreSealedToTheSupportKey) {
  TempDir dir;
  auto d = openDesktop(dir.path);
  ASSERT_TRUE(d);
  FGISExchange marker = exchangeOmissionMarker(3);
  d->recordBridgeEvent(itemWith("OP", 7, {marker, exchange(R"({"n":"<b>&"})"), exchange("")}));
  d->recordBridgeEvent(itemWith("OP", 8, {}));
  // auto copies the array while the temporary state still lives; a reference here would dangle
  // after this line.
  auto rows = list(state(*d), "journal");
  ASSERT_EQ(rows.size(), 2u);
  // Rows are listed newest first, so rows[1] is "OP:7", recorded first and with exchanges, and
  // rows[0] is "OP:8", which has none.
  EXPECT_EQ(json::compact(*rows[1].find("fgisRequested")), "true");
  EXPECT_EQ(json::compact(*rows[0].find("fgisRequested")), "false");

  auto got = d->GetExchanges("OP:7");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_TRUE((*got)[0].sealedRequest.empty());  // omission markers carry no request
  for (const auto& e : *got) EXPECT_TRUE(e.requestBody.empty());
  EXPECT_EQ(openWithTestKey((*got)[1].sealedRequest),
            R"({"schema":3,"source":"Molvex Pelorin","method":"POST","path":"/api/v1/rpi/common/protocols",)"
            R"("requestBody":"{\"n\":\"\u003cb\u003e\u0026\"}"})");
  // An empty body is sealed too, unlike the omission marker, whose sealedRequest stays empty.
  EXPECT_EQ(openWithTestKey((*got)[2].sealedRequest),
            R"({"schema":3,"source":"Molvex Pelorin","method":"POST","path":"/api/v1/rpi/common/protocols",)"
            R"("requestBody":""})");
  // The file on disk holds no plain body either.
  const std::string file = dir.path + "/exchanges/" + sha256Hex("OP:7") + ".json";
  auto data = fs::readFile(file);
  ASSERT_TRUE(data);
  // Looks for the field name and not the body text, so even an empty plain field would fail the
  // test.
  EXPECT_EQ(data->find("requestBody"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path + "/exchanges").c_str(), &st), 0);
  // The mask leaves the permission bits without the file type; 0700 gives access to the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A row without exchanges answers with an empty list, while an id that matches no row is an
  // error. "OP" alone fails because it lacks the protocol part.
  auto none = d->GetExchanges("OP:8");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (const char* gone : {"", "OP:9", "OP"}) {
    auto r = d->GetExchanges(gone);
    ASSERT_FALSE(r) << gone;
    EXPECT_EQ(r.error().text(), "Запись больше не доступна в журнале");
  }
}

TEST(DesktopExchanges, AnUnusableSupportKeyIsRefused) {
  std::vector<FGISExchange> pairs{exchange("x")};
  auto key = decodeSupportKey("c2hvcnQ");
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().text(), "Недоступен открытый ключ поддержки");
  // A refused key must leave the pairs as they were: the body is still "x" after the failed call.
  EXPECT_FALSE(protectExchangesWith("short", pairs));
  EXPECT_EQ(pairs[0].requestBody, "x");
}

TEST(DesktopExchanges, TheIndexSealsOldFilesAndDropsStrangers) {
  TempDir dir;
  const std::string folder = dir.path + "/exchanges";
  ASSERT_TRUE(fs::makeDirs(folder, 0700));
  {
    // This row is what ties the old file to the journal; the folder's other entries have no row.
    DesktopEntry row;
    row.id = "OLD:1";
    row.command = "sendProt";
    row.level = "success";
    row.fgisRequested = true;
    std::ofstream(dir.path + "/journal.json") << json::compact(json::Array{row.toJSON()});
  }
  const std::string old = folder + "/" + sha256Hex("OLD:1") + ".json";
  // An upper-case hash belongs to no row, so this file is the one expected to go.
  std::string upper = sha256Hex("OTHER");
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string stranger = folder + "/" + upper + ".json";
  // A directory with the name of an exchange file must be left in place.
  const std::string folderLike = folder + "/" + sha256Hex("DIR") + ".json";
  { std::ofstream(old) << json::compact(json::Array{exchangeJSON(exchange("plain"))}); }
  { std::ofstream(stranger) << "[]"; }
  { std::ofstream(folder + "/notes.txt") << "keep"; }
  ASSERT_TRUE(fs::makeDirs(folderLike, 0700));

  // Everything is planted before this call because sealing and removal happen while the desktop
  // opens.
  auto d = openDesktop(dir.path);
  ASSERT_TRUE(d);
  EXPECT_FALSE(state(*d).contains("journalError"));
  EXPECT_EQ(fs::readFile(old)->find("requestBody"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(stranger));
  EXPECT_TRUE(std::filesystem::exists(folder + "/notes.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(folderLike));
  auto got = d->GetExchanges("OLD:1");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_TRUE((*got)[0].sealedRequest.starts_with("MVCLIENT1."));

  // A file that is not a list of exchanges reads as lost for the page.
  { std::ofstream(old) << "{}{}"; }
  // The file was overwritten under an open desktop, so the error shows that GetExchanges reads the
  // disk on each of these calls.
  auto broken = d->GetExchanges("OLD:1");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "Не удалось прочитать сохранённый обмен с ФГИС");
}

TEST(DesktopExchanges, ClearingNeedsTheNewestRow) {
  TempDir dir;
  auto d = openDesktop(dir.path);
  ASSERT_TRUE(d);
  auto cleared = d->ClearJournal("");
  EXPECT_TRUE(cleared);  // an empty journal with the empty id
  d->recordBridgeEvent(itemWith("A", 1, {exchange("a")}));
  d->recordBridgeEvent(itemWith("B", 2, {exchange("b")}));
  // A progress event without a protocol becomes a running job and not a journal row, hence two
  // rows below, not three.
  d->recordBridgeEvent(event("RUN", "sendProt", "progress", "идёт"));
  { std::ofstream(dir.path + "/exchanges/notes.txt") << "keep"; }

  // The caller names the newest row it has seen. "B:2" came after "A:1", so clearing by "A:1" is
  // refused and both rows stay.
  auto stale = d->ClearJournal("A:1");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(), "Журнал изменился. Проверьте новые записи и подтвердите очистку ещё раз");
  EXPECT_EQ(list(state(*d), "journal").size(), 2u);

  ASSERT_TRUE(d->ClearJournal("B:2"));
  auto s = state(*d);
  EXPECT_TRUE(list(s, "journal").empty());
  EXPECT_EQ(list(s, "jobs").size(), 1u);  // running jobs stay
  // The journal file is kept as an empty list, not deleted.
  EXPECT_EQ(*fs::readFile(dir.path + "/journal.json"), "[]\n");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path + "/exchanges"))
    left.push_back(e.path().filename().string());
  // Clearing removes the exchange files of both rows but not a file with a foreign name.
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  EXPECT_FALSE(d->GetExchanges("B:2"));
}

// A FIFO, a socket or a link to a FIFO in place of an exchange file: the
// row's exchanges answer with the reading error at once, and a desktop
// opened over it (whose index pass looks at every exchange file) does not
// wait either.
TEST(DesktopExchanges, NonFileInPlaceOfAnExchangeFileAnswersAtOnce) {
  TempDir dir;
  auto d = openDesktop(dir.path);
  ASSERT_TRUE(d);
  d->recordBridgeEvent(itemWith("OP", 7, {exchange("x")}));
  // A good read first shows that the later errors come from the replaced file and not from a
  // missing row.
  ASSERT_TRUE(d->GetExchanges("OP:7"));
  const std::string file = dir.path + "/exchanges/" + sha256Hex("OP:7") + ".json";
  for (auto kind : molvex::test::kNonFileKinds) {
    SCOPED_TRACE(molvex::test::nonFileName(kind));
    molvex::test::NonFile in(kind, file);
    // The guard lives for one pass of the loop, so each kind gets its own time limit.
    molvex::test::HangGuard guard(std::string("an exchange file as a ") + molvex::test::nonFileName(kind));
    auto r = d->GetExchanges("OP:7");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Не удалось прочитать сохранённый обмен с ФГИС");
  }
  d->Close();
  molvex::test::NonFile in(molvex::test::NonFileKind::Fifo, file);
  molvex::test::HangGuard guard("a desktop opened over an exchange FIFO", std::chrono::seconds(15));
  auto again = openDesktop(dir.path);
  ASSERT_TRUE(again);
  // The index passes over what is not a file: the row answers without it.
  auto listed = again->GetExchanges("OP:7");
  // Either an error or an empty list is accepted; what matters is that no exchange is returned and
  // nothing blocks.
  EXPECT_TRUE(!listed || listed->empty());
  again->Close();
}

}  // namespace
}  // namespace molvex::pelorin
