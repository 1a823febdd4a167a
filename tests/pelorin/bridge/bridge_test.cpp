/*
 * Runs real bridges on loopback ports and talks to them as browser pages do, over raw HTTP and
 * WebSocket. A test usually registers its own job handlers, starts the bridge, connects a page and
 * reads the replies in the order they arrive. Promises and latches stop a handler or a callback at
 * a known point, so that the state in between (busy slots, connections, order of replies) can be
 * checked before it is let go. Job events are collected from the configuration's callback and
 * compared once the jobs have ended.
 */
#include "pelorin/bridge/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "pelorin/bridge/detail/commands.h"
#include "pelorin/bridge/detail/messages.h"
#include "pelorin/desktop/job_journal.h"
#include "pelorin/session/messages.h"
#include "pelorin/wire/messages.h"
#include "pelorin/fixture/ws_client.h"
#include "pelorin/fixture/jobs.h"

namespace molvex::pelorin {
namespace {

using namespace std::chrono_literals;

const std::string kOrigin = "http://127.0.0.1:4321";  // a test page's origin, admitted by configuration

// Port 0 lets the system pick a free port, so tests do not collide; the real one is read with
// portOf after start. Every call returns a fresh copy that a test may change before building its
// bridge.
BridgeConfig testConfig() {
  BridgeConfig c;
  c.AppVersion = "3.0.5";
  c.Root = "/tmp";
  c.Address = "127.0.0.1:0";
  c.FGISBase = "https://fgis.example/";
  c.DisableProxyFromEnvironment = true;
  c.AllowedOrigins = {kOrigin};
  return c;
}

// Call it only on a running bridge: before start the status still shows the configured port 0.
// Taking the last colon keeps IPv6 addresses working, as in "[::1]:1980".
int portOf(const Bridge& b) {
  std::string a = b.status().address;
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// A missing or malformed reply is recorded as a failure and becomes an empty object, so the
// comparisons that follow fail by themselves instead of reading an empty optional.
json::Object parse(const std::optional<std::string>& s) {
  EXPECT_TRUE(s.has_value());
  if (!s) return {};
  auto v = json::parse(*s);
  EXPECT_TRUE(v && v->isObject()) << *s;
  return v && v->isObject() ? v->asObject() : json::Object{};
}

std::string str(const json::Object& o, const char* k) {
  const json::Value* v = o.find(k);
  return v != nullptr && v->isString() ? v->asString() : "<none>";
}

// The Host value must name the port the bridge really listens on and the origin must be the
// configured one, or the upgrade is refused. On failure the null pointer is still returned.
std::unique_ptr<test::WsClient> page(int port) {
  auto c = test::WsClient::connect(port, "127.0.0.1:" + std::to_string(port), kOrigin);
  EXPECT_TRUE(c != nullptr);
  return c;
}

TEST(Bridge, StartRefusalsAndStatusWithoutRun) {
  struct Case {
    std::string address, fgis, err;
  } cases[] = {
      {"0.0.0.0:0", "", msg::kLoopbackOnly},
      {"192.168.1.10:0", "", msg::kLoopbackOnly},
      {"example.com:0", "", msg::kLoopbackOnly},
      {"1980", "", msg::kLoopbackOnly},
      {"127.0.0.1:0", "http://fgis.example/", msg::kBadFGISBase},
  };
  for (const auto& c : cases) {
    BridgeConfig cfg = testConfig();
    cfg.Address = c.address;
    // An empty fgis column keeps the valid base of testConfig, so the address is the only thing
    // wrong in that row.
    if (!c.fgis.empty()) cfg.FGISBase = c.fgis;
    Bridge b(cfg);
    auto r = b.start();
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(r.error().text(), c.err);
    // A refused start leaves the status as it was before: not running, with the address exactly as
    // configured, even when that is just "1980".
    EXPECT_EQ(json::write(b.status().toJSON()),
              R"({"minimumServer9":"9.0.1033","minimumServer10":"10.0.0033","running":false,"address":")" + c.address +
                  R"(","browsers":0,"activeJobs":0,"authorizing":false,"connections":[]})");
  }
  for (const char* ok : {"localhost:0", "[::1]:0"}) {
    BridgeConfig cfg = testConfig();
    cfg.Address = ok;
    Bridge b(cfg);
    EXPECT_TRUE(b.start()) << ok;
    EXPECT_TRUE(b.status().running);
  }
}

TEST(Bridge, PortTakenAndRestart) {
  Bridge a(testConfig());
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.start());  // running: nothing changes
  const std::string addr = a.status().address;
  BridgeConfig cfg = testConfig();
  cfg.Address = addr;
  Bridge b(cfg);
  auto r = b.start();
  ASSERT_FALSE(r);
  // The system's error number has to survive beside the translated text, so a caller can tell a
  // taken port from other failures.
  EXPECT_EQ(r.error().sysErrno(), EADDRINUSE);
  EXPECT_EQ(r.error().text(), "прослушивание " + addr + ": адрес уже используется");
  ASSERT_TRUE(a.close());
  EXPECT_FALSE(a.status().running);
  // The same object that failed to start succeeds once the port is free, so a failed start must
  // leave nothing behind that blocks the next one.
  EXPECT_TRUE(b.start());
}

