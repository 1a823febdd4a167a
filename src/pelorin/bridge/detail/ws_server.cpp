// The only file of the package that includes Boost.Beast and Asio.
#include "pelorin/bridge/detail/ws_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <atomic>
#include <deque>
#include <future>
#include <optional>
#include <thread>

#include "base/text.h"
#include "pelorin/bridge/detail/messages.h"

namespace molvex::pelorin::detail {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const Error ErrConnectionEnded("соединение с браузером закрыто", ErrorKind::IO);

// How long a caller waiting for the I/O thread polls before it sleeps: a
// write is done within a few microseconds, much less than a sleeping
// thread takes to wake.
constexpr auto kSpin = std::chrono::microseconds(50);

// On x86 the pause instruction tells the core that this is a spin loop; elsewhere the body is
// empty and the loop simply polls.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A one-shot hand-over of a result from the I/O thread to a waiting caller,
// which spins for kSpin before it sleeps. A slot whose setter is dropped
// unset (the I/O thread gone) gives nothing.
template <class T>
class Slot {
 public:
  // The value is written before the release store, so a caller that sees state 1 through its
  // acquire load also sees the whole value.
  void set(T v) {
    value_ = std::move(v);
    state_.store(1, std::memory_order_release);
    state_.notify_one();
  }
  void abandon() {
    // Only a slot still at 0 becomes 2, so a value already set is never taken back.
    int expected = 0;
    if (state_.compare_exchange_strong(expected, 2)) state_.notify_one();
  }
  std::optional<T> get() {
    if (state_.load(std::memory_order_acquire) == 0) {
      const auto until = std::chrono::steady_clock::now() + kSpin;
      for (int i = 0; state_.load(std::memory_order_acquire) == 0; ++i) {
        cpuRelax();
        // The clock is read on every 64th turn only (i = 63, 127, ...), which keeps the polling
        // itself cheap.
        if ((i & 63) != 63) continue;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::yield();  // a busy machine may need this core for the setter
      }
    }
    // wait(0) returns at once if the state has already changed since the load, so a set between
    // the two is not missed.
    int st;
    while ((st = state_.load(std::memory_order_acquire)) == 0) state_.wait(0);
    if (st != 1) return std::nullopt;
    return std::move(value_);
  }

 private:
  std::atomic<int> state_{0};
  std::optional<T> value_;
};

// The sending end of a Slot. Moving empties the source and set() lets go of the slot, so just one
// holder reports: either a value, or abandonment when it is destroyed unset. That is what keeps
// Slot::get from sleeping forever when a handler is dropped. With a null slot it does nothing,
// which suits writes nobody waits for.
template <class T>
class Setter {
 public:
  explicit Setter(std::shared_ptr<Slot<T>> s) : s_(std::move(s)) {}
  Setter(Setter&& o) noexcept : s_(std::move(o.s_)) {}
  Setter& operator=(Setter&&) = delete;
  ~Setter() {
    if (s_) s_->abandon();
  }
  void set(T v) {
    if (s_) s_->set(std::move(v));
    s_.reset();
  }

 private:
  std::shared_ptr<Slot<T>> s_;
};

std::string endpointText(const tcp::endpoint& ep) {
  std::string a = ep.address().to_string();
  if (ep.address().is_v6()) a = "[" + a + "]";
  return a + ":" + std::to_string(ep.port());
}

// One WebSocket peer. Its state has no lock because it is touched on the I/O thread only; calls
// from other threads are posted there. Reading is a chain: readNext hands a message to the
// handler, and the next read starts only when the handler wants more and its replies are out.
// Writes go through queue_ one at a time. Each pending operation holds a shared_ptr, so the object
// outlives its callbacks.
class Connection final : public WsConnection, public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(tcp::socket socket) : ws_(std::move(socket)), timer_(ws_.get_executor()) {}

  websocket::stream<beast::tcp_stream>& ws() { return ws_; }

  void start(PeerHandlers handlers) override {
    if (!onIOThread()) {
      asio::post(ws_.get_executor(), [self = shared_from_this(), handlers = std::move(handlers)]() mutable {
        self->start(std::move(handlers));
      });
      return;
    }
    handlers_ = std::move(handlers);
    started_ = true;
    // The socket may have closed before the handlers arrived. closeSocket could not tell the end
    // then, since endReader does nothing until started_ is set, so it is told here.
    if (closed_) {
      endReader();
      return;
    }
    readNext();
  }

