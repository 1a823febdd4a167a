#include "jobs/detail/late_load.h"

namespace molvex::jobs {

std::mutex& changeMutex() {
  static std::mutex mu;
  return mu;
}

namespace {

using Clock = std::chrono::steady_clock;

bool unanswered(const Error& e) { return e.is(ErrDeadlineExceeded); }

}  // namespace

// The change mutex is made first, so it outlives every owner.
LateLoads::LateLoads() { (void)changeMutex(); }

LateLoads::~LateLoads() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  stop_.cancel();  // a manager call under way returns at once
  if (thread_.joinable()) thread_.join();
}

void LateLoads::owe(LateLoad load) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  Entry& e = owed_[load.key];
  e.due = Clock::now() + load.retry;
  e.load = std::move(load);
  ++e.generation;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  cv_.notify_all();
}

void LateLoads::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    auto next = owed_.end();
    for (auto it = owed_.begin(); it != owed_.end(); ++it)
      if (next == owed_.end() || it->second.due < next->second.due) next = it;
    if (next == owed_.end()) {
      cv_.wait(lock);
      continue;
    }
    if (Clock::now() < next->second.due) {
      cv_.wait_until(lock, next->second.due);
      continue;
    }
    const std::string key = next->first;
    const uint64_t generation = next->second.generation;
    const LateLoad load = next->second.load;
    lock.unlock();
    const bool again = tryLoad(load);
    lock.lock();
    auto it = owed_.find(key);
    if (it == owed_.end() || it->second.generation != generation) continue;  // owed anew meanwhile
    if (again)
      it->second.due = Clock::now() + load.retry;
    else
      owed_.erase(it);
  }
}

// True when the manager still does not answer.
bool LateLoads::tryLoad(const LateLoad& load) {
  auto job = load.backend();
  if (!job) return false;
  // Asked without the change mutex: a manager that still hangs keeps no
  // change of the process waiting.
  Context probe = stop_.withTimeout(load.timeout);
  auto loaded = (*job)->loaded(probe);
  probe.cancel();
  if (!loaded) return unanswered(loaded.error()) && !stop_.done();
  if (*loaded) return false;
  std::lock_guard change(changeMutex());
  auto disk = readSnapshot(**job);
  if (!disk || *disk != load.restored) return false;
  Context ctx = stop_.withTimeout(load.timeout);
  auto done = (*job)->load(ctx);
  ctx.cancel();
  return !done && unanswered(done.error()) && !stop_.done();
}

}  // namespace molvex::jobs
