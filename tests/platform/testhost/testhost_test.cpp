/*
 * Drives a running test host over raw loopback sockets, so that headers, tokens, sizes and streams
 * can be set wrong on purpose. The fixture binds a few methods, starts the server on that table
 * and keeps its address; request() then opens a connection, writes one HTTP/1.1 request and reads
 * until the server closes. Replies are compared by status and exact body text. Tests that need a
 * half-sent request or a stream left open skip request() and work on the socket themselves.
 * Scripted clipboard, dialogs and events are set through control paths and observed through
 * ordinary calls.
 */
#include "platform/testhost/testhost.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "platform/shell/shell.h"

namespace molvex::testhost {
namespace {

// A status of 0 means that the connection ended before a complete header block arrived; head and
// body are then empty too.
struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

// EXPECT rather than ASSERT, since ASSERT needs a function returning void; after a failure the
// descriptor is still returned. The caller closes it.
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// send() may take only part of the text, so the rest is retried. An error ends the sending
// quietly: the server may refuse a request early, and the reply then decides the test.
// MSG_NOSIGNAL keeps a closed peer from killing the process with SIGPIPE.
void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Returns only when the peer closes or recv() fails, so it cannot be used on an event stream that
// stays open. The body is taken raw after the blank line; Content-Length is not looked at.
Reply readReply(int fd) {
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<size_t>(n));
  Reply r;
  auto end = all.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = all.substr(0, end);
  r.body = all.substr(end + 4);
  // "HTTP/1.1 " is nine characters, so "HTTP/1.1 200 OK" yields "200". stoi throws if no digits
  // stand there.
  r.status = std::stoi(r.head.substr(9, 3));
  return r;
}

class TestHost : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.add("svc.Echo",
               [](const CallContext&, const json::Array& args) -> Result<json::Value> { return json::Value(args); });
    table_.add("svc.Fail", [](const CallContext&, const json::Array&) -> Result<json::Value> {
      return fail("неизвестный модуль");
    });
    table_.add("svc.Length", [](const CallContext&, const json::Array& args) -> Result<json::Value> {
      return json::Value(static_cast<unsigned long>(args.at(0).asString().size()));
    });
    // Blocks its call until svc.Release fulfils the promise. A promise gives out one future and
    // takes one value, so a test may call each of the two methods once. The order does not matter:
    // a value set first makes the wait return at once.
    table_.add("svc.Wait", [this](const CallContext&, const json::Array&) -> Result<json::Value> {
      released_.get_future().wait();
      return json::Value("released");
    });
    table_.add("svc.Release", [this](const CallContext&, const json::Array&) -> Result<json::Value> {
      released_.set_value();
      return json::Value();
    });
    auto s = Server::start(&table_);
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    // The port is known only once the server runs, and the Host check wants exactly this address
    // and port.
    host_ = "127.0.0.1:" + std::to_string(server_->port());
  }

  // The defaults make a request that passes the checks; tests spoil one part at a time. With token
  // false no token header is sent, which leaves room for a wrong one in headers. Only POST
  // declares a Content-Length, so a body is meaningful only there.
  Reply request(const std::string& method, const std::string& path, const std::string& body = "",
                std::vector<std::string> headers = {}, bool token = true, std::optional<std::string> host = {}) {
    int fd = connectTo(server_->port());
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host.value_or(host_) + "\r\n";
    if (token) req += "X-Molvex-Token: " + server_->token() + "\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    sendAll(fd, req);
    sendAll(fd, body);
    Reply r = readReply(fd);
    ::close(fd);
    return r;
  }

  Reply call(const std::string& body) { return request("POST", "/_molvex/call", body); }

  // Order matters: members are destroyed in reverse, so the server goes before the promise its
  // handlers use and before the table it was given by pointer.
  BindingTable table_;
  std::promise<void> released_;
  std::unique_ptr<Server> server_;
  std::string host_;
};