  // Posted even from the I/O thread: a task may finish before the message handler has returned
  // false, and the post runs only after that callback has set paused_. A second resume finds
  // paused_ cleared and does nothing, so two reads never overlap.
  void resume() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] {
      if (!self->paused_) return;
      self->paused_ = false;
      self->continueReading();
    });
  }

  // On the I/O thread this only queues the data, and true does not mean it was sent. On any other
  // thread it blocks until the write has ended, and true means it ended without an error.
  bool write(std::string data, std::chrono::milliseconds limit) override {
    // The limit runs from the call, so time in the queue counts: with 5 seconds allowed and 2
    // spent waiting, 3 are left for the write.
    const Clock::time_point deadline = Clock::now() + limit;
    if (onIOThread()) {
      // A reply written by a message handler: the next message is read
      // once it has gone out, as a reader waiting for its own write would.
      enqueue({std::move(data), deadline, Setter<bool>(nullptr), true});
      return true;
    }
    auto slot = std::make_shared<Slot<bool>>();
    asio::post(ws_.get_executor(),
               [self = shared_from_this(), data = std::move(data), done = Setter<bool>(slot), deadline]() mutable {
                 self->enqueue({std::move(data), deadline, std::move(done), false});
               });
    // If the posted handler is destroyed without running, its Setter abandons the slot and the
    // result is false.
    auto got = slot->get();
    return got.value_or(false);
  }

  void closeNow() override {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->closeSocket(); });
  }

  // I/O thread only.
  void closeSocket() {
    if (!closed_) {
      closed_ = true;
      beast::error_code ec;
      auto& s = beast::get_lowest_layer(ws_).socket();
      s.shutdown(tcp::socket::shutdown_both, ec);
      s.close(ec);
      timer_.cancel();
    }
    // The item being written stays at the front, because async_write still refers to its data; its
    // own callback removes it. The others are failed from the back.
    size_t inFlight = writing_ ? 1 : 0;
    while (queue_.size() > inFlight) {
      queue_.back().done.set(false);
      queue_.pop_back();
    }
    endReader();
  }

 private:
  struct Pending {
    std::string data;
    Clock::time_point deadline;
    Setter<bool> done;
    bool reply = false;  // written by a message handler
  };

  bool onIOThread() {
    return static_cast<asio::io_context&>(ws_.get_executor().context()).get_executor().running_in_this_thread();
  }

  // I/O thread only.
  void readNext() {
    if (closed_) return;
    ws_.async_read(
        in_, [self = shared_from_this(), guard = ReadGuard(shared_from_this())](beast::error_code ec, size_t) mutable {
          // From here on this callback answers for the end of reading; without the release, the
          // guard would end the reader after a successful read too.
          guard.release();
          if (ec) {
            self->closeSocket();
            return;
          }
          std::string s = beast::buffers_to_string(self->in_.data());
          self->in_.consume(self->in_.size());
          // The connection may have been closed after this read completed but before the callback
          // ran; such a message is dropped.
          if (self->ended_ || !self->handlers_.message) return;
          const bool more = self->handlers_.message(std::move(s));
          if (self->closed_) return;
          if (!more) {
            self->paused_ = true;
            return;
          }
          self->continueReading();
        });
  }

  void continueReading() {
    if (closed_) return;
    // Suppose a handler queued two replies: replies_ is 2, so the read is put off. The first
    // finished write leaves 1, the second leaves 0 and starts the read.
    if (replies_ > 0) {
      readAfterReplies_ = true;
      return;
    }
    readNext();
  }

  void enqueue(Pending p) {
    if (closed_) return;  // p.done reports the failure as it goes
    if (p.reply) ++replies_;
    // The stream allows one async_write at a time, so a new item waits its turn. Appending to a
    // deque leaves references to its elements valid, so the data being written does not move.
    queue_.push_back(std::move(p));
    if (!writing_) startWrite();
  }

  void startWrite() {
    writing_ = true;
    // Cancelling cannot recall a timer callback that is already queued. If this write has number
    // 7, its completion makes it 8, and a late callback holding 7 no longer closes the socket.
    uint64_t gen = ++timerGen_;
    timer_.expires_at(queue_.front().deadline);
    timer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (!ec && gen == self->timerGen_) self->closeSocket();  // the write took too long
    });
    ws_.text(true);
    ws_.async_write(asio::buffer(queue_.front().data), [self = shared_from_this()](beast::error_code ec, size_t) {
      Pending item = std::move(self->queue_.front());
      self->queue_.pop_front();
      item.done.set(!ec);
      self->writing_ = false;
      ++self->timerGen_;
      if (item.reply) --self->replies_;
      // writing_ is already false, so closeSocket fails everything left in the queue, with no item
      // spared as in flight.
      if (ec || self->closed_) {
        self->closeSocket();
        return;
      }
      if (!self->queue_.empty())
        self->startWrite();
      else
        self->timer_.cancel();
      // The flag is cleared only once the last reply is out, and clearing it while testing it
      // starts the read just once.
      if (self->replies_ == 0 && std::exchange(self->readAfterReplies_, false)) self->readNext();
    });
  }

  // Ends the reader for good, telling the handler once.
  void endReader() {
    // Before start() there is no handler to tell, so the end is left for start() to report.
    if (ended_ || !started_) return;
    ended_ = true;
    // The callback is moved out first, so what it captured is freed when this call returns and not
    // kept as long as the connection.
    auto ended = std::move(handlers_.ended);
    handlers_.ended = nullptr;
    if (ended) ended();
  }

  // Held by the pending read: if the I/O thread drops it without running it
  // (the server shut down), the end is still told.
  class ReadGuard {
   public:
    explicit ReadGuard(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
    ReadGuard(ReadGuard&& o) noexcept : c_(std::move(o.c_)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
      if (c_) c_->endReader();
    }
    void release() { c_.reset(); }

   private:
    std::shared_ptr<Connection> c_;
  };

  websocket::stream<beast::tcp_stream> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer in_;
  PeerHandlers handlers_;
  bool paused_ = false;            // a handler took a message elsewhere; resume() goes on
  bool readAfterReplies_ = false;  // reading waits for the handler's replies
  int replies_ = 0;                // handler replies queued or being written
  bool started_ = false;           // start() has run: the end is told from then on
  bool ended_ = false;
  // While writing_ is true, the front item belongs to the running async_write and must not be
  // removed elsewhere.
  std::deque<Pending> queue_;
  bool writing_ = false;
  bool closed_ = false;
  uint64_t timerGen_ = 0;
};

