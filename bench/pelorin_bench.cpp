// Round trips through the bridge from one page on loopback against a
// minimal Beast echo server built here, in alternating rounds (one bridge
// round trip, then one echo round trip, so both see the same machine), for
// two commands that the bridge answers on its own I/O thread: "getStatus" of
// a page without a session, and "disconnect". Median, p99 and their ratios
// (target: the bridge within twice the echo server), and the threads of the
// process that were not there before a command's rounds (target: none).
// Usage: pelorin_bench [rounds] (default 10,000).
// Lines beginning "ratio:" carry a ratio and its target.
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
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

constexpr int kWarmUp = 200;
const std::string kOrigin = "http://127.0.0.1:4321";

struct Stats {
  double median_us;
  double p99_us;
};

class Client {
 public:
  explicit Client(int port) : ws_(io_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.set(beast::http::field::origin, kOrigin); }));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws_.text(true);
  }
  ~Client() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  // One request and its reply, in microseconds.
  double roundTrip(const std::string& request) {
    const auto t0 = Clock::now();
    ws_.write(asio::buffer(request));
    ws_.read(buf_);
    const auto t1 = Clock::now();
    buf_.consume(buf_.size());
    return std::chrono::duration<double, std::micro>(t1 - t0).count();
  }

 private:
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
};

Stats stats(std::vector<double> us) {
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

// The process's threads by id.
std::set<std::string> threadIDs() {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) out.insert(e.path().filename());
  return out;
}

// Alternating rounds of one request on both connections.
std::pair<Stats, Stats> alternate(Client& bridge, Client& echo, const std::string& request, int rounds) {
  std::vector<double> b, e;
  b.reserve(rounds);
  e.reserve(rounds);
  for (int i = 0; i < rounds + kWarmUp; ++i) {
    const double tb = bridge.roundTrip(request);
    const double te = echo.roundTrip(request);
    if (i >= kWarmUp) {
      b.push_back(tb);
      e.push_back(te);
    }
  }
  return {stats(std::move(b)), stats(std::move(e))};
}

}  // namespace

int main(int argc, char** argv) {
  using namespace molvex::pelorin;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10'000;
  if (rounds < 100) {
    std::fprintf(stderr, "usage: pelorin_bench [rounds >= 100]\n");
    return 2;
  }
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
  const std::string addr = bridge.status().address;
  const int bridgePort = std::stoi(addr.substr(addr.rfind(':') + 1));

  {
    EchoServer echoServer;
    Client toBridge(bridgePort);
    Client toEcho(echoServer.port());
    const struct {
      const char* name;
      std::string request;
    } commands[] = {
        {"getStatus", R"({"cmd":"getStatus","attemptId":"bench-1"})"},
        {"disconnect", R"({"cmd":"disconnect","attemptId":"bench-2"})"},
    };
    std::printf("round trips: %d per command and server, alternating\n", rounds);
    for (const auto& c : commands) {
      const std::set<std::string> before = threadIDs();
      auto [b, e] = alternate(toBridge, toEcho, c.request, rounds);
      int started = 0;
      for (const auto& id : threadIDs()) started += before.contains(id) ? 0 : 1;
      const double median = b.median_us / e.median_us, p99 = b.p99_us / e.p99_us;
      std::printf("%s: bridge median %.1f us, p99 %.1f us; echo median %.1f us, p99 %.1f us\n", c.name, b.median_us,
                  b.p99_us, e.median_us, e.p99_us);
      std::printf("%s: threads started during the rounds: %d (target 0) %s\n", c.name, started,
                  started == 0 ? "ok" : "MISSED");
      std::printf("ratio: bridge / echo, %s median: %.2f (target <= 2) %s\n", c.name, median,
                  median <= 2 ? "ok" : "MISSED");
      std::printf("ratio: bridge / echo, %s p99: %.2f (target <= 2) %s\n", c.name, p99, p99 <= 2 ? "ok" : "MISSED");
    }
  }
  (void)bridge.close();
  return 0;
}