// The requests carry no token: pages are served without one, and a query does not change which
// page is found.
TEST_F(TestHost, ServesThePagesWithTheirPolicy) {
  Reply r = request("GET", "/?about=1", "", {}, false);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.head.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
  EXPECT_NE(r.head.find("Content-Security-Policy: default-src 'self'; script-src 'self';"), std::string::npos);
  EXPECT_NE(r.body.find("<html"), std::string::npos);
  EXPECT_EQ(request("GET", "/pelorin.html", "", {}, false).status, 200);
  EXPECT_EQ(request("GET", "/nothing.html", "", {}, false).status, 404);
  EXPECT_EQ(request("POST", "/index.html", "", {}, false).status, 405);
}

TEST_F(TestHost, RefusesForeignHostsOriginsAndTokens) {
  const std::string port = std::to_string(server_->port());
  // The address must match in full: another name for the loopback, a missing port and a wrong port
  // are refused alike. The POST carries the right token, so the 403 comes from the host alone.
  for (const std::string& host :
       std::vector<std::string>{"localhost:" + port, "127.0.0.1", "127.0.0.1:1", "evil.example:" + port}) {
    EXPECT_EQ(request("GET", "/", "", {}, false, host).status, 403) << host;
    EXPECT_EQ(request("POST", "/_molvex/call", R"({"name":"svc.Echo"})", {}, true, host).status, 403) << host;
  }
  EXPECT_EQ(request("POST", "/_molvex/call", R"({"name":"svc.Echo"})", {"Origin: http://evil.example"}).status, 403);
  EXPECT_EQ(request("POST", "/_molvex/call", R"({"name":"svc.Echo"})", {"Origin: null"}).status, 403);
  EXPECT_EQ(request("POST", "/_molvex/call", R"({"name":"svc.Echo"})", {"Origin: " + server_->origin()}).status, 200);
  EXPECT_EQ(request("POST", "/_molvex/call", R"({"name":"svc.Echo"})", {}, false).status, 403);
  EXPECT_EQ(request("POST", "/_molvex/call", R"({"name":"svc.Echo"})", {"X-Molvex-Token: wrong"}, false).status, 403);
  // A second Host header cannot smuggle another name past the check.
  EXPECT_EQ(request("GET", "/", "", {"Host: evil.example"}, false).status, 400);
}

TEST_F(TestHost, CallsReachTheBoundMethods) {
  struct Row {
    const char* body;
    int status;
    const char* answer;
  };
  // An error from a method, or an unknown method name, is an answer with status 200 and an "error"
  // key. Status 400 is kept for a body that is not a call: bad JSON, or "args" that is not an
  // array. Missing "args" is accepted.
  for (const Row& r : {
           Row{R"({"name":"svc.Echo","args":["ы",1,null]})", 200, R"({"ok":["ы",1,null]})"},
           Row{R"({"name":"svc.Fail","args":[]})", 200, R"({"error":"неизвестный модуль"})"},
           Row{R"({"name":"svc.Nope"})", 200, R"({"error":"неизвестный метод \"svc.Nope\""})"},
           Row{R"({"name":"svc.Echo","args":{}})", 400, R"({"error":"некорректный вызов метода приложения"})"},
           Row{"not json", 400, R"({"error":"некорректный вызов метода приложения"})"},
       }) {
    Reply got = call(r.body);
    EXPECT_EQ(got.status, r.status) << r.body;
    EXPECT_EQ(got.body, r.answer) << r.body;
  }
}

TEST_F(TestHost, CarriesWorkbookSizedBodiesAndRefusesLarger) {
  // 48 << 20 is 50331648 bytes, the length svc.Length must report back.
  const std::string payload(48u << 20, 'A');
  Reply r = call(R"({"name":"svc.Length","args":[")" + payload + "\"]}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":50331648})");

  // Only the header is sent, declaring one byte over the limit; the 413 must come from the
  // declared length, without waiting for a body.
  int fd = connectTo(server_->port());
  sendAll(fd, "POST /_molvex/call HTTP/1.1\r\nHost: " + host_ + "\r\nX-Molvex-Token: " + server_->token() +
                  "\r\nContent-Length: " + std::to_string(kMaxBody + 1) + "\r\n\r\n");
  EXPECT_EQ(readReply(fd).status, 413);
  ::close(fd);

  // A chunked body declares no length to hold against the limit, so it is refused with 411.
  fd = connectTo(server_->port());
  sendAll(fd, "POST /_molvex/call HTTP/1.1\r\nHost: " + host_ + "\r\nX-Molvex-Token: " + server_->token() +
                  "\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(readReply(fd).status, 411);
  ::close(fd);
}