TEST(Bridge, RefusedUpgradesGet403) {
  Bridge b(testConfig());
  ASSERT_TRUE(b.start());
  int port = portOf(b);
  std::string host = "127.0.0.1:" + std::to_string(port);
  // Builds a complete upgrade request. hostLine brings its own line ends and may carry further
  // headers, as a case below does with Content-Length; each origin gets a header line of its own,
  // and an empty list sends none.
  auto head = [&](std::string target, std::string hostLine, std::vector<std::string> origins) {
    std::string r = "GET " + target + " HTTP/1.1\r\n" + hostLine +
                    "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    for (const auto& o : origins) r += "Origin: " + o + "\r\n";
    return r + "\r\n";
  };
  // The length counts UTF-8 bytes, not letters: 29 Cyrillic letters at 2 bytes make 58, and two
  // spaces and the line end bring it to 61. Changing the text means changing this number.
  const std::string forbidden =
      "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\nContent-Length: 61\r\n\r\nлокальное подключение запрещено\n";
  // Each row spoils one thing in a request that would otherwise be admitted: origin, host, port,
  // target, or the number of origins. The last row puts two origins into a single header line.
  struct Case {
    std::string request;
  } cases[] = {
      {head("/", "Host: " + host + "\r\n", {"https://evil.example"})},
      {head("/", "Host: evil.example:" + std::to_string(port) + "\r\n", {kOrigin})},
      {head("/", "Host: 127.0.0.1\r\n", {kOrigin})},
      {head("/", "Host: 127.0.0.1:" + std::to_string(port + 1) + "\r\n", {kOrigin})},
      {head("/?", "Host: " + host + "\r\n", {kOrigin})},
      {head("/other", "Host: " + host + "\r\n", {kOrigin})},
      {head("/", "Host: " + host + "\r\n", {})},
      {head("/", "Host: " + host + "\r\n", {kOrigin, kOrigin})},
      {head("/", "Host: " + host + "\r\n", {kOrigin + ", https://other.example"})},
  };
  for (const auto& c : cases) EXPECT_EQ(test::rawExchange(port, c.request), forbidden) << c.request;
  // A request with a body gets the same reply, its body short, long or
  // sent in chunks.
  const std::string post = "POST / HTTP/1.1\r\nHost: " + host + "\r\nOrigin: https://evil.example\r\n";
  // Closing a TCP connection while input is still unread can make the system reset it, and the
  // client may then lose a reply already sent. The 900000-byte body shows that the refusal still
  // arrives whole.
  for (const std::string& body :
       {post + "Content-Length: 11\r\n\r\nhello world",
        post + "Content-Length: 900000\r\n\r\n" + std::string(900000, 'x'),
        post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
        head("/", "Host: " + host + "\r\nContent-Length: 5\r\n", {"https://evil.example"}) + "hello"})
    EXPECT_EQ(test::rawExchange(port, body), forbidden) << body.substr(0, 120);

  // The admitted head upgrades; a plain GET that passes admission gets the
  // WebSocket layer's own refusal.
  std::string ok = test::rawExchange(port, head("/", "Host: localhost:" + std::to_string(port) + "\r\n", {kOrigin}));
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 101")) << ok;
  std::string plain =
      test::rawExchange(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + kOrigin + "\r\n\r\n");
  // Only the class of the status is compared, since the exact reply belongs to the WebSocket
  // layer.
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 4")) << plain;
  EXPECT_EQ(plain.find("101"), std::string::npos);
  // Oversized heads are dropped.
  std::string big =
      test::rawExchange(port, "GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Pad: " + std::string(17000, 'a') + "\r\n\r\n");
  // The request has no Origin, so had it reached admission the answer would be the 403 text. Empty
  // means the connection ended without any reply.
  EXPECT_EQ(big, "");

  EXPECT_EQ(test::WsClient::connect(port, host, "https://evil.example"), nullptr);
}

