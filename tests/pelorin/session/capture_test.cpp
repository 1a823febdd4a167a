#include "pelorin/session/capture.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "pelorin/session/session.h"

namespace molvex::pelorin {
namespace {

const std::vector<std::string> kCreds = {"Bearer fgis-key-123456", "fgis-key-123456"};

std::unique_ptr<ExchangeCapture> startCapture(ExchangeRecorder& rec, std::string_view method = "GET",
                                              std::string_view route = "api/v1/rpi/common/protocols/1",
                                              const RequestContent& content = {}) {
  return ExchangeCapture::start(&rec, kCreds, method, route, content);
}

std::string snapshotJSON(const ExchangeRecorder& rec) {
  json::Array all;
  for (const auto& e : rec.snapshot()) all.push_back(exchangeJSON(e));
  return json::compact(json::Value(std::move(all)));
}

TEST(Capture, NoRecorderNoCapture) { EXPECT_EQ(ExchangeCapture::start(nullptr, kCreds, "GET", "x", {}), nullptr); }

TEST(Capture, Lifecycle) {
  ExchangeRecorder rec;
  std::string body = R"({"password":"p","number":"N-1"})";
  auto c = startCapture(rec, "POST", "/api/v1/rpi/common/protocols/7/send?showcase=SHOW-123456", {.json = body});
  ASSERT_NE(c, nullptr);
  auto pending = rec.snapshot();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].responseBody, "Ожидается ответ ФГИС.");
  EXPECT_EQ(pending[0].technical.method, "POST");
  EXPECT_EQ(pending[0].technical.path, "/api/v1/rpi/common/protocols/7/send");
  EXPECT_EQ(pending[0].requestBody, "{\n  \"number\": \"N-1\",\n  \"password\": \"[скрыто]\"\n}");

  http::Response r;
  r.status = 422;
  r.headers = {{"Content-Type", "application/problem+json; charset=utf-8"}, {"X-Request-ID", "req-1"}};
  r.body = R"({"error":{"traceId":"trace-9","message":"витрина SHOW-123456 не найдена"}})";
  c->reply(r);
  c->finish();
  auto done = rec.snapshot();
  ASSERT_EQ(done.size(), 1u);
  const FGISExchange& e = done[0];
  EXPECT_EQ(e.technical.status, 422);
  EXPECT_EQ(e.technical.contentType, "application/problem+json");
  EXPECT_EQ(e.technical.requestID, "req-1");
  EXPECT_EQ(e.technical.traceID, "trace-9");
  EXPECT_EQ(
      e.responseBody,
      "{\n  \"error\": {\n    \"message\": \"витрина [скрыто] не найдена\",\n    \"traceId\": \"trace-9\"\n  }\n}");
  EXPECT_EQ(json::compact(exchangeJSON(e)).find("SHOW-123456"), std::string::npos);
}

TEST(Capture, TwentyRequestsKeepTheLastSixteen) {
  ExchangeRecorder rec;
  for (int i = 0; i < 20; ++i) {
    auto c = startCapture(rec, "GET", "api/v1/item/" + std::to_string(i));
    c->reply(http::Response{.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = "{}"});
  }
  auto snap = rec.snapshot();
  ASSERT_EQ(snap.size(), 17u);
  EXPECT_EQ(snap[0].omitted, 4);
  EXPECT_EQ(snap[0].responseBody, "Пропущено обменов в начале: 4.");
  EXPECT_EQ(json::compact(exchangeJSON(snap[0])), R"({"responseBody":"Пропущено обменов в начале: 4.","omitted":4})");
  EXPECT_EQ(snap[1].technical.path, "/api/v1/item/4");
  EXPECT_EQ(snap[16].technical.path, "/api/v1/item/19");
  rec.reset();
  EXPECT_TRUE(rec.snapshot().empty());
  EXPECT_EQ(rec.bytes(), 0u);
}

