// One consumer of byte pieces on a thread of its own, one piece at a time,
// so that a large file is hashed or written while the next piece is read.
// The caller keeps two buffers: a piece handed over stays untouched until
// the next add, which waits for it to be done.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "base/error.h"

namespace molvex::backup::detail {

class PieceWorker {
 public:
  using Consumer = std::function<Result<void>(std::string_view)>;

  // Without a thread (none could be started) each piece is consumed at
  // once in the caller's line.
  explicit PieceWorker(Consumer consume);
  // Waits for the piece in hand; its failure is then lost, see finish.
  ~PieceWorker();
  PieceWorker(const PieceWorker&) = delete;
  PieceWorker& operator=(const PieceWorker&) = delete;

  // Waits for the piece before and returns its failure, if any (the
  // failure stays: later pieces are refused with it); else takes this one.
  Result<void> add(std::string_view piece);
  // Waits for the last piece; the first failure of all, or nothing.
  Result<void> finish();

 private:
  void loop();
  Result<void> waitIdle(std::unique_lock<std::mutex>& lock);

  Consumer consume_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string_view piece_;
  std::optional<Error> failure_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace molvex::backup::detail