TEST(Bridge, ImmediateCommandsAndMalformedInput) {
  Bridge b(testConfig());
  ASSERT_TRUE(b.start());
  int port = portOf(b);
  auto c = page(port);
  ASSERT_TRUE(c);

  // The tag is trimmed before it is echoed: " A_1-b " returns as "A_1-b".
  ASSERT_TRUE(c->send(R"({"cmd":"getStatus","attemptId":" A_1-b "})"));
  auto m = c->receive();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, R"({"appVersion":"3.0.5","attemptId":"A_1-b","cmd":"changeStatus","connect":false,"version":58})");
  EXPECT_EQ(b.status().browsers, 1);

  // The first three are valid JSON but not objects, and "{} {}" has data after the object. All go
  // over one connection, so a bad message must not cost the page its connection.
  for (const char* bad : {"[1]", "null", "5", "{} {}", "{", "\"cmd\"", ""}) {
    ASSERT_TRUE(c->send(bad));
    EXPECT_EQ(c->receive(), R"({"cmd":"error","mess":"Некорректная команда агента"})") << bad;
  }
  ASSERT_TRUE(c->send(R"({"cmd":"getStatus"})", true));  // binary frames are read alike
  EXPECT_EQ(str(parse(c->receive()), "cmd"), "changeStatus");

  // No job is registered on this bridge, so sendProt, connect and getDrafts are as unknown as
  // "nonsense". The number 12 is echoed as text, while a tag that is too long or holds a dot or
  // blank is dropped and the error still sent.
  struct Case {
    std::string in, attempt;
  } cases[] = {
      {R"({"cmd":"nonsense","attemptId":12})", "12"},
      {R"({"cmd":"sendProt","attemptId":")" + std::string(81, 'a') + "\"}", "<none>"},
      {R"({"cmd":"connect","attemptId":"a.b"})", "<none>"},
      {R"({"cmd":"getDrafts","attemptId":"x y"})", "<none>"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(c->send(k.in));
    auto reply = parse(c->receive());
    EXPECT_EQ(str(reply, "cmd"), "error") << k.in;
    EXPECT_EQ(str(reply, "mess"), msg::kUnknownCommand) << k.in;
    EXPECT_EQ(str(reply, "attemptId"), k.attempt) << k.in;
  }
  ASSERT_TRUE(c->send(R"({"cmd":"disconnect","attemptId":"d"})"));
  EXPECT_EQ(*c->receive(),
            R"({"appVersion":"3.0.5","attemptId":"d","cmd":"changeStatus","connect":false,"version":58})");
  ASSERT_TRUE(c->send(R"({"cmd":"stop"})"));  // no reply
  // Since stop sends nothing, the next message read must be the answer to this command; an
  // unexpected reply to stop would be read here instead.
  ASSERT_TRUE(c->send(R"({"cmd":"removeKey"})"));
  EXPECT_EQ(str(parse(c->receive()), "cmd"), "changeStatus");
}

TEST(Bridge, MessageSizeLimit) {
  Bridge b(testConfig());
  ASSERT_TRUE(b.start());
  int port = portOf(b);
  auto c = page(port);
  std::string prefix = R"({"cmd":"getStatus","pad":")";
  // The 2 subtracted are the closing quote and brace, which makes the message exactly 1 MiB
  // (1048576 bytes), the largest one accepted. The blank added later leaves the JSON valid, so
  // size alone can be the reason for the close; 1009 is the WebSocket code for a message too big.
  std::string exact = prefix + std::string(1048576 - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1048576u);
  ASSERT_TRUE(c->send(exact));
  EXPECT_EQ(str(parse(c->receive()), "cmd"), "changeStatus");
  ASSERT_TRUE(c->send(exact + " "));
  EXPECT_FALSE(c->receive().has_value());
  EXPECT_EQ(c->closeCode(), 1009);
}

// A stand-in "connect" and job handlers exercise the admission of jobs, held
// messages and the end of a run.
struct FakeJobs {
  std::atomic<int> started{0};
  std::atomic<bool> captureBound{false};
  std::promise<void> release;
  // Must stay declared after release, because members are initialized in that order and this one
  // takes its future.
  std::shared_future<void> released = release.get_future().share();

  // The getDrafts handler keeps a pointer to this object, so none of its jobs may still be running
  // when the object is destroyed. Call it before start; a test may register its own handler under
  // the same name afterwards to replace one of these.
  void install(Bridge& b) {
    b.registerJob("connect", test::handledBy("connect", [](JobContext& job) -> Result<void> {
                    auto s = std::make_shared<Session>();
                    s->API = "https://lab.example.org/api/";
                    s->Organization = Message{{"id", 7}, {"name", "Лаборатория"}, {"documentNumber", "RA.1"}};
                    // The reply goes out only if the bridge took the session, so a page that reads
                    // "connect":true really has one.
                    if (job.adoptSession(s))
                      job.emit(statusMessage(job.config.AppVersion, s.get(), job.attempt, false));
                    return {};
                  }));
    b.registerJob("getDrafts", test::handledBy("getDrafts", [this](JobContext& job) -> Result<void> {
                    // Stored before the first message is sent, so a test that has received the
                    // editMessage can read it without waiting.
                    captureBound = job.exchanges != nullptr && currentExchangeRecorder() == job.exchanges;
                    ++started;
                    job.emit(Message{{"cmd", "editMessage"}, {"mess", "идёт"}});
                    job.emit(Message{{"cmd", "getDrafts"}, {"status", "loaded"}});
                    // Waking every 10 ms lets the job notice that it was cancelled even if release
                    // is never set, which is how the closing test ends it.
                    while (released.wait_for(10ms) != std::future_status::ready && !job.ctx.done()) {
                    }
                    return job.ctx.check();
                  }));
    b.registerJob("sendProt",
                  test::handledBy("sendProt", [](JobContext& job) -> Result<void> { return fail("отказ ФГИС"); }));
  }
};

