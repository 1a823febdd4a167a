#include "pelorin/bridge/bridge.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/random.h"
#include "pelorin/bridge/detail/admission.h"
#include "pelorin/bridge/detail/commands.h"
#include "pelorin/bridge/detail/handoff.h"
#include "pelorin/bridge/detail/task_pool.h"
#include "pelorin/bridge/detail/ws_server.h"
#include "pelorin/wire/html_entities.h"
#include "pelorin/bridge/detail/messages.h"
#include "pelorin/wire/messages.h"
#include "pelorin/session/messages.h"
#include "base/url.h"
#include "pelorin/session/version.h"

namespace molvex::pelorin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using detail::Lock;
using detail::Needs;
using detail::Went;
using detail::Where;

constexpr auto kWriteLimit = 5s;
constexpr auto kStatusCheckLimit = 20s;
constexpr auto kAwaitSend = 60s;
constexpr auto kQuietAfterDelivery = 2s;
constexpr size_t kMessageDepth = 128;
// Larger messages are decoded on a task, so that the I/O thread stays free
// for the other pages.
constexpr size_t kDecodeOnIO = 64 * 1024;

struct Operation {
  std::string command;
  std::string chain;
  bool connects = false;
  Context ctx = Context::background();
};

struct Peer {
  std::string id;
  std::shared_ptr<detail::WsConnection> conn;
  Context ctx = Context::background();
  // Guarded by the bridge's mu.
  std::shared_ptr<Session> session;
  std::shared_ptr<Operation> active;
  bool checking = false;
  Clock::time_point awaitSendUntil{};
};

struct Run {
  std::string authorizationError;
  std::unique_ptr<detail::WsServer> server;
  HTTPClient client;
  std::map<std::string, std::shared_ptr<Peer>> peers;
  std::shared_ptr<Operation> writer;
  int jobs = 0;
  int delivering = 0;
  Clock::time_point lastDelivery{};
  bool closing = false;
  bool done = false;
  int workers = 0;
  detail::TaskPool tasks;
};

bool isCancellation(const Error& e) { return e.is(ErrCanceled) || e.is(ErrDeadlineExceeded); }

// What a job with a session reports when the window service keeps no
// journal: nothing, from the base every row would start from.
class NoJournal final : public JobJournal {
 public:
  explicit NoJournal(const JobStart& start) : base_(newBridgeEvent(&start.session, start.name)) {
    base_.Journal = start.spec.journal;
  }
  const Event& rowBase() const override { return base_; }
  void notStarted(const Error&, bool) override {}
  void started() override {}
  void message(const Message&) override {}
  void protocolResult(int64_t, const ProtocolResult&) override {}
  void item(Event) override {}
  void event(const Event&) override {}
  void finished(const Result<void>&, bool) override {}

 private:
  Event base_;
};

}  // namespace

struct Bridge::State : std::enable_shared_from_this<Bridge::State> {
  mutable std::mutex mu;
  std::condition_variable cv;  // workers reaching zero, a run's end
  BridgeConfig config;
  bool updating = false;
  std::shared_ptr<Run> run;
  std::map<std::string, JobSpec, std::less<>> jobs;
  StatusProbe probe;
  std::mutex reapersMu;
  std::vector<std::thread> reapers;

  // ---------------------------------------------------------------- status

  BridgeStatus statusLocked() const {
    BridgeStatus s;
    s.address = config.Address;
    if (run) {
      s.running = !run->closing;
      s.address = run->server->address();
      s.browsers = static_cast<int>(run->peers.size());
      s.activeJobs = run->jobs;
      s.authorizationError = run->authorizationError;
      for (const auto& [id, p] : run->peers) {
        if (p->active && p->active->connects) s.authorizing = true;
        if (p->session) s.connections.push_back(p->session->publicStatus());
      }
      std::sort(s.connections.begin(), s.connections.end(),
                [](const ConnectionStatus& a, const ConnectionStatus& b) { return a.sessionId < b.sessionId; });
    }
    return s;
  }

  void event(const Event& e) {
    if (config.OnEvent) config.OnEvent(e);
  }

