// Imports of several downloaded packages whose flushes to disk are made
// together, for a caller that may only report them once they are durable
// (the pull acknowledges each package to the server).
//
// add copies and checks a package into a staging folder of its own, as
// Store::import does, but flushes nothing. commit then flushes every staged
// package at once, on a few short-lived threads so that the file system
// can join the flushes, publishes each one by its rename under the revision
// lock, and flushes "packages" once. An entry commit returns is on disk; a
// power cut or a kill before that leaves at most staging folders, never a
// half revision. Staging folders of packages never committed go with the
// batch.
//
// Thread-safety: one batch belongs to one thread at a time; batches of
// several threads or processes may import into one store at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive/policy.h"
#include "archive/store.h"

namespace molvex::archive {

class ImportBatch {
 public:
  // rules, when given, reduce each package as Store::importWithPolicy does.
  explicit ImportBatch(Store store, std::optional<Policy> rules = std::nullopt);
  ImportBatch(ImportBatch&&) noexcept;
  ImportBatch& operator=(ImportBatch&&) noexcept;
  ~ImportBatch();

  // Stages one package; its error is the import's (the rules' check
  // included), and the batch stays usable.
  [[nodiscard]] Result<void> add(const std::string& source);
  // How many packages wait for commit.
  size_t size() const { return staged_.size(); }
  // One result per staged package, in the order they were added, with the
  // errors and repeats of Store::import (ErrDestroyed unwrapped). When only
  // the final flush of "packages" fails, every published package gets that
  // error although its revision stands (the next pull finds it as a
  // repeat). The batch is empty afterwards.
  [[nodiscard]] std::vector<Result<Entry>> commit();

 private:
  struct Staged;
  Store store_;
  std::optional<Policy> rules_;
  std::vector<std::unique_ptr<Staged>> staged_;
};

}  // namespace molvex::archive
