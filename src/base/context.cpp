#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace molvex {

const Error ErrCanceled("операция отменена", ErrorKind::Cancelled);
const Error ErrDeadlineExceeded("превышено время ожидания", ErrorKind::Timeout);

struct Context::Subscription::Impl {
  std::mutex runMu;  // held while fn runs, so reset() waits for it
  std::function<void()> fn;
  bool active = true;
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
};

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::shared_ptr<Subscription::Impl>> subs;
  uint64_t nextId = 1;
};

namespace {

void endState(const std::shared_ptr<Context::State>& s, const Error& cause) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::map<uint64_t, std::shared_ptr<Context::Subscription::Impl>> subs;
  {
    std::lock_guard lk(s->mu);
    if (s->err) return;
    s->err = cause;
    children.swap(s->children);
    subs.swap(s->subs);
  }
  s->cv.notify_all();
  for (auto& [id, impl] : subs) {
    std::lock_guard lk(impl->runMu);
    if (impl->active) {
      impl->active = false;
      if (impl->fn) impl->fn();
    }
  }
  for (auto& w : children)
    if (auto c = w.lock()) endState(c, cause);
}

// One thread ends contexts whose deadline passed, so waiters and
// subscriptions see a deadline the same way as a cancel.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer t;
    return t;
  }
  void add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      queue_.emplace(at, std::move(s));
      if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    }
    cv_.notify_all();
  }
  ~DeadlineTimer() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    while (!stop_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lk, first->first);
        continue;
      }
      auto w = std::move(first->second);
      queue_.erase(first);
      lk.unlock();
      if (auto s = w.lock()) endState(s, ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> queue_;
  std::thread thread_;
  bool stop_ = false;
};

// A context whose deadline passed before the timer thread got to it still
// reads as ended.
void expireIfDue(const std::shared_ptr<Context::State>& s) {
  std::optional<Context::Clock::time_point> dl;
  {
    std::lock_guard lk(s->mu);
    if (s->err) return;
    dl = s->deadline;
  }
  if (dl && Context::Clock::now() >= *dl) endState(s, ErrDeadlineExceeded);
}

}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto c = std::make_shared<State>();
  std::optional<Error> parentErr;
  {
    std::lock_guard lk(s_->mu);
    c->deadline = s_->deadline;
    parentErr = s_->err;
    if (!parentErr) {
      std::erase_if(s_->children, [](const auto& w) { return w.expired(); });
      s_->children.push_back(c);
    }
  }
  if (parentErr) endState(c, *parentErr);
  return Context(c);
}

Context Context::withTimeout(Clock::duration d) const { return withDeadline(Clock::now() + d); }

Context Context::withDeadline(Clock::time_point t) const {
  Context child = withCancel();
  bool sooner = false;
  {
    std::lock_guard lk(child.s_->mu);
    if (!child.s_->deadline || t < *child.s_->deadline) {
      child.s_->deadline = t;
      sooner = true;
    }
  }
  if (sooner) {
    if (Clock::now() >= t)
      endState(child.s_, ErrDeadlineExceeded);
    else
      DeadlineTimer::instance().add(t, child.s_);
  }
  return child;
}

void Context::cancel() const { endState(s_, ErrCanceled); }
void Context::cancel(const Error& cause) const { endState(s_, cause); }

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  expireIfDue(s_);
  std::lock_guard lk(s_->mu);
  return s_->err;
}

Result<void> Context::check() const {
  if (auto e = err()) return fail(*e);
  return {};
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

bool Context::sleepFor(Clock::duration d) const { return sleepUntil(Clock::now() + d); }

bool Context::sleepUntil(Clock::time_point t) const {
  expireIfDue(s_);
  std::unique_lock lk(s_->mu);
  auto until = s_->deadline && *s_->deadline < t ? *s_->deadline : t;
  s_->cv.wait_until(lk, until, [&] { return s_->err.has_value(); });
  if (s_->err) return false;
  if (s_->deadline && Clock::now() >= *s_->deadline) {
    lk.unlock();
    endState(s_, ErrDeadlineExceeded);
    return false;
  }
  return true;
}

Context::Subscription Context::onDone(std::function<void()> fn) const {
  Subscription sub;
  auto impl = std::make_shared<Subscription::Impl>();
  impl->fn = std::move(fn);
  impl->state = s_;
  bool already = false;
  {
    std::lock_guard lk(s_->mu);
    if (s_->err) {
      already = true;
    } else {
      impl->id = s_->nextId++;
      s_->subs.emplace(impl->id, impl);
    }
  }
  if (already) {
    impl->active = false;
    impl->fn();
  }
  sub.impl_ = std::move(impl);
  return sub;
}

Context::Subscription::Subscription(Subscription&& o) noexcept : impl_(std::move(o.impl_)) {}
Context::Subscription& Context::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Context::Subscription::~Subscription() { reset(); }

void Context::Subscription::reset() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard lk(s->mu);
    s->subs.erase(impl_->id);
  }
  {
    std::lock_guard lk(impl_->runMu);
    impl_->active = false;
  }
  impl_.reset();
}

}  // namespace molvex