class ServerImpl;

// Takes one accepted socket through its request head to either a Connection or a 403 reply.
// Nothing else owns it: the pending callback holds the shared_ptr, and the object goes when no
// operation is left. The plain server_ pointer holds because these callbacks run on the server's
// own I/O thread, which is joined before the server is destroyed.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket socket, ServerImpl* server) : stream_(std::move(socket)), server_(server) {}
  void start();

 private:
  void onRead(beast::error_code ec);
  void refuse();
  void drain();

  // What a refused request may still send after its head.
  static constexpr size_t kDrainBytes = 1 << 20;
  size_t drained_ = 0;
  std::array<char, 16384> drainBuf_{};

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
  std::optional<bhttp::response<bhttp::string_body>> response_;
  ServerImpl* server_;
};

// The listener and the single thread that runs all its connections. The order is bind, serve, then
// stopAccepting if open connections should go on for a while, and shutdown, which ends the thread.
class ServerImpl final : public WsServer {
 public:
  explicit ServerImpl(ServerLimits limits) : acceptor_(io_), limits_(limits) {}
  ~ServerImpl() override { shutdown(); }

  Result<void> bind(const asio::ip::address& addr, uint16_t port) {
    tcp::endpoint ep(addr, port);
    // The socket is made by hand to be close-on-exec from the start, so a child process cannot
    // inherit the listening port.
    int fd = ::socket(addr.is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(Error::fromErrno("прослушивание " + endpointText(ep), errno));
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    beast::error_code ec;
    acceptor_.assign(ep.protocol(), fd, ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error::fromErrno("прослушивание " + endpointText(ep), ec.value()));
    // With port 0 the system picks a free one, so the address and port are read back from the
    // socket, not copied from the arguments.
    tcp::endpoint local = acceptor_.local_endpoint(ec);
    address_ = endpointText(local);
    port_ = std::to_string(local.port());
    return {};
  }

  std::string address() const override { return address_; }
  std::string port() const override { return port_; }

  void serve(ServerHooks hooks) override {
    // The hooks are stored before the thread starts and not changed afterwards, so the I/O thread
    // reads them without a lock. They must be set by then, since accept() follows at once.
    hooks_ = std::move(hooks);
    // Keeps run() from returning while no operation is pending.
    guard_.emplace(asio::make_work_guard(io_));
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }

  void stopAccepting() override {
    // The promise is shared because the posted close may run after the wait below has given up.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    asio::post(io_, [this, done] {
      beast::error_code ec;
      acceptor_.close(ec);
      done->set_value();
    });
    if (thread_.joinable() && !io_.stopped()) f.wait_for(std::chrono::seconds(5));
  }

  void shutdown() override {
    guard_.reset();
    // stop() leaves pending callbacks unrun. After the join no other thread uses the acceptor, so
    // it can be closed here directly. A repeated call, as from the destructor, finds nothing left
    // to do. A hook must not call this, because the thread would join itself.
    io_.stop();
    if (thread_.joinable()) thread_.join();
    beast::error_code ec;
    acceptor_.close(ec);
  }

  const ServerHooks& hooks() const { return hooks_; }
  const ServerLimits& limits() const { return limits_; }

 private:
  void accept() {
    acceptor_.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      if (ec) {
        // A deliberate close arrives as operation_aborted or leaves the acceptor closed; neither
        // is reported as a failure.
        if (ec != asio::error::operation_aborted && acceptor_.is_open() && hooks_.onFailure) hooks_.onFailure();
        return;
      }
      // accept4 makes the descriptor close-on-exec from its birth.
      int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        if (e == EAGAIN || e == EINTR || e == ECONNABORTED || e == EMFILE || e == ENFILE || e == ENOBUFS ||
            e == ENOMEM || e == EPROTO) {
          // When descriptors or memory run out, the connection stays pending and the wait would
          // fire again at once, so the next try comes after 100 ms. The timer's own callback holds
          // it alive until then.
          if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
            auto t = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(100));
            t->async_wait([this, t](beast::error_code) { accept(); });
            return;
          }
          accept();
          return;
        }
        if (acceptor_.is_open() && hooks_.onFailure) hooks_.onFailure();
        return;
      }
      tcp::socket s(io_);
      beast::error_code aec;
      // A bare descriptor does not tell its address family, so the protocol comes from the
      // listener.
      s.assign(acceptor_.local_endpoint(aec).protocol(), fd, aec);
      if (!aec) s.set_option(tcp::no_delay(true), aec);
      if (aec) {
        ::close(fd);
      } else {
        std::make_shared<HttpSession>(std::move(s), this)->start();
      }
      accept();
    });
  }

  // Declared first and so destroyed last, after the acceptor that uses it. Callbacks still pending
  // are destroyed with it, and their guards report the end then.
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  ServerHooks hooks_;
  ServerLimits limits_;
  std::string address_;
  std::string port_;
};

