// Round trips of "getStatus" through the bridge from one page on loopback,
// against a minimal Beast echo server built here: median, p99 and their
// ratio (the bridge should stay within twice the echo server).
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pelorin/bridge/bridge.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 10'000;
const std::string kOrigin = "http://127.0.0.1:4321";
const std::string kRequest = R"({"cmd":"getStatus","attemptId":"bench-1"})";

struct Stats {
  double median_us;
  double p99_us;
};

Stats measure(int port) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& req) { req.set(beast::http::field::origin, kOrigin); }));
  ws.handshake("127.0.0.1:" + std::to_string(port), "/");
  ws.text(true);
  std::vector<double> us;
  us.reserve(kRounds);
  beast::flat_buffer buf;
  for (int i = 0; i < kRounds + 200; ++i) {
    auto t0 = Clock::now();
    ws.write(asio::buffer(kRequest));
    ws.read(buf);
    auto t1 = Clock::now();
    buf.consume(buf.size());
    if (i >= 200) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());  // after warm-up
  }
  beast::error_code ec;
  ws.close(websocket::close_code::normal, ec);
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// The reference: accept one WebSocket and echo each message.
class EchoServer {
 public:
  EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] {
      tcp::socket s(io_);
      acceptor_.accept(s);
      s.set_option(tcp::no_delay(true));
      websocket::stream<tcp::socket> ws(std::move(s));
      ws.accept();
      beast::flat_buffer buf;
      beast::error_code ec;
      for (;;) {
        ws.read(buf, ec);
        if (ec) break;
        ws.text(true);
        ws.write(buf.data(), ec);
        if (ec) break;
        buf.consume(buf.size());
      }
    });
  }
  ~EchoServer() { thread_.join(); }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace

int main() {
  using namespace molvex::pelorin;
  BridgeConfig config;
  config.AppVersion = "3.0.5";
  config.Root = "/nonexistent";
  config.Address = "127.0.0.1:0";
  config.DisableProxyFromEnvironment = true;
  config.AllowedOrigins = {kOrigin};
  Bridge bridge(config);
  if (auto r = bridge.start(); !r) {
    std::fprintf(stderr, "bridge: %s\n", r.error().text().c_str());
    return 1;
  }
  std::string addr = bridge.status().address;
  int bridgePort = std::stoi(addr.substr(addr.rfind(':') + 1));

  Stats b = measure(bridgePort);
  Stats e;
  {
    EchoServer echo;
    e = measure(echo.port());
  }
  (void)bridge.close();
  std::printf("getStatus round trips: %d\n", kRounds);
  std::printf("bridge: median %.1f us, p99 %.1f us\n", b.median_us, b.p99_us);
  std::printf("echo:   median %.1f us, p99 %.1f us\n", e.median_us, e.p99_us);
  std::printf("ratio:  median %.2fx, p99 %.2fx (target within 2x)\n", b.median_us / e.median_us, b.p99_us / e.p99_us);
  return 0;
}
