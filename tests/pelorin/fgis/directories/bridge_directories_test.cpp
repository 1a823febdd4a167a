// The directory commands as the page sends them over the bridge.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "directory_fixture.h"
#include "pelorin/bridge/bridge.h"
#include "pelorin/fgis/connect.h"
#include "pelorin/fgis/directories.h"
#include "pelorin/fixture/bridge_page.h"
#include "pelorin/fixture/ws_client.h"
#include "pelorin/fixture/jobs.h"

namespace molvex::pelorin {
namespace {

class ThroughTheBridge : public DirectoryPeers {
 protected:
  void SetUp() override {
    DirectoryPeers::SetUp();
    std::string labOrigin = lab_->base();
    labOrigin.pop_back();
    config_.AppVersion = "3.0.5";
    config_.FGISBase = fgis_->base();
    config_.CAFile = molvex::test::testCA().file("ca.pem");
    config_.DisableProxyFromEnvironment = true;
    config_.Root = "/tmp";
    config_.Address = "127.0.0.1:0";
    config_.AllowedOrigins = {labOrigin, kPage};
    bridge_ = std::make_unique<Bridge>(config_);
    test::registerInto(*bridge_, registerConnect);
    test::registerInto(*bridge_, registerDirectories);
    ASSERT_TRUE(bridge_->start());
    // The page connects through the real "connect" and the fakes.
    page_ = test::connectedPage(*bridge_, kPage, test::labConnectCommand(lab_->base()));
    ASSERT_TRUE(page_ != nullptr);
    fgis_->clear();
    lab_->clear();
  }
  void TearDown() override {
    page_.reset();
    if (bridge_) {
      EXPECT_TRUE(bridge_->close());
    }
  }
  void send(const std::string& text) { ASSERT_TRUE(page_->send(text)); }
  Message next() {
    auto m = page_->receive();
    EXPECT_TRUE(m.has_value());
    if (!m) return {};
    return object(*m);
  }

  static constexpr const char* kPage = "http://127.0.0.1:4321";
  BridgeConfig config_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<test::WsClient> page_;
};

TEST_F(ThroughTheBridge, StaffAndInstrumentListsReachThePage) {
  ASSERT_TRUE(fgis_->script(R"({"method":"GET","path":"/development/api/employees/protocol/get",)"
                            R"("body":[{"id":3,"fio":"Иванов И. И."}]})"));
  ASSERT_TRUE(fgis_->script(R"({"method":"GET","path":"/development/api/equipments/protocol/501",)"
                            R"("body":{"9":{"id":9,"title":"Весы"}}})"));
  send(R"({"cmd":"getStaff","requestId":"req-000001"})");
  EXPECT_EQ(wireJSON(next()),
            R"({"cmd":"StaffListFSA","list":[{"fio":"Иванов И. И.","id":3}],"ok":true,"requestId":"req-000001"})");
  send(R"({"cmd":"getEquipments"})");
  EXPECT_EQ(wireJSON(next()), R"({"cmd":"SIListFSA","list":[{"id":9,"title":"Весы"}],"ok":true,"requestId":null})");
  send(R"({"cmd":"importEquipments","requestId":"req-000002"})");
  EXPECT_EQ(wireJSON(next()),
            R"({"cmd":"SIImportFSA","list":[{"id":9,"title":"Весы"}],"ok":true,"requestId":"req-000002"})");
  // The FGIS requests carry the session's credentials.
  auto staff = requests(*fgis_, "/development/api/employees/");
  ASSERT_EQ(staff.size(), 1u);
  EXPECT_NE(wireJSON(*staff[0].find("headers")).find(R"(["Authorization","Bearer secret-key"])"), std::string::npos);
}

TEST_F(ThroughTheBridge, ImportSiSendsEachInstrumentOnce) {
  ASSERT_TRUE(fgis_->script(R"({"method":"GET","path":"/development/equipments/details/*","body":)"
                            R"({"data":{"details":{"head":{"content":{"title":"Весы"}},)"
                            R"("tabs":{"generalInfo":{"content":{"table":{"a":1}}}}}}}})"));
  ASSERT_TRUE(lab_->script(R"({"method":"POST","path":"*/laboratory/fgis/importsi","body":{"id":70,"ok":true}})"));
  send(R"({"cmd":"importSi","list":[31,"31",32],"operationId":"op-bridge-1"})");
  std::vector<std::string> cmds;
  for (;;) {
    Message m = next();
    if (m.empty()) break;
    cmds.push_back(sessionText(m, "cmd"));
    if (cmds.back() == "SIImportDoneFSA") {
      EXPECT_EQ(
          wireJSON(m),
          R"({"cmd":"SIImportDoneFSA","imported":2,"ok":true,"operationId":"op-bridge-1","title":null,"total":2})");
      break;
    }
  }
  EXPECT_EQ(cmds, (std::vector<std::string>{"editMessage", "SISuccessImportFSA", "editMessage", "SISuccessImportFSA",
                                            "editMessage", "SIImportDoneFSA"}));
  auto imports = requests(*lab_, "/laboratory/fgis/importsi");
  ASSERT_EQ(imports.size(), 2u);
  EXPECT_EQ(sessionText(body(imports[0]).find("id")), "31");
  EXPECT_EQ(sessionText(body(imports[1]).find("id")), "32");
}

}  // namespace
}  // namespace molvex::pelorin
