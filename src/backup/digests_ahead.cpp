#include "backup/digests_ahead.h"

namespace molvex::backup {

DigestsAhead::DigestsAhead(const Context& ctx, const SyncClient& client, size_t inFlight)
    : ctx_(ctx.withCancel()), client_(client), inFlight_(std::max<size_t>(inFlight, 1)) {}

DigestsAhead::~DigestsAhead() {
  ctx_.cancel();
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void DigestsAhead::ask(std::vector<FileItem> items) {
  {
    std::lock_guard lock(mu_);
    batches_.push_back({.items = std::move(items)});
  }
  // A thread per batch in flight, started when first needed.
  if (threads_.size() < inFlight_ && threads_.size() < batches_.size()) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      // None could be started: the threads there are (or next) do the work.
    }
  }
  cv_.notify_one();
}

void DigestsAhead::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    Batch* batch = nullptr;
    cv_.wait(lock, [&] {
      if (stop_) return true;
      for (Batch& b : batches_)
        if (!b.sent) {
          batch = &b;
          return true;
        }
      return false;
    });
    if (stop_) return;
    batch->sent = true;
    // A deque keeps its elements where they are while others are added at
    // the back or taken from the front; this one stays until its reply is.
    const std::vector<FileItem>& items = batch->items;
    lock.unlock();
    auto reply = client_.getFileHashes(ctx_, items);
    lock.lock();
    batch->reply = std::move(reply);
    cv_.notify_all();
  }
}

Result<std::vector<ManifestFile>> DigestsAhead::next() {
  std::unique_lock lock(mu_);
  if (threads_.empty()) {
    // No thread could be started: the oldest batch is asked for here.
    lock.unlock();
    auto reply = client_.getFileHashes(ctx_, batches_.front().items);
    lock.lock();
    batches_.pop_front();
    return reply;
  }
  cv_.wait(lock, [&] { return batches_.front().reply.has_value(); });
  auto reply = std::move(*batches_.front().reply);
  batches_.pop_front();
  return reply;
}

}  // namespace molvex::backup
