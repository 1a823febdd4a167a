#include "jobs/detail/late_load.h"

#include <algorithm>
#include <vector>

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
    closing_ = true;
    closeBy_ = Clock::now() + kCloseTimeout;
    cv_.notify_all();
  }
  tries_.cancel();  // a try under way returns at once; its load is made in the last round
  if (thread_.joinable()) thread_.join();
}

void LateLoads::owe(LateLoad load) {
  std::lock_guard lock(mu_);
  if (closing_) return;
  Entry& e = owed_[load.key];
  e.due = Clock::now() + load.retry;
  e.load = std::move(load);
  ++e.generation;
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  cv_.notify_all();
}

void LateLoads::run() {
  std::unique_lock lock(mu_);
  while (!closing_) {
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
    Context probe = tries_.withTimeout(load.timeout);
    Context change = tries_.withTimeout(load.timeout);
    const bool again = attempt(load, probe, change);
    probe.cancel();
    change.cancel();
    lock.lock();
    if (closing_) break;  // cut short: still owed, for the last round
    auto it = owed_.find(key);
    if (it == owed_.end() || it->second.generation != generation) continue;  // owed anew meanwhile
    if (again)
      it->second.due = Clock::now() + load.retry;
    else
      owed_.erase(it);
  }
  // The owner ends: each load still owed is made now, while the manager
  // answers at once; one that still hangs leaves the rest to the next
  // rebinding or session.
  std::vector<LateLoad> last;
  for (auto& [key, e] : owed_) last.push_back(std::move(e.load));
  owed_.clear();
  const Clock::time_point by = closeBy_;
  lock.unlock();
  for (const LateLoad& load : last) {
    Context probe = Context::background().withDeadline(std::min(by, Clock::now() + kCloseCheck));
    Context change = Context::background().withDeadline(by);
    const bool unansweredNow = attempt(load, probe, change);
    probe.cancel();
    change.cancel();
    if (unansweredNow) break;
  }
}

// True when the manager did not answer in time.
bool LateLoads::attempt(const LateLoad& load, const Context& probe, const Context& ctx) {
  auto job = load.backend();
  if (!job) return false;
  // Asked without the change mutex: a manager that still hangs keeps no
  // change of the process waiting.
  auto loaded = (*job)->loaded(probe);
  if (!loaded) return unanswered(loaded.error());
  if (*loaded) return false;
  std::lock_guard change(changeMutex());
  auto disk = readSnapshot(**job);
  if (!disk || *disk != load.restored) return false;
  auto done = (*job)->load(ctx);
  return !done && unanswered(done.error());
}

}  // namespace molvex::jobs