TEST(Capture, MethodsAndFailures) {
  struct Case {
    const char* method;
    std::optional<Error> failure;
    const char* wantMethod;
    const char* wantBody;
  };
  const Case cases[] = {
      {"TRACE", ErrCanceled, "", "Ответ ФГИС не получен. Запрос отменён."},
      {"DELETE", ErrDeadlineExceeded, "DELETE", "Ответ ФГИС не получен. Истекло время ожидания."},
      {"PATCH", ErrCanceled.wrap("отправка"), "PATCH", "Ответ ФГИС не получен. Запрос отменён."},
      {"GET", Error("не удалось выполнить защищённый запрос"), "GET", "Ответ ФГИС не получен. Ошибка соединения."},
  };
  for (const auto& k : cases) {
    ExchangeRecorder rec;
    startCapture(rec, k.method)->noResponse(*k.failure);  // finished by the destructor
    auto snap = rec.snapshot();
    ASSERT_EQ(snap.size(), 1u);
    EXPECT_EQ(snap[0].technical.method, k.wantMethod);
    EXPECT_EQ(snap[0].technical.status, 0);
    EXPECT_EQ(snap[0].responseBody, k.wantBody);
    EXPECT_EQ(json::compact(exchangeJSON(snap[0])).find("\"status\""), std::string::npos);
  }
}

TEST(Capture, RepliesWithoutShownBody) {
  ExchangeRecorder rec;
  {
    auto c = startCapture(rec);
    c->reply(http::Response{.status = 204});
  }
  {
    auto c = startCapture(rec);
    c->response(200, {{"Content-Type", "image/png"}, {"Content-Length", "100000"}});
    c->bodyData(std::string(100'000, 'x'));
    EXPECT_EQ(c->heldBytes(), 0u);
    c->bodyEnd();
  }
  {
    auto c = startCapture(rec, "HEAD");
    c->reply(http::Response{.status = 200, .headers = {{"Content-Length", "10"}}});
  }
  auto snap = rec.snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].responseBody, "Тело ответа отсутствует.");
  EXPECT_EQ(snap[0].technical.status, 204);
  EXPECT_EQ(snap[1].responseBody, "Двоичное тело ответа скрыто.");
  EXPECT_EQ(snap[1].technical.contentType, "image/png");
  EXPECT_EQ(snap[2].responseBody, "Тело ответа отсутствует.");
}

TEST(Capture, MaskedIdentifierIsDropped) {
  ExchangeRecorder rec;
  auto c = startCapture(rec);
  // Qualifies as an identifier, but redaction masks it as a SNILS number.
  c->reply(http::Response{.status = 500, .headers = {{"X-Request-ID", "12345678901"}, {"X-Trace-ID", "ok-1"}}});
  c->finish();
  auto snap = rec.snapshot();
  EXPECT_EQ(snap[0].technical.requestID, "");
  EXPECT_EQ(snap[0].technical.traceID, "ok-1");
}

TEST(Capture, FinishedAfterResetIsDiscarded) {
  ExchangeRecorder rec;
  auto c = startCapture(rec);
  EXPECT_EQ(rec.snapshot().size(), 1u);
  rec.reset();
  c->reply(http::Response{.status = 200, .body = "ok"});
  c->finish();
  EXPECT_TRUE(rec.snapshot().empty());
  auto d = startCapture(rec);
  d->finish();
  EXPECT_EQ(rec.snapshot().size(), 1u);
}

TEST(Capture, OversizedEntryDropsEverything) {
  ExchangeRecorder rec;
  startCapture(rec)->finish();
  FGISExchange huge;
  huge.responseBody = std::string(ExchangeRecorder::kMaxBytes, 'x');
  rec.append(huge);
  auto snap = rec.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].omitted, 2);
  EXPECT_EQ(rec.bytes(), 0u);
}

TEST(Capture, TwoMebibyteJSONReplyIsHeldTo512KiB) {
  ExchangeRecorder rec;
  auto c = startCapture(rec);
  c->response(200, {{"Content-Type", "application/json"}});
  std::string chunk(64 * 1024, ' ');
  chunk[0] = '[';
  c->bodyData(chunk);
  chunk[0] = ' ';
  for (int i = 1; i < 32; ++i) c->bodyData(chunk);
  EXPECT_EQ(c->heldBytes(), kExchangeBodyLimit);
  c->bodyEnd();
  c->finish();
  EXPECT_EQ(c->heldBytes(), 0u);
  EXPECT_EQ(rec.snapshot()[0].responseBody, "Тело JSON скрыто: превышен предел 512 КиБ.");
}

