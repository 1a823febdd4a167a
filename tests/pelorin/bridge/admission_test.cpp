/*
 * Tables of inputs and expected answers for the rules the bridge applies around a job: which
 * origins and upgrade requests are admitted, how a command name is read, which messages are held,
 * and how replies are written as JSON. The functions are called directly with no bridge running,
 * so a failing row points at one rule. The tests over a real connection repeat only a few of these
 * rows.
 */
#include "pelorin/bridge/detail/admission.h"

#include <gtest/gtest.h>

#include "pelorin/bridge/detail/commands.h"
#include "pelorin/fgis/job_table.h"
#include "pelorin/session/session.h"

namespace molvex::pelorin {
namespace {

TEST(Admission, OriginTable) {
  const std::string maker(makerDomain());
  struct Case {
    std::string origin;
    std::vector<std::string> extra;
    bool want;
  } cases[] = {
      {"https://" + maker, {}, true},
      {"https://lab." + maker + ":8443", {}, true},
      {"https://LAB." + maker, {}, true},
      {"http://lab." + maker, {}, false},
      {"https://evil.example", {}, false},
      {"https://evil" + maker, {}, false},
      {"https://" + maker + ".evil.example", {}, false},
      {"http://localhost:3000", {}, false},
      {"http://localhost:3000", {"http://localhost:3000"}, true},
      {"http://LOCALHOST:3000", {"http://localhost:3000"}, true},
      {"http://localhost:3001", {"http://localhost:3000"}, false},
      {"https://lab.example.org:443", {"https://lab.example.org"}, false},
      {"https://lab.example.org", {"https://lab.example.org"}, true},
      {"https://lab.example.org/", {" https://lab.example.org "}, true},
      {"http://lab.example.org", {"http://lab.example.org"}, false},  // http only on loopback
      {"https://a.example, https://b.example", {"https://a.example"}, false},
      {"https://lab.example.org/path", {"https://lab.example.org"}, false},
      {"https://lab.example.org?", {"https://lab.example.org"}, false},
      {"https://lab.example.org/%2F", {"https://lab.example.org"}, false},
      {"https://u@lab.example.org", {"https://lab.example.org"}, false},
      {"null", {"null"}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowedOrigin(c.origin, c.extra), c.want) << c.origin;
}

// The refused rows each depart from an admitted request in one respect. Host and Origin must occur
// exactly once, so even two identical values are refused, and the port is compared as text:
// "01980" is not "1980". An empty query ("/?") is refused like a full one.
TEST(Admission, RequestTable) {
  const std::string origin = "https://" + std::string(makerDomain());
  struct Case {
    std::string remote;
    std::vector<std::string> hosts;
    std::string target;
    std::vector<std::string> origins;
    bool want;
  } cases[] = {
      {"127.0.0.1:5000", {"127.0.0.1:1980"}, "/", {origin}, true},
      {"127.0.0.1:5000", {"localhost:1980"}, "/", {origin}, true},
      {"[::1]:5000", {"[::1]:1980"}, "/", {origin}, true},
      {"127.0.0.7:5000", {"LocalHost:1980"}, "/", {origin}, true},
      {"10.0.0.5:5000", {"127.0.0.1:1980"}, "/", {origin}, false},
      {"127.0.0.1:5000", {"localhost"}, "/", {origin}, false},
      {"127.0.0.1:5000", {"localhost:1981"}, "/", {origin}, false},
      {"127.0.0.1:5000", {"localhost:01980"}, "/", {origin}, false},
      {"127.0.0.1:5000", {"evil.example:1980"}, "/", {origin}, false},
      {"127.0.0.1:5000", {"127.0.0.1:1980", "127.0.0.1:1980"}, "/", {origin}, false},
      {"127.0.0.1:5000", {}, "/", {origin}, false},
      {"127.0.0.1:5000", {"127.0.0.1:1980"}, "/?", {origin}, false},
      {"127.0.0.1:5000", {"127.0.0.1:1980"}, "/?a=1", {origin}, false},
      {"127.0.0.1:5000", {"127.0.0.1:1980"}, "/ws", {origin}, false},
      {"127.0.0.1:5000", {"127.0.0.1:1980"}, "/", {}, false},
      {"127.0.0.1:5000", {"127.0.0.1:1980"}, "/", {origin, origin}, false},
      {"127.0.0.1:5000", {"127.0.0.1:1980"}, "/", {"https://evil.example"}, false},
  };
  for (const auto& c : cases) {
    detail::UpgradeRequest r{c.remote, c.hosts, c.target, c.origins};
    EXPECT_EQ(admitUpgrade(r, "1980", {}), c.want)
        << c.remote << " " << (c.hosts.empty() ? "" : c.hosts[0]) << " " << c.target;
  }
}

TEST(Commands, NamesHeldMessagesAndTags) {
  // The name is trimmed and matched without regard to case, and the table's spelling comes back.
  EXPECT_EQ(commandName(Message{{"cmd", " importSi "}}), "importSI");
  EXPECT_EQ(commandName(Message{{"cmd", 5}}), "5");
  const JobTable table = jobTable();
  EXPECT_TRUE(table.jobs.at("importSI").writes);
  EXPECT_FALSE(table.jobs.at("getDrafts").writes);
  EXPECT_TRUE(table.jobs.contains("updateAddress"));
  EXPECT_TRUE(table.jobs.at("connect").connects);
  struct Held {
    const char* command;
    Message m;
    bool want;
  } held[] = {
      {"getStaff", {{"cmd", "changeStatus"}}, true},
      {"getEquipments", {{"cmd", "SIListFSA"}}, true},
      {"getDrafts", {{"cmd", "getDrafts"}, {"status", "loaded"}}, true},
      {"getDrafts", {{"cmd", "getDrafts"}, {"status", "loading"}}, false},
      {"getDrafts", {{"cmd", "getDrafts"}, {"nextFunc", "x"}}, false},
      {"updateAddress", {{"cmd", "editMessage"}, {"nextFunc", nullptr}}, true},
      {"updateAddress", {{"cmd", "editMessage"}}, false},
  };
  // Whether a message is held depends on the job's entry as well as the message: nextFunc counts
  // for updateAddress, where a null value is enough, but not for getDrafts, which needs the status
  // "loaded".
  for (const auto& h : held)
    EXPECT_EQ(heldMessage(table.jobs.at(h.command), h.m), h.want) << h.command << " " << json::write(h.m);
  EXPECT_TRUE(bridgeTag(std::string(80, 'a')));
  EXPECT_FALSE(bridgeTag(std::string(81, 'a')));
  EXPECT_FALSE(bridgeTag("a.b"));
  EXPECT_FALSE(bridgeTag("a b"));
  EXPECT_FALSE(bridgeTag(""));

  EXPECT_EQ(wireJSON(statusMessage("3.0.5", nullptr, "A-1", false)),
            R"({"appVersion":"3.0.5","attemptId":"A-1","cmd":"changeStatus","connect":false,"version":58})");
  Session s;
  // The id keeps its spelling 1e3, the number loses its blanks, and the angle brackets are
  // escaped. "bad tag" contains a blank, so attemptId is left out instead of failing the message.
  s.Organization = Message{{"id", json::Number{"1e3"}}, {"name", "Лаб <1>"}, {"documentNumber", " RA.RU.1 "}};
  EXPECT_EQ(wireJSON(statusMessage("3.0.5", &s, "bad tag", true)),
            R"({"appVersion":"3.0.5","cmd":"changeStatus","connect":true,"info":{"id":1e3,"name":"Лаб \u003c1\u003e",)"
            R"("number":"RA.RU.1"},"session_is_over":true,"version":58})");
  EXPECT_EQ(wireJSON(socketError("x & y", "")), R"({"cmd":"error","mess":"x \u0026 y"})");
}

}  // namespace
}  // namespace molvex::pelorin