TEST(Bridge, JobsThroughTheCommandTable) {
  Bridge b(testConfig());
  FakeJobs jobs;
  jobs.install(b);
  ASSERT_TRUE(b.start());
  int port = portOf(b);
  auto c = page(port);

  // Nobody has connected yet, so the job is refused before its handler runs, and the refusal still
  // carries the page's tag.
  ASSERT_TRUE(c->send(R"({"cmd":"getDrafts","attemptId":"g"})"));
  auto r = parse(c->receive());
  EXPECT_EQ(str(r, "mess"), msg::kNoSession);
  EXPECT_EQ(str(r, "attemptId"), "g");

  ASSERT_TRUE(c->send(R"({"cmd":"connect","attemptId":"c1"})"));
  r = parse(c->receive());
  EXPECT_EQ(str(r, "cmd"), "changeStatus");
  EXPECT_EQ(json::write(*r.find("info")), R"({"id":7,"name":"Лаборатория","number":"RA.1"})");
  auto st = b.status();
  ASSERT_EQ(st.connections.size(), 1u);
  EXPECT_EQ(st.connections[0].server, "https://lab.example.org");
  EXPECT_EQ(st.connections[0].sessionId.size(), 26u);

  // A running job: progress goes at once, the held message after the end.
  ASSERT_TRUE(c->send(R"({"cmd":"getDrafts","attemptId":"g2"})"));
  EXPECT_EQ(str(parse(c->receive()), "cmd"), "editMessage");
  EXPECT_TRUE(jobs.captureBound);  // the job's FGIS exchanges are recorded for its events
  ASSERT_TRUE(c->send(R"({"cmd":"getDrafts","attemptId":"g3"})"));
  // This is the same page asking again, so even a reading job is refused while the page's first
  // one runs.
  EXPECT_EQ(str(parse(c->receive()), "mess"), msg::kBusy);
  EXPECT_EQ(b.status().activeJobs, 1);
  // A restart cannot be reserved while a job is active, or the update would cut that job off.
  EXPECT_FALSE(b.reserveRestart());
  ASSERT_TRUE(c->send(R"({"cmd":"stop","operation":"sendProt"})"));  // names neither the job nor a chain
  jobs.release.set_value();
  r = parse(c->receive());
  EXPECT_EQ(str(r, "cmd"), "getDrafts");
  EXPECT_EQ(str(r, "status"), "loaded");

  // A failing writer: the error reply carries the handler's text.
  ASSERT_TRUE(c->send(R"({"cmd":"sendProt","attemptId":"s"})"));
  r = parse(c->receive());
  EXPECT_EQ(str(r, "mess"), "отказ ФГИС");
  EXPECT_EQ(str(r, "attemptId"), "s");

  // The update reservation refuses jobs and ignores status checks.
  for (int i = 0; i < 50 && !b.reserveRestart(); ++i) std::this_thread::sleep_for(100ms);
  // The reservation is taken by the condition of the loop above and stays in force until
  // releaseRestart. This job is refused because of it, not because another job is running.
  ASSERT_TRUE(c->send(R"({"cmd":"sendProt","attemptId":"u"})"));
  EXPECT_EQ(str(parse(c->receive()), "mess"), msg::kUpdating);
  b.releaseRestart();
  ASSERT_TRUE(c->send(R"({"cmd":"getStatus","attemptId":"q"})"));
  r = parse(c->receive());
  EXPECT_EQ(r.find("connect")->asBool(), true);
  ASSERT_TRUE(c->send(R"({"cmd":"disconnect"})"));
  EXPECT_EQ(parse(c->receive()).find("connect")->asBool(), false);
  EXPECT_TRUE(b.status().connections.empty());
}

TEST(Bridge, CloseEndsPeersAndJobs) {
  Bridge b(testConfig());
  FakeJobs jobs;
  jobs.install(b);
  ASSERT_TRUE(b.start());
  int port = portOf(b);
  auto c = page(port);
  ASSERT_TRUE(c->send(R"({"cmd":"connect"})"));
  ASSERT_TRUE(c->receive());
  // The release promise is never set in this test, so only the cancellation done by close can end
  // the job.
  ASSERT_TRUE(c->send(R"({"cmd":"getDrafts"})"));
  ASSERT_TRUE(c->receive());
  // Two closes overlap on purpose: both must return success, whichever of them does the work.
  std::thread second([&] { EXPECT_TRUE(b.close()); });
  EXPECT_TRUE(b.close());
  second.join();
  EXPECT_FALSE(c->receive(3000).has_value());
  auto s = b.status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.browsers, 0);
  EXPECT_TRUE(b.reserveRestart());  // not running: always free
  // The reservation just taken does not stop the bridge from starting again.
  EXPECT_TRUE(b.start());
}

TEST(Bridge, ProxySwitch) {
  Bridge b(testConfig());
  ASSERT_TRUE(b.start());
  int persisted = 0;
  auto persist = [&]() -> Result<void> {
    ++persisted;
    return {};
  };
  // A rejected address must fail before persist is called, which the count of 0 below confirms for
  // both the wrong scheme and the path.
  auto r = b.setProxy("ftp://proxy.local:21", persist);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), msg::kProxyScheme);
  r = b.setProxy("http://proxy.local/path", persist);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), msg::kBadProxy);
  EXPECT_EQ(persisted, 0);
  // Saving comes before the switch: when persist fails, the old proxy (here none) stays in use, so
  // the running settings never get ahead of the saved ones.
  r = b.setProxy("http://u:p@proxy.local:3128", [] { return Result<void>(fail("не сохранено")); });
  ASSERT_FALSE(r);
  EXPECT_EQ(b.httpSettings().Proxy, "");
  ASSERT_TRUE(b.setProxy("socks5h://u:p@proxy.local:1080", persist));
  EXPECT_EQ(b.httpSettings().Proxy, "socks5h://u:p@proxy.local:1080");
  ASSERT_TRUE(b.setProxy("socks5h://u:p@proxy.local:1080", persist));  // unchanged: persist only
  // One call for the change and one for the repeated value; the failed save used a callback of its
  // own and is not counted.
  EXPECT_EQ(persisted, 2);
}

}  // namespace
}  // namespace molvex::pelorin

