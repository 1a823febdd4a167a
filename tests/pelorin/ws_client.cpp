#include "ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace molvex::pelorin::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

std::string rawExchange(int port, const std::string& request) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return "";
  }
  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = ::send(s, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  for (;;) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 7000) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // An upgraded connection stays open: its head is all there is to read.
    if (out.starts_with("HTTP/1.1 101") && out.find("\r\n\r\n") != std::string::npos) break;
  }
  ::close(s);
  return out;
}

struct WsClient::Impl {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
};

std::unique_ptr<WsClient> WsClient::connect(int port, const std::string& host, const std::string& origin,
                                            int* status) {
  auto c = std::unique_ptr<WsClient>(new WsClient());
  c->impl_ = std::make_unique<Impl>();
  beast::error_code ec;
  c->impl_->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)),
                                    ec);
  if (ec) return nullptr;
  c->impl_->ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
    if (!origin.empty()) req.set(beast::http::field::origin, origin);
  }));
  c->impl_->ws.read_message_max(8 << 20);
  websocket::response_type res;
  c->impl_->ws.handshake(res, host, "/", ec);
  if (status != nullptr) *status = static_cast<int>(res.result_int());
  if (ec) return nullptr;
  return c;
}

WsClient::~WsClient() {
  if (impl_) {
    beast::error_code ec;
    impl_->ws.next_layer().close(ec);
  }
}

bool WsClient::send(const std::string& text, bool binary) {
  beast::error_code ec;
  impl_->ws.binary(binary);
  impl_->ws.write(asio::buffer(text), ec);
  return !ec;
}

std::optional<std::string> WsClient::receive(int timeoutMs) {
  // Asio's blocking read ignores SO_RCVTIMEO (it waits for readiness again),
  // so the read runs asynchronously for at most the time-out. After a
  // time-out the connection is closed and the client not used again.
  beast::flat_buffer buf;
  beast::error_code result;
  bool done = false;
  impl_->ws.async_read(buf, [&](beast::error_code ec, size_t) {
    result = ec;
    done = true;
  });
  impl_->io.restart();
  impl_->io.run_for(std::chrono::milliseconds(timeoutMs));
  if (!done) {
    beast::error_code ignored;
    impl_->ws.next_layer().close(ignored);
    impl_->io.restart();
    impl_->io.run();
    closeCode_ = 0;
    return std::nullopt;
  }
  if (result) {
    closeCode_ = impl_->ws.reason().code;
    return std::nullopt;
  }
  return beast::buffers_to_string(buf.data());
}

}  // namespace molvex::pelorin::test