TEST_F(TestHost, CallsOverlap) {
  // The first call waits until the second one arrives: one call never
  // holds up another.
  auto waiting = std::async(std::launch::async, [this] { return call(R"({"name":"svc.Wait"})").body; });
  EXPECT_EQ(call(R"({"name":"svc.Release"})").body, R"({"ok":null})");
  EXPECT_EQ(waiting.get(), R"({"ok":"released"})");
}

TEST_F(TestHost, ShellFacilitiesAreScripted) {
  EXPECT_EQ(call(R"({"name":"molvex:shell.clipboardText"})").body, R"({"ok":""})");
  EXPECT_EQ(request("POST", "/_molvex/control/clipboard", R"({"text":"ключ 123"})").status, 200);
  EXPECT_EQ(call(R"({"name":"molvex:shell.clipboardText"})").body, R"({"ok":"ключ 123"})");

  // Answers are used up in order by folder and file dialogs alike: a path, an empty string for a
  // cancelled dialog, then an error. The direct fileDialog() call below takes the third.
  EXPECT_EQ(request("POST", "/_molvex/control/dialogs", R"({"answers":["/srv/a","",{"error":"сбой диалога"}]})").status,
            200);
  EXPECT_EQ(call(R"({"name":"molvex:shell.chooseFolder"})").body, R"({"ok":"/srv/a"})");
  EXPECT_EQ(call(R"({"name":"molvex:shell.chooseFolder"})").body, R"({"ok":""})");
  auto failed = server_->fileDialog(Context::background(), shell::FileDialog{.title = "Выгрузка журнала в Excel"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "сбой диалога");
  EXPECT_EQ(call(R"({"name":"molvex:shell.chooseFolder"})").body, R"({"ok":""})") << "an empty queue cancels";

  EXPECT_EQ(call(R"({"name":"molvex:shell.openURL","args":["https://example.org/x"]})").body, R"({"ok":null})");
  EXPECT_EQ(call(R"({"name":"molvex:shell.openURL","args":["file:///etc/passwd"]})").body,
            R"({"error":"можно открыть только ссылки http, https, mailto и tel"})");
  // The refused file: link is absent from the urls, while dialogs lists the titles of all four
  // dialogs, including the failed one and the one that found the queue empty.
  EXPECT_EQ(
      request("GET", "/_molvex/control/opened").body,
      R"({"urls":["https://example.org/x"],"dialogs":["Выбор папки","Выбор папки","Выгрузка журнала в Excel","Выбор папки"]})");
}

TEST_F(TestHost, EventsReachOpenStreams) {
  int fd = connectTo(server_->port());
  sendAll(fd,
          "GET /_molvex/events HTTP/1.1\r\nHost: " + host_ + "\r\nX-Molvex-Token: " + server_->token() + "\r\n\r\n");
  // The stream's greeting must be seen before the event is posted, or the event could be sent with
  // no stream yet to deliver it to. Text is collected across reads because recv() may split it
  // anywhere.
  std::string got;
  char buf[1024];
  while (got.find(": open\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_NE(got.find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_EQ(request("POST", "/_molvex/control/event", R"({"name":"app:about"})").body, R"({"delivered":1})");
  // Only known event names are passed on; an unknown one gives 400.
  EXPECT_EQ(request("POST", "/_molvex/control/event", R"({"name":"app:quit"})").status, 400);
  while (got.find("data: app:about\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
}

TEST_F(TestHost, StopsWithAStreamStillOpen) {
  int fd = connectTo(server_->port());
  sendAll(fd,
          "GET /_molvex/events HTTP/1.1\r\nHost: " + host_ + "\r\nX-Molvex-Token: " + server_->token() + "\r\n\r\n");
  // Having received something shows that the server is already handling the stream when it is
  // destroyed.
  char buf[256];
  ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
  server_.reset();  // must not hang on the open stream
  ::close(fd);
}

}  // namespace
}  // namespace molvex::testhost
