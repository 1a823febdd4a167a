#include "platform/testhost/testhost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/random.h"
#include "base/text.h"
#include "platform/shell/envelope.h"
#include "platform/shell/messages.h"
#include "platform/shell/pages.h"
#include "platform/shell/shell.h"

namespace molvex::testhost {
namespace {

constexpr size_t kMaxHead = 16 << 10;
constexpr size_t kMaxControlBody = 1 << 20;
constexpr std::string_view kTokenHeader = "x-molvex-token";

struct Request {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // Names are stored in lower case, so a lookup must pass a lower-case name. The pointer stays
  // valid while the request's headers are unchanged.
  const std::string* header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

// send may take just part of the data, so the view is advanced until it is empty. MSG_NOSIGNAL
// turns a peer that has gone into an error return; without it SIGPIPE could end the process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

// Writes a whole response. "Connection: close" matches serve, which handles a single request per
// connection. The body is skipped when the head could not be sent, and page adds the content
// security policy.
void respond(int fd, int status, std::string_view type, std::string_view body, bool page = false) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  head += "Content-Type: " + std::string(type) + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n";
  if (page) head += "Content-Security-Policy: " + std::string(shell::kContentSecurityPolicy) + "\r\n";
  head += "\r\n";
  if (sendAll(fd, head)) sendAll(fd, body);
}

void respondJSON(int fd, int status, const json::Value& v) {
  respond(fd, status, "application/json", json::compact(v));
}

// Goes through all bytes even after a difference, so the time taken does not tell how much of a
// guess was right. A different length is refused at once.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Reads one request; the status to refuse it with on failure (0: the peer
// went away, say nothing).
int readRequest(int fd, Request& req) {
  std::string buf;
  size_t headEnd = std::string::npos;
  char chunk[8192];
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    // The size is tested before each read, so buf can grow to 16384 + 8192 = 24576 bytes; the
    // check after the loop catches a head that ended beyond the limit.
    if (buf.size() > kMaxHead) return 431;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    buf.append(chunk, static_cast<size_t>(n));
  }
  if (headEnd > kMaxHead) return 431;
  std::string_view head(buf.data(), headEnd);
  const auto lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  // The first and last blanks delimit the target: in "GET /a HTTP/1.1" they are at 3 and 6, so the
  // target is the 2 characters from 4, "/a". With one blank both searches meet at the same place
  // and the line is refused.
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return 400;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  if (!line.substr(sp2 + 1).starts_with("HTTP/1.") || req.target.empty() || req.target[0] != '/') return 400;
  // head stops before the final blank line, so a request without headers has no line break left
  // and rest starts empty.
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view h = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    const auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    std::string name = asciiLower(h.substr(0, colon));
    std::string value(trimSpace(h.substr(colon + 1)));
    // A repeated Host or Origin could hide the one that is checked.
    if (req.headers.count(name) && (name == "host" || name == "origin" || name == "content-length")) return 400;
    // For other names a repetition overwrites, so the last value counts.
    req.headers[name] = std::move(value);
  }
  // Chunked bodies are not decoded here; the sender must state a length instead.
  if (req.header("transfer-encoding")) return 411;
  size_t length = 0;
  if (const std::string* cl = req.header("content-length")) {
    // Twelve digits at most, so the largest value, 999999999999, fits and stoull cannot throw for
    // overflow; the digit check rules out signs, blanks and text it would reject.
    if (cl->empty() || cl->size() > 12 || cl->find_first_not_of("0123456789") != std::string::npos) return 400;
    length = std::stoull(*cl);
    if (length > kMaxBody) return 413;
  } else if (req.method == "POST") {
    return 411;
  }
  // The read that found the end of the head may have brought part of the body along; it starts
  // after the 4 bytes of "\r\n\r\n". More than the stated length is refused, so a second request
  // sent along with the first is not accepted.
  req.body = buf.substr(headEnd + 4);
  if (req.body.size() > length) return 400;
  req.body.reserve(length);
  while (req.body.size() < length) {
    const ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, length - req.body.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    req.body.append(chunk, static_cast<size_t>(n));
  }
  return 200;
}

}  // namespace

