#include "platform/http/http.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/fs/fs.h"
#include "base/json.h"
#include "fakes/test_peers.h"
#include "platform/http/detail/libcurl.h"
#include "support/tempdir.h"

namespace molvex::http {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Client> trustingClient(std::optional<ProxyOptions> proxy = {}) {
  auto pem = fs::readFile(test::testCA().file("ca.pem"));
  EXPECT_TRUE(pem);
  auto c = Client::create({.proxy = std::move(proxy), .extraRootsPEM = *pem});
  EXPECT_TRUE(c) << c.error().text();
  return *c;
}

json::Value bodyJSON(const Response& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v ? *v : json::Value();
}

class HTTPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_ = new test::PythonPeer("server");
    plain_ = new test::PythonPeer("");
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete plain_;
  }
  static test::PythonPeer* tls_;
  static test::PythonPeer* plain_;
};
test::PythonPeer* HTTPTest::tls_ = nullptr;
test::PythonPeer* HTTPTest::plain_ = nullptr;

TEST_F(HTTPTest, ExtraRootsAreTrustedAndHeadersGoAsGiven) {
  auto c = trustingClient();
  Request req{.method = "POST", .url = tls_->base() + "/echo?x=1", .body = std::string("{\"a\":1}")};
  req.headers = {
      {"Content-Type", "application/json"}, {"Accept", "application/json, text/plain, */*"}, {"Orgid", "17"}};
  auto r = c->send(Context::background(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "application/json");
  json::Value v = bodyJSON(*r);
  EXPECT_EQ(v.find("path")->asString(), "/echo?x=1");
  EXPECT_EQ(v.find("body")->asString(), "{\"a\":1}");
  std::string headers = json::write(*v.find("headers"));
  EXPECT_NE(headers.find("[\"Orgid\",\"17\"]"), std::string::npos) << headers;
  EXPECT_EQ(headers.find("Expect"), std::string::npos) << headers;

  // A GET has no Content-Type unless the caller sets one.
  r = c->send(Context::background(), {.url = tls_->base() + "/echo"});
  ASSERT_TRUE(r);
  EXPECT_EQ(json::write(*bodyJSON(*r).find("headers")).find("Content-Type"), std::string::npos);
}

TEST_F(HTTPTest, CertificateFailuresAndOldTLS) {
  auto c = trustingClient();
  test::PythonPeer wrongSAN("wrongsan"), stranger("stranger"), old("tls11");
  for (auto* p : {&wrongSAN, &stranger}) {
    auto r = c->send(Context::background(), {.url = p->base() + "/echo"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrCertificate)) << r.error().text();
  }
  // The system roots alone do not know the test CA.
  auto plainClient = Client::create({});
  ASSERT_TRUE(plainClient);
  auto r = (*plainClient)->send(Context::background(), {.url = tls_->base() + "/echo"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCertificate));
  r = c->send(Context::background(), {.url = old.base() + "/echo"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrSendFailed)) << r.error().text();
}

TEST_F(HTTPTest, RootsConstruction) {
  auto none = Client::create({.extraRootsPEM = "just text, no certificate"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNoPEM));
  ::setenv("SSL_CERT_FILE", "/nonexistent/roots.pem", 1);
  auto pem = fs::readFile(test::testCA().file("ca.pem"));
  auto noSystem = Client::create({.extraRootsPEM = *pem});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(noSystem);
  EXPECT_TRUE(noSystem.error().is(ErrSystemRoots));
}

TEST_F(HTTPTest, RedirectsAreNotFollowed) {
  auto c = trustingClient();
  auto r = c->send(Context::background(), {.url = plain_->base() + "/redirect"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  r = c->send(Context::background(), {.url = plain_->base() + "/hits"});
  EXPECT_EQ(bodyJSON(*r).find("target")->toInt64(), 0);
}

TEST_F(HTTPTest, BodyLimits) {
  auto c = trustingClient();
  struct Case {
    std::string path;
    size_t limit;
    bool reached;
    size_t kept;
  } cases[] = {{"/size/1000", 1000, false, 1000}, {"/size/1001", 1000, true, 1000}, {"/empty", 10, false, 0}};
  for (const auto& k : cases) {
    auto r = c->send(Context::background(), {.url = plain_->base() + k.path, .bodyLimit = k.limit});
    ASSERT_TRUE(r) << k.path;
    EXPECT_EQ(r->limitReached, k.reached) << k.path;
    EXPECT_EQ(r->body.size(), k.kept) << k.path;
  }
  auto r = c->send(Context::background(), {.url = plain_->base() + "/error-big", .errorBodyLimit = 65536});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body.size(), 65536u);
  EXPECT_TRUE(r->limitReached);

  struct Counter : BodySink {
    size_t n = 0;
    Result<void> write(std::string_view d) override {
      n += d.size();
      return {};
    }
  } sink;
  r = c->send(Context::background(), {.url = plain_->base() + "/size/5000", .sink = &sink, .sinkLimit = 4096});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->limitReached);
  EXPECT_EQ(sink.n, 4096u);
  r = c->send(Context::background(), {.url = plain_->base() + "/size/5000", .discard = true});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "");
}

