/*
 * Runs publication and removal steps against two fake servers and turns their request logs into
 * short strings that tests can compare. The fakes live for the whole suite, while the temporary
 * directory and the session are made anew for each test. Every access to the receipts opens the
 * journal for itself, so a test can seed a receipt, run a step and read the receipt back in turn.
 */
#include "publication_fixture.h"

#include <chrono>
#include <thread>

#include "pelorin/fixture/fake_session.h"
#include "pelorin/wire/message.h"
#include "pelorin/fgis/publication.h"
#include "pelorin/wire/transport.h"

namespace molvex::pelorin::pubtest {
namespace {

// A log that can't be decoded or is no array reads as empty, so the counts built on it become 0.
json::Array logOf(test::FakeService& s) {
  auto v = decodeJSON(s.log());
  if (!v || !v->isArray()) return {};
  return v->asArray();
}

}  // namespace

test::FakeService* PublicationFixture::lab_ = nullptr;
test::FakeService* PublicationFixture::fgis_ = nullptr;

void PublicationFixture::SetUpTestSuite() {
  lab_ = new test::FakeService("lab", {"fake_fgis_publication"});
  fgis_ = new test::FakeService("fgis", {"fake_fgis_publication"});
}

void PublicationFixture::TearDownTestSuite() {
  delete lab_;
  delete fgis_;
  lab_ = fgis_ = nullptr;
}

void PublicationFixture::SetUp() {
  lab_->clear();
  fgis_->clear();
  // The directory comes first because the session is given its path. As the earlier member it is
  // also destroyed last, after the session.
  root_ = std::make_unique<test::TempDir>();
  session_ = fakeSession(*lab_, *fgis_, root_->path(), "secret-key");
}

ProtocolOutcome PublicationFixture::step(const std::string& action, int64_t id, const Context& ctx) {
  auto journal = openReceipts(*session_);
  // A function that returns a value can't use ASSERT_*, so the failure is recorded and a default
  // outcome goes back to the caller.
  if (!journal) {
    ADD_FAILURE() << journal.error().text();
    return {};
  }
  ProtocolOutcome o = changeProtocolDraft(*session_, ctx, action, id, *journal);
  // Released before returning, so that the test can open the journal again through receipt or
  // putReceipt.
  journal->release();
  return o;
}

std::optional<SyncReceipt> PublicationFixture::receipt(const std::string& action, int64_t id) {
  auto journal = openReceipts(*session_);
  if (!journal) {
    ADD_FAILURE() << journal.error().text();
    return std::nullopt;
  }
  return journal->get(action, id);
}

void PublicationFixture::putReceipt(const std::string& action, int64_t id, const SyncReceipt& r) {
  auto journal = openReceipts(*session_);
  // ASSERT_* leaves just this function; the calling test goes on.
  ASSERT_TRUE(journal) << journal.error().text();
  auto put = journal->put(action, id, r);
  ASSERT_TRUE(put) << put.error().text();
}

std::vector<std::string> PublicationFixture::fgisRequests(size_t from) {
  json::Array log = logOf(*fgis_);
  std::vector<std::string> out;
  // A start at or past the end of the log gives an empty list.
  for (size_t i = from; i < log.size(); ++i)
    out.push_back(sessionText(log[i].asObject(), "method") + " " + sessionText(log[i].asObject(), "path"));
  return out;
}

std::vector<std::string> PublicationFixture::labRequests(size_t from) {
  json::Array log = logOf(*lab_);
  std::vector<std::string> out;
  for (size_t i = from; i < log.size(); ++i) {
    const json::Object& entry = log[i].asObject();
    std::string path = sessionText(entry, "path");
    auto body = decodeJSON(sessionText(entry, "body"));
    // A sync body with type "getInfo" becomes "getInfo", and an info body with id 12 becomes "info
    // 12". A body that is no object falls through to the path.
    if (path.ends_with("/laboratory/fgis/sync") && body && body->isObject())
      out.push_back(sessionText(body->asObject(), "type"));
    else if (path.ends_with("/laboratory/protocols/info") && body && body->isObject())
      out.push_back("info " + sessionText(body->asObject(), "id"));
    else
      out.push_back(path);
  }
  return out;
}

size_t PublicationFixture::fgisCount() { return logOf(*fgis_).size(); }
size_t PublicationFixture::labCount() { return logOf(*lab_).size(); }

// Counts matches in the whole log, earlier runs included, and polls until there are enough. The
// caller must therefore add the matches already there and wait for a request that will come.
void PublicationFixture::awaitFGIS(const std::string& request, size_t count) {
  for (;;) {
    size_t n = 0;
    for (const auto& r : fgisRequests())
      if (r == request) ++n;
    if (n >= count) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace molvex::pelorin::pubtest