struct Server::Impl {
  // Borrowed, so the table must outlive the server. When null, calls outside the shell prefix are
  // answered as an unknown method.
  const BindingTable* bindings = nullptr;
  int listenFd = -1;
  int stopPipe[2] = {-1, -1};
  uint16_t port = 0;
  std::string token;
  std::string host;    // "127.0.0.1:<port>"
  std::string origin;  // "http://" + host
  // Parent context of the calls made by pages; the destructor cancels it so that running calls can
  // end early.
  Context root = Context::background().withCancel();
  std::thread acceptThread;

  // Guards the members below it. Those above are set up before the accept thread starts, which is
  // why the request threads read port, token, host and origin without a lock.
  std::mutex mu;
  std::condition_variable idle;
  std::set<int> connections;
  int threads = 0;
  // Those of connections that are event streams. A descriptor leaves this set before it is closed,
  // so an event is not written to a reused number.
  std::set<int> streams;
  std::string clipboard;
  std::deque<json::Value> dialogAnswers;
  json::Array openedURLs;
  json::Array dialogsShown;

  // Stands in for a real dialog: records the title, then uses up the oldest queued answer. A
  // string is the chosen path, an object with an "error" string makes the dialog fail, and an
  // empty queue gives an empty path. It locks mu itself, so the caller must not hold it.
  Result<std::string> fileDialog(const Context& ctx, const std::string& title) {
    MX_CHECK(ctx.check());
    std::lock_guard lk(mu);
    dialogsShown.push_back(title);
    if (dialogAnswers.empty()) return std::string();
    json::Value answer = std::move(dialogAnswers.front());
    dialogAnswers.pop_front();
    if (answer.isString()) return answer.asString();
    if (const json::Value* e = answer.find("error"); e && e->isString()) return fail(e->asString());
    return std::string();
  }

  Result<json::Value> shellCall(const shell::CallRequest& req) {
    if (req.name == shell::kOpenURL) {
      if (req.args.size() != 1 || !req.args[0].isString()) return fail(shell::kMsgBadURL, ErrorKind::Invalid);
      // The address is checked before it is recorded, so a refused one does not appear among the
      // opened ones.
      MX_CHECK(shell::checkExternalURL(req.args[0].asString()));
      std::lock_guard lk(mu);
      openedURLs.push_back(req.args[0]);
      return json::Value();
    }
    if (req.name == shell::kClipboardText) {
      std::lock_guard lk(mu);
      return json::Value(clipboard);
    }
    if (req.name == shell::kChooseFolder) return json::Value(MX_TRY(fileDialog(root, "Выбор папки")));
    return fail("неизвестный метод", ErrorKind::NotFound);
  }

  // Failures of the called method travel inside the reply with status 200; status 400 is kept for
  // a body that does not parse as a call.
  void call(int fd, const Request& req) {
    auto parsed = shell::parseCallRequest(req.body);
    if (!parsed) return respond(fd, 400, "application/json", shell::replyError(parsed.error()));
    if (bindings && !std::string_view(parsed->name).starts_with(shell::kShellPrefix)) {
      auto reply = shell::replyFrom(*bindings, parsed->name, parsed->args, CallContext{root});
      if (reply) return respond(fd, 200, "application/json", *reply);
      return respond(fd, 200, "application/json", shell::replyError(reply.error()));
    }
    Result<json::Value> r;
    if (std::string_view(parsed->name).starts_with(shell::kShellPrefix))
      r = shellCall(*parsed);
    else
      r = fail("неизвестный метод", ErrorKind::NotFound);
    respond(fd, 200, "application/json", r ? shell::replyOk(*r) : shell::replyError(r.error()));
  }