TEST_F(HTTPTest, CancellationAndTimeoutAreTheContextsErrors) {
  auto c = trustingClient();
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto r = c->send(ctx, {.url = plain_->base() + "/slow"});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled)) << r.error().text();
  r = c->send(Context::background(), {.url = plain_->base() + "/slow", .timeout = 200ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadlineExceeded)) << r.error().text();
}

struct StringSource : BodySource {
  std::string data;
  size_t pos = 0;
  Result<size_t> read(char* buf, size_t n) override {
    n = std::min(n, data.size() - pos);
    std::memcpy(buf, data.data() + pos, n);
    pos += n;
    return n;
  }
};

TEST_F(HTTPTest, StreamedBodiesWithAndWithoutLength) {
  auto c = trustingClient();
  for (int64_t length : {int64_t{300000}, int64_t{0}}) {
    StringSource src;
    src.data = std::string(300000, 'z');
    auto r = c->send(Context::background(),
                     {.method = "PUT", .url = tls_->base() + "/echo", .stream = &src, .length = length});
    ASSERT_TRUE(r) << r.error().text();
    json::Value v = bodyJSON(*r);
    EXPECT_EQ(v.find("method")->asString(), "PUT");
    EXPECT_EQ(v.find("length")->toInt64(), 300000);
    std::string headers = json::write(*v.find("headers"));
    EXPECT_EQ(headers.find("chunked") != std::string::npos, length == 0) << headers;
  }
  struct Failing : BodySource {
    Result<size_t> read(char*, size_t) override { return fail("broken source"); }
  } bad;
  auto r = c->send(Context::background(), {.method = "POST", .url = plain_->base() + "/echo", .stream = &bad});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrSendFailed));
}

TEST_F(HTTPTest, RequestsThatCannotBeBuilt) {
  auto c = trustingClient();
  for (Request req : {Request{.method = "GE T", .url = plain_->base()}, Request{.url = plain_->base() + "/\r\nX: y"},
                      Request{.url = "ftp://127.0.0.1/"}}) {
    auto r = c->send(Context::background(), req);
    EXPECT_FALSE(r) << req.url;
  }
  Request injected{.url = plain_->base() + "/echo"};
  injected.headers = {{"X-A", "b\r\nX-Injected: 1"}};
  EXPECT_FALSE(c->send(Context::background(), injected));
}

