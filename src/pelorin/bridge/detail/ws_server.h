// The bridge's socket layer (Boost.Beast over Asio, kept inside
// ws_server.cpp): a loopback listener whose HTTP requests are admitted or
// refused by the caller's rule and then upgraded to WebSocket connections.
// Private to the pelorin package.
// All socket work runs on one I/O thread, which also hands every incoming
// message to its connection's handler; writes may come from any thread.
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

// What a connection does with what it reads. Both run on the I/O thread.
struct PeerHandlers {
  // One message (text or binary) at a time, in order. True: the next one is
  // read once the replies this call wrote have gone out; false: reading
  // waits until resume().
  std::function<bool(std::string&&)> message;
  // Once, when the connection has ended (failed, closed by the peer, or
  // closed here), whether reading was waiting or not.
  std::function<void()> ended;
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;
  // Starts reading, once; from any thread (off the I/O thread it is posted
  // there). A connection closed before it is told ended then.
  virtual void start(PeerHandlers handlers) = 0;
  // Reading goes on after a message handler returned false; any thread.
  virtual void resume() = 0;
  // Sends one text message. Writes queue in call order; a write that is not
  // done within the limit of its call closes the connection. From another
  // thread it waits until the message went out (false when it did not); on
  // the I/O thread it queues the message and returns true at once.
  virtual bool write(std::string data, std::chrono::milliseconds limit) = 0;
  // Closes the TCP connection at once, without the closing handshake.
  virtual void closeNow() = 0;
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