  void events(int fd) {
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n: open\n\n";
    {
      // The head goes out and the stream is registered under one lock, the same one the event
      // broadcast takes, so no event can come before the head or in the middle of it.
      std::lock_guard lk(mu);
      if (!sendAll(fd, head)) return;
      streams.insert(fd);
    }
    // The stream lasts until the page goes away or the host stops.
    char buf[256];
    for (;;) {
      // Incoming bytes are thrown away; the read is there to notice the end. It returns 0 when the
      // page closes the connection or the destructor shuts it down.
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    std::lock_guard lk(mu);
    streams.erase(fd);
  }

  Result<json::Object> controlBody(const Request& req) {
    if (req.body.size() > kMaxControlBody) return fail("слишком большой запрос", ErrorKind::Invalid);
    auto v = json::parse(req.body, {.maxBytes = kMaxControlBody, .maxDepth = 8});
    if (!v || !v->isObject()) return fail("некорректный запрос", ErrorKind::Invalid);
    return v->asObject();
  }

  void control(int fd, const Request& req, std::string_view what) {
    // Answered before the POST check and the body parsing, as this one GET carries no body.
    if (what == "opened" && req.method == "GET") {
      std::lock_guard lk(mu);
      return respondJSON(fd, 200, json::Object{{"urls", openedURLs}, {"dialogs", dialogsShown}});
    }
    if (req.method != "POST") return respond(fd, 405, "text/plain; charset=utf-8", "method not allowed\n");
    auto body = controlBody(req);
    if (!body) return respondJSON(fd, 400, json::Object{{"error", body.error().text()}});
    if (what == "event") {
      const json::Value* name = body->find("name");
      // The shell sends no other event to a page.
      if (!name || !name->isString() || name->asString() != "app:about")
        return respondJSON(fd, 400, json::Object{{"error", "неизвестное событие"}});
      std::lock_guard lk(mu);
      // An event is one "data:" line and a blank line, here "data: app:about\n\n"; the blank line
      // is what makes the browser dispatch it.
      const std::string line = "data: " + name->asString() + "\n\n";
      for (int s : streams) sendAll(s, line);
      return respondJSON(fd, 200, json::Object{{"delivered", static_cast<unsigned long>(streams.size())}});
    }
    if (what == "clipboard") {
      const json::Value* text = body->find("text");
      if (!text || !text->isString()) return respondJSON(fd, 400, json::Object{{"error", "некорректный запрос"}});
      std::lock_guard lk(mu);
      clipboard = text->asString();
      return respondJSON(fd, 200, json::Object{});
    }
    if (what == "dialogs") {
      const json::Value* answers = body->find("answers");
      if (!answers || !answers->isArray()) return respondJSON(fd, 400, json::Object{{"error", "некорректный запрос"}});
      std::lock_guard lk(mu);
      // Answers are added behind those still waiting, so several requests build up one queue that
      // dialogs use in order.
      for (const auto& a : answers->asArray()) dialogAnswers.push_back(a);
      return respondJSON(fd, 200, json::Object{});
    }
    respond(fd, 404, "text/plain; charset=utf-8", "not found\n");
  }

  void serve(int fd) {
    Request req;
    const int status = readRequest(fd, req);
    if (status != 200) {
      if (status) respond(fd, status, "text/plain; charset=utf-8", std::string(reason(status)) + "\n");
      return;
    }
    const std::string* hostHeader = req.header("host");
    // The match is exact, so even "localhost" with the right port is refused. This keeps out a
    // page whose own domain name has been pointed at the loopback address.
    if (!hostHeader || *hostHeader != host) return respond(fd, 403, "text/plain; charset=utf-8", "wrong host\n");
    // A missing Origin is accepted, since browsers leave it out of plain page loads; when present
    // it must be this server's own.
    if (const std::string* o = req.header("origin"); o && *o != origin)
      return respond(fd, 403, "text/plain; charset=utf-8", "foreign origin\n");

    std::string_view path(req.target);
    if (path.starts_with("/_molvex/")) {
      const std::string* t = req.header(std::string(kTokenHeader));
      // Checked before the path is looked at further, so without the token each path under this
      // prefix gets the same 403.
      if (!t || !sameSecret(*t, token)) return respond(fd, 403, "text/plain; charset=utf-8", "token required\n");
      if (path == "/_molvex/call") {
        if (req.method != "POST") return respond(fd, 405, "text/plain; charset=utf-8", "method not allowed\n");
        return call(fd, req);
      }
      if (path == "/_molvex/events" && req.method == "GET") return events(fd);
      // The prefix "/_molvex/control/" is 17 characters long, so "/_molvex/control/dialogs" passes
      // on "dialogs".
      if (path.starts_with("/_molvex/control/")) return control(fd, req, path.substr(17));
      return respond(fd, 404, "text/plain; charset=utf-8", "not found\n");
    }
    if (req.method != "GET") return respond(fd, 405, "text/plain; charset=utf-8", "method not allowed\n");
    const platform::Asset* asset = shell::resolveAsset(path);
    if (!asset) return respond(fd, 404, "text/plain; charset=utf-8", "not found\n");
    respond(fd, 200, asset->mimeType, asset->data, shell::isPage(*asset));
  }

  void acceptLoop() {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before the listening socket, so a stop request wins over connections still waiting.
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Held until the thread has been started, so its cleanup cannot run before the bookkeeping
      // here is complete, and the catch below still owns the lock when it undoes it.
      std::lock_guard lk(mu);
      connections.insert(fd);
      ++threads;
      try {
        std::thread([this, fd] {
          serve(fd);
          // Removing the descriptor and closing it under one lock keeps the destructor from
          // shutting down a number already reused. Notifying under the lock too means the
          // destructor cannot destroy idle while the notification is still running.
          std::lock_guard lk2(mu);
          connections.erase(fd);
          ::close(fd);
          --threads;
          idle.notify_all();
        }).detach();
      } catch (const std::system_error&) {
        connections.erase(fd);
        ::close(fd);
        --threads;
      }
    }
  }

