/*
 * Feeds pieces to a consumer on a background thread, one at a time, so the caller can go on
 * meanwhile. Handover state is guarded by mu_, and the first failure is kept for later calls to
 * return.
 */
#include "backup/detail/piece_worker.h"

#include <system_error>

namespace molvex::backup::detail {

PieceWorker::PieceWorker(Consumer consume) : consume_(std::move(consume)) {
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    // No thread to be had: add() consumes in the caller's line instead.
  }
}

PieceWorker::~PieceWorker() {
  if (!thread_.joinable()) return;
  {
    std::unique_lock lock(mu_);
    (void)waitIdle(lock);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

Result<void> PieceWorker::waitIdle(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [this] { return !busy_; });
  if (failure_) return fail(*failure_);
  return {};
}

// With the thread running, only the view is stored: its bytes must stay valid and unchanged until
// the next add or finish returns, which is also where this piece's failure appears.
Result<void> PieceWorker::add(std::string_view piece) {
  if (!thread_.joinable()) {
    if (failure_) return fail(*failure_);
    auto r = consume_(piece);
    if (!r) failure_ = r.error();
    return r;
  }
  {
    std::unique_lock lock(mu_);
    MX_CHECK(waitIdle(lock));
    piece_ = piece;
    busy_ = true;
  }
  cv_.notify_all();
  return {};
}

Result<void> PieceWorker::finish() {
  if (!thread_.joinable()) {
    if (failure_) return fail(*failure_);
    return {};
  }
  std::unique_lock lock(mu_);
  return waitIdle(lock);
}

void PieceWorker::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return busy_ || stop_; });
    if (!busy_) return;
    const std::string_view piece = piece_;
    lock.unlock();
    auto r = consume_(piece);
    lock.lock();
    // Stored before busy_ clears, so whoever waits for idle sees it.
    if (!r && !failure_) failure_ = r.error();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace molvex::backup::detail