  void releaseWorkerLocked(Run& r) {
    if (--r.workers == 0) cv.notify_all();
  }

  // ---------------------------------------------------------------- writing

  void emit(const Peer& peer, const Message& m) {
    if (peer.ctx.done()) return;  // after the peer has ended every write fails at once
    peer.conn->write(wireJSON(m), std::chrono::duration_cast<std::chrono::milliseconds>(kWriteLimit));
  }

  // ---------------------------------------------------------------- peers

  Went handOff(Run& r, Where where, Needs needs, const Peer* reading, detail::Step step) {
    return detail::handOff(mu, r.tasks, where, needs, reading != nullptr ? reading->conn : nullptr, std::move(step));
  }

  // On the I/O thread: the page is registered and then read, its messages
  // coming to dispatch() on the I/O thread one after the other.
  void onPeer(const std::shared_ptr<Run>& r, std::shared_ptr<detail::WsConnection> conn) {
    auto peer = std::make_shared<Peer>();
    peer->id = randomBase32(16);
    peer->conn = std::move(conn);
    peer->ctx = Context::background().withCancel();
    auto admit = [self = shared_from_this(), r, peer](Where, Lock& lock) {
      self->admitPeer(lock, r, peer);
      return Went::Here;
    };
    if (handOff(*r, Where::IO, Needs::Lock, nullptr, std::move(admit)) == Went::Nowhere) {
      peer->ctx.cancel();
      peer->conn->closeNow();
    }
  }

  // Releases the lock on the way.
  void admitPeer(Lock& lock, const std::shared_ptr<Run>& r, const std::shared_ptr<Peer>& peer) {
    if (r->closing || run != r) {
      lock.unlock();
      peer->ctx.cancel();
      peer->conn->closeNow();
      return;
    }
    r->peers[peer->id] = peer;
    ++r->workers;
    lock.unlock();
    // Weak references: the connection holds its handlers and the peer holds the connection.
    std::weak_ptr<State> weakSelf = weak_from_this();
    std::weak_ptr<Run> weakRun = r;
    std::weak_ptr<Peer> weakPeer = peer;
    detail::PeerHandlers handlers;
    handlers.message = [weakSelf, weakRun, weakPeer](std::string&& data) {
      auto self = weakSelf.lock();
      auto rr = weakRun.lock();
      auto p = weakPeer.lock();
      if (!self || !rr || !p) return true;
      return self->dispatch(rr, p, std::move(data));
    };
    handlers.ended = [weakSelf, weakRun, weakPeer] {
      auto self = weakSelf.lock();
      auto rr = weakRun.lock();
      auto p = weakPeer.lock();
      if (self && rr && p) self->peerEnded(rr, p);
    };
    peer->conn->start(std::move(handlers));
  }

  // The page has gone (or the run stops): its job and status check are
  // cancelled with it, and its session is dropped.
  void peerEnded(const std::shared_ptr<Run>& r, const std::shared_ptr<Peer>& peer) {
    peer->ctx.cancel();
    peer->conn->closeNow();
    auto forget = [self = shared_from_this(), r, peer](Where, Lock&) {
      auto it = r->peers.find(peer->id);
      if (it != r->peers.end() && it->second == peer) r->peers.erase(it);
      peer->session.reset();
      self->releaseWorkerLocked(*r);
      return Went::Here;
    };
    // The tasks end only after every page has, so this one is not dropped.
    (void)handOff(*r, Where::IO, Needs::Lock, nullptr, std::move(forget));
  }

  // ---------------------------------------------------------------- dispatch

  // One message of a page, on the I/O thread. The immediate commands are
  // answered in the message's turn; jobs and status checks start tasks of
  // their own. What would make the I/O thread wait (a large message to
  // decode, the bridge's lock busy, a refusal to journal) goes to a task,
  // and the page's next message is read only after it: false tells the
  // connection so.
  bool dispatch(const std::shared_ptr<Run>& r, const std::shared_ptr<Peer>& peer, std::string&& text) {
    if (text.size() <= kDecodeOnIO) return take(r, peer, text, Where::IO) != Went::ToTask;
    auto decode = [self = shared_from_this(), r, peer, text = std::move(text)](Where where, Lock&) {
      return self->take(r, peer, text, where);
    };
    return handOff(*r, Where::IO, Needs::Time, peer.get(), std::move(decode)) != Went::ToTask;
  }