namespace molvex::pelorin {
namespace {

// A page that takes no message loses its connection once a write has waited
// for 5 s; its job ends with it.
TEST(Bridge, StalledPageIsDropped) {
  Bridge b(testConfig());
  FakeJobs jobs;
  jobs.install(b);
  b.registerJob("getStaff", test::handledBy("getStaff", [&](JobContext& job) -> Result<void> {
                  // 200 messages of 512 KiB come to 100 MiB, meant to overfill the socket buffers
                  // between bridge and page so that a write has to wait. Without that the page
                  // would never count as stalled.
                  const Message big{{"cmd", "setData"}, {"val", std::string(512 << 10, 'x')}};
                  for (int i = 0; i < 200 && !job.ctx.done(); ++i) job.emit(big);
                  return job.ctx.check();
                }));
  ASSERT_TRUE(b.start());
  int port = portOf(b);
  auto c = page(port);
  ASSERT_TRUE(c->send(R"({"cmd":"connect"})"));
  ASSERT_TRUE(c->receive());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(c->send(R"({"cmd":"getStaff"})"));
  // The page reads nothing now.
  while (b.status().browsers != 0 && std::chrono::steady_clock::now() - t0 < 30s) std::this_thread::sleep_for(50ms);
  auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(b.status().browsers, 0);
  // The bound sits a second below the 5 s limit to allow for timing; a page dropped much earlier
  // would mean that slow readers lose their connection too soon.
  EXPECT_GE(waited, 4s);
  for (int i = 0; i < 100 && b.status().activeJobs != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b.status().activeJobs, 0);
}

}  // namespace
}  // namespace molvex::pelorin

