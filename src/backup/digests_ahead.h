// The server's digests for the batches of the hash check, asked for ahead
// of the local comparison: while the run reads its own files for one
// batch, the server already works on the next ones. Up to a fixed number
// of batches are in flight at once, each on a thread (and so a connection)
// of its own; the replies are handed back in the order the batches came.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "backup/protocol.h"
#include "base/context.h"
#include "base/error.h"

namespace molvex::backup {

inline constexpr size_t kDigestBatchesInFlight = 4;

class DigestsAhead {
 public:
  DigestsAhead(const Context& ctx, const SyncClient& client, size_t inFlight = kDigestBatchesInFlight);
  // Cancels the calls still in flight and waits for the threads.
  ~DigestsAhead();
  DigestsAhead(const DigestsAhead&) = delete;
  DigestsAhead& operator=(const DigestsAhead&) = delete;

  // Queues a batch; it goes out as soon as one of the threads is free.
  void ask(std::vector<FileItem> items);
  // The reply to the oldest batch not taken yet (getFileHashes), waiting
  // for it. Only while pending() is above zero.
  [[nodiscard]] Result<std::vector<ManifestFile>> next();
  size_t pending() const { return batches_.size(); }
  // The number of batches asked for that next() has not taken yet has
  // reached the number in flight: time to take one.
  bool full() const { return batches_.size() >= inFlight_; }

 private:
  struct Batch {
    std::vector<FileItem> items;
    bool sent = false;
    std::optional<Result<std::vector<ManifestFile>>> reply;
  };
  void loop();

  Context ctx_;
  const SyncClient& client_;
  const size_t inFlight_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> batches_;  // in the order asked; a thread sends the first unsent
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace molvex::backup
