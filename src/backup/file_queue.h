// An append-only queue of file items on an unnamed scratch file, one line
// of protocol JSON per item, so that a list of any size runs in bounded
// memory. The queue cuts its items into batches (a batch of the files to
// copy is one pack) and keeps the running plan digest of what it holds.
// Belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backup/protocol.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sha256.h"
#include "platform/fs/layer.h"

namespace molvex::backup {

inline constexpr int64_t kBatchFiles = 500;
inline constexpr int64_t kBatchBytes = 300'000'000;
inline constexpr size_t kQueueLine = 65'536;

// The running batch: a new one starts at 500 files, or when an item is
// larger than what is left of 300,000,000 bytes.
struct BatchSize {
  int64_t files = 0;
  int64_t bytes = 0;
  // Takes the item in; true when it starts a new batch.
  bool take(int64_t size);
};

using PackConsumer = std::function<Result<void>(int64_t pack, const std::vector<FileItem>& items)>;

class FileQueue {
 public:
  // file: an open read-write scratch file, empty.
  explicit FileQueue(fs::Fd file);
  ~FileQueue();
  FileQueue(const FileQueue&) = delete;
  FileQueue& operator=(const FileQueue&) = delete;

  [[nodiscard]] Result<void> add(const FileItem& item);
  // Writes out what is buffered.
  [[nodiscard]] Result<void> flush();
  // Flushes and returns the plan digest of every item in order.
  [[nodiscard]] Result<std::string> seal();
  // Reads the items back and hands them over batch by batch, numbered from 1.
  [[nodiscard]] Result<void> each(const Context& ctx, const PackConsumer& use) const;

  int64_t count() const { return count_; }
  int64_t batches() const { return batches_; }

 private:
  fs::Fd file_;
  std::string buffer_;
  int64_t count_ = 0;
  int64_t batches_ = 0;
  BatchSize batch_;
  Sha256 digest_;
};

}  // namespace molvex::backup