void HttpSession::start() {
  parser_.emplace();
  // A longer head makes the read fail, and onRead drops the connection.
  parser_->header_limit(static_cast<uint32_t>(server_->limits().headerBytes));
  stream_.expires_after(server_->limits().headerTime);
  // Only the head: admission needs nothing else, and a body must not turn
  // the refusal into a dropped connection.
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
}

void HttpSession::onRead(beast::error_code ec) {
  if (ec) {
    // Slow, oversized or malformed heads are dropped without a reply.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
    return;
  }
  const auto& req = parser_->get();
  UpgradeRequest ur;
  beast::error_code rec;
  tcp::endpoint remote = stream_.socket().remote_endpoint(rec);
  if (!rec) ur.remoteAddress = endpointText(remote);
  ur.target = std::string(req.target());
  // Every Host and Origin is collected, not just the first, because admitUpgrade counts them: two
  // Host lines give a size of 2 and a refusal.
  for (const auto& f : req) {
    if (f.name() == bhttp::field::host)
      ur.hosts.emplace_back(f.value());
    else if (f.name() == bhttp::field::origin)
      ur.origins.emplace_back(f.value());
  }
  // Without an admit hook every request is refused.
  if (!server_->hooks().admit || !server_->hooks().admit(ur)) {
    refuse();
    return;
  }
  // A body of an admitted request is never read: only the head counts for
  // the upgrade.
  stream_.expires_never();
  // The socket moves out of stream_, which must not be used for it any more; the Connection closes
  // it from here on.
  auto conn = std::make_shared<Connection>(stream_.release_socket());
  auto& ws = conn->ws();
  websocket::stream_base::timeout opt{};
  opt.handshake_timeout = server_->limits().headerTime;
  // A page may stay silent for as long as it likes. A stuck write is ended by the Connection's own
  // timer, not by this option.
  opt.idle_timeout = websocket::stream_base::none();
  opt.keep_alive_pings = false;
  ws.set_option(opt);
  // A larger message fails the read, which closes the connection.
  ws.read_message_max(server_->limits().messageBytes);
  ws.auto_fragment(false);
  ws.async_accept(req, [self = shared_from_this(), conn](beast::error_code ec) {
    if (ec) {
      conn->closeSocket();
      return;
    }
    // Nothing is read from the peer until start() is called on the connection.
    if (self->server_->hooks().onPeer) self->server_->hooks().onPeer(conn);
  });
}