  Went take(const std::shared_ptr<Run>& r, const std::shared_ptr<Peer>& peer, const std::string& text, Where where) {
    auto v = decodeJSON(text, kMessageDepth);
    if (!v || !v->isObject()) {
      emit(*peer, socketError(msg::kBadCommand, ""));
      return Went::Here;
    }
    // The lock is taken once, for the whole decision.
    auto decide = [self = shared_from_this(), r, peer, data = std::move(v->asObject())](Where at, Lock& lock) mutable {
      return self->handleSocket(lock, at, r, peer, std::move(data));
    };
    return handOff(*r, where, Needs::Lock, peer.get(), std::move(decide));
  }

  // A command object, under the bridge's lock (released before anything is
  // written): the immediate commands first, then the job table.
  Went handleSocket(Lock& lock, Where where, const std::shared_ptr<Run>& r, const std::shared_ptr<Peer>& peer,
                    Message data) {
    const std::string name = commandName(data);
    const std::string attempt = sessionText(data, "attemptId");
    if (auto immediate = kImmediate.find(name); immediate != kImmediate.end()) {
      Work work = immediate->second(*this, lock, Call{r, peer, data, attempt});
      if (lock) lock.unlock();
      // It counts among the workers, so the tasks have not ended.
      if (work) (void)r->tasks.spawn(std::move(work));
      return Went::Here;
    }
    auto it = jobs.find(name);
    if (it == jobs.end() || !it->second.run) {
      lock.unlock();
      emit(*peer, socketError(msg::kUnknownCommand, attempt));
      return Went::Here;
    }
    auto spec = std::make_shared<const JobSpec>(it->second);
    data.set("cmd", name);
    std::shared_ptr<Operation> op;
    std::shared_ptr<Session> session;
    auto admitted = beginLocked(*r, *peer, *spec, name, data, op, session);
    lock.unlock();
    auto self = shared_from_this();
    if (!admitted) {
      if (!session) {
        emit(*peer, socketError(admitted.error().text(), attempt));
        return Went::Here;
      }
      const Error err = admitted.error();
      auto refuse = [self, peer, session, spec, name, data = std::move(data), attempt, err](Where, Lock&) {
        self->recordRefused(*session, *spec, name, data, err);
        self->emit(*peer, socketError(err.text(), attempt));
        return Went::Here;
      };
      // The journal is the window service's: it may take its time.
      return handOff(*r, where, Needs::Time, peer.get(), std::move(refuse));
    }
    auto work = [self, r, peer, op, session, data = std::move(data), spec, name, attempt]() mutable {
      self->runJob(r, peer, op, session, std::move(data), *spec, name, attempt);
    };
    // The admitted job counts, so the tasks have not ended.
    (void)r->tasks.spawn(work);
    return Went::Here;
  }

  // ---------------------------------------------------------------- immediate commands

  // What an immediate command decides with, under the lock of its message.
  struct Call {
    const std::shared_ptr<Run>& run;
    const std::shared_ptr<Peer>& peer;
    const Message& data;
    const std::string& attempt;
  };
  using Work = std::function<void()>;
  // The decision of an immediate command, which may release the lock before
  // it writes; a command that runs on a task gives the work for it, if any,
  // already counted among the run's workers.
  using Immediate = std::function<Work(State&, Lock&, const Call&)>;
  static const std::map<std::string, Immediate, std::less<>> kImmediate;

  // "stop": the page's job is cancelled when the operation names it, its
  // chain, or nothing; no reply.
  void stop(Lock&, const Call& c) {
    const std::string expected = sessionText(c.data, "operation");
    Peer& peer = *c.peer;
    if (expected.empty() || awaitedLocked(expected)) peer.awaitSendUntil = {};
    if (peer.active && (expected.empty() || expected == peer.active->command || expected == peer.active->chain))
      peer.active->ctx.cancel();
  }

