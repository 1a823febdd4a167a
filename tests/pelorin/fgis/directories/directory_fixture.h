// The fake laboratory server and the fake FGIS (with its FIAS routes), one
// pair per test program, and a session connected to both.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "fakes/test_peers.h"
#include "pelorin/fixture/fake_session.h"
#include "pelorin/fgis/equipment_import.h"
#include "pelorin/wire/message.h"
#include "pelorin/session/session.h"
#include "pelorin/wire/transport.h"

namespace molvex::pelorin {

// Every test gets a cleared pair of fakes, a new session and an empty sent_, since gtest builds a
// new fixture object per test.
class DirectoryPeers : public ::testing::Test {
 protected:
  // Runs once per suite, so its tests share both fakes; rules and logs would carry over if SetUp
  // didn't clear them.
  static void SetUpTestSuite() {
    lab_ = new molvex::test::FakeService("lab");
    fgis_ = new molvex::test::FakeService("fgis", {"fake_fias"});
  }
  static void TearDownTestSuite() {
    delete lab_;
    delete fgis_;
    lab_ = fgis_ = nullptr;
  }
  void SetUp() override {
    lab_->clear();
    fgis_->clear();
    session_ = fakeSession(*lab_, *fgis_, "", "fgis-key");
    session_->ShowcaseID = "501";
  }

  // Text that isn't a JSON object fails the test yet still yields an empty Message, because the
  // ASSERT macros can't be used in a function that returns a value.
  static Message object(const std::string& text) {
    auto v = decodeJSON(text);
    EXPECT_TRUE(v && v->isObject()) << text;
    return v && v->isObject() ? v->asObject() : Message{};
  }
  // The requests a fake received whose path contains part, in order.
  static std::vector<Message> requests(molvex::test::FakeService& peer, const std::string& part) {
    std::vector<Message> out;
    auto v = decodeJSON(peer.log());
    if (!v || !v->isArray()) return out;
    for (const json::Value& r : v->asArray())
      if (sessionText(r.asObject(), "path").find(part) != std::string::npos) out.push_back(r.asObject());
    return out;
  }
  // The log holds a body as text, so it needs a second decoding; one that doesn't parse comes back
  // as null.
  static json::Value body(const Message& request) {
    auto v = decodeJSON(sessionText(request, "body"));
    return v ? *v : json::Value();
  }

  std::vector<Message> sent_;
  // Captures this, so the callback mustn't outlive the test object. Messages are kept in call
  // order, which the tests' index checks rely on.
  DirectoryEmit emit() {
    return [this](const Message& m) { sent_.push_back(m); };
  }
  std::vector<Message> sentAs(const std::string& cmd) const {
    std::vector<Message> out;
    for (const auto& m : sent_)
      if (sessionText(m, "cmd") == cmd) out.push_back(m);
    return out;
  }

  static molvex::test::FakeService* lab_;
  static molvex::test::FakeService* fgis_;
  std::shared_ptr<Session> session_;
};

}  // namespace molvex::pelorin
