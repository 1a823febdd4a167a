// The one way work leaves the bridge's I/O thread, which never waits on a
// lock or a join: it takes the bridge's lock only when the lock is free,
// and what would have to wait for it, or takes its time, goes to a task of
// the run. A page whose message went to a task reads its next message only
// after that task, so each page's replies keep the order of its messages.
// Private to the pelorin package.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "pelorin/bridge/detail/task_pool.h"
#include "pelorin/bridge/detail/ws_server.h"

namespace molvex::pelorin::detail {

// Where a piece of the bridge's work runs.
enum class Where {
  IO,    // the I/O thread: it must not wait
  Task,  // a task of the run: it may
};

// What a step would have to wait for.
enum class Needs {
  Lock,  // the bridge's lock, taken once for the whole step
  Time,  // only time: a large message to decode, the window service's journal
};

// How a step went.
enum class Went {
  Here,     // it ran to its end at once
  ToTask,   // it, or its rest, went to a task; the page reads on after that
  Nowhere,  // the run's tasks have ended (the run has stopped): it never runs
};

using Lock = std::unique_lock<std::mutex>;
// A step gets the place it runs in and the lock (held when it needs it; it
// may release it, say before a write). It returns Went::Here, or how the
// hand-off of its own rest went.
using Step = std::function<Went(Where, Lock&)>;

// Runs step at once where it need not wait: on a task (which takes the
// lock when the step needs it), or on the I/O thread when the step needs
// only the lock and the lock is free. Otherwise the step goes to tasks and
// runs there in the same way; with a connection given, its reading waits
// until the step is done. A message handler reads on unless this gives
// ToTask. mu outlives the tasks (a run's tasks are joined before it ends).
Went handOff(std::mutex& mu, TaskPool& tasks, Where where, Needs needs, std::shared_ptr<WsConnection> reading,
             Step step);

}  // namespace molvex::pelorin::detail