  // "disconnect", "removeKey": the page's session goes; its job is
  // cancelled and keeps its slot until it ends.
  void dropSession(Lock& lock, const Call& c) {
    c.peer->awaitSendUntil = {};
    c.peer->session.reset();
    if (c.peer->active) c.peer->active->ctx.cancel();
    lock.unlock();
    emit(*c.peer, statusMessage(config.AppVersion, nullptr, c.attempt, false));
  }

  // "getStatus": without a session answered at once; with one, the status
  // check, for a task of its own.
  Work checkStatus(Lock& lock, const Call& c) {
    if (updating || c.run->closing || c.peer->checking) return {};
    std::shared_ptr<Session> session = c.peer->session;
    if (!session) {
      lock.unlock();
      emit(*c.peer, statusMessage(config.AppVersion, nullptr, c.attempt, false));
      return {};
    }
    c.peer->checking = true;
    ++c.run->workers;
    return [self = shared_from_this(), r = c.run, peer = c.peer, session, attempt = c.attempt, check = probe] {
      Result<void> res;
      {
        Context ctx = peer->ctx.withTimeout(kStatusCheckLimit);
        if (check) res = check(ctx, *session);
        ctx.cancel();
      }
      bool counts, expired = session->expired.load() != 0;
      {
        std::lock_guard lock(self->mu);
        counts = peer->session == session && !r->closing;
        if (counts && !res && !expired) peer->session.reset();
      }
      if (counts && expired) {
        self->expire(*peer, session, attempt);
      } else if (counts && !res) {
        self->emit(*peer, statusMessage(self->config.AppVersion, nullptr, attempt, false));
        self->emit(*peer, socketError(res.error().text(), attempt));
      } else if (counts) {
        self->emit(*peer, statusMessage(self->config.AppVersion, session.get(), attempt, false));
      }
      std::lock_guard lock(self->mu);
      peer->checking = false;
      self->releaseWorkerLocked(*r);
    };
  }

  // ---------------------------------------------------------------- admission

  // Under the lock.
  Result<void> beginLocked(Run& r, Peer& peer, const JobSpec& spec, const std::string& name, const Message& data,
                           std::shared_ptr<Operation>& op, std::shared_ptr<Session>& session) {
    auto it = r.peers.find(peer.id);
    if (r.closing || it == r.peers.end() || it->second.get() != &peer || peer.ctx.done())
      return fail(msg::kSessionClosed, ErrorKind::Cancelled);
    session = peer.session;
    if (updating) return fail(msg::kUpdating, ErrorKind::Busy);
    if (peer.active || (spec.connects && peer.checking) || (spec.writes && r.writer))
      return fail(msg::kBusy, ErrorKind::Busy);
    if (!spec.connects && !peer.session) {
      session.reset();
      return fail(msg::kNoSession, ErrorKind::Invalid);
    }
    if (spec.connects) {
      peer.session.reset();
      session.reset();
      r.authorizationError.clear();
    }
    if (spec.connects || spec.awaitedNext) peer.awaitSendUntil = {};
    op = std::make_shared<Operation>();
    op->command = name;
    op->connects = spec.connects;
    op->ctx = peer.ctx.withCancel();
    if (spec.chain) op->chain = spec.chain(data);
    peer.active = op;
    if (spec.writes) r.writer = op;
    ++r.jobs;
    ++r.delivering;
    ++r.workers;
    return {};
  }

  // The command of the table that the page is expected to send next.
  bool awaitedLocked(std::string_view name) const {
    auto it = jobs.find(name);
    return it != jobs.end() && it->second.awaitedNext;
  }

  bool finish(const std::shared_ptr<Run>& r, Peer& peer, const std::shared_ptr<Operation>& op,
              const std::vector<Message>& held) {
    bool alive;
    {
      std::lock_guard lock(mu);
      alive = !op->ctx.done();
      const bool expectSend = std::any_of(held.begin(), held.end(), [this](const Message& m) {
        const json::Value* next = m.find("nextFunc");
        return next != nullptr && next->isString() && awaitedLocked(next->asString());
      });
      if (alive && expectSend) peer.awaitSendUntil = Clock::now() + kAwaitSend;
      if (r->writer == op) r->writer.reset();
      op->ctx.cancel();
      if (peer.active == op) peer.active.reset();
      --r->jobs;
      releaseWorkerLocked(*r);
    }
    return alive;
  }

