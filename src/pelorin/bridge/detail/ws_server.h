// The bridge's socket layer (Boost.Beast over Asio, kept inside
// ws_server.cpp): a loopback listener whose HTTP requests are admitted or
// refused by the caller's rule and then upgraded to WebSocket connections.
// Private to the pelorin package.
// All socket work runs on one I/O thread; the connection methods may be
// called from any other thread (never from a hook running on the I/O thread
// except closeNow).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace molvex::pelorin::detail {

// What admission looks at, taken from one request head.
struct UpgradeRequest {
  std::string remoteAddress;         // "ip:port", IPv6 in brackets
  std::vector<std::string> hosts;    // every "Host" field value
  std::string target;                // the request target as sent
  std::vector<std::string> origins;  // every "Origin" field value
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Blocks until the next message (text or binary); an error once the
  // connection failed, closed or was closed here.
  virtual Result<std::string> read() = 0;
  // Sends one text message. Writes queue in call order; a write that is not
  // done within the limit of its call closes the connection. False when the
  // message did not go out.
  virtual bool write(std::string data, std::chrono::milliseconds limit) = 0;
  // Closes the TCP connection at once, without the closing handshake.
  virtual void closeNow() = 0;
  // A quick answer on the I/O thread for messages that need nothing but a
  // reply, taken only while the reader waits in read() and no write is
  // pending (so order and the write limit hold): nothing passes the message
  // on to read(), an empty text swallows it, any other text is sent.
  // Set before the first read().
  virtual void setFastPath(std::function<std::optional<std::string>(const std::string&)> fast) = 0;
};

struct ServerHooks {
  // Runs on the I/O thread; false gives 403 "локальное подключение запрещено".
  std::function<bool(const UpgradeRequest&)> admit;
  // Runs on the I/O thread for every upgraded connection; must return quickly.
  std::function<void(std::shared_ptr<WsConnection>)> onPeer;
  // Accepting failed for good; runs on the I/O thread.
  std::function<void()> onFailure;
};

struct ServerLimits {
  std::chrono::milliseconds headerTime{5000};
  size_t headerBytes = 16384;
  size_t messageBytes = 1 << 20;
};

class WsServer {
 public:
  virtual ~WsServer() = default;
  // "host:port" the listener is bound to, and its port text.
  virtual std::string address() const = 0;
  virtual std::string port() const = 0;
  // Starts the I/O thread and accepting.
  virtual void serve(ServerHooks hooks) = 0;
  // Closes the listener; connections stay.
  virtual void stopAccepting() = 0;
  // Stops the I/O thread and drops everything left; callers first end the
  // threads that use connections.
  virtual void shutdown() = 0;
};

// Binds host (an IP literal, or "localhost" for 127.0.0.1) and port; the
// system's error when that fails.
Result<std::unique_ptr<WsServer>> listenWs(const std::string& host, const std::string& port, ServerLimits limits);

}  // namespace molvex::pelorin::detail
