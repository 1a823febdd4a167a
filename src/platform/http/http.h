// The HTTP client every package uses to reach outside servers, on libcurl.
// Rules that hold for every request: TLS 1.2 or later with the peer always
// verified (system roots plus optional extra roots, for the server and for
// an HTTPS proxy alike), no redirects followed, only http and https, an
// explicit proxy or none (proxies from the environment only when asked),
// verbose output never on, every reply body read into memory bounded, a
// per-request time-out, and cancellation from a Context.
// A Client is immutable and safe for concurrent use by any number of
// threads; DNS answers, TLS sessions and the parsed trusted roots are shared
// between its requests. Connections are not shared between threads: each
// request runs on a pooled handle that keeps its own few connections.
//
// Which requests reuse a kept-alive connection: a bodiless GET or HEAD, and
// a request marked repeatable with its body in memory, unless marked
// sendOnce. libcurl sends such a request once more, silently and on a fresh
// connection, when the reused one turns out closed before any byte of the
// answer: a server ends idle connections when it likes, and the request may
// have reached it first. So every other request (a write the server must
// not do twice, or a streamed body that cannot be read again) gets a
// connection of its own, closed after its reply. Idle connections are
// reused for a few seconds only, less than servers commonly keep them, so a
// reused one is rarely dead. A request marked sendOnce is guarded against
// every other second sending too: it fails instead.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace molvex::http {

// Sending failed because a certificate (server or HTTPS proxy) was not
// trusted, did not match the host or was invalid.
extern const Error ErrCertificate;
// Any other sending failure: connection, proxy, TLS, a broken upload.
extern const Error ErrSendFailed;
// A request marked sendOnce was not sent: the libcurl in use cannot guard
// it against a second sending (it is older than 7.80).
extern const Error ErrSendOnceUnguarded;
// Client construction: the system's trusted roots could not be read.
extern const Error ErrSystemRoots;
// Client construction: the extra roots hold no PEM certificate.
extern const Error ErrNoPEM;

struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// A streamed request body, read once on the sending thread. read() returns
// the bytes placed in buf, 0 at the end, or an error that aborts the send.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

// Where a 2xx reply body goes instead of memory. An error aborts the
// transfer and becomes the request's result.
struct Response;
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual Result<void> write(std::string_view data) = 0;
  // Called once with the final reply's status and headers (no body yet)
  // before the first write; an error aborts the transfer unread.
  virtual Result<void> begin(const Response& head) {
    (void)head;
    return {};
  }
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;  // sent as given; Content-Type only when the caller sets it
  // At most one body: bytes in memory, or a stream with its length (> 0:
  // Content-Length; otherwise sent chunked).
  std::optional<std::string> body;
  BodySource* stream = nullptr;
  int64_t length = 0;
  std::chrono::milliseconds timeout{60'000};
  // Bytes of a 2xx reply body kept in memory (or drained when discard).
  size_t bodyLimit = 64 << 20;
  bool discard = false;
  // Bytes of a reply body outside 2xx kept in memory.
  size_t errorBodyLimit = 65'536;
  // A 2xx body goes here instead (sinkLimit bytes at most).
  BodySink* sink = nullptr;
  uint64_t sinkLimit = 1ull << 30;
  // Once the final reply's status and headers have arrived, a failure while
  // its body is read (connection lost, time-out, cancellation) gives the
  // response with bodyError set instead of failing the send. A sink's own
  // error still fails the send.
  bool keepHeadOnBodyError = false;
  // The server may take this request twice with no harm: it reads, or sets
  // a state that a second identical request leaves as it is. Such a request
  // may go over a kept-alive connection (see above); set it where the call
  // is defined, with the reason.
  bool repeatable = false;
  // Sent at most once, on a connection of its own whatever repeatable says;
  // where libcurl would still send it again it fails with ErrSendFailed. A
  // libcurl that cannot guard it fails it unsent with ErrSendOnceUnguarded.
  // For requests that change the server's state under a protocol that
  // allows no retry.
  bool sendOnce = false;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final reply, names as sent
  std::string body;
  // More bytes came than the applicable limit; the transfer was stopped
  // there and body (or the sink) holds exactly the limit.
  bool limitReached = false;
  // Only with Request::keepHeadOnBodyError: the body broke off with this
  // error (what send would have failed with); body holds what came before.
  std::optional<Error> bodyError;

  // The first value of a header, compared ignoring ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// What made a send fail, for checks that explain proxy failures.
enum class FailureKind {
  None,              // the exchange finished (any status)
  TimedOut,          // the request's own time-out
  Resolve,           // the host or the proxy's name did not resolve
  Connect,           // no connection to the host or the proxy
  ProxyAuthMethods,  // a SOCKS5 proxy took none of the offered ways to log in
  ProxyAuthRefused,  // a SOCKS5 proxy refused the login and password
  ProxyRefused,      // any other proxy handshake failure
  Certificate,       // a certificate was not trusted or did not match
  TLS,               // any other TLS failure
  Other,
};

struct FailureInfo {
  FailureKind kind = FailureKind::None;
  long connectCode = 0;  // status of the proxy's CONNECT reply, 0 when none
};

struct ProxyOptions {
  std::string url;  // "scheme://host:port"; http, https, socks5 or socks5h
  std::string username;
  std::string password;
};

struct ClientOptions {
  std::optional<ProxyOptions> proxy;
  // Without a fixed proxy: true lets the usual environment variables pick
  // one per request; false means a direct connection.
  bool environmentProxy = false;
  // PEM text of extra trusted roots, added to the system's.
  std::string extraRootsPEM;
  std::chrono::milliseconds connectTimeout{40'000};
  // With the system's roots alone: also the folder SSL_CERT_DIR names, when
  // set, as OpenSSL itself reads it.
  bool systemRootsFolder = false;
};

class Client {
 public:
  // Fails with ErrSystemRoots or ErrNoPEM when extra roots are given and
  // cannot be combined with the system's.
  static Result<std::shared_ptr<Client>> create(ClientOptions options);

  // One exchange. Any status is a response; failures are the context's
  // own error (ErrCanceled, ErrDeadlineExceeded) when it or the request's
  // time-out ended first, an error in the chain of ErrCertificate or
  // ErrSendFailed, or the sink's error. With keepHeadOnBodyError, such a
  // failure after the final head is the response's bodyError instead.
  Result<Response> send(const Context& ctx, const Request& request, FailureInfo* failure = nullptr) const;

  // The same client with another proxy (or none): new connections, same roots.
  Result<std::shared_ptr<Client>> withProxy(std::optional<ProxyOptions> proxy) const;

  // Drops pooled idle connections (those of requests in flight when they
  // end); requests in flight are not disturbed.
  void closeIdle() const;

  const ClientOptions& options() const;

  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

// The default transport: the system's trusted roots (SSL_CERT_FILE and
// SSL_CERT_DIR honoured), the proxy the environment's variables choose,
// and the client's fixed rules (TLS 1.2 or later, no redirects). Time-outs
// and body limits are per request.
ClientOptions defaultTransportOptions();
Result<std::shared_ptr<Client>> newDefaultClient();

// The file OpenSSL reads the system's trusted roots from (SSL_CERT_FILE
// when set).
std::string systemRootsFile();
// The folder of SSL_CERT_DIR, "" when not set.
std::string systemRootsFolderFromEnvironment();

}  // namespace molvex::http