  // A server that stated a demand at "connect" is asked again before every
  // job, so a raised minimum stops an agent that is already connected. A
  // counting failure drops the session; the caller ends the job without error.
  enum class Recheck { Passed, Lost, Stopped };
  Recheck recheck(const std::shared_ptr<Run>& r, Peer& peer, const std::shared_ptr<Operation>& op,
                  const std::shared_ptr<Session>& session, JobContext& job, std::optional<Error>& lost) {
    if (!session || op->connects || session->minimumSyncVersion.empty()) return Recheck::Passed;
    auto checked = recheckCompatibility(job.ctx, *session, job.config.AppVersion);
    if (checked) return Recheck::Passed;
    bool counts;
    {
      std::lock_guard lock(mu);
      counts = !op->ctx.done() && peer.session == session && !r->closing;
      if (counts) {
        peer.session.reset();
        peer.awaitSendUntil = {};
        r->authorizationError = checked.error().text();
      }
    }
    if (!counts) return Recheck::Stopped;
    lost = checked.error();
    return Recheck::Lost;
  }

  // ---------------------------------------------------------------- journal

  std::unique_ptr<JobJournal> openJournal(const JobStart& start) {
    if (config.Journals)
      if (auto j = config.Journals(start)) return j;
    return std::make_unique<NoJournal>(start);
  }

  // What the page gets of a job that never started after its admission:
  // a not-started result per listed protocol and the failure in its box.
  void writeUnstarted(const Message& data, const JobSpec& spec, const std::string& name, const Error& err,
                      const std::function<void(const Message&)>& writer) {
    for (int64_t id : journalProtocolIDs(spec, data)) {
      Message m{{"cmd", "protocolResult"}, {"operation", name}, {"id", static_cast<long long>(id)}, {"ok", false},
                {"message", err.text()},   {"notStarted", true}};
      if (spec.journal == JournalKind::FGISProtocols) m.set("externalId", static_cast<long long>(id));
      writer(m);
    }
    if (const json::Value* messID = data.find("messID"))
      writer(
          Message{{"cmd", "editMessage"}, {"messID", *messID}, {"color", "danger"}, {"mess", escapeHTML(err.text())}});
  }

  // The items of a job refused while the page has a session.
  void recordRefused(const Session& session, const JobSpec& spec, const std::string& name, const Message& data,
                     const Error& err) {
    openJournal(JobStart{.spec = spec, .name = name, .data = data, .session = session})->notStarted(err, false);
  }

  // ---------------------------------------------------------------- jobs