// A reply whose body breaks off after its head: the send fails as ever
// unless the caller asks to keep the head, and then the status, the headers
// and the bytes that came stand beside the body's error.
TEST_F(HTTPTest, ABodyThatBreaksOffKeepsItsHeadWhenAsked) {
  auto c = trustingClient();
  for (auto* peer : {tls_, plain_}) {
    for (int status : {200, 401, 422}) {
      for (const char* mode : {"", "/chunked"}) {
        const std::string url = peer->base() + "/cut/" + std::to_string(status) + "/12" + mode;
        SCOPED_TRACE(url);
        auto r = c->send(Context::background(), {.method = "POST", .url = url, .body = std::string("{}")});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(ErrSendFailed)) << r.error().text();
        r = c->send(Context::background(),
                    {.method = "POST", .url = url, .body = std::string("{}"), .keepHeadOnBodyError = true});
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, status);
        EXPECT_EQ(r->header("x-request-id"), "cut-" + std::to_string(status));
        EXPECT_EQ(r->body, R"({"id": 9012,)");
        ASSERT_TRUE(r->bodyError.has_value());
        EXPECT_TRUE(r->bodyError->is(ErrSendFailed)) << r->bodyError->text();
      }
    }
  }
  // A whole reply has no body error.
  auto whole = c->send(Context::background(), {.url = plain_->base() + "/echo", .keepHeadOnBodyError = true});
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->bodyError.has_value());

  // A body that stops coming: the time-out is the body's error, the bytes
  // before it went to the sink.
  struct Collect : BodySink {
    std::string data;
    Result<void> write(std::string_view d) override {
      data.append(d);
      return {};
    }
  } sink;
  auto r = c->send(
      Context::background(),
      {.url = plain_->base() + "/cut/200/12/hang", .timeout = 1500ms, .sink = &sink, .keepHeadOnBodyError = true});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(sink.data, R"({"id": 9012,)");
  ASSERT_TRUE(r->bodyError.has_value());
  EXPECT_TRUE(r->bodyError->is(ErrDeadlineExceeded)) << r->bodyError->text();

  // Without the server's head nothing stands: a connection closed before
  // any answer, and a TLS failure behind a proxy's CONNECT reply.
  r = c->send(
      Context::background(),
      {.method = "POST", .url = plain_->base() + "/drop", .body = std::string("{}"), .keepHeadOnBodyError = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrSendFailed));
  test::Proxy proxy("http", "molvex", "Sekr3t-pass");
  auto proxied =
      trustingClient(ProxyOptions{"http://127.0.0.1:" + std::to_string(proxy.port()), "molvex", "Sekr3t-pass"});
  r = proxied->send(Context::background(), {.url = "https://127.0.0.1:" + std::to_string(plain_->port()) + "/echo",
                                            .keepHeadOnBodyError = true});
  ASSERT_FALSE(r) << r->status;
  EXPECT_TRUE(r.error().is(ErrSendFailed)) << r.error().text();
}

// Proxies: HTTP and HTTPS proxies with a login, SOCKS5 with a password.
TEST_F(HTTPTest, ThroughProxies) {
  for (std::string kind : {"http", "https", "socks5"}) {
    test::Proxy proxy(kind, "molvex", "Sekr3t-pass");
    std::string url = kind + "://127.0.0.1:" + std::to_string(proxy.port());
    auto good = trustingClient(ProxyOptions{url, "molvex", "Sekr3t-pass"});
    for (const std::string& target : {tls_->base(), plain_->base()}) {
      auto r = good->send(Context::background(), {.url = target + "/echo"});
      ASSERT_TRUE(r) << kind << " " << target << ": " << r.error().text();
      EXPECT_EQ(r->status, 200) << kind << " " << target;
    }
    auto bad = trustingClient(ProxyOptions{url, "molvex", "wrong-Pa55"});
    FailureInfo info;
    auto r = bad->send(Context::background(), {.url = tls_->base() + "/echo"}, &info);
    ASSERT_FALSE(r) << kind;
    EXPECT_TRUE(r.error().is(ErrSendFailed)) << kind << ": " << r.error().text();
    EXPECT_EQ(r.error().text(), "не удалось выполнить защищённый запрос");
    EXPECT_EQ(r.error().text().find("wrong-Pa55"), std::string::npos);
    EXPECT_EQ(proxy.output().find("wrong-Pa55"), std::string::npos) << kind;
  }
}

// A connection that dies after the server took a write must not make the
// client send the write again: the server would do it twice.
TEST_F(HTTPTest, AWriteOnADyingConnectionIsSentOnce) {
  for (auto* peer : {plain_, tls_}) {
    auto c = trustingClient();
    auto hits = [&] {
      auto r = c->send(Context::background(), {.url = peer->base() + "/hits"});
      EXPECT_TRUE(r);
      return r ? bodyJSON(*r).find("drop")->toInt64().value_or(-1) : -1;
    };
    const int64_t before = hits();  // also leaves a connection to reuse
    for (const char* method : {"POST", "DELETE", "PUT"}) {
      Request req{.method = method, .url = peer->base() + "/drop", .body = std::string("{}")};
      EXPECT_FALSE(c->send(Context::background(), req)) << method;
    }
    EXPECT_EQ(hits() - before, 3) << peer->base();
  }
}