// A 50 MiB reply fed in chunks as the transport reads it: at no time is
// more than 512 KiB of it held, and the captured exchange stays small.
TEST(Capture, FiftyMebibyteReplyStaysWithinBounds) {
  struct Case {
    const char* media;
    char first;
    char fill;
    const char* want;
  };
  const Case cases[] = {
      {"application/json", '{', ' ', "Тело JSON скрыто: превышен предел 512 КиБ."},
      {"text/plain", 'a', 'b', nullptr},
  };
  constexpr size_t kTotal = 50u << 20;
  for (const auto& k : cases) {
    ExchangeRecorder rec;
    auto c = startCapture(rec);
    c->response(200, {{"Content-Type", k.media}, {"Content-Length", std::to_string(kTotal)}});
    std::string chunk(256 * 1024, k.fill);
    for (size_t sent = 0; sent < kTotal; sent += chunk.size()) {
      chunk[0] = sent == 0 ? k.first : k.fill;
      c->bodyData(chunk);
      ASSERT_LE(c->heldBytes(), kExchangeBodyLimit);
    }
    c->bodyEnd();
    c->finish();
    auto snap = rec.snapshot();
    ASSERT_EQ(snap.size(), 1u);
    if (k.want != nullptr) {
      EXPECT_EQ(snap[0].responseBody, k.want);
    }
    EXPECT_LE(snap[0].responseBody.size(), kExchangeTextLimit);
    EXPECT_LE(exchangeJSONSize(snap[0]), ExchangeRecorder::kMaxBytes);
    EXPECT_LE(rec.bytes(), ExchangeRecorder::kMaxBytes);
  }
}

TEST(Capture, StreamedBodyThroughSink) {
  struct Collect : http::BodySink {
    std::string got;
    Result<void> write(std::string_view d) override {
      got.append(d);
      return {};
    }
  } inner;
  ExchangeRecorder rec;
  auto c = startCapture(rec);
  auto sink = c->sink(&inner);
  ASSERT_TRUE(sink->write(R"({"requestId":)"));
  ASSERT_TRUE(sink->write(R"("from-body"})"));
  http::Response r{.status = 200, .headers = {{"Content-Type", "application/json"}}};
  c->reply(r, /*bodyStreamed=*/true);
  c->finish();
  EXPECT_EQ(inner.got, R"({"requestId":"from-body"})");
  auto e = rec.snapshot()[0];
  EXPECT_EQ(e.technical.requestID, "from-body");
  EXPECT_EQ(e.responseBody, "{\n  \"requestId\": \"from-body\"\n}");
}

// A reply whose body broke off after the head keeps its status and shows
// the cut body for what it is, held in memory or streamed alike.
TEST(Capture, BodyThatBrokeOff) {
  struct Case {
    int status;
    http::Headers headers;
    std::string body;
    std::string want;
  } cases[] = {
      {422,
       {{"Content-Type", "application/json"}, {"Content-Length", "530"}, {"X-Request-ID", "cut-422"}},
       R"({"errors":[{"fi)",
       "Тело скрыто: ответ содержит неполный или некорректный JSON."},
      {200,
       {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}, {"X-Request-ID", "cut-200"}},
       R"({"id": 90)",
       "Тело скрыто: ответ содержит неполный или некорректный JSON."},
      {500,
       {{"Content-Type", "text/plain"}, {"Content-Length", "530"}},
       "Внутренняя ош",
       "Внутренняя ош\n[Ответ прочитан частично.]"},
      {401,
       {{"Content-Type", "application/json"}, {"Content-Length", "530"}},
       "",
       "Тело ответа не прочитано полностью."},
  };
  for (bool streamed : {false, true}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::to_string(k.status) + (streamed ? " streamed" : " in memory"));
      ExchangeRecorder rec;
      auto c = startCapture(rec, "POST", "api/v1/rpi/common/protocols");
      http::Response r{.status = k.status, .headers = k.headers};
      r.bodyError = Error("не удалось выполнить защищённый запрос");
      if (streamed)
        ASSERT_TRUE(c->sink(nullptr)->write(k.body));
      else
        r.body = k.body;
      c->reply(r, streamed);
      c->finish();
      auto e = rec.snapshot()[0];
      EXPECT_EQ(e.technical.status, k.status);
      EXPECT_EQ(e.responseBody, k.want);
      const http::Header* id = nullptr;
      for (const auto& h : k.headers)
        if (h.name == "X-Request-ID") id = &h;
      EXPECT_EQ(e.technical.requestID, id != nullptr ? id->value : "");
    }
  }
}

