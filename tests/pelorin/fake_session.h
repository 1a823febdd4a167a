// A session straight from its parts against the fake laboratory server and
// the fake FGIS, as "connect" would leave it, for tests of the job handlers.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/test_peers.h"
#include "pelorin/bridge_config.h"
#include "pelorin/session.h"
#include "pelorin/transport.h"

namespace molvex::pelorin {

// root: the Pelorin data folder (may be empty); fgisKey: the FGIS bearer
// token the handlers must never let reach the page or the laboratory.
inline std::shared_ptr<Session> fakeSession(const molvex::test::FakeService& lab, const molvex::test::FakeService& fgis,
                                            const std::string& root, const std::string& fgisKey) {
  BridgeConfig config;
  config.CAFile = molvex::test::testCA().file("ca.pem");
  config.DisableProxyFromEnvironment = true;
  auto client = newBridgeClient(config);
  EXPECT_TRUE(client) << client.error().text();
  auto s = std::make_shared<Session>();
  s->API = lab.base() + "api/";
  s->FGISBase = fgis.base();
  s->Root = root;
  s->Organization = Message{{"id", "77"}, {"name", "Лаборатория"}};
  if (client) s->Client = *client;
  s->fgisHeaders = {{"Authorization", "Bearer " + fgisKey}, {"Lkid", "lk-1"}, {"Orgid", "77"}};
  s->molvexHeaders = {{"Auth", "lab-token"}};
  return s;
}

}  // namespace molvex::pelorin