  // A job with a session: everything it does goes through its journal on
  // the way, and what reaches the page is delivered as the handler sent it
  // (without the technical record of a protocol's result).
  Result<void> runTracked(const std::shared_ptr<Run>& r, const std::shared_ptr<Peer>& peer,
                          const std::shared_ptr<Operation>& op, const std::shared_ptr<Session>& session,
                          JobContext& job, const JobSpec& spec, const std::function<void(const Message&)>& inner,
                          ExchangeRecorder& recorder) {
    const std::string name = job.name;
    auto journal = openJournal(
        JobStart{.spec = spec, .name = name, .data = job.data, .session = *session, .exchanges = &recorder});
    if (job.ctx.done()) {
      journal->notStarted(Error(msg::kStoppedBeforeStart), true);
      return job.ctx.check();
    }
    std::optional<Error> lost;
    switch (recheck(r, *peer, op, session, job, lost)) {
      case Recheck::Passed:
        break;
      case Recheck::Lost:
        journal->notStarted(*lost, true);
        writeUnstarted(job.data, spec, name, *lost, inner);
        inner(socketError(lost->text(), job.attempt));
        inner(statusMessage(job.config.AppVersion, nullptr, job.attempt, false));
        return {};
      case Recheck::Stopped:
        journal->notStarted(Error(msg::kStoppedBeforeStart), true);
        return job.ctx.check();
    }
    journal->started();

    job.journalBase = journal->rowBase();
    bool resultSeen = false;
    job.protocolResult = [&](int64_t id, const ProtocolResult& result) {
      resultSeen = true;
      journal->protocolResult(id, result);
    };
    job.emit = [&](const Message& m) {
      journal->message(m);
      if (sessionText(m, "cmd") != "protocolResult") {
        inner(m);
        return;
      }
      resultSeen = true;
      Message shown = m;
      shown.erase("_technical");
      inner(shown);
    };
    job.itemResult = [&](Event e) { journal->item(std::move(e)); };
    job.event = [&](const Event& e) { journal->event(e); };
    const Result<void> ran = spec.run(job);
    job.emit = inner;
    job.protocolResult = nullptr;
    job.itemResult = nullptr;
    job.event = [](const Event&) {};

    const bool stopped = job.ctx.done();
    if (stopped)
      if (const json::Value* messID = job.data.find("messID"); messID != nullptr && !resultSeen)
        inner(Message{{"cmd", "editMessage"}, {"messID", *messID}, {"color", "warning"}, {"mess", msg::kJobStopped}});
    journal->finished(ran, stopped);
    if (stopped) return job.ctx.check();
    return ran;
  }

  void runJob(const std::shared_ptr<Run>& r, const std::shared_ptr<Peer>& peer, const std::shared_ptr<Operation>& op,
              const std::shared_ptr<Session>& session, Message data, const JobSpec& spec, const std::string& name,
              const std::string& attempt) {
    std::vector<Message> held;
    const std::function<void(const Message&)> inner = [this, &held, peer, &spec](const Message& m) {
      if (heldMessage(spec, m))
        held.push_back(m);
      else
        emit(*peer, m);
    };
    JobContext job;
    job.ctx = op->ctx;
    job.session = session;
    job.data = std::move(data);
    job.name = name;
    job.attempt = attempt;
    job.emit = inner;
    {
      std::lock_guard lock(mu);
      job.client = r->client;
      job.config = config;
    }
    job.adoptSession = [this, r, peer, op](const std::shared_ptr<Session>& s) {
      bool adopted = false;
      {
        std::lock_guard lock(mu);
        if (!op->ctx.done() && !r->closing) {
          s->id = randomBase32(16);
          peer->session = s;
          r->authorizationError.clear();
          adopted = true;
        }
      }
      return adopted;
    };
    job.setAuthorizationError = [this, r, peer, op](const std::string& text) {
      std::lock_guard lock(mu);
      auto it = r->peers.find(peer->id);
      if (!r->closing && it != r->peers.end() && it->second == peer && !op->ctx.done()) r->authorizationError = text;
    };
    job.event = [this](const Event& e) { event(e); };

    Result<void> result;
    ExchangeRecorder recorder;
    job.exchanges = &recorder;
    JobCaptureBinding capture(job);
    if (spec.connects)
      result = spec.run(job);
    else if (!session)
      result = fail(ErrCanceled);
    else
      result = runTracked(r, peer, op, session, job, spec, inner, recorder);
    if (session && session->expired.load() != 0) expire(*peer, session, attempt);

    bool alive = finish(r, *peer, op, held);
    for (const auto& m : held) {
      if (!alive && m.contains("nextFunc")) continue;
      emit(*peer, m);
    }
    if (!result && !isCancellation(result.error())) emit(*peer, socketError(result.error().text(), attempt));
    std::lock_guard lock(mu);
    --r->delivering;
    r->lastDelivery = Clock::now();
  }

  void expire(Peer& peer, const std::shared_ptr<Session>& session, const std::string& attempt) {
    {
      std::lock_guard lock(mu);
      if (peer.session != session) return;
      peer.session.reset();
    }
    bool fgis = session->expired.load() == 1;
    emit(peer, socketError(fgis ? msg::kFGISSessionEnded : msg::kMolvexSessionEnded, attempt));
    emit(peer, statusMessage(config.AppVersion, nullptr, attempt, fgis));
  }