// The must-show table through the whole capture: secrets in the route, the
// request body and the reply; the captured exchange holds none of them.
TEST(Capture, NothingSecretSurvivesInTheCapturedExchange) {
  struct Case {
    const char* name;
    std::string request;
    std::string reply;
    const char* media;
    std::vector<std::string> secrets;
  };
  const std::string pem =
      "-----BEGIN PRIVATE KEY-----\n" + std::string(64, 'K') + "\nLASTline\n-----END PRIVATE KEY-----";
  const Case cases[] = {
      {"passwords",
       R"({"login":"u","password":"Passw0rd!"})",
       R"({"user":{"passwd":"Old-Pass-1"}})",
       "application/json",
       {"Passw0rd!", "Old-Pass-1"}},
      {"bearer tokens",
       R"({"note":"Bearer abcDEF123.x"})",
       "Authorization: Bearer fgis-key-123456\nfgis-key-123456",
       "text/plain",
       {"abcDEF123", "fgis-key-123456"}},
      {"snils",
       R"({"employee":{"snils":"112-233-445 95"},"code":11223344595})",
       "СНИЛС сотрудника 112 233 445 95",
       "text/plain",
       {"112-233-445", "11223344595", "112 233 445"}},
      {"private keys", R"({"privateKey":"MIIEv-key"})", pem, "text/plain", {"MIIEv-key", "KKKKKKKK", "LASTline"}},
      {"html",
       "",
       "<html><body><p>Пароль: html-pass1</p><token>tag-secret</token><script>s='js-secret'</script>"
       "<p>ivanov@example.ru, https://h.example/x?sig=url-secret</p></body></html>",
       "text/html",
       {"html-pass1", "tag-secret", "js-secret", "ivanov@example.ru", "url-secret"}},
  };
  for (const auto& k : cases) {
    ExchangeRecorder rec;
    auto c =
        startCapture(rec, "POST", "api/v1/rpi/common/protocols?token=q-secret&id=QUERY-SECRET-1", {.json = k.request});
    http::Response r{.status = 400, .headers = {{"Content-Type", k.media}}, .body = k.reply};
    c->reply(r);
    c->finish();
    std::string captured = snapshotJSON(rec);
    EXPECT_NE(captured.find("[скрыто]"), std::string::npos) << k.name;
    for (const auto& s : k.secrets)
      EXPECT_EQ(captured.find(s), std::string::npos) << k.name << ": " << s << "\n" << captured;
    for (const char* s : {"q-secret", "QUERY-SECRET-1"})
      EXPECT_EQ(captured.find(s), std::string::npos) << k.name << ": " << s;
  }
}

TEST(Capture, ExchangeJSONRoundTrip) {
  FGISExchange e;
  e.technical = {.method = "GET", .path = "/p", .status = 200, .contentType = "application/json"};
  e.requestBody = "Тело запроса отсутствует.";
  e.sealedRequest = "MVCLIENT1.x";
  e.responseBody = "<ok>";
  std::string text = json::compact(exchangeJSON(e));
  EXPECT_EQ(text, R"({"method":"GET","path":"/p","status":200,"contentType":"application/json",)"
                  R"("requestBody":"Тело запроса отсутствует.","sealedRequest":"MVCLIENT1.x","responseBody":"<ok>"})");
  // The recorder measures the escaped compact form, as the files hold it.
  EXPECT_EQ(exchangeJSONSize(e), text.size() + 1 + 2 * 5);
  auto back = exchangeFromJSON(*json::parse(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
  EXPECT_FALSE(exchangeFromJSON(*json::parse(R"({"omitted":"x"})")));
}

TEST(Capture, ScopeFeedsTheTransportSeam) {
  Session s;
  s.fgisHeaders = {{"Authorization", "Bearer scope-key-1"}};
  ExchangeRecorder rec;
  EXPECT_EQ(startExchangeCapture(s, "GET", "x", {}), nullptr);
  {
    ExchangeScope scope(rec);
    auto c = startExchangeCapture(s, "GET", "x/scope-key-1", {});
    ASSERT_NE(c, nullptr);
  }
  EXPECT_EQ(currentExchangeRecorder(), nullptr);
  auto snap = rec.snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].technical.path, "/x/[скрыто]");
}

// The job task captures while the runner snapshots and resets: every
// snapshot stays within the bounds and no finished entry outlives a reset.
TEST(Capture, SnapshotsWhileCapturing) {
  ExchangeRecorder rec;
  std::thread job([&] {
    for (int i = 0; i < 200; ++i) {
      auto c = startCapture(rec, "GET", "api/v1/item/" + std::to_string(i));
      c->reply(http::Response{.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = "ok"});
    }
  });
  for (int i = 0; i < 100; ++i) {
    auto snap = rec.snapshot();
    EXPECT_LE(snap.size(), ExchangeRecorder::kMaxExchanges + 1);
    rec.reset();
  }
  job.join();
  rec.reset();
  EXPECT_TRUE(rec.snapshot().empty());
}

}  // namespace
}  // namespace molvex::pelorin