  // Also runs when start fails halfway, hence the tests for a joinable thread and for descriptors
  // still at -1. The accept thread is joined first, so no connection can be added once the
  // shutdown below goes through the set.
  ~Impl() {
    root.cancel();
    if (acceptThread.joinable()) {
      const char b = 1;
      while (::write(stopPipe[1], &b, 1) < 0 && errno == EINTR) {
      }
      acceptThread.join();
    }
    std::unique_lock lk(mu);
    // shutdown wakes a thread blocked in recv or send and leaves the descriptor open; closing it
    // remains the job of the thread that serves it.
    for (int fd : connections) ::shutdown(fd, SHUT_RDWR);
    // The connection threads are detached and use this object, so it must stay alive until their
    // count is 0. The wait releases mu, which they need to finish.
    idle.wait(lk, [this] { return threads == 0; });
    lk.unlock();
    if (listenFd >= 0) ::close(listenFd);
    for (int fd : stopPipe)
      if (fd >= 0) ::close(fd);
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::start(const BindingTable* bindings) {
  auto impl = std::make_unique<Impl>();
  impl->bindings = bindings;
  impl->token = randomBase32(32);
  impl->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listenFd < 0) return fail(Error::fromErrno("сокет тестового узла", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, so several servers can run side by side; getsockname
  // below reads the choice back for the host and origin checks.
  addr.sin_port = 0;
  if (::bind(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(Error::fromErrno("сокет тестового узла", errno));
  if (::listen(impl->listenFd, 64) != 0) return fail(Error::fromErrno("сокет тестового узла", errno));
  socklen_t len = sizeof addr;
  if (::getsockname(impl->listenFd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return fail(Error::fromErrno("сокет тестового узла", errno));
  impl->port = ntohs(addr.sin_port);
  impl->host = "127.0.0.1:" + std::to_string(impl->port);
  impl->origin = "http://" + impl->host;
  if (::pipe2(impl->stopPipe, O_CLOEXEC) != 0) return fail(Error::fromErrno("сокет тестового узла", errno));
  // Started last, when everything the thread reads is in place. The plain pointer stays good after
  // impl is moved, as the move hands over ownership and leaves the object where it is.
  impl->acceptThread = std::thread([p = impl.get()] { p->acceptLoop(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const { return impl_->port; }
std::string Server::origin() const { return impl_->origin; }
const std::string& Server::token() const { return impl_->token; }

// Shares the queue and the record with the folder dialog that pages ask for, but obeys the
// caller's context instead of the server's.
Result<std::string> Server::fileDialog(const Context& ctx, const shell::FileDialog& dialog) {
  return impl_->fileDialog(ctx, dialog.title);
}

}  // namespace molvex::testhost
