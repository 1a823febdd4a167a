/*
 * Ends contexts and wakes whatever waits on them. Cancelling, a deadline's clock call and a late
 * look at the deadline all go through endState, which records the cause under the state's mutex,
 * then releases it to wake sleepers, run callbacks and descend to the children. A parent holds its
 * children weakly and a child copies the parent's deadline when it is made. Values live in a
 * separate list beside the state, so adding one does not make a new state.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

namespace molvex {

const Error ErrCanceled("операция отменена", ErrorKind::Cancelled);
const Error ErrDeadlineExceeded("превышено время ожидания", ErrorKind::Timeout);

struct Context::Subscription::Impl {
  std::mutex runMu;  // held while fn runs, so reset() waits for it
  std::function<void()> fn;
  // Guarded by runMu. Whoever clears it first decides: endState clears it just before calling fn,
  // so fn runs at most once, and reset() clears it so that fn can no longer start.
  bool active = true;
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
};

struct Context::State {
  explicit State(const Clock& c) : clock(&c) {}
  ~State() {
    // The clock's call holds the state weakly, so the state can die before its deadline; the
    // pending call is then withdrawn here.
    if (timer) clock->cancelCall(timer);
  }
  const Clock* clock;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  Clock::CallId timer = 0;  // the clock's call that ends this context at its deadline
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::shared_ptr<Subscription::Impl>> subs;
  uint64_t nextId = 1;
};

struct Context::Value {
  const void* key;
  const void* type;
  std::shared_ptr<const void> value;
  std::shared_ptr<const Value> next;
};

namespace {

void endState(const std::shared_ptr<Context::State>& s, const Error& cause) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::map<uint64_t, std::shared_ptr<Context::Subscription::Impl>> subs;
  Clock::CallId timer = 0;
  {
    std::lock_guard lk(s->mu);
    // The first cause wins: a context cancelled before its deadline keeps ErrCanceled after the
    // deadline passes.
    if (s->err) return;
    s->err = cause;
    // The lists are moved out so that the rest runs without mu; a callback may then call err() on
    // this same context, which locks mu.
    children.swap(s->children);
    subs.swap(s->subs);
    std::swap(timer, s->timer);
  }
  if (timer) s->clock->cancelCall(timer);
  s->cv.notify_all();
  for (auto& [id, impl] : subs) {
    // A callback must not reset its own handle: reset() waits for runMu, which this thread holds
    // during the call.
    std::lock_guard lk(impl->runMu);
    if (impl->active) {
      impl->active = false;
      if (impl->fn) impl->fn();
    }
  }
  for (auto& w : children)
    if (auto c = w.lock()) endState(c, cause);
}

// A context whose deadline passed before the clock's call got to it still
// reads as ended.
void expireIfDue(const std::shared_ptr<Context::State>& s) {
  std::optional<SteadyTime> dl;
  {
    std::lock_guard lk(s->mu);
    if (s->err) return;
    dl = s->deadline;
  }
  // mu is free again here because endState locks it. If another thread ended the state in between,
  // endState keeps that earlier cause.
  if (dl && s->clock->steadyNow() >= *dl) endState(s, ErrDeadlineExceeded);
}

}  // namespace

Context Context::background() { return background(systemClock()); }

Context Context::background(const Clock& clock) { return Context(std::make_shared<State>(clock), nullptr); }

Context Context::withCancel() const {
  auto c = std::make_shared<State>(*s_->clock);
  std::optional<Error> parentErr;
  {
    std::lock_guard lk(s_->mu);
    c->deadline = s_->deadline;
    parentErr = s_->err;
    // The check and the registration share one lock; otherwise a parent ending between them would
    // miss the new child.
    if (!parentErr) {
      // Dead children are dropped on each new one, so a long-lived root does not gather empty
      // pointers.
      std::erase_if(s_->children, [](const auto& w) { return w.expired(); });
      s_->children.push_back(c);
    }
  }
  if (parentErr) endState(c, *parentErr);
  return Context(c, v_);
}

Context Context::withTimeout(SteadyTime::duration d) const { return withDeadline(s_->clock->steadyNow() + d); }

Context Context::withDeadline(SteadyTime t) const {
  Context child = withCancel();
  bool sooner = false;
  {
    std::lock_guard lk(child.s_->mu);
    // Under a parent due in 5 s, a child asked for 10 s keeps the 5 s and gets no clock call of
    // its own.
    if (!child.s_->deadline || t < *child.s_->deadline) {
      child.s_->deadline = t;
      sooner = true;
    }
  }
  if (!sooner) return child;  // the parent's earlier deadline ends it through the parent
  if (child.s_->clock->steadyNow() >= t) {
    endState(child.s_, ErrDeadlineExceeded);
    return child;
  }
  std::weak_ptr<State> weak = child.s_;
  Clock::CallId id = child.s_->clock->callAt(t, [weak] {
    if (auto s = weak.lock()) endState(s, ErrDeadlineExceeded);
  });
  bool ended;
  {
    std::lock_guard lk(child.s_->mu);
    // The call may have fired, or the parent ended, before the id was stored. endState then found
    // no timer to cancel, so the call is cancelled below.
    ended = child.s_->err.has_value();
    if (!ended) child.s_->timer = id;
  }
  if (ended) child.s_->clock->cancelCall(id);
  return child;
}

Context Context::withValue(const void* key, const void* type, std::shared_ptr<const void> value) const {
  // The state is shared, not derived: cancelling the context with the value also ends the one it
  // came from.
  return Context(s_, std::make_shared<const Value>(Value{key, type, std::move(value), v_}));
}

std::shared_ptr<const void> Context::value(const void* key, const void* type) const {
  for (const Value* v = v_.get(); v != nullptr; v = v->next.get())
    if (v->key == key && v->type == type) return v->value;
  return nullptr;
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

std::optional<SteadyTime> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

const Clock& Context::clock() const { return *s_->clock; }

bool Context::sleepFor(SteadyTime::duration d) const { return sleepUntil(s_->clock->steadyNow() + d); }

bool Context::sleepUntil(SteadyTime t) const {
  expireIfDue(s_);
  const Clock& clock = *s_->clock;
  // The wake-up at t comes from the clock; a deadline before it ends the
  // context through the deadline's own call.
  auto due = std::make_shared<bool>(false);
  // Stays 0 when t has already come, and then there is no call to cancel.
  Clock::CallId id = 0;
  if (clock.steadyNow() < t) {
    std::weak_ptr<State> weak = s_;
    id = clock.callAt(t, [weak, due] {
      if (auto s = weak.lock()) {
        {
          // Set under mu, which the sleeper holds while testing it, so the wake-up cannot fall
          // between its test and its wait.
          std::lock_guard lk(s->mu);
          *due = true;
        }
        s->cv.notify_all();
      }
    });
  } else {
    *due = true;
  }
  bool ended;
  {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return *due || s_->err.has_value(); });
    ended = s_->err.has_value();
  }
  if (id) clock.cancelCall(id);
  // If the wake-up and the end coincide, the end wins and the sleep reports false.
  if (ended) return false;
  // With a deadline equal to t, the wake-up may arrive before the deadline's call; this look still
  // makes the result false.
  expireIfDue(s_);
  return !done();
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
      // Registered under the lock that saw no error, so an end from now on finds the callback in
      // subs.
      impl->id = s_->nextId++;
      s_->subs.emplace(impl->id, impl);
    }
  }
  // Runs after mu is released, so fn may query the context. No other thread knows impl yet, hence
  // no runMu.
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
    // The old callback is unregistered, and waited for if running, before its handle is replaced.
    reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Context::Subscription::~Subscription() { reset(); }

void Context::Subscription::reset() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    // mu is released before runMu is taken: a running callback may need mu, and holding it while
    // waiting would deadlock.
    std::lock_guard lk(s->mu);
    s->subs.erase(impl_->id);
  }
  {
    // endState may already have taken the entry out of subs, so erasing is not enough. This waits
    // for a running fn and stops one not yet started.
    std::lock_guard lk(impl_->runMu);
    impl_->active = false;
  }
  impl_.reset();
}

}  // namespace molvex
