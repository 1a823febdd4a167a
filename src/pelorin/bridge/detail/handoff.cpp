/*
 * Runs a step in place when it need not wait, and otherwise queues it as a task that resumes the
 * page's reading afterwards.
 */
#include "pelorin/bridge/detail/handoff.h"

namespace molvex::pelorin::detail {
namespace {

// The step where it may wait; the lock goes before anything that follows.
Went runWaiting(std::mutex& mu, Where where, Needs needs, const Step& step) {
  Lock lock = needs == Needs::Lock ? Lock(mu) : Lock();
  return step(where, lock);
}

}  // namespace

Went handOff(std::mutex& mu, TaskPool& tasks, Where where, Needs needs, std::shared_ptr<WsConnection> reading,
             Step step) {
  if (where == Where::Task) return runWaiting(mu, where, needs, step);
  if (needs == Needs::Lock) {
    // A failed attempt falls through to the task below, as a step that needs time does without
    // trying the lock.
    Lock lock(mu, std::try_to_lock);
    if (lock.owns_lock()) return step(Where::IO, lock);
  }
  const bool handed = tasks.spawn([&mu, needs, reading = std::move(reading), step = std::move(step)] {
    (void)runWaiting(mu, Where::Task, needs, step);
    // By now runWaiting has returned and its lock is released.
    if (reading) reading->resume();
  });
  return handed ? Went::ToTask : Went::Nowhere;
}

}  // namespace molvex::pelorin::detail