void HttpSession::refuse() {
  // The response is a member because async_write needs it to stay alive until the callback.
  response_.emplace(bhttp::status::forbidden, parser_->get().version());
  response_->set(bhttp::field::content_type, "text/plain; charset=utf-8");
  response_->set("X-Content-Type-Options", "nosniff");
  response_->body() = std::string(msg::kForbidden) + "\n";
  response_->keep_alive(false);
  response_->prepare_payload();
  // One deadline covers both the reply and the draining after it, since drain() does not renew it.
  stream_.expires_after(server_->limits().headerTime);
  bhttp::async_write(stream_, *response_, [self = shared_from_this()](beast::error_code ec, size_t) {
    beast::error_code ignored;
    if (ec) {
      self->stream_.socket().close(ignored);
      return;
    }
    // Closing with unread bytes would reset the connection and could take
    // the reply with it: the rest of a body is read and dropped first.
    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // Bytes that arrived together with the head count towards the drain limit too.
    self->drained_ = self->buffer_.size();
    self->buffer_.consume(self->buffer_.size());
    self->drain();
  });
}

void HttpSession::drain() {
  // Checked before each read of at most 16384 bytes, so a client that keeps sending is cut off
  // soon after 1048576 bytes.
  if (drained_ >= kDrainBytes) {
    beast::error_code ignored;
    stream_.socket().close(ignored);
    return;
  }
  stream_.async_read_some(asio::buffer(drainBuf_), [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->drained_ += n;
    // The normal end comes this way too: the client closing its side is reported as an error code.
    if (ec) {
      beast::error_code ignored;
      self->stream_.socket().close(ignored);
      return;
    }
    self->drain();
  });
}

}  // namespace

// Checks the address and port, then binds and listens. Connections that arrive before serve() wait
// in the system's queue.
Result<std::unique_ptr<WsServer>> listenWs(const std::string& host, const std::string& port, ServerLimits limits) {
  // make_address takes numeric addresses only, so the name has to be replaced first.
  std::string h = equalFoldASCII(host, "localhost") ? "127.0.0.1" : host;
  beast::error_code ec;
  asio::ip::address addr = asio::ip::make_address(h, ec);
  if (ec) return fail("прослушивание " + host + ":" + port + ": некорректный адрес", ErrorKind::Invalid);
  unsigned long p = 0;
  // Length and digits are checked before stoul, which therefore gets 99999 at most and cannot
  // throw. "65536" is refused, while "0" passes and lets the system choose the port.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      (p = std::stoul(port)) > 65535)
    return fail("прослушивание " + host + ":" + port + ": некорректный порт", ErrorKind::Invalid);
  auto s = std::make_unique<ServerImpl>(limits);
  MX_CHECK(s->bind(addr, static_cast<uint16_t>(p)));
  return std::unique_ptr<WsServer>(std::move(s));
}

}  // namespace molvex::pelorin::detail
