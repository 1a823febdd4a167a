// A session against the fake laboratory server and the fake FGIS with the
// publication extension (stateful FGIS records, changeProtocol answers by
// type), and readers of what the fakes were asked.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "fakes/test_peers.h"
#include "pelorin/fgis/protocol_batch.h"
#include "pelorin/fgis/receipts.h"
#include "pelorin/session/session.h"
#include "support/tempdir.h"

namespace molvex::pelorin::pubtest {

inline const std::string kCard = "/api/v1/rpi/common/protocols/7";

class PublicationFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  // One step, the journal opened and released around it.
  ProtocolOutcome step(const std::string& action, int64_t id, const Context& ctx = Context::background());
  // The receipt as the journal file holds it.
  std::optional<SyncReceipt> receipt(const std::string& action, int64_t id);
  void putReceipt(const std::string& action, int64_t id, const SyncReceipt& r);

  // "METHOD path" of every FGIS request from position `from` of the log.
  std::vector<std::string> fgisRequests(size_t from = 0);
  // The laboratory server's requests from `from`: the "type" of a
  // changeProtocol request, "info <id>" for a link check, else the path.
  std::vector<std::string> labRequests(size_t from = 0);
  size_t fgisCount();
  size_t labCount();
  // Waits until the FGIS log holds `count` requests "METHOD path".
  void awaitFGIS(const std::string& request, size_t count);

  static test::FakeService* lab_;
  static test::FakeService* fgis_;
  std::unique_ptr<test::TempDir> root_;
  std::shared_ptr<Session> session_;
};

}  // namespace molvex::pelorin::pubtest