// The system's roots as a private copy of the test CA that SSL_CERT_FILE
// names for the test's length; the kernel counts every opening of it.
class WatchedSystemRoots {
 public:
  WatchedSystemRoots() {
    auto pem = fs::readFile(test::testCA().file("ca.pem"));
    EXPECT_TRUE(pem);
    test::writeTestFile(file(), *pem);
    const char* old = std::getenv("SSL_CERT_FILE");
    if (old != nullptr) saved_ = old;
    ::setenv("SSL_CERT_FILE", file().c_str(), 1);
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, file().c_str(), IN_OPEN), 0);
  }
  ~WatchedSystemRoots() {
    ::close(fd_);
    if (saved_) {
      ::setenv("SSL_CERT_FILE", saved_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  std::string file() const { return dir_.file("roots.pem"); }
  // Openings since the last call.
  int opened() {
    int n = 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) return n;
      for (ssize_t at = 0; at < got;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_OPEN) != 0) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

 private:
  test::TempDir dir_;
  std::optional<std::string> saved_;
  int fd_ = -1;
};

struct PeerCounts {
  int64_t connections = -1;
  int64_t resumed = -1;
};

PeerCounts peerCounts(const Client& c, const test::PythonPeer& peer) {
  auto r = c.send(Context::background(), {.url = peer.base() + "/hits"});
  EXPECT_TRUE(r);
  if (!r) return {};
  json::Value v = bodyJSON(*r);
  return {v.find("connections")->toInt64().value_or(-1), v.find("resumed")->toInt64().value_or(-1)};
}

// The roots are read and parsed once per client, however many connections
// and servers it meets; a server that keeps its connection open gets one
// handshake for many requests, one that closes after each answer a resumed
// one each time.
TEST_F(HTTPTest, OneRootsLoadAndOneHandshakePerClient) {
  WatchedSystemRoots roots;
  auto pem = fs::readFile(test::testCA().file("ca.pem"));
  ASSERT_TRUE(pem);
  struct Case {
    const char* name;
    ClientOptions options;
    int openedByCreate;  // the system roots read to combine them with the extra ones
  } cases[] = {
      {"system roots", {}, 0},
      {"system and extra roots", {.extraRootsPEM = *pem}, 1},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::PythonPeer peer("server"), other("server");
    auto made = Client::create(k.options);
    ASSERT_TRUE(made) << made.error().text();
    const Client& c = **made;
    EXPECT_EQ(roots.opened(), k.openedByCreate);

    for (int i = 0; i < 50; ++i) {
      auto r = c.send(Context::background(), {.url = peer.base() + "/echo/" + std::to_string(i)});
      ASSERT_TRUE(r) << i << ": " << r.error().text();
      ASSERT_EQ(r->status, 200);
    }
    PeerCounts counts = peerCounts(c, peer);
    EXPECT_EQ(counts.connections, 1);
    EXPECT_EQ(roots.opened(), k.openedByCreate == 0 ? 1 : 0);

    // A server that closes after each answer: a handshake per request,
    // resumed, and no further roots load.
    for (int i = 0; i < 10; ++i) {
      auto r = c.send(Context::background(), {.url = peer.base() + "/close"});
      ASSERT_TRUE(r) << i << ": " << r.error().text();
      EXPECT_EQ(bodyJSON(*r).find("closed")->asBool(), true);
    }
    PeerCounts closing = peerCounts(c, peer);  // itself on a new connection
    EXPECT_EQ(closing.connections, counts.connections + 10);
    EXPECT_GE(closing.resumed, counts.resumed + 9);

    // Writes take a connection of their own, again without a roots load.
    for (int i = 0; i < 10; ++i) {
      auto w =
          c.send(Context::background(), {.method = "POST", .url = peer.base() + "/echo", .body = std::string("{}")});
      ASSERT_TRUE(w) << i << ": " << w.error().text();
      EXPECT_EQ(w->status, 200);
    }
    PeerCounts written = peerCounts(c, peer);
    EXPECT_EQ(written.connections, closing.connections + 10);

    // Repeatable ones go over the kept-alive connection.
    for (int i = 0; i < 20; ++i) {
      auto w = c.send(Context::background(),
                      {.method = "POST", .url = peer.base() + "/echo", .body = std::string("{}"), .repeatable = true});
      ASSERT_TRUE(w) << i << ": " << w.error().text();
    }
    EXPECT_EQ(peerCounts(c, peer).connections, written.connections);

    // Another server: a full handshake, verified with the same store.
    auto r = c.send(Context::background(), {.url = other.base() + "/echo"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(roots.opened(), 0);
  }
}

int64_t peerCount(const Client& c, const test::PythonPeer& peer, const std::string& name) {
  auto r = c.send(Context::background(), {.url = peer.base() + "/hits"});
  EXPECT_TRUE(r);
  if (!r) return -1;
  const json::Value v = bodyJSON(*r);
  const json::Value* n = v.find("counts")->find(name);
  return n != nullptr ? n->toInt64().value_or(-1) : 0;
}

// Servers end kept-alive connections in their own ways: announced on every
// reply or after some, unannounced after some, or by leaving the next
// request on one unanswered. Repeatable requests still all succeed (libcurl
// sends them again where the connection died first); a write is received
// exactly once each time, since it never rides on a kept-alive connection.
TEST_F(HTTPTest, ServersThatEndKeptAliveConnections) {
  const char* modes[] = {"each/0", "after/3", "silent/3", "silent/1", "drop/3", "drop/1"};
  for (const char* mode : modes) {
    SCOPED_TRACE(mode);
    test::PythonPeer peer("server");
    auto c = trustingClient();
    ASSERT_TRUE(c->send(Context::background(), {.url = peer.base() + "/keepalive/" + mode}));
    constexpr int kRounds = 12;
    for (int i = 0; i < kRounds; ++i) {
      for (auto* name : {"read", "create"}) {
        const bool repeatable = name == std::string("read");
        auto r = c->send(Context::background(), {.method = "POST",
                                                 .url = peer.base() + "/count/" + name,
                                                 .body = std::string("{}"),
                                                 .repeatable = repeatable});
        ASSERT_TRUE(r) << name << " " << i << ": " << r.error().text();
        ASSERT_EQ(r->status, 200);
      }
      auto g = c->send(Context::background(), {.url = peer.base() + "/count/get"});
      ASSERT_TRUE(g) << "get " << i << ": " << g.error().text();
    }
    EXPECT_EQ(peerCount(*c, peer, "create"), kRounds);
    EXPECT_GE(peerCount(*c, peer, "read"), kRounds);
  }
}

// A request marked sendOnce has a connection of its own, marked repeatable
// or not: a server that leaves the second request on a connection
// unanswered never meets one there, and takes each exactly once.
TEST_F(HTTPTest, ARequestSentOnceIsReceivedOnce) {
  for (bool repeatable : {false, true}) {
    SCOPED_TRACE(repeatable);
    test::PythonPeer peer("server");
    auto c = trustingClient();
    ASSERT_TRUE(c->send(Context::background(), {.url = peer.base() + "/keepalive/drop/1"}));
    const int64_t before = peerCounts(*c, peer).connections;
    constexpr int kRounds = 6;
    for (int i = 0; i < kRounds; ++i) {
      auto r = c->send(Context::background(), {.method = "POST",
                                               .url = peer.base() + "/count/once",
                                               .body = std::string("{}"),
                                               .repeatable = repeatable,
                                               .sendOnce = true});
      ASSERT_TRUE(r) << i << ": " << r.error().text();
      EXPECT_EQ(r->status, 200);
    }
    EXPECT_EQ(peerCount(*c, peer, "once"), kRounds);
    EXPECT_GE(peerCounts(*c, peer).connections, before + kRounds);
  }
}

// A libcurl before 7.80 answers CURLE_UNKNOWN_OPTION to the pre-request
// callback and its data, and would send a request again unguarded. This
// table is the real library's, but refuses the one option.
CURLoption gRefused;
const detail::LibCurl* gReal = nullptr;

CURLcode setoptRefusing(CURL* h, CURLoption option, ...) {
  if (option == gRefused) return CURLE_UNKNOWN_OPTION;
  va_list ap;
  va_start(ap, option);
  CURLcode r;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    r = gReal->easy_setopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    r = gReal->easy_setopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    r = gReal->easy_setopt(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    r = gReal->easy_setopt(h, option, va_arg(ap, curl_off_t));
  } else {
    r = gReal->easy_setopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return r;
}

// Where the guard cannot be set up, a request sent once is refused unsent
// with its own text; any other request goes as ever.
TEST_F(HTTPTest, ALibraryWithoutThePrerequestGuardRefusesARequestSentOnce) {
  auto c = trustingClient();
  gReal = detail::libCurl();
  ASSERT_NE(gReal, nullptr);
  detail::LibCurl refusing = *gReal;
  refusing.easy_setopt = setoptRefusing;
  for (CURLoption option : {CURLOPT_PREREQFUNCTION, CURLOPT_PREREQDATA}) {
    SCOPED_TRACE(option);
    test::PythonPeer peer("server");
    gRefused = option;
    {
      detail::ScopedLibCurl scope(refusing);
      for (bool repeatable : {false, true}) {
        FailureInfo info;
        auto once = c->send(Context::background(),
                            {.method = "POST",
                             .url = peer.base() + "/count/once",
                             .body = std::string("{}"),
                             .repeatable = repeatable,
                             .sendOnce = true},
                            &info);
        ASSERT_FALSE(once);
        EXPECT_TRUE(once.error().is(ErrSendOnceUnguarded));
        EXPECT_EQ(once.error().text(),
                  "запрос не отправлен: установленная сетевая библиотека libcurl не может гарантировать его "
                  "однократную отправку (нужна версия 7.80 или новее)");
        EXPECT_EQ(info.kind, FailureKind::Other);
      }
      auto write =
          c->send(Context::background(), {.method = "POST", .url = peer.base() + "/count/write", .body = "{}"});
      ASSERT_TRUE(write) << write.error().text();
      EXPECT_EQ(write->status, 200);
    }
    EXPECT_EQ(peerCount(*c, peer, "once"), 0);
    EXPECT_EQ(peerCount(*c, peer, "write"), 1);
    // With the library's own table again the handles it set up send.
    auto once = c->send(Context::background(),
                        {.method = "POST", .url = peer.base() + "/count/once", .body = "{}", .sendOnce = true});
    ASSERT_TRUE(once) << once.error().text();
    EXPECT_EQ(peerCount(*c, peer, "once"), 1);
  }
}

// A libcurl before 7.85 knows the allowed schemes only as a bit mask; it
// still takes none but http and https.
TEST_F(HTTPTest, ALibraryWithoutSchemeNamesStillTakesOnlyHTTP) {
  auto c = trustingClient();
  gReal = detail::libCurl();
  ASSERT_NE(gReal, nullptr);
  detail::LibCurl refusing = *gReal;
  refusing.easy_setopt = setoptRefusing;
  gRefused = CURLOPT_PROTOCOLS_STR;
  test::TempDir dir;
  test::writeTestFile(dir.file("local.txt"), "local");
  detail::ScopedLibCurl scope(refusing);
  auto local = c->send(Context::background(), {.url = "file://" + dir.file("local.txt")});
  ASSERT_FALSE(local) << local->body;
  EXPECT_EQ(local.error().text(), "не удалось создать HTTP-запрос");
  auto r = c->send(Context::background(), {.url = tls_->base() + "/echo"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
}

// Many threads on one client: each keeps connections of its own (libcurl's
// connection cache is not shared between threads), so none has to open a
// new one for every request.
TEST_F(HTTPTest, ThreadsKeepTheirConnections) {
  test::PythonPeer peer("server");
  auto c = trustingClient();
  const int64_t before = peerCounts(*c, peer).connections;
  constexpr int kThreads = 8, kRequests = 200;
  // Each answer must be the echo of its own request, never another's.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; ++i) {
        const std::string mark = std::to_string(t) + "-" + std::to_string(i);
        const bool post = i % 2 == 1;
        Request req{.url = peer.base() + "/echo/" + mark};
        if (post) req = {.method = "POST", .url = req.url, .body = mark, .repeatable = true};
        auto r = c->send(Context::background(), req);
        if (!r || r->status != 200) continue;
        const json::Value v = bodyJSON(*r);
        const json::Value* path = v.find("path");
        const json::Value* body = v.find("body");
        if (path != nullptr && path->isString() && path->asString() == "/echo/" + mark && body != nullptr &&
            body->isString() && body->asString() == (post ? mark : ""))
          ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kRequests);
  const int64_t opened = peerCounts(*c, peer).connections - before;
  EXPECT_LE(opened, 2 * kThreads);

  // Dropped idle connections: the next request opens a new one.
  c->closeIdle();
  const int64_t after = peerCounts(*c, peer).connections;
  EXPECT_EQ(after, before + opened + 1);
}

// The archive pull and its heartbeats, or a batch's requests, share one
// client from several threads at once.
TEST_F(HTTPTest, ConcurrentRequestsShareTheRootsAndConnections) {
  WatchedSystemRoots roots;
  test::PythonPeer peer("server");
  auto made = Client::create({});
  ASSERT_TRUE(made);
  const Client& c = **made;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        Request req{.url = peer.base() + "/echo"};
        if (i % 5 == 4) req = {.method = "POST", .url = peer.base() + "/echo", .body = std::to_string(t)};
        auto r = c.send(Context::background(), req);
        if (r && r->status == 200) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 100);
  EXPECT_EQ(roots.opened(), 1);
  // A new proxy setting makes a client with a store of its own.
  auto direct = c.withProxy(std::nullopt);
  ASSERT_TRUE(direct);
  auto r = (*direct)->send(Context::background(), {.url = peer.base() + "/echo"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(roots.opened(), 1);
}

}  // namespace
}  // namespace molvex::http
