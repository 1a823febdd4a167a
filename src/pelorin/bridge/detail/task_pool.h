// The threads of one bridge run: jobs, status checks, and whatever the I/O
// thread hands over because it would have to wait for it. Private to the
// pelorin package.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace molvex::pelorin::detail {

// Every task gets a thread at once (a task waits for no other). A finished
// task's thread waits a while for the next one, so a page's commands do not
// start threads one by one. Nothing here waits on the calling thread: the
// pool's own lock is only held to hand a task over, and a thread that has
// gone idle is joined by the next thread that takes a task, or by
// closeAndJoin. spawn may be called from any thread, closeAndJoin from any
// but a task's (it would wait for itself).
class TaskPool {
 public:
  TaskPool() = default;
  ~TaskPool() { closeAndJoin(); }
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // False after closeAndJoin (the caller then runs the work itself).
  bool spawn(std::function<void()> fn);
  // Refuses new tasks, lets the queued ones run and joins every thread.
  void closeAndJoin();

 private:
  void serve(std::list<std::thread>::iterator self);

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  size_t idle_ = 0;
  std::list<std::thread> threads_, retired_;
  bool closed_ = false;
};

}  // namespace molvex::pelorin::detail