namespace molvex::pelorin {
namespace {

// The job reports the bridge gives the window service.
struct EventLog {
  // Events may arrive on the bridge's threads while the test thread reads them, so both sides take
  // the lock.
  std::mutex mu;
  std::vector<Event> events;
  // Call it before the bridge is built from the configuration. The callback keeps a pointer to
  // this log, so the log must outlive the bridge, and Journals is made from OnEvent, which
  // therefore has to be set first.
  void install(BridgeConfig& c) {
    c.OnEvent = [this](const Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
    c.Journals = jobJournals(c.OnEvent);  // the rows as the window service makes them
  }
  // Returns a copy and removes nothing, so a second call gives the earlier events again.
  std::vector<Event> take() {
    std::lock_guard lock(mu);
    return events;
  }
};

// Opens when counted down; waits without polling.
struct Latch {
  std::promise<void> p;
  std::shared_future<void> f = p.get_future().share();
  // May be called once only: setting a promise a second time throws.
  void open() { p.set_value(); }
  // Returns true once opened and false if the context ends first. It looks at the context every 20
  // ms, so a cancelled job does not hang here.
  bool wait(const Context& ctx) {
    while (f.wait_for(20ms) != std::future_status::ready)
      if (ctx.done()) return false;
    return true;
  }
};

// Needs a "connect" handler, such as the one FakeJobs installs. The reply to connect is consumed
// here, so the next message read belongs to the test's own command; any failure gives null.
std::unique_ptr<test::WsClient> connectedPage(int port) {
  auto c = page(port);
  if (!c || !c->send(R"({"cmd":"connect"})")) return nullptr;
  auto r = c->receive();
  if (!r || r->find("\"connect\":true") == std::string::npos) return nullptr;
  return c;
}

TEST(BridgeJobs, OneWriterOnTheWholeBridgeWhileReadersRun) {
  BridgeConfig cfg = testConfig();
  EventLog log;
  log.install(cfg);
  Bridge b(cfg);
  FakeJobs fakes;
  fakes.install(b);
  // writing tells the test that the writer holds its slot, and release lets it finish. Without the
  // first, the refusals below could race with the start of the job.
  Latch writing, release;
  b.registerJob("sendProt", test::handledBy("sendProt", [&](JobContext& job) -> Result<void> {
                  writing.open();
                  if (!release.wait(job.ctx)) return job.ctx.check();
                  job.emit(Message{{"cmd", "protocolResult"},
                                   {"id", 5},
                                   {"ok", true},
                                   {"message", "Отправлен"},
                                   {"_technical", json::Object{{"method", "POST"}, {"path", "/x"}}}});
                  return {};
                }));
  // Replaces the handler of FakeJobs, which would wait for a release this test never gives.
  b.registerJob("getDrafts", test::handledBy("getDrafts", [](JobContext& job) -> Result<void> {
                  job.emit(Message{{"cmd", "getDrafts"}, {"status", "loaded"}, {"rows", json::Array{}}});
                  return {};
                }));
  for (const char* other : {"importSI", "sendOtherData"})
    b.registerJob(other, test::handledBy(other, [](JobContext& job) -> Result<void> {
                    job.emit(Message{{"cmd", "setData"}, {"tab", job.name}});
                    return {};
                  }));
  ASSERT_TRUE(b.start());
  const int port = portOf(b);
  auto first = connectedPage(port);
  auto second = connectedPage(port);
  ASSERT_TRUE(first && second);

  ASSERT_TRUE(first->send(R"({"cmd":"sendProt","list":[5],"attemptId":"a"})"));
  ASSERT_TRUE(writing.wait(Context::background()));
  // The refused writers come from the other page and include different commands, which shows that
  // the slot belongs to the whole bridge and not to a page or a command.
  for (const char* writer :
       {R"({"cmd":"sendProt","list":["7",7,"07",-1],"attemptId":"b"})",
        R"({"cmd":"importSi","list":[3],"attemptId":"b"})", R"({"cmd":"sendOtherData","attemptId":"b"})"}) {
    ASSERT_TRUE(second->send(writer));
    auto r = parse(second->receive());
    EXPECT_EQ(str(r, "cmd"), "error") << writer;
    EXPECT_EQ(str(r, "mess"), msg::kBusy) << writer;
    EXPECT_EQ(str(r, "attemptId"), "b") << writer;
  }
  // A reading job of the other page runs meanwhile.
  ASSERT_TRUE(second->send(R"({"cmd":"getDrafts","attemptId":"r"})"));
  auto drafts = parse(second->receive());
  EXPECT_EQ(str(drafts, "cmd"), "getDrafts");
  EXPECT_EQ(str(drafts, "status"), "loaded");
  // Only the writer is left: "loaded" is a held message, so by the time it was read the reading
  // job had already ended.
  EXPECT_EQ(b.status().activeJobs, 1);

  release.open();
  auto result = parse(first->receive());
  EXPECT_EQ(str(result, "cmd"), "protocolResult");
  // The technical details are there for the journal and must not reach the page.
  EXPECT_FALSE(result.contains("_technical"));
  // The result can reach the page before the job is counted out, so the test waits up to 2 s for
  // the slot before sending the next writer.
  for (int i = 0; i < 200 && b.status().activeJobs != 0; ++i) std::this_thread::sleep_for(10ms);
  // The writer's slot is free again.
  ASSERT_TRUE(second->send(R"({"cmd":"sendOtherData","attemptId":"c"})"));
  auto admitted = parse(second->receive());
  EXPECT_EQ(str(admitted, "cmd"), "setData");
  EXPECT_EQ(str(admitted, "tab"), "sendOtherData");

  // The refused writers left not-started rows: one per unique listed id.
  std::vector<std::string> refused, results;
  for (const auto& e : log.take()) {
    if (e.NotStarted)
      refused.push_back(e.Command + ":" + std::to_string(e.ProtocolID) + ":" + std::to_string(e.ExternalID) + ":" +
                        e.Level + ":" + e.Text);
    if (e.Command == "sendProt" && e.ProtocolID == 5) results.push_back(e.Level + ":" + e.Text);
  }
  // In ["7",7,"07",-1] the first two are the same id and the others give no row, which leaves one
  // row for 7. The ids of importSI land in ExternalID instead of ProtocolID, and sendOtherData
  // listed nothing, so it has no row.
  EXPECT_EQ(refused, (std::vector<std::string>{"sendProt:7:0:warning:" + std::string(msg::kBusy),
                                               "importSI:0:3:warning:" + std::string(msg::kBusy)}));
  EXPECT_EQ(results, (std::vector<std::string>{"success:Отправлен"}));
}

// A refusal whose rows the window service is slow to journal: the page's
// next command waits for the refusal's reply, and the other pages are
// answered meanwhile.
TEST(BridgeJobs, SlowJournalOfARefusalKeepsThePageInOrder) {
  Latch journaled, writing, release;  // outlive the bridge's tasks
  std::atomic<int> waiting{0};
  BridgeConfig cfg = testConfig();
  // Only events of refused jobs block, so the connects and the running writer are not held up by
  // this callback.
  cfg.OnEvent = [&](const Event& e) {
    if (!e.NotStarted) return;
    ++waiting;
    journaled.wait(Context::background());
  };
  cfg.Journals = jobJournals(cfg.OnEvent);
  Bridge b(cfg);
  FakeJobs fakes;
  fakes.install(b);
  b.registerJob("sendProt", test::handledBy("sendProt", [&](JobContext& job) -> Result<void> {
                  writing.open();
                  release.wait(job.ctx);
                  return job.ctx.check();
                }));
  ASSERT_TRUE(b.start());
  const int port = portOf(b);
  auto writer = connectedPage(port);
  auto refused = connectedPage(port);
  auto other = page(port);
  ASSERT_TRUE(writer && refused && other);
  ASSERT_TRUE(writer->send(R"({"cmd":"sendProt","list":[5]})"));
  ASSERT_TRUE(writing.wait(Context::background()));

  ASSERT_TRUE(refused->send(R"({"cmd":"sendProt","list":[7],"attemptId":"r"})"));
  // Sent while the refusal before it is still being journaled. It must wait its turn, or the page
  // would see the replies to its two commands swapped.
  ASSERT_TRUE(refused->send(R"({"cmd":"disconnect","attemptId":"d"})"));
  for (int i = 0; i < 500 && waiting == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(waiting, 1);
  // These answers arrive while the callback is blocked, so the bridge must not hold its lock while
  // it journals.
  for (const char* cmd : {R"({"cmd":"getStatus","attemptId":"o"})", R"({"cmd":"disconnect","attemptId":"o"})"}) {
    ASSERT_TRUE(other->send(cmd));
    EXPECT_EQ(str(parse(other->receive()), "attemptId"), "o") << cmd;
  }
  std::this_thread::sleep_for(100ms);
  // The two are the writer and the refused page; the third page never sent connect. The pause
  // before this gives a disconnect taken too early time to show.
  EXPECT_EQ(b.status().connections.size(), 2u);  // the disconnect has not been taken yet

  journaled.open();
  auto first = parse(refused->receive());
  EXPECT_EQ(str(first, "mess"), msg::kBusy);
  EXPECT_EQ(str(first, "attemptId"), "r");
  auto second = parse(refused->receive());
  EXPECT_EQ(str(second, "cmd"), "changeStatus");
  EXPECT_EQ(str(second, "attemptId"), "d");
  EXPECT_EQ(b.status().connections.size(), 1u);
  // The writer is kept busy until the end, so the refusal could not turn into an admitted job
  // halfway through.
  release.open();
}

// While the bridge's lock is held (a proxy switch saving its settings), a
// page's input that needs no lock is answered at once, and every command
// that needs it (a large one decoded first, the immediate commands, an
// unknown one) is answered after the hold, in the order the page sent it.
TEST(Bridge, CommandsBehindTheHeldLockKeepThePagesOrder) {
  Bridge b(testConfig());
  FakeJobs fakes;
  fakes.install(b);
  ASSERT_TRUE(b.start());
  const int port = portOf(b);
  const std::string bad = R"({"cmd":"error","mess":"Некорректная команда агента"})";
  auto held = connectedPage(port);
  auto other = page(port);
  ASSERT_TRUE(held && other);
  ASSERT_TRUE(other->send("x"));
  ASSERT_EQ(other->receive(), bad);  // its reading has begun

  Latch saving, saved;
  // The callback runs under the bridge's lock and waits for saved. The future of std::async waits
  // for its thread when destroyed, so leaving the test before saved is opened would hang; that is
  // why the checks up to there are EXPECT and not ASSERT.
  auto switched = std::async(std::launch::async, [&] {
    return b.setProxy("http://proxy.local:3128", [&]() -> Result<void> {
      saving.open();
      saved.wait(Context::background());
      return {};
    });
  });
  ASSERT_TRUE(saving.wait(Context::background().withTimeout(30s)));
  // Until the hold ends nothing may leave the test early.
  EXPECT_TRUE(other->send("x"));
  EXPECT_EQ(other->receive(), bad);

  const std::string large = R"({"cmd":"nope","attemptId":"a1","pad":")" + std::string(100 << 10, 'x') + "\"}";
  // An empty reply means that none is expected. The malformed "x" needs no lock, yet its answer
  // must still come after that of the large command sent before it, since one page's replies keep
  // their order.
  struct Case {
    std::string in, reply;
  } cases[] = {
      {large, R"({"attemptId":"a1","cmd":"error","mess":"неизвестная команда Pelorin"})"},
      {"x", bad},
      {R"({"cmd":"stop"})", ""},  // no reply
      {R"({"cmd":"nope","attemptId":"a2"})",
       R"({"attemptId":"a2","cmd":"error","mess":"неизвестная команда Pelorin"})"},
      {R"({"cmd":"disconnect","attemptId":"a3"})",
       R"({"appVersion":"3.0.5","attemptId":"a3","cmd":"changeStatus","connect":false,"version":58})"},
      {R"({"cmd":"getStatus","attemptId":"a4"})",
       R"({"appVersion":"3.0.5","attemptId":"a4","cmd":"changeStatus","connect":false,"version":58})"},
      {R"({"cmd":"removeKey","attemptId":"a5"})",
       R"({"appVersion":"3.0.5","attemptId":"a5","cmd":"changeStatus","connect":false,"version":58})"},
  };
  // Everything is sent while the lock is still held, so the order of the replies cannot come from
  // the timing of the sends.
  for (const auto& c : cases) EXPECT_TRUE(held->send(c.in));
  EXPECT_TRUE(other->send(R"({"cmd":"getStatus","attemptId":"b1"})"));
  saved.open();
  ASSERT_TRUE(switched.get());
  // A stray answer to stop or a swapped pair would shift every later comparison. The getStatus
  // tagged a4 reports "connect":false because the disconnect before it has already taken effect.
  for (const auto& c : cases) {
    if (!c.reply.empty()) {
      EXPECT_EQ(held->receive(), c.reply) << c.in.substr(0, 60);
    }
  }
  EXPECT_EQ(str(parse(other->receive()), "attemptId"), "b1");
  EXPECT_TRUE(b.status().connections.empty());
}

TEST(BridgeJobs, ProgressResultsAndTheFinalReport) {
  BridgeConfig cfg = testConfig();
  EventLog log;
  log.install(cfg);
  Bridge b(cfg);
  FakeJobs fakes;
  fakes.install(b);
  // Four messages go out but only two of them make rows: the second has no text and a proc of 101,
  // and the last repeats the result of 8, whose first report stands.
  b.registerJob("publicPro", test::handledBy("publicPro", [](JobContext& job) -> Result<void> {
                  job.emit(Message{{"cmd", "editMessage"}, {"messID", "m1"}, {"mess", "Шаг &amp; 1"}, {"proc", "50"}});
                  job.emit(Message{{"cmd", "editMessage"}, {"messID", "m1"}, {"proc", 101}});
                  job.emit(Message{{"cmd", "protocolResult"}, {"id", 8}, {"ok", false}, {"message", "Отказ"}});
                  job.emit(Message{{"cmd", "protocolResult"}, {"id", 8}, {"ok", true}});  // already reported
                  return {};
                }));
  ASSERT_TRUE(b.start());
  auto c = connectedPage(portOf(b));
  ASSERT_TRUE(c);
  // The handler never reports on 9, so when the job ends the bridge adds a warning row for it,
  // marked uncertain.
  ASSERT_TRUE(c->send(R"({"cmd":"publicPro","list":[8,9],"messID":"m1"})"));
  // All four messages reach the page, including those that add no row to the journal.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c->receive());
  for (int i = 0; i < 200 && b.status().activeJobs != 0; ++i) std::this_thread::sleep_for(10ms);
  std::vector<std::string> seen;
  // One line per event: level, text, progress or "-", external id, then "u" for uncertain and "b"
  // for the end of the batch.
  for (const auto& e : log.take())
    seen.push_back(e.Level + "|" + e.Text + "|" + (e.Progress ? std::to_string(*e.Progress) : "-") + "|" +
                   std::to_string(e.ExternalID) + "|" + (e.Uncertain ? "u" : "") + (e.BatchFinished ? "b" : ""));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "||-|0|",                  // started
                      "progress|Шаг & 1|50|0|",  // progress with the decoded text
                      "danger|Отказ|-|8|",       // the result of 8
                      "warning|По протоколу не получен результат. Проверьте его состояние|-|9|u",
                      "success|Шаг & 1|-|0|b",  // the end of the batch
                  }));
}