  // ---------------------------------------------------------------- runs

  Result<void> closeRun(const std::shared_ptr<Run>& r) {
    std::vector<std::shared_ptr<Peer>> peers;
    HTTPClient client;
    {
      std::unique_lock lock(mu);
      if (r->closing) {
        cv.wait(lock, [&] { return r->done; });
        return {};
      }
      r->closing = true;
      client = r->client;
      for (const auto& [id, p] : r->peers) peers.push_back(p);
    }
    r->server->stopAccepting();
    for (const auto& p : peers) {
      p->ctx.cancel();
      p->conn->closeNow();
    }
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return r->workers == 0; });
    }
    r->tasks.closeAndJoin();
    r->server->shutdown();
    if (client) client->closeIdle();
    {
      std::lock_guard lock(mu);
      if (run == r) run.reset();
      r->done = true;
      cv.notify_all();
    }
    return {};
  }

  void onServeFailure(const std::shared_ptr<Run>& r) {
    auto self = shared_from_this();
    std::lock_guard lock(reapersMu);
    reapers.emplace_back([self, r] {
      logProblem("локальный мост остановлен", Error("приём соединений прекратился", ErrorKind::IO));
      (void)self->closeRun(r);
    });
  }

  Result<void> start() {
    std::shared_ptr<Run> r;
    {
      std::lock_guard lock(mu);
      if (run) {
        if (run->closing) return fail(msg::kWaitStop, ErrorKind::Busy);
        return {};
      }
      auto hp = url::splitHostPort(config.Address);
      if (!hp || !loopbackHost(hp->host)) return fail(msg::kLoopbackOnly, ErrorKind::Invalid);
      if (!endpoint(config.FGISBase, "lk/api/account")) return fail(msg::kBadFGISBase, ErrorKind::Invalid);
      HTTPClient client = MX_TRY(newBridgeClient(config));
      auto server = MX_TRY(detail::listenWs(hp->host, hp->port, {}));
      r = std::make_shared<Run>();
      r->client = std::move(client);
      r->server = std::move(server);
      run = r;
      std::weak_ptr<State> weak = shared_from_this();
      std::weak_ptr<Run> weakRun = r;
      const std::string port = r->server->port();
      const std::vector<std::string> origins = config.AllowedOrigins;
      detail::ServerHooks hooks;
      hooks.admit = [port, origins](const detail::UpgradeRequest& req) { return admitUpgrade(req, port, origins); };
      hooks.onPeer = [weak, weakRun](std::shared_ptr<detail::WsConnection> conn) {
        auto self = weak.lock();
        auto rr = weakRun.lock();
        if (!self || !rr) {
          conn->closeNow();
          return;
        }
        self->onPeer(rr, std::move(conn));
      };
      hooks.onFailure = [weak, weakRun] {
        auto self = weak.lock();
        auto rr = weakRun.lock();
        if (self && rr) self->onServeFailure(rr);
      };
      r->server->serve(std::move(hooks));
    }
    return {};
  }
};

// The commands the bridge answers itself, ahead of the job table, whose
// every command runs as a job on a task of its own. Each decides under the
// lock its message took; the column says where the rest of its work runs:
// on the I/O thread (in the message's turn, which is a task when the lock
// was busy), or handed to a task of its own.
namespace {

using State = Bridge::State;

State::Immediate onIO(void (State::*decide)(Lock&, const State::Call&)) {
  return [decide](State& s, Lock& lock, const State::Call& c) {
    (s.*decide)(lock, c);
    return State::Work{};
  };
}

State::Immediate onTask(State::Work (State::*decide)(Lock&, const State::Call&)) { return decide; }

}  // namespace

const std::map<std::string, State::Immediate, std::less<>> State::kImmediate = {
    {"stop", onIO(&State::stop)},                // cancels the page's job; no reply
    {"getStatus", onTask(&State::checkStatus)},  // the status check (without a session, answered at once)
    {"disconnect", onIO(&State::dropSession)},
    {"removeKey", onIO(&State::dropSession)},
};

