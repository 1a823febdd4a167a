#include "pelorin/session/technical.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelorin/wire/message.h"

namespace molvex::pelorin {
namespace {

const http::Headers kFGIS = {{"Authorization", "Bearer fgis-key-123456"}, {"Lkid", "42"}};
const http::Headers kLab = {{"Auth", "lab-auth-value"}, {"Uid", "7"}};

std::vector<std::string> creds() { return protocolCredentials(kFGIS, kLab); }

TEST(Technical, CredentialsInOrderWithBearerKey) {
  EXPECT_EQ(creds(), (std::vector<std::string>{"Bearer fgis-key-123456", "fgis-key-123456", "lab-auth-value"}));
  http::Headers lab = {{"tokenid", " t2 "}, {"TOKEN", "t1"}, {"Uid", "x"}};
  http::Headers fgis = {{"authorization", "bearer   "}, {"AUTHORIZATION", "Basic abc"}};
  EXPECT_EQ(protocolCredentials(fgis, lab), (std::vector<std::string>{"bearer", "Basic abc", "t1", "t2"}));
}

TEST(Technical, CoveredRoutes) {
  struct Case {
    const char* method;
    const char* route;
    bool covered;
    const char* path;
  };
  const Case cases[] = {
      {"GET", "api/v1/rpi/common/protocols", true, "/api/v1/rpi/common/protocols"},
      {"GET", "/api/v1/rpi/common/protocols?page=2", true, "/api/v1/rpi/common/protocols"},
      {"POST", "api/v1/rpi/common/protocols/123/send", true, "/api/v1/rpi/common/protocols/123/send"},
      {"DELETE", "api/v1/rpi/common/protocols/9999999999999999999", true,
       "/api/v1/rpi/common/protocols/9999999999999999999"},
      {"POST", "api/v1/rpi/common/showcases/get", true, "/api/v1/rpi/common/showcases/get"},
      {"POST", "api/v1/storage/common/files", true, "/api/v1/storage/common/files"},
      {"PUT", "api/v1/rpi/common/protocols/1", false, ""},
      {"get", "api/v1/rpi/common/protocols/1", false, ""},
      {"GET", "api/v1/rpi/common/protocols/0123", false, ""},
      {"GET", "api/v1/rpi/common/protocols/99999999999999999999", false, ""},
      {"GET", "api/v1/rpi/common/protocols/1/publish", false, ""},
      {"GET", "lk/api/account", false, ""},
  };
  for (const auto& c : cases) {
    ProtocolTechnical t;
    t.response(creds(), 500, {});  // something to clear
    ProtocolTechnical* got = startProtocolTechnical(&t, c.method, c.route);
    EXPECT_EQ(got != nullptr, c.covered) << c.method << " " << c.route;
    EXPECT_EQ(t.last().path, c.path) << c.route;
    if (!c.covered) {
      EXPECT_TRUE(t.last().empty()) << c.route;
    }
  }
}

TEST(Technical, UncoveredRequestClearsTheRecord) {
  ProtocolTechnical t;
  ASSERT_TRUE(t.start("GET", "api/v1/rpi/common/protocols/5"));
  t.response(creds(), 200, {{"X-Request-ID", "abc"}});
  EXPECT_FALSE(t.last().empty());
  EXPECT_FALSE(t.start("GET", "api/v1/other"));
  EXPECT_TRUE(t.last().empty());
}

TEST(Technical, HeaderIdentifiers) {
  struct Case {
    http::Headers headers;
    const char* request;
    const char* trace;
    const char* contentType;
  };
  const std::string id64(64, 'a');
  const std::string id65(65, 'a');
  const Case cases[] = {
      {{{"x-request-id", "r-1"}, {"X-Trace-ID", "t_1"}, {"Content-Type", "application/json; charset=utf-8"}},
       "r-1",
       "t_1",
       "application/json"},
      // A header holding the bearer key is skipped; the next one qualifies.
      {{{"X-Request-ID", "xfgis-key-123456"}, {"Request-ID", "second"}}, "second", "", ""},
      {{{"X-Request-ID", id65}, {"Request-ID", "-dash"}, {"X-Correlation-ID", id64}}, id64.c_str(), "", ""},
      {{{"Traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}},
       "",
       "4bf92f3577b34da6a3ce929d0e0e4736",
       ""},
      {{{"Traceparent", "00-00000000000000000000000000000000-00f067aa0ba902b7-01"}}, "", "", ""},
      {{{"Traceparent", "01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}}, "", "", ""},
      {{{"X-B3-TraceId", "b3"}, {"Traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01"}},
       "",
       "b3",
       ""},
      {{{"Content-Type", "image/png"}}, "", "", ""},
      {{{"Content-Type", "text/HTML"}}, "", "", "text/html"},
  };
  for (const auto& c : cases) {
    ProtocolTechnical t;
    t.response(creds(), 404, c.headers);
    EXPECT_EQ(t.last().status, 404);
    EXPECT_EQ(t.last().requestID, c.request);
    EXPECT_EQ(t.last().traceID, c.trace);
    EXPECT_EQ(t.last().contentType, c.contentType);
  }
}

TEST(Technical, BodyIdentifiersFromTopLevelThenErrorThenData) {
  ProtocolTechnical t;
  t.jsonIDsFromText(creds(), R"({"requestId":"top","error":{"traceId":"in-error","requestId":"late"},)"
                             R"("data":{"traceId":"in-data"}})");
  EXPECT_EQ(t.last().requestID, "top");
  EXPECT_EQ(t.last().traceID, "in-error");

  ProtocolTechnical n;
  n.jsonIDsFromText(creds(), R"({"data":{"request_id":12345,"trace_id":" spaced "}})");
  EXPECT_EQ(n.last().requestID, "12345");
  EXPECT_EQ(n.last().traceID, "spaced");

  ProtocolTechnical big;
  big.jsonIDsFromText(creds(), std::string(R"({"requestId":"x","pad":")") + std::string(70'000, 'p') + "\"}");
  EXPECT_EQ(big.last().requestID, "");
}

TEST(Technical, RedactProtocolError) {
  auto c = creds();
  EXPECT_EQ(redactProtocolError(c, "ключ Bearer fgis-key-123456 отклонён"), "ключ [скрыто] отклонён");
  EXPECT_EQ(redactProtocolError(c, "ключ fgis-key-123456, lab-auth-value"), "ключ [скрыто], [скрыто]");
  EXPECT_EQ(redactProtocolError({}, "нет секретов"), "нет секретов");
}

TEST(Technical, JSONForm) {
  RequestTechnical t{.method = "POST", .path = "/api/v1/rpi/common/protocols/1/send", .status = 502, .traceID = "t"};
  EXPECT_EQ(json::compact(technicalJSON(t)),
            R"({"method":"POST","path":"/api/v1/rpi/common/protocols/1/send","status":502,"traceId":"t"})");
  auto back = technicalFromJSON(technicalJSON(t));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, t);
  EXPECT_FALSE(technicalFromJSON(json::Object{{"status", "x"}}));
  EXPECT_EQ(json::compact(technicalJSON({})), "{}");
}

TEST(Technical, ScopeBindsPerThread) {
  EXPECT_EQ(currentProtocolTechnical(), nullptr);
  ProtocolTechnical t;
  {
    ProtocolTechnicalScope scope(t);
    EXPECT_EQ(startProtocolTechnical("GET", "api/v1/rpi/common/protocols"), &t);
  }
  EXPECT_EQ(currentProtocolTechnical(), nullptr);
  EXPECT_EQ(startProtocolTechnical("GET", "api/v1/rpi/common/protocols"), nullptr);
}

}  // namespace
}  // namespace molvex::pelorin