// A new command is one table entry and its handler, nothing else: the
// scratch command below is registered through the table alone and driven
// over the real bridge. Its handler works on a thread of its own started
// with boundThread; the exchange recorded there reaches the job's row.
TEST(BridgeJobs, ScratchCommandThroughTheTableAlone) {
  BridgeConfig cfg = testConfig();
  EventLog log;
  log.install(cfg);
  Bridge b(cfg);
  FakeJobs fakes;
  fakes.install(b);
  JobTable table;
  // run is the handler, and completes names the message that ends the command, which is held back
  // until the job is over.
  table.jobs["scratchCount"] = JobSpec{
      .run = [](JobContext& job) -> Result<void> {
        bool bound = false, plainBound = true;
        // The current recorder belongs to a thread. boundThread carries the job's recorder over to
        // the new thread, while the plain std::thread below starts without one.
        std::thread worker = boundThread(job, [&] {
          bound = job.exchanges != nullptr && currentExchangeRecorder() == job.exchanges;
          auto capture = ExchangeCapture::start(currentExchangeRecorder(), {}, "GET", "api/v1/scratch", {});
          if (capture) capture->finish();
        });
        // The threads write to local variables by reference, so both must be joined before the
        // values are read and before the handler returns.
        worker.join();
        std::thread plain([&] { plainBound = currentExchangeRecorder() != nullptr; });
        plain.join();
        job.emit(Message{{"cmd", "editMessage"}, {"mess", "Посчитано"}, {"color", "success"}});
        job.emit(Message{{"cmd", "scratchCount"}, {"bound", bound}, {"plainBound", plainBound}});
        return {};
      },
      .completes = completedBy({"scratchCount"}),
  };
  // The table is added to the handlers already registered: the connect of FakeJobs still works
  // afterwards.
  b.registerJobs(std::move(table));
  ASSERT_TRUE(b.start());
  auto c = connectedPage(portOf(b));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->send(R"({"cmd":"scratchCount","attemptId":"z"})"));
  auto progress = parse(c->receive());
  EXPECT_EQ(str(progress, "cmd"), "editMessage");
  auto done = parse(c->receive());  // held until the job's slot is free
  EXPECT_EQ(str(done, "cmd"), "scratchCount");
  EXPECT_EQ(json::write(*done.find("bound")), "true");
  EXPECT_EQ(json::write(*done.find("plainBound")), "false");  // a thread of its own has no capture
  for (int i = 0; i < 200 && b.status().activeJobs != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(b.status().activeJobs, 0);

  std::vector<Event> rows;
  // Rows without text, such as the one for the start of a job, are left out, so just the row with
  // the handler's message remains.
  for (const auto& e : log.take())
    if (e.Command == "scratchCount" && !e.Text.empty()) rows.push_back(e);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Level, "success");
  EXPECT_EQ(rows[0].Text, "Посчитано");
  EXPECT_EQ(rows[0].Journal, JournalKind::Job);
  // The exchange recorded on the worker thread is attached to the job's row, and its path has
  // gained a leading slash: "api/v1/scratch" became "/api/v1/scratch".
  ASSERT_EQ(rows[0].Exchanges.size(), 1u);
  EXPECT_EQ(rows[0].Exchanges[0].technical.method, "GET");
  EXPECT_EQ(rows[0].Exchanges[0].technical.path, "/api/v1/scratch");
}

}  // namespace
}  // namespace molvex::pelorin