// ---------------------------------------------------------------- Bridge

Bridge::Bridge(BridgeConfig config) : s_(std::make_shared<State>()) {
  if (config.Address.empty()) config.Address = "127.0.0.1:1980";
  if (config.FGISBase.empty()) config.FGISBase = std::string(builtinFGISRoot());
  if (const char* extra = std::getenv("MOLVEX_SYNC_ALLOWED_ORIGINS"); extra != nullptr && *extra != '\0') {
    std::string_view rest = extra;
    for (;;) {
      size_t comma = rest.find(',');
      config.AllowedOrigins.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (config.CAFile.empty()) {
    if (const char* ca = std::getenv("MOLVEX_SYNC_CA_FILE"); ca != nullptr) config.CAFile = ca;
  }
  s_->config = std::move(config);
}

Bridge::~Bridge() {
  (void)close();
  std::vector<std::thread> reapers;
  {
    std::lock_guard lock(s_->reapersMu);
    reapers.swap(s_->reapers);
  }
  for (auto& t : reapers) t.join();
}

Result<void> Bridge::start() { return s_->start(); }

Result<void> Bridge::close() {
  std::shared_ptr<Run> r;
  {
    std::lock_guard lock(s_->mu);
    r = s_->run;
  }
  if (!r) return {};
  return s_->closeRun(r);
}

Result<void> Bridge::setProxy(const std::string& proxy, const std::function<Result<void>()>& persist) {
  HTTPClient retired;
  {
    std::lock_guard lock(s_->mu);
    if (proxy == s_->config.Proxy) return persist ? persist() : Result<void>{};
    BridgeConfig next = s_->config;
    next.Proxy = proxy;
    auto options = MX_TRY(configureBridgeProxy(next));
    HTTPClient replacement;
    if (s_->run && !s_->run->closing && s_->run->client) {
      auto c = s_->run->client->withProxy(options);
      if (!c) return fail(c.error());
      replacement = std::move(*c);
    }
    if (persist) MX_CHECK(persist());
    s_->config.Proxy = proxy;
    if (replacement) {
      retired = s_->run->client;
      s_->run->client = std::move(replacement);
    }
  }
  if (retired) retired->closeIdle();
  return {};
}

BridgeStatus Bridge::status() const {
  std::lock_guard lock(s_->mu);
  return s_->statusLocked();
}

bool Bridge::reserveRestart() {
  std::lock_guard lock(s_->mu);
  if (const auto& r = s_->run) {
    auto now = Clock::now();
    if (r->jobs > 0 || r->delivering > 0) return false;
    if (r->lastDelivery != Clock::time_point{} && now - r->lastDelivery < kQuietAfterDelivery) return false;
    for (const auto& [id, p] : r->peers)
      if (p->checking || p->awaitSendUntil > now) return false;
  }
  s_->updating = true;
  return true;
}

void Bridge::releaseRestart() {
  std::lock_guard lock(s_->mu);
  s_->updating = false;
}

BridgeConfig Bridge::httpSettings() const {
  std::lock_guard lock(s_->mu);
  BridgeConfig c;
  c.Proxy = s_->config.Proxy;
  c.CAFile = s_->config.CAFile;
  c.FGISBase = s_->config.FGISBase;
  c.DisableProxyFromEnvironment = s_->config.DisableProxyFromEnvironment;
  return c;
}

void Bridge::registerJob(const std::string& name, JobSpec spec) {
  std::lock_guard lock(s_->mu);
  s_->jobs[name] = std::move(spec);
}

void Bridge::registerJobs(JobTable table) {
  std::lock_guard lock(s_->mu);
  for (auto& [name, spec] : table.jobs) s_->jobs[name] = std::move(spec);
  if (table.probe) s_->probe = std::move(table.probe);
}

std::unique_ptr<BridgeControl> newBridge(BridgeConfig config) { return std::make_unique<Bridge>(std::move(config)); }

void Bridge::setStatusProbe(StatusProbe probe) {
  std::lock_guard lock(s_->mu);
  s_->probe = std::move(probe);
}

}  // namespace molvex::pelorin
