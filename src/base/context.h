// Cancellation with an optional deadline, passed down to every operation that
// may block. Copies share one state; a child ends when its parent ends.
// Deadlines and sleeps run on the tree's Clock (the system's unless the root
// was given another), so tests can drive them with a fake one. A context may
// also carry values under private keys for the code deep inside a run. All
// members are safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/time.h"

namespace molvex {

template <class T>
class ContextKey;

// The two ways a context ends; they reach users as job messages, so they are
// complete sentences. Matched by identity.
extern const Error ErrCanceled;          // "операция отменена"
extern const Error ErrDeadlineExceeded;  // "превышено время ожидания"

class Context {
 public:
  // A context that never ends by itself (the root of every tree), on the
  // system clock or on the given one, which then outlives the whole tree.
  static Context background();
  static Context background(const Clock& clock);

  // Children: cancel() of the child leaves the parent running.
  Context withCancel() const;
  Context withTimeout(SteadyTime::duration d) const;
  Context withDeadline(SteadyTime t) const;

  // Ends this context and its descendants with ErrCanceled (or `cause`).
  // Later calls do nothing.
  void cancel() const;
  void cancel(const Error& cause) const;

  bool done() const;
  // ErrCanceled, ErrDeadlineExceeded (or the cancel cause); empty while alive.
  std::optional<Error> err() const;
  // The same as a Result, for early returns: MX_CHECK(ctx.check()).
  Result<void> check() const;
  std::optional<SteadyTime> deadline() const;
  // The clock of the tree: deadlines are moments of its steadyNow().
  const Clock& clock() const;

  // Sleeps up to d; false when the context ended first (or had ended).
  bool sleepFor(SteadyTime::duration d) const;
  bool sleepUntil(SteadyTime t) const;

  // Calls fn once when the context ends (at once, on this thread, when it
  // already has). The callback runs on the ending thread without internal
  // locks held; it must be quick. Destroying the handle unregisters it and
  // waits for a running call to finish.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();
    void reset();

    struct Impl;

   private:
    friend class Context;
    std::shared_ptr<Impl> impl_;
  };
  [[nodiscard]] Subscription onDone(std::function<void()> fn) const;

  struct State;
  struct Value;

 private:
  template <class T>
  friend class ContextKey;

  // The same cancellation, also carrying `value` in the slot of key and
  // type (both compared by address, so keys of two types never meet; a
  // nearer value hides a farther one). Children carry it too.
  Context withValue(const void* key, const void* type, std::shared_ptr<const void> value) const;
  // The nearest value of that slot, or null.
  std::shared_ptr<const void> value(const void* key, const void* type) const;

  Context(std::shared_ptr<State> s, std::shared_ptr<const Value> v) : s_(std::move(s)), v_(std::move(v)) {}
  std::shared_ptr<State> s_;
  std::shared_ptr<const Value> v_;  // immutable list, nearest first
};

// A typed key for the values of a context; each key object is its own slot,
// which holds and gives back a T only. Not copyable: a copy would be
// another slot.
template <class T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;

  Context with(const Context& ctx, std::shared_ptr<const T> v) const {
    return ctx.withValue(this, &kType, std::move(v));
  }
  std::shared_ptr<const T> get(const Context& ctx) const {
    return std::static_pointer_cast<const T>(ctx.value(this, &kType));
  }

 private:
  // One address per T: two empty keys of different types may share an
  // address, their types never do.
  static constexpr char kType = 0;
};

}  // namespace molvex
